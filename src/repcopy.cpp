// repcopy.cpp: the kept report copies of a game.
//
// reports.copy, all integers little-endian:
//   0   8  "VLM10RC" and a NUL
//   8  ..  one entry per user, in ascending (signed) user number:
//            0   4  user number
//            4   8  date: seconds since 1970, signed, low word first
//           12   4  length of the text, 1 or more
//           16  ..  the text as posted: carriage returns end its lines,
//                   no NUL
// The file ends after the last entry. Anything else (another header, an
// entry cut short, a length beyond the end, numbers out of order, an
// empty text or a NUL in one, a file of more than kMaxFile bytes) is a
// damaged file, read as holding no copy.
#include "repcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"

namespace {

constexpr char kMagic[8] = "VLM10RC";
constexpr std::size_t kHeadLen = 8;
constexpr std::size_t kEntryHead = 16;
// Far above what netmail reports come to; a file beyond it is none of
// ours, and reading it whole would only run out of memory every run.
constexpr std::size_t kMaxFile = std::size_t{1} << 30;

struct Entry {
  int64_t date = 0;
  std::string text;
};

struct Game {
  std::string dir;
  std::string path;
  int state = RC_OK;    // RC_OK, RC_NOFILE (not used) or damaged (4, 7)
  bool exists = false;  // a file stood there when it was read
  std::map<int32_t, Entry> copies;
  std::size_t bytes = kHeadLen;  // the file's size with the copies of now
  bool changed = false;
  Bytes out;  // built for the commit, which writes it
};

// What one change replaced, to take it back.
struct Undo {
  Game* game;
  int32_t user;
  bool had;
  Entry old;
  bool changed;
};

std::size_t entry_size(const Entry& e) { return kEntryHead + e.text.size(); }

// The copies of a file's bytes: 0, or 4 / 7 when it is damaged.
int parse(const std::string& b, std::map<int32_t, Entry>* copies) {
  if (b.size() < kHeadLen || std::memcmp(b.data(), kMagic, kHeadLen) != 0)
    return RC_BADHEADER;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t at = kHeadLen;
  bool first = true;
  int32_t last = 0;
  while (at < b.size()) {
    if (b.size() - at < kEntryHead) return RC_BADENTRY;
    int32_t user = static_cast<int32_t>(le_dec32(p + at));
    uint64_t date = le_dec32(p + at + 4) |
                    (static_cast<uint64_t>(le_dec32(p + at + 8)) << 32);
    uint32_t len = le_dec32(p + at + 12);
    at += kEntryHead;
    if (len == 0 || len > b.size() - at || (!first && user <= last) ||
        std::memchr(p + at, 0, len))
      return RC_BADENTRY;
    Entry e;
    e.date = static_cast<int64_t>(date);
    e.text.assign(b, at, len);
    copies->emplace_hint(copies->end(), user, std::move(e));
    at += len;
    first = false;
    last = user;
  }
  return RC_OK;
}

// The file's bytes for the copies of now.
Bytes build(const Game& g) {
  std::size_t size = kHeadLen;
  for (const auto& entry : g.copies) size += entry_size(entry.second);
  Bytes b(size);
  unsigned char* p = b.data();
  std::memcpy(p, kMagic, kHeadLen);
  p += kHeadLen;
  for (const auto& [user, e] : g.copies) {
    uint64_t date = static_cast<uint64_t>(e.date);
    le_enc32(p, static_cast<uint32_t>(user));
    le_enc32(p + 4, static_cast<uint32_t>(date));
    le_enc32(p + 8, static_cast<uint32_t>(date >> 32));
    le_enc32(p + 12, static_cast<uint32_t>(e.text.size()));
    std::memcpy(p + kEntryHead, e.text.data(), e.text.size());
    p += entry_size(e);
  }
  return b;
}

// Reads the file into g: its state, 0 (also when there is none), 3, 4,
// 7, or 9 (nothing taken up; the next call tries again).
int load(Game& g) {
  int fd = fio_openfile(g.path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    g.state = errno == ENOENT ? RC_OK : RC_NOFILE;
    return g.state;
  }
  g.exists = true;
  off_t size = 0;
  if (fio_size(fd, &size) != 0) {
    fio_close(fd);
    g.state = RC_NOFILE;
    return g.state;
  }
  if (static_cast<uint64_t>(size) > kMaxFile) {
    fio_close(fd);
    g.state = RC_BADENTRY;
    return g.state;
  }
  std::string bytes;
  std::map<int32_t, Entry> copies;
  int rc;
  try {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (fio_pread(fd, bytes.data(), bytes.size(), 0, &got) != 0 ||
        got != bytes.size())
      rc = RC_NOFILE;
    else
      rc = parse(bytes, &copies);
  } catch (const std::bad_alloc&) {
    fio_close(fd);
    return RC_NOMEMORY;
  }
  fio_close(fd);
  g.state = rc;
  if (rc == RC_OK) {
    g.copies.swap(copies);
    g.bytes = bytes.size();
  }
  return rc;
}

// A regular file stands at path (not a link): true; none: false in
// *exists; anything else: false.
bool place_of(const std::string& path, bool* exists) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *exists = false;
    return errno == ENOENT;
  }
  *exists = true;
  return S_ISREG(st.st_mode);
}

