// msglib.cpp: the netmail message record, its conversions and the *.MSG
// area.
//
// Stored message n.msg (FTS-0001); integers are 16 bits, low byte first,
// texts end with a NUL inside their field:
//     0  36  from-user name          166  2  destination node
//    36  36  to-user name            168  2  origin node
//    72  72  subject                 170  2  cost (written 0)
//   144  20  date "05 Mar 97  14:03:09"  172  2  origin net
//   164   2  times read (written 0)  174  2  destination net
//   176   8  unused (written 0)      184  2  reply to; in 1.msg the
//   186   2  attribute word               tossers' highwater mark
//   188   2  next reply (written 0)  190     text, then one NUL
#include "msglib.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fileio.h"

struct msg {
  int number = 0;
  char fromname[kMsgNameSize] = {};
  fidoaddr fromaddr{};
  char toname[kMsgNameSize] = {};
  fidoaddr toaddr{};
  std::time_t datetime = 0;
  int flags = 0;  // MSG_* mask
  char subject[kMsgSubjectSize] = {};
  char reply[kMsgIdSize] = {};
  bool hastext = false;
  std::string text;
};

namespace {

constexpr int kHeaderLen = 190;
// Where the header's texts begin: the names, the subject, the date.
constexpr int kToNameAt = kMsgNameSize;
constexpr int kSubjectAt = kToNameAt + kMsgNameSize;
constexpr int kDateAt = kSubjectAt + kMsgSubjectSize;
static_assert(kDateAt == 144, "the stored header's layout");

// Header word bit of each flag that has one; direct and erase live on the
// ^AFLAGS line instead.
struct wordbit {
  int flag;
  int word;
};
constexpr wordbit kWordBits[] = {
    {MSG_CRASH, 0x0002}, {MSG_ATTACH, 0x0010}, {MSG_HOLD, 0x0200},
    {MSG_FREQ, 0x0800},  {MSG_UPDATE, 0x8000}, {MSG_KILL, 0x0080},
    {MSG_PVT, 0x0001},   {MSG_LOCAL, 0x0100},  {MSG_RCVD, 0x0004},
    {MSG_SENT, 0x0008},
};

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Numbers from the network may be any length: stop growing at a value no
// field can hold, so that nothing overflows.
constexpr long kNumberCap = 100000000;

bool isdig(char c) { return c >= '0' && c <= '9'; }

// Digits at p (no sign); false when there is none. Moves p past them.
bool read_digits(const char*& p, int* out) {
  if (!isdig(*p)) return false;
  long v = 0;
  while (isdig(*p)) {
    if (v < kNumberCap) v = v * 10 + (*p - '0');
    ++p;
  }
  *out = static_cast<int>(v);
  return true;
}

// Where the number of a kludge "^AFMPT 3" starts: one separating
// character after the kludge word, or null when the line ends there.
const char* after_kludge(const char* text, const char* kludge) {
  if (!text) return nullptr;
  const char* p = std::strstr(text, kludge);
  if (!p) return nullptr;
  p += std::strlen(kludge);
  if (*p == '\0' || *p == '\r' || *p == '\n') return nullptr;
  return p + 1;
}

int kludge_number(const char* text, const char* kludge) {
  const char* p = after_kludge(text, kludge);
  int v = 0;
  if (p && read_digits(p, &v)) return v;
  return 0;
}

void set_flag(msg* m, int bit, int on) {
  if (on & 1)
    m->flags |= bit;
  else
    m->flags &= ~bit;
}

int get_flag(const msg* m, int bit) { return (m->flags & bit) ? 1 : 0; }

// The scanf-like pieces of a header date: "%d" skips white space and takes
// an optional sign and digits.
const char* skip_space(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool scan_int(const char*& p, int* out) {
  const char* q = skip_space(p);
  bool neg = false;
  if (*q == '+' || *q == '-') neg = *q++ == '-';
  int v = 0;
  if (!read_digits(q, &v)) return false;
  *out = neg ? -v : v;
  p = q;
  return true;
}

bool scan_word(const char*& p, std::string_view* word) {
  const char* q = skip_space(p);
  const char* start = q;
  while (*q && !std::isspace(static_cast<unsigned char>(*q))) ++q;
  if (q == start) return false;
  *word = std::string_view(start, static_cast<size_t>(q - start));
  p = q;
  return true;
}

// A kludge line being removed ends at its CR, or at an LF that comes
// first: texts from mail programs that end lines with LF alone would
// otherwise lose every line up to the next CR.
bool ends_line(char c) { return c == '\r' || c == '\n'; }

// Removes every line that starts at an occurrence of `kludge`, as if
// the removal were repeated until none is left, but in one pass.
void strip_all(std::string& text, std::string_view kludge) {
  const size_t k = kludge.size();
  size_t w = 0;
  size_t r = 0;
  const size_t n = text.size();
  while (r < n) {
    text[w++] = text[r++];
    if (w >= k && std::string_view(text.data() + w - k, k) == kludge) {
      w -= k;
      while (r < n && !ends_line(text[r])) ++r;
      if (r == n) break;
      ++r;  // the character that ends the line goes with it
    }
  }
  text.resize(w);
}

// msg_stripline's removal of the first kludge line, ended as above.
void strip_once(std::string& text, const char* kludge) {
  size_t k = text.find(kludge);
  if (k == std::string::npos) return;
  size_t end = text.find_first_of("\r\n", k);
  text.erase(k, end == std::string::npos ? std::string::npos : end + 1 - k);
}

std::string msg_filename(const char* path, long number) {
  return std::string(path) + "/" + std::to_string(number) + ".msg";
}

unsigned long msg_serial() {
  static std::mt19937 gen = [] {
    std::seed_seq::result_type extra = 0;
    try {
      std::random_device rd;
      extra = rd();
    } catch (...) {
      // No entropy source: time and process id still differ between runs.
    }
    std::seed_seq seq{
        static_cast<std::seed_seq::result_type>(std::time(nullptr)),
        static_cast<std::seed_seq::result_type>(getpid()),
        static_cast<std::seed_seq::result_type>(std::clock()), extra};
    return std::mt19937(seq);
  }();
  return static_cast<unsigned long>(gen() & 0x7fffffffu);
}

}  // namespace

// ---- Record life and accessors ----

msg* msg_new() { return new (std::nothrow) msg(); }

void msg_old(msg* m) { delete m; }

void msg_setnumber(msg* m, int number) { m->number = number; }
int msg_getnumber(const msg* m) { return m->number; }

void msg_setfromname(msg* m, const char* name) {
  copy_field(m->fromname, name);
}
char* msg_getfromname(char* dst, const msg* m) {
  std::memcpy(dst, m->fromname, kMsgNameSize);
  return dst;
}

void msg_setfromaddr(msg* m, int zone, int net, int node, int point) {
  m->fromaddr = fidoaddr{zone, net, node, point};
}
fidoaddr msg_getfromaddr(const msg* m) { return m->fromaddr; }

void msg_settoname(msg* m, const char* name) { copy_field(m->toname, name); }
char* msg_gettoname(char* dst, const msg* m) {
  std::memcpy(dst, m->toname, kMsgNameSize);
  return dst;
}

void msg_settoaddr(msg* m, int zone, int net, int node, int point) {
  m->toaddr = fidoaddr{zone, net, node, point};
}
fidoaddr msg_gettoaddr(const msg* m) { return m->toaddr; }

void msg_setdatetime(msg* m, std::time_t value) { m->datetime = value; }
std::time_t msg_getdatetime(const msg* m) { return m->datetime; }

void msg_setsubject(msg* m, const char* subject) {
  copy_field(m->subject, subject);
}
char* msg_getsubject(char* dst, const msg* m) {
  std::memcpy(dst, m->subject, kMsgSubjectSize);
  return dst;
}

void msg_settext(msg* m, const char* text) {
  m->hastext = false;
  m->text.clear();
  if (!text) return;
  try {
    m->text.assign(text);
    m->hastext = true;
  } catch (const std::bad_alloc&) {
    m->text.clear();
  }
}

char* msg_gettext(const msg* m) {
  if (!m->hastext) return nullptr;
  char* copy = static_cast<char*>(std::malloc(m->text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, m->text.c_str(), m->text.size() + 1);
  return copy;
}

void msg_setreply(msg* m, const char* msgid) {
  if (msgid && std::strlen(msgid) >= kMsgIdSize) msgid = nullptr;
  copy_field(m->reply, msgid);
}
char* msg_getreply(char* dst, const msg* m) {
  std::memcpy(dst, m->reply, kMsgIdSize);
  return dst;
}

void msg_setcrash(msg* m, int on) { set_flag(m, MSG_CRASH, on); }
void msg_setattach(msg* m, int on) { set_flag(m, MSG_ATTACH, on); }
void msg_sethold(msg* m, int on) { set_flag(m, MSG_HOLD, on); }
void msg_setfreq(msg* m, int on) { set_flag(m, MSG_FREQ, on); }
void msg_setupdate(msg* m, int on) { set_flag(m, MSG_UPDATE, on); }
void msg_setkill(msg* m, int on) { set_flag(m, MSG_KILL, on); }
void msg_setpvt(msg* m, int on) { set_flag(m, MSG_PVT, on); }
void msg_setlocal(msg* m, int on) { set_flag(m, MSG_LOCAL, on); }
void msg_setdirect(msg* m, int on) { set_flag(m, MSG_DIRECT, on); }
void msg_seterase(msg* m, int on) { set_flag(m, MSG_ERASE, on); }
void msg_setrcvd(msg* m, int on) { set_flag(m, MSG_RCVD, on); }
void msg_setsent(msg* m, int on) { set_flag(m, MSG_SENT, on); }
int msg_getcrash(const msg* m) { return get_flag(m, MSG_CRASH); }
int msg_getattach(const msg* m) { return get_flag(m, MSG_ATTACH); }
int msg_gethold(const msg* m) { return get_flag(m, MSG_HOLD); }
int msg_getfreq(const msg* m) { return get_flag(m, MSG_FREQ); }
int msg_getupdate(const msg* m) { return get_flag(m, MSG_UPDATE); }
int msg_getkill(const msg* m) { return get_flag(m, MSG_KILL); }
int msg_getpvt(const msg* m) { return get_flag(m, MSG_PVT); }
int msg_getlocal(const msg* m) { return get_flag(m, MSG_LOCAL); }
int msg_getdirect(const msg* m) { return get_flag(m, MSG_DIRECT); }
int msg_geterase(const msg* m) { return get_flag(m, MSG_ERASE); }
int msg_getrcvd(const msg* m) { return get_flag(m, MSG_RCVD); }
int msg_getsent(const msg* m) { return get_flag(m, MSG_SENT); }

// ---- Conversions ----

int msg_attrin(int attr, const char* text) {
  int flags = 0;
  for (const wordbit& b : kWordBits)
    if (attr & b.word) flags |= b.flag;
  const char* f = text ? std::strstr(text,
                                     "\x01"
                                     "FLAGS")
                       : nullptr;
  if (!f) return flags;
  const char* cr = std::strchr(f, '\r');
  if (!cr) return flags;
  // Neither word holds a CR, so "before the CR" means "on the line".
  std::string_view line(f, static_cast<size_t>(cr - f));
  if (line.find(" KFS") != std::string_view::npos) flags |= MSG_ERASE;
  if (line.find(" DIR") != std::string_view::npos) flags |= MSG_DIRECT;
  return flags;
}

int msg_attrout(int flags) {
  int word = 0;
  for (const wordbit& b : kWordBits)
    if (flags & b.flag) word |= b.word;
  return word;
}

void msg_checkintl(int* fromzone, int* tozone, const char* text) {
  const char* p = after_kludge(text,
                               "\x01"
                               "INTL");
  if (!p) return;
  int zone = 0;
  if (read_digits(p, &zone)) *tozone = zone;
  // The origin address is the second word of the same line; a line with
  // one address leaves the sender's zone alone.
  while (*p && *p != '\r' && *p != '\n' && *p != ' ') ++p;
  if (*p != ' ') return;
  ++p;
  if (read_digits(p, &zone)) *fromzone = zone;
}

char* msg_checkmsgid(char* dst, const char* text) {
  dst[0] = '\0';
  const char* p = text ? std::strstr(text, "\x01MSGID:") : nullptr;
  if (!p) return dst;
  p += 7;
  while (*p == ' ') ++p;
  std::size_t n = 0;
  while (p[n] && p[n] != '\r' && p[n] != '\n') ++n;
  while (n && p[n - 1] == ' ') --n;
  if (n >= static_cast<std::size_t>(kMsgIdSize)) return dst;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == 0x7f) return dst;
  std::memcpy(dst, p, n);
  dst[n] = '\0';
  return dst;
}

int msg_checkfmpt(const char* text) {
  return kludge_number(text,
                       "\x01"
                       "FMPT");
}
int msg_checktopt(const char* text) {
  return kludge_number(text,
                       "\x01"
                       "TOPT");
}

namespace {

// Seconds since the epoch of a civil date and time taken as UTC; fields
// out of their range carry over as mktime's do.
int64_t civil_seconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                      int64_t minute, int64_t second) {
  year += month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  // Days from 1970-01-01 to the first of the month (Gregorian calendar).
  int64_t y = year - (month < 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t m = month + 1;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468 + (day - 1);
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// How far the local standard time is ahead of UTC. The time zone is
// looked up once per process: a run reads many dates.
int64_t standard_offset() {
  static const int64_t offset = [] {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_isdst = 0;
    std::tm copy = t;
    std::time_t local = std::mktime(&copy);
    if (local == static_cast<std::time_t>(-1)) return int64_t{0};
    return civil_seconds(t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_hour,
                         t.tm_min, t.tm_sec) -
           static_cast<int64_t>(local);
  }();
  return offset;
}

}  // namespace

std::time_t msg_parsedate(const char* date) {
  const std::time_t now = std::time(nullptr);
  if (!date) return now;
  const char* p = date;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string_view word;
  if (!scan_int(p, &day) || !scan_word(p, &word) || !scan_int(p, &year) ||
      !scan_int(p, &hour) || *p++ != ':' || !scan_int(p, &minute) ||
      *p++ != ':' || !scan_int(p, &second))
    return now;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (word == kMonths[i]) month = i;
  // A month word we do not know makes the date as unusable as a missing
  // field; inventing January would be a worse guess than "now".
  if (month < 0) return now;
  // As mktime takes it with tm_isdst 0: local standard time.
  return static_cast<std::time_t>(
      civil_seconds(int64_t{year} + 1900, month, day, hour, minute, second) -
      standard_offset());
}

char* msg_makedate(char* buf) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Month names spelled out here: %b would follow the locale.
  char wide[64];
  std::snprintf(wide, sizeof wide, "%02d %s %02d  %02d:%02d:%02d", t.tm_mday,
                kMonths[(t.tm_mon % 12 + 12) % 12],
                (t.tm_year % 100 + 100) % 100, t.tm_hour, t.tm_min, t.tm_sec);
  copy_field(buf, kMsgDateSize, wide);
  return buf;
}

int msg_stripline(char* text, const char* kludge) {
  if (!text || !kludge || !*kludge) return 0;
  char* k = std::strstr(text, kludge);
  if (!k) return 0;
  char* cr = std::strchr(k, '\r');
  if (cr)
    std::memmove(k, cr + 1, std::strlen(cr + 1) + 1);
  else
    *k = '\0';
  return 1;
}

namespace {

std::string kludge_lines(const msg* m) {
  const fidoaddr& fa = m->fromaddr;
  const fidoaddr& ta = m->toaddr;
  char line[160];
  std::string out;
  std::snprintf(line, sizeof line, "\x01MSGID: %d:%d/%d.%d %08lx\r", fa.zone,
                fa.net, fa.node, fa.point, msg_serial());
  out += line;
  // Mail readers thread an answer under the message its REPLY names.
  if (m->reply[0]) {
    out += "\x01REPLY: ";
    out += m->reply;
    out += "\r";
  }
  // Also within one zone: a tosser of a node in several zones takes the
  // zones from INTL alone and would send the message to its main zone.
  std::snprintf(line, sizeof line, "\x01INTL %d:%d/%d %d:%d/%d\r", ta.zone,
                ta.net, ta.node, fa.zone, fa.net, fa.node);
  out += line;
  if (fa.point != 0) {
    std::snprintf(line, sizeof line,
                  "\x01"
                  "FMPT %d\r",
                  fa.point);
    out += line;
  }
  if (ta.point != 0) {
    std::snprintf(line, sizeof line, "\x01TOPT %d\r", ta.point);
    out += line;
  }
  if (m->flags & (MSG_DIRECT | MSG_ERASE)) {
    out +=
        "\x01"
        "FLAGS";
    if (m->flags & MSG_DIRECT) out += " DIR";
    if (m->flags & MSG_ERASE) out += " KFS";
    out += "\r";
  }
  return out;
}

}  // namespace

int msg_addkludges(std::FILE* f, const msg* m) {
  std::string k;
  try {
    k = kludge_lines(m);
  } catch (const std::bad_alloc&) {
    return RC_NOTHING;
  }
  return std::fwrite(k.data(), 1, k.size(), f) == k.size() ? RC_OK : RC_NOTHING;
}

int msg_encode(msg* m, std::string* out) {
  try {
    unsigned char h[kHeaderLen] = {};
    std::memcpy(h + 0, m->fromname, kMsgNameSize);
    std::memcpy(h + kToNameAt, m->toname, kMsgNameSize);
    std::memcpy(h + kSubjectAt, m->subject, kMsgSubjectSize);
    msg_makedate(reinterpret_cast<char*>(h + kDateAt));
    le_enc16(h + 166, static_cast<uint16_t>(m->toaddr.node));
    le_enc16(h + 168, static_cast<uint16_t>(m->fromaddr.node));
    le_enc16(h + 172, static_cast<uint16_t>(m->fromaddr.net));
    le_enc16(h + 174, static_cast<uint16_t>(m->toaddr.net));
    le_enc16(h + kMsgAttrAt, static_cast<uint16_t>(msg_attrout(m->flags)));

    // Our own kludges are made anew; a ^AFLAGS line of the text stays.
    strip_once(m->text, "\x01MSGID");
    strip_once(m->text, "\x01INTL");
    strip_once(m->text,
               "\x01"
               "FMPT");
    strip_once(m->text, "\x01TOPT");
    strip_once(m->text, "\x01PID");
    if (m->reply[0]) strip_once(m->text, "\x01REPLY");
    strip_all(m->text, "\x01Via");

    std::string k = kludge_lines(m);
    out->clear();
    out->reserve(kHeaderLen + k.size() + m->text.size() + 1);
    out->append(reinterpret_cast<const char*>(h), kHeaderLen);
    out->append(k);
    out->append(m->text);
    out->push_back('\0');
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

// ---- The *.MSG area ----

struct msg_node {
  int number;
  msg_node* next;
  msg_node* prev;
};

struct msg_area {
  char path[128] = {};
  msg_node* first = nullptr;
  msg_node* last = nullptr;
  msg_node* current = nullptr;
  bool read = false;  // `stored` describes a message read
  msg_stored stored;
};

static int msg_myzone = 0;

void msg_init(msg_base* base, int zone) {
  base->open = msg_open;
  base->close = msg_close;
  base->first = msg_first;
  base->last = msg_last;
  base->next = msg_next;
  base->prev = msg_prev;
  base->go_to = msg_goto;
  base->post = msg_post;
  base->kill = msg_kill;
  base->rewrite = msg_rewrite;
  msg_myzone = zone;
}

// The walk starts at `node` and may link the new node in before it; the
// result is then the new node, else `node` itself. Out of memory leaves
// the number out.
msg_node* msg_insert(msg_node* node, int number) {
  msg_node* n = new (std::nothrow) msg_node{number, nullptr, nullptr};
  if (!n) return node;
  if (!node) return n;
  msg_node* at = node;
  while (at->number < number && at->next) at = at->next;
  if (at->number > number) {
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n;
    at->prev = n;
    return at == node ? n : node;
  }
  n->prev = at;
  n->next = at->next;
  if (at->next) at->next->prev = n;
  at->next = n;
  return node;
}

namespace {

// Adds a number to the area's list, walking from whichever end is nearer
// in value, so that appending the sorted scan or a new post costs O(1).
void area_insert(msg_area* area, int number) {
  if (!area->first) {
    area->first = area->last = msg_insert(nullptr, number);
    return;
  }
  if (number >= area->last->number)
    msg_insert(area->last, number);
  else
    area->first = msg_insert(area->first, number);
  while (area->first->prev) area->first = area->first->prev;
  while (area->last->next) area->last = area->last->next;
}

// A name in the area that no scan lists (a dot name without ".msg"),
// free when it was made.
std::string temp_name(const char* path) {
  static unsigned counter = 0;
  std::string name;
  struct stat st;
  for (int tries = 0; tries < 100; ++tries) {
    name = std::string(path) + "/.vlm" + std::to_string(getpid()) + "-" +
           std::to_string(++counter) + ".tmp";
    if (lstat(name.c_str(), &st) != 0) break;
  }
  return name;
}

// Writes bytes as a new file; the name must be free. With `sync` the file
// is on the disk before the name is used. False, nothing left behind,
// when it cannot be made.
bool write_file(const std::string& name, const std::string& bytes, bool sync) {
  int fd = fio_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  bool ok = fio_pwrite(fd, bytes.data(), bytes.size(), 0) == 0;
  if (ok && sync && fio_fsync(fd) != 0 && errno != EINVAL) ok = false;
  if (fio_close(fd) != 0) ok = false;
  if (!ok) fio_unlink(name.c_str());
  return ok;
}

// Writes the whole message under a name no scan lists, so the real file
// is only ever replaced whole.
int write_temp(const char* path, msg* m, std::string* tmpname) {
  std::string bytes;
  if (msg_encode(m, &bytes) != RC_OK) return RC_NOTHING;
  for (int tries = 0; tries < 100; ++tries) {
    *tmpname = temp_name(path);
    if (write_file(*tmpname, bytes, true)) return RC_OK;
    if (errno != EEXIST) break;
  }
  return RC_NOTHING;
}

// Tossers keep their highwater mark in the reply-to field of 1.msg.
long highwater(const char* path) {
  FilePtr f(common_fopenfile(msg_filename(path, 1).c_str(), "rb"));
  if (!f || std::fseek(f.get(), 184, SEEK_SET) != 0) return 0;
  uint16_t v = 0;
  return le_get16(f.get(), &v) ? v : 0;
}

// Puts the finished temporary file in place as `name` unless that name is
// taken: 0 done, 1 taken, 2 failed.
int claim(const std::string& tmp, const std::string& name) {
  if (fio_link(tmp.c_str(), name.c_str()) == 0) {
    fio_unlink(tmp.c_str());
    return 0;
  }
  if (errno == EEXIST) return 1;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EMLINK)
    return 2;
  // No hard links here: claim the name with an exclusive create, then
  // move the whole file over the empty claim.
  int fd = fio_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return errno == EEXIST ? 1 : 2;
  fio_close(fd);
  if (fio_rename(tmp.c_str(), name.c_str()) != 0) {
    fio_unlink(name.c_str());
    return 2;
  }
  return 0;
}

// The lowest number a new message may take: above every listed one and
// the highwater mark, and never 1.msg, which tossers keep for that mark
// and never send.
long first_free(msg_area* area) {
  long number = area->last ? static_cast<long>(area->last->number) + 1 : 1;
  return std::max({number, highwater(area->path) + 1, 2L});
}

}  // namespace

msg_area* msg_open(const char* dir) {
  if (!dir || std::strlen(dir) > sizeof(msg_area::path) - 1) return nullptr;
  msg_area* area = new (std::nothrow) msg_area();
  if (!area) return nullptr;
  copy_field(area->path, dir);
  DIR* d = opendir(dir);
  if (!d) {
    delete area;
    return nullptr;
  }
  // Sorting once and appending keeps a big directory linear, where
  // inserting each name in turn would walk the list every time.
  std::vector<int> numbers;
  try {
    while (dirent* e = readdir(d)) {
      const char* name = e->d_name;
      if (!std::strstr(name, ".msg") && !std::strstr(name, ".MSG")) continue;
      errno = 0;
      long n = std::strtol(name, nullptr, 10);
      // Numbers beyond int cannot be named back as the same file.
      if (n == 0 || errno == ERANGE || n < INT_MIN || n > INT_MAX) continue;
      numbers.push_back(static_cast<int>(n));
    }
  } catch (const std::bad_alloc&) {
    closedir(d);
    delete area;
    return nullptr;
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers) area_insert(area, n);
  area->current = area->first;
  return area;
}

void msg_close(msg_area* area) {
  if (!area) return;
  for (msg_node* n = area->first; n;) {
    msg_node* next = n->next;
    delete n;
    n = next;
  }
  delete area;
}

int msg_read(msg* m, msg_area* area) {
  if (!area || !area->current) return RC_NOMSG;
  const int number = area->current->number;
  // A directory or a FIFO named like a message is no message: it is
  // passed over like one that cannot be opened.
  FilePtr f(common_fopenfile(msg_filename(area->path, number).c_str(), "rb"));
  if (!f) return RC_NOTHING;

  struct stat st;
  const bool known = fstat(fileno(f.get()), &st) == 0;

  // A short file is read as far as it goes: the rest of the header
  // stays zero and the text empty.
  unsigned char h[kHeaderLen] = {};
  size_t got = std::fread(h, 1, kHeaderLen, f.get());
  std::string text;
  try {
    if (got == kHeaderLen) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        const void* nul = std::memchr(buf, '\0', n);
        if (nul) {
          text.append(buf,
                      static_cast<size_t>(static_cast<const char*>(nul) - buf));
          break;
        }
        text.append(buf, n);
      }
    }
  } catch (const std::bad_alloc&) {
    return RC_NOTHING;  // the record keeps what it had
  }
  // A read error is no end of file: half a message taken for the whole
  // would lose the rest when it is rewritten.
  if (std::ferror(f.get())) return RC_NOTHING;
  f.reset();

