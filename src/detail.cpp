// detail.cpp: detail.data, one setting per line, at most 80 characters
// counting (the rest of a longer line is thrown away):
//   name <text> | planets|xmin|xmax|ymin|ymax|maxdist|speed <number> |
//   nomovement | noproduction | novictory | noorders   (alone on a line)
// ';' in the first column starts a comment; a line of a newline alone is
// skipped.
#include "detail.h"

#include <strings.h>

#include <cstdlib>
#include <new>
#include <string>

#include "common.h"

struct detail {
  char name[kDetailNameSize];
  int32_t planets = 121;
  int32_t xmin = -20;
  int32_t xmax = 20;
  int32_t ymin = -20;
  int32_t ymax = 20;
  int32_t maxdist = 40;
  int32_t speed = 4;
  int32_t moves = 1;
  int32_t prod = 1;
  int32_t vict = 1;
  int32_t orders = 1;
};

namespace {

constexpr int kLineChars = 80;

bool detail_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The name is the rest of the line up to the newline. One longer than
// the field holds is refused: two games that differ only after its last
// character could not be told apart.
static int detail_procstr(char (&name)[kDetailNameSize], const char* rest) {
  std::size_t n = std::strcspn(rest, "\n");
  if (n >= sizeof name) return RC_BADLINE;
  std::memset(name, 0, sizeof name);
  std::memcpy(name, rest, n);
  return RC_OK;
}

// A decimal number as strtol reads it, or 0; held to the 32-bit range
// so that a huge value cannot wrap round to a small or negative one.
static int32_t detail_proclong(const char* rest) {
  long v = std::strtol(rest, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

static int detail_procint(const char* rest) {
  return static_cast<int>(detail_proclong(rest));
}

// Handles one line (its first 80 characters): 0 or 10.
static int detail_procline(detail* d, const char* line) {
  static const struct {
    const char* word;
    int32_t detail::*field;
  } kSwitches[] = {{"nomovement\n", &detail::moves},
                   {"noproduction\n", &detail::prod},
                   {"novictory\n", &detail::vict},
                   {"noorders\n", &detail::orders}};
  for (const auto& s : kSwitches) {
    if (strcasecmp(line, s.word) == 0) {
      d->*s.field = 0;
      return RC_OK;
    }
  }

  const char* p = line;
  while (detail_blank(*p)) ++p;
  const char* key = p;
  while (*p && !detail_blank(*p)) ++p;
  // A keyword must end in a blank; at the end of the line the newline
  // would be part of the word.
  if (p == key || !*p) return RC_BADLINE;
  std::string word(key, p);
  const char* rest = p + 1;

  if (strcasecmp(word.c_str(), "name") == 0)
    return detail_procstr(d->name, rest);
  static const struct {
    const char* word;
    int32_t detail::*field;
  } kNumbers[] = {{"xmin", &detail::xmin},       {"xmax", &detail::xmax},
                  {"ymin", &detail::ymin},       {"ymax", &detail::ymax},
                  {"maxdist", &detail::maxdist}, {"speed", &detail::speed}};
  if (strcasecmp(word.c_str(), "planets") == 0) {
    d->planets = detail_proclong(rest);
    return RC_OK;
  }
  for (const auto& n : kNumbers) {
    if (strcasecmp(word.c_str(), n.word) == 0) {
      d->*n.field = detail_procint(rest);
      return RC_OK;
    }
  }
  return RC_BADLINE;
}

static bool detail_valid(const detail* d) {
  return d->name[0] != '\0' && d->planets != 0 && d->xmin < d->xmax &&
         d->ymin < d->ymax && d->maxdist != 0 && d->speed != 0;
}

int detail_open(detail** record, const char* directory) {
  std::string file = std::string(directory ? directory : "") + kDetailFile;
  FilePtr f(common_fopenfile(file.c_str(), "r", false));
  if (!f) return RC_NOFILE;
  detail* d = new (std::nothrow) detail;
  if (!d) return RC_NOMEMORY;
  std::memset(d->name, 0, sizeof d->name);

  // The rest of a longer line is thrown away. A line the reader hands out
  // is whole, never one cut short by a read error.
  char buf[kLineChars + 1];
  while (common_readline(f.get(), buf, kLineChars, true)) {
    if (std::strcmp(buf, "\n") == 0 || buf[0] == ';') continue;
    if (detail_procline(d, buf) != RC_OK) {
      delete d;
      return RC_BADLINE;
    }
  }
  // A read error is no end of the file: the settings after it would
  // quietly be the defaults.
  if (std::ferror(f.get())) {
    delete d;
    return RC_NOFILE;
  }
  if (!detail_valid(d)) {
    delete d;
    return RC_BADLINE;
  }
  *record = d;
  return RC_OK;
}

void detail_close(detail* record) { delete record; }

char* detail_getname(char* name, const detail* record) {
  std::memcpy(name, record->name, sizeof record->name);
  return name;
}

int32_t detail_getplanets(const detail* record) { return record->planets; }
int32_t detail_getxmin(const detail* record) { return record->xmin; }
int32_t detail_getxmax(const detail* record) { return record->xmax; }
int32_t detail_getymin(const detail* record) { return record->ymin; }
int32_t detail_getymax(const detail* record) { return record->ymax; }
int32_t detail_getmaxdist(const detail* record) { return record->maxdist; }
int32_t detail_getspeed(const detail* record) { return record->speed; }
int32_t detail_getmoves(const detail* record) { return record->moves; }
int32_t detail_getprod(const detail* record) { return record->prod; }
int32_t detail_getvict(const detail* record) { return record->vict; }
int32_t detail_getorders(const detail* record) { return record->orders; }