// The games read, by directory: in a run, with the run's changes, each
// written whole at the commit if anything changed.
class repcopy_part : public journal_store<Game, Undo> {
 public:
  int changes(journal_changes& c) override {
    for (auto& [dir, g] : held) {
      if (!g.changed || g.state == RC_NOFILE) continue;
      bool exists = false;
      // Something else in its place since it was read is not ours to
      // replace: the copies of this game are not written.
      if (!place_of(g.path, &exists)) {
        g.changed = false;
        continue;
      }
      g.out = build(g);
      journal_bytes b;
      const Bytes& bytes = g.out;
      b.make = [&bytes](const journal_put& put) {
        return put(bytes.data(), bytes.size());
      };
      if (exists)
        c.replace(g.path, std::move(b), 0666);
      else
        c.create(g.path, std::move(b), 0666);
    }
    return RC_OK;
  }

  // Sets or removes (e null) a user's copy, keeping the size in step.
  static void put(Game& g, int32_t user, const Entry* e) {
    auto it = g.copies.find(user);
    if (it != g.copies.end()) {
      g.bytes -= entry_size(it->second);
      g.copies.erase(it);
    }
    if (e) {
      g.bytes += entry_size(*e);
      g.copies.emplace(user, *e);
    }
  }

 protected:
  void revert(const Undo& u) override {
    put(*u.game, u.user, u.had ? &u.old : nullptr);
    u.game->changed = u.changed;
  }
};

repcopy_part repcopy_tx;

// The game of a directory, read on first use: null with *rc set when it
// could not be taken up (9); *rc is the load's answer on the first use.
// In a run what is read is the run's, and goes with its end.
Game* game_of(const char* directory, int* rc) {
  *rc = RC_OK;
  std::string dir = directory ? directory : "";
  journal_join(&repcopy_tx);
  auto it = repcopy_tx.held.find(dir);
  if (it != repcopy_tx.held.end()) return &it->second;
  Game g;
  g.dir = dir;
  g.path = dir + kRepcopyName;
  *rc = load(g);
  if (*rc == RC_NOMEMORY) return nullptr;
  return &repcopy_tx.held.emplace(dir, std::move(g)).first->second;
}