  char date[kMsgDateSize];
  copy_field(m->fromname, reinterpret_cast<const char*>(h + 0));
  copy_field(m->toname, reinterpret_cast<const char*>(h + kToNameAt));
  copy_field(m->subject, reinterpret_cast<const char*>(h + kSubjectAt));
  copy_field(date, reinterpret_cast<const char*>(h + kDateAt));
  m->number = number;
  m->toaddr = fidoaddr{msg_myzone, le_dec16(h + 174), le_dec16(h + 166), 0};
  m->fromaddr = fidoaddr{msg_myzone, le_dec16(h + 172), le_dec16(h + 168), 0};
  m->flags = msg_attrin(le_dec16(h + kMsgAttrAt), text.c_str());
  msg_checkintl(&m->fromaddr.zone, &m->toaddr.zone, text.c_str());
  m->fromaddr.point = msg_checkfmpt(text.c_str());
  m->toaddr.point = msg_checktopt(text.c_str());
  m->datetime = msg_parsedate(date);
  m->text = std::move(text);
  m->hastext = true;
  area->stored.known = known;
  area->stored.dev = known ? static_cast<unsigned long long>(st.st_dev) : 0;
  area->stored.ino = known ? static_cast<unsigned long long>(st.st_ino) : 0;
  area->stored.markable = got >= kMsgAttrAt + 2;
  area->read = true;
  return RC_OK;
}