// Sets or removes a user's copy as one change of the run; outside a run
// the change is a run of its own, written before this returns.
int change(const char* directory, int32_t user, const Entry* e) {
  journal_auto run(directory ? directory : "");
  int rc = RC_OK;
  Game* g = game_of(directory, &rc);
  if (!g) return RC_NOMEMORY;
  if (g->state == RC_NOFILE) return RC_NOFILE;
  auto it = g->copies.find(user);
  if (!e && it == g->copies.end()) return RC_OK;
  Undo u{g, user, it != g->copies.end(), {}, g->changed};
  if (u.had) u.old = it->second;
  repcopy_tx.keep(std::move(u));
  repcopy_part::put(*g, user, e);
  g->changed = true;
  rc = run.done(RC_OK);
  // A run of its own that could not begin or commit keeps nothing.
  if (rc != RC_OK) repcopy_tx.finish(false);
  return rc;
}

}  // namespace

int repcopy_open(const char* dir) {
  try {
    int rc;
    game_of(dir, &rc);
    return rc;
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
}

int repcopy_read(const char* dir, int32_t user, char** text, int64_t* date) {
  *text = nullptr;
  try {
    int rc;
    Game* g = game_of(dir, &rc);
    if (!g) return RC_NOMEMORY;
    auto it = g->copies.find(user);
    if (it == g->copies.end()) return RC_NOTHING;
    const std::string& t = it->second.text;
    char* out = static_cast<char*>(std::malloc(t.size() + 1));
    if (!out) return RC_NOMEMORY;
    std::memcpy(out, t.data(), t.size());
    out[t.size()] = '\0';
    *text = out;
    *date = it->second.date;
    return RC_OK;
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
}

int repcopy_keep(const char* dir, int32_t user, int64_t date,
                 const char* text) {
  try {
    std::size_t len = text ? std::strlen(text) : 0;
    if (len == 0) return change(dir, user, nullptr);
    int rc;
    Game* g = game_of(dir, &rc);
    if (!g) return RC_NOMEMORY;
    if (g->state == RC_NOFILE) return RC_NOFILE;
    // The file must stay one that the next run reads back.
    auto it = g->copies.find(user);
    std::size_t now = it == g->copies.end() ? 0 : entry_size(it->second);
    if (len > kMaxFile || g->bytes - now + kEntryHead + len > kMaxFile) {
      rc = change(dir, user, nullptr);
      return rc == RC_OK ? RC_NOFILE : rc;
    }
    Entry e;
    e.date = date;
    e.text.assign(text, len);
    return change(dir, user, &e);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
}

int repcopy_drop(const char* dir, int32_t user) {
  try {
    return change(dir, user, nullptr);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
}

namespace {

int listed(const std::map<int32_t, Entry>::const_iterator& it,
           const std::map<int32_t, Entry>& copies, int32_t* user, int64_t* date,
           uint32_t* length) {
  if (it == copies.end()) return RC_NOTHING;
  *user = it->first;
  *date = it->second.date;
  *length = static_cast<uint32_t>(it->second.text.size());
  return RC_OK;
}

}  // namespace

int repcopy_first(const char* dir, int32_t* user, int64_t* date,
                  uint32_t* length) {
  try {
    int rc;
    Game* g = game_of(dir, &rc);
    if (!g) return RC_NOTHING;
    return listed(g->copies.begin(), g->copies, user, date, length);
  } catch (const std::bad_alloc&) {
    return RC_NOTHING;
  }
}

int repcopy_next(const char* dir, int32_t* user, int64_t* date,
                 uint32_t* length) {
  try {
    int rc;
    Game* g = game_of(dir, &rc);
    if (!g) return RC_NOTHING;
    return listed(g->copies.upper_bound(*user), g->copies, user, date, length);
  } catch (const std::bad_alloc&) {
    return RC_NOTHING;
  }
}

void repcopy_close() {
  // A game the run has changed stays the run's until its end; outside a
  // run nothing is changed but for a moment.
  for (auto it = repcopy_tx.held.begin(); it != repcopy_tx.held.end();)
    it = it->second.changed ? std::next(it) : repcopy_tx.held.erase(it);
}