int msg_write(const char* path, msg* m) {
  std::string tmp;
  if (write_temp(path, m, &tmp) != RC_OK) return RC_NOTHING;
  const std::string name = msg_filename(path, m->number);
  // The new file takes the place of the old one with the old one's mode,
  // as a write in place would have kept it.
  struct stat st;
  if (stat(name.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
  if (fio_rename(tmp.c_str(), name.c_str()) != 0) {
    fio_unlink(tmp.c_str());
    return RC_NOTHING;
  }
  return RC_OK;
}

int msg_first(msg* m, msg_area* area) {
  if (!area->first) return RC_NOMSG;
  area->current = area->first;
  return msg_read(m, area);
}

int msg_last(msg* m, msg_area* area) {
  if (!area->last) return RC_NOMSG;
  area->current = area->last;
  return msg_read(m, area);
}

int msg_next(msg* m, msg_area* area) {
  if (!area->current || !area->current->next) return RC_NOMSG;
  area->current = area->current->next;
  return msg_read(m, area);
}

int msg_prev(msg* m, msg_area* area) {
  if (!area->current || !area->current->prev) return RC_NOMSG;
  area->current = area->current->prev;
  return msg_read(m, area);
}

int msg_goto(msg* m, msg_area* area, int number) {
  msg_node* at = area->current;
  if (!at) return RC_NOMSG;
  while (at->number > number && at->prev) at = at->prev;
  while (at->number < number && at->next) at = at->next;
  area->current = at;
  if (at->number != number) return RC_NOMSG;
  return msg_read(m, area);
}

int msg_post(msg_area* area, msg* m) {
  // Never 1.msg: tossers keep it for their highwater mark and never send
  // it; and never at or below that mark, which they would not export.
  long number = first_free(area);
  std::string tmp;
  if (write_temp(area->path, m, &tmp) != RC_OK) return RC_NOTHING;
  // Another mail program may have written files since the scan: step
  // over every name that exists instead of replacing it.
  for (int tries = 0; tries < 65536 && number <= INT_MAX; ++tries, ++number) {
    int rc = claim(tmp, msg_filename(area->path, number));
    if (rc == 1) continue;
    if (rc != 0) break;
    m->number = static_cast<int>(number);
    area_insert(area, m->number);
    return RC_OK;
  }
  fio_unlink(tmp.c_str());
  return RC_NOTHING;
}

int msg_kill(msg_area* area, msg* m) {
  msg_node* at = area->first;
  if (!at) return RC_NOMSG;
  while (at->number < m->number && at->next) at = at->next;
  if (at->number != m->number) return RC_NOMSG;
  if (fio_unlink(msg_filename(area->path, at->number).c_str()) != 0)
    return RC_NOTHING;
  if (area->current == at) area->current = at->next ? at->next : at->prev;
  if (at->prev) at->prev->next = at->next;
  if (at->next) at->next->prev = at->prev;
  if (area->first == at) area->first = at->next;
  if (area->last == at) area->last = at->prev;
  delete at;
  return RC_OK;
}

namespace {

// Opens message `number` to change its attribute word: the descriptor, or
// -1 with *rc: 1 when the name no longer holds the file that was read
// (another file, a link, anything but a file, or nothing), 2 when it
// cannot be opened.
int open_for_mark(msg_area* area, int number, const msg_stored* want, int* rc) {
  struct stat st;
  // Never through a symbolic link: the mark would land in whatever file
  // it points at; and never blocking on a FIFO in the message's place.
  int fd = fio_openfile(msg_filename(area->path, number).c_str(),
                        O_RDWR | O_NOFOLLOW, &st);
  if (fd < 0) {
    const bool gone =
        errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == EINVAL;
    *rc = want && gone ? RC_NOMSG : RC_NOTHING;
    return -1;
  }
  if (want && want->known &&
      (static_cast<unsigned long long>(st.st_dev) != want->dev ||
       static_cast<unsigned long long>(st.st_ino) != want->ino)) {
    fio_close(fd);
    *rc = RC_NOMSG;
    return -1;
  }
  return fd;
}

}  // namespace

int msg_readattr(msg_area* area, int number, unsigned char old[2],
                 const msg_stored* want) {
  if (number == 0) return RC_NOTHING;
  int rc = RC_NOTHING;
  int fd = open_for_mark(area, number, want, &rc);
  if (fd < 0) return rc;
  std::size_t got = 0;
  bool ok = fio_pread(fd, old, 2, kMsgAttrAt, &got) == 0 && got == 2;
  fio_close(fd);
  return ok ? RC_OK : RC_NOTHING;
}

int msg_writeattr(msg_area* area, int number, const unsigned char word[2],
                  bool sync, const msg_stored* want) {
  int rc = RC_NOTHING;
  int fd = open_for_mark(area, number, want, &rc);
  if (fd < 0) return rc;
  bool ok = fio_pwrite(fd, word, 2, kMsgAttrAt) == 0;
  if (ok && sync && fio_fsync(fd) != 0) ok = false;
  if (fio_close(fd) != 0) ok = false;
  return ok ? RC_OK : RC_NOTHING;
}

void msg_rcvdword(const unsigned char old[2], unsigned char word[2]) {
  le_enc16(word, static_cast<uint16_t>(le_dec16(old) | msg_attrout(MSG_RCVD)));
}

int msg_markrcvd(msg_area* area, const msg* m, const msg_stored* want) {
  unsigned char old[2];
  if (msg_readattr(area, m->number, old, want) != RC_OK) return RC_NOTHING;
  unsigned char word[2];
  msg_rcvdword(old, word);
  return msg_writeattr(area, m->number, word, true, want) == RC_OK ? RC_OK
                                                                   : RC_NOTHING;
}

int msg_islink(msg_area* area, int number) {
  struct stat st;
  return lstat(msg_filename(area->path, number).c_str(), &st) == 0 &&
         S_ISLNK(st.st_mode);
}

int msg_exists(const msg_area* area, int number) {
  struct stat st;
  return lstat(msg_filename(area->path, number).c_str(), &st) == 0 ||
         errno != ENOENT;
}

int msg_current(const msg_area* area) {
  return area->current ? area->current->number : 0;
}

int msg_highest(const msg_area* area) {
  return area->last ? area->last->number : 0;
}

int msg_lastread(const msg_area* area, msg_stored* out) {
  if (!area->read) return RC_NOMSG;
  *out = area->stored;
  return RC_OK;
}

std::string msg_pathof(const msg_area* area, int number) {
  return msg_filename(area->path, number);
}

std::string msg_dirof(const msg_area* area) { return area->path; }

int msg_reserve(msg_area* area) {
  // Another mail program may have written files since the scan: step
  // over every name that exists.
  struct stat st;
  for (long number = first_free(area), tries = 0;
       tries < 65536 && number <= INT_MAX; ++tries, ++number) {
    if (lstat(msg_filename(area->path, number).c_str(), &st) == 0) continue;
    if (errno != ENOENT) return 0;
    area_insert(area, static_cast<int>(number));
    return static_cast<int>(number);
  }
  return 0;
}

long msg_room(const msg_area* area) {
  // The highwater mark is 16 bits: above 65536 the list alone decides.
  long from = area->last ? static_cast<long>(area->last->number) + 1 : 1;
  return std::max(0L, static_cast<long>(INT_MAX) - std::max(from, 65536L) + 1);
}

std::string msg_tempname(const msg_area* area) { return temp_name(area->path); }

std::string msg_freepath(const std::string& dir) {
  msg_area* area = msg_open(dir.c_str());
  if (!area) return "";
  int number = msg_reserve(area);
  std::string path;
  try {
    if (number) path = msg_pathof(area, number);
  } catch (const std::bad_alloc&) {
    path.clear();
  }
  msg_close(area);
  return path;
}

int msg_writenew(const std::string& name, const std::string& bytes) {
  return write_file(name, bytes, false) ? RC_OK : RC_NOTHING;
}

int msg_rewrite(msg_area* area, msg* m) {
  if (m->number == 0) return 3;  // the area's code: a record of no area
  return msg_write(area->path, m);
}
