// orders.cpp: the orders file.
//
// Layout: an 8-byte header "QVR100O\0", then records back to back until
// the end of the file. Each record is a type byte and its fields; names
// are 16-byte zero-padded fields, integers little-endian:
//   J  trans (4), empire (16)                              21 bytes
//   S  empire (16), origin (16), dest (16), ships (4)      53 bytes
//   P  empire (16)                                         17 bytes
//   F  empire (16)                                         17 bytes
//   M  empire (16), centre (16)                            33 bytes
//   W  empire (16), recip (16), length (2), text           35 + length
//   R  empire (16)                                         17 bytes
#include "orders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "journal.h"

namespace {

constexpr char kMagic[8] = "QVR100O";
constexpr char kName[] = "orders.data";
constexpr std::size_t kNameLen = 16;
constexpr std::size_t kMaxText = 65535;


}  // namespace

struct orders {
  char type;
  int32_t trans;
  char empire[kNameLen];
  char origin[kNameLen];
  char dest[kNameLen];
  int32_t ships;
  char centre[kNameLen];
  char recip[kNameLen];
  TextPtr text;
};

namespace {

// One orders file. Without a transaction it is the file itself; inside
// one it is the file as it was when the run first opened it (`base`
// bytes) followed by the records the run has appended since, which reach
// the file only when the run commits. A file the run made is all pending.
struct ordstate {
  std::string dir;
  std::string name;
  int fd = -1;
  bool created = false;  // made by this run: not on the disk yet
  off_t base = 0;
  Bytes pending;
};

struct Undo {
  ordstate* st;
  std::size_t len;
};

std::string twin_of(const std::string& file) {
  return file + ".vlm" + std::to_string(getpid()) + ".tmp";
}

// Writes a new file holding `bytes`; the name must be free. False, with
// nothing left behind, when it cannot be made.
bool write_new(const std::string& file, const Bytes& bytes) {
  int fd = fio_open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  bool ok = fio_pwrite(fd, bytes.data(), bytes.size(), 0) == 0;
  if (fio_close(fd) != 0) ok = false;
  if (!ok) fio_unlink(file.c_str());
  return ok;
}

class orders_part : public journal_part {
 public:
  std::map<std::string, ordstate> files;  // by file name
  std::vector<std::size_t> marks;
  std::vector<Undo> undo;
  bool joined = false;

  void savepoint() override { marks.push_back(undo.size()); }
  void rollback() override {
    std::size_t to = marks.empty() ? 0 : marks.back();
    if (!marks.empty()) marks.pop_back();
    while (undo.size() > to) {
      undo.back().st->pending.resize(undo.back().len);
      undo.pop_back();
    }
  }
  void release() override {
    if (!marks.empty()) marks.pop_back();
    if (marks.empty()) undo.clear();
  }
  int prepare() override {
    try {
      for (auto& [name, st] : files) {
        if (st.pending.empty()) continue;
        journal_note_dir(st.dir);
        if (st.created)
          journal_note_created(name, twin_of(name));
        else
          journal_note_grown(name, static_cast<uint64_t>(st.base));
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }
  int apply() override {
    for (auto& [name, st] : files) {
      if (st.pending.empty()) continue;
      if (st.created) {
        std::string twin = twin_of(name);
        if (!write_new(twin, st.pending) ||
            fio_link(twin.c_str(), name.c_str()) != 0)
          return RC_NOFILE;
      } else if (fio_pwrite(st.fd, st.pending.data(), st.pending.size(),
                            st.base) != 0) {
        return RC_NOFILE;
      }
    }
    return RC_OK;
  }
  void finish(bool) override;
};

orders_part orders_tx;
ordstate orders_plain;            // the open file, without a transaction
ordstate* ordfile = nullptr;      // the open file: one of the above
off_t orders_pos = 0;             // where the next read starts

void orders_closeplain() {
  if (orders_plain.fd >= 0) fio_close(orders_plain.fd);
  orders_plain = ordstate{};
}

void orders_part::finish(bool) {
  if (ordfile && ordfile != &orders_plain) ordfile = nullptr;
  for (auto& entry : files)
    if (entry.second.fd >= 0) fio_close(entry.second.fd);
  files.clear();
  marks.clear();
  undo.clear();
  joined = false;
}

void orders_join() {
  if (!orders_tx.joined) {
    orders_tx.joined = true;
    journal_join(&orders_tx);
  }
}

// Opens a file and checks its header: 0, 3 or 4; on 0 st holds it.
int orders_openfile(ordstate& st, const std::string& dir) {
  std::string name = dir + kName;
  int fd = fio_open(name.c_str(), O_RDWR);
  if (fd < 0) return RC_NOFILE;
  unsigned char head[8];
  std::size_t got = 0;
  off_t size = 0;
  if (fio_size(fd, &size) != 0 || fio_pread(fd, head, 8, 0, &got) != 0) {
    fio_close(fd);
    return RC_NOFILE;
  }
  if (got != 8 || std::memcmp(head, kMagic, 8) != 0) {
    fio_close(fd);
    return RC_BADHEADER;
  }
  st.dir = dir;
  st.name = name;
  st.fd = fd;
  st.base = size;
  return RC_OK;
}

bool orders_known(char type) {
  switch (type) {
    case 'J': case 'S': case 'P': case 'F': case 'M': case 'W': case 'R':
      return true;
    default:
      return false;
  }
}

void orders_clear(orders& r) {
  r.type = 0;
  r.trans = 0;
  copy_field(r.empire, "");
  copy_field(r.origin, "");
  copy_field(r.dest, "");
  r.ships = 0;
  copy_field(r.centre, "");
  copy_field(r.recip, "");
  r.text.reset();
}

}  // namespace

// ---- file operations ------------------------------------------------------

int orders_open(const char* path) {
  orders_close();
  std::string dir = path ? path : "";
  orders_pos = 8;
  if (!journal_active()) {
    int rc = orders_openfile(orders_plain, dir);
    if (rc == RC_OK) ordfile = &orders_plain;
    return rc;
  }
  // Within the run a file is opened once and its state kept.
  try {
    std::string name = dir + kName;
    auto it = orders_tx.files.find(name);
    // Made by a message that was rolled back: not there.
    if (it != orders_tx.files.end() && it->second.created &&
        it->second.pending.empty())
      return RC_NOFILE;
    if (it == orders_tx.files.end()) {
      ordstate st;
      int rc = orders_openfile(st, dir);
      if (rc != RC_OK) return rc;
      orders_join();
      it = orders_tx.files.emplace(name, std::move(st)).first;
    }
    ordfile = &it->second;
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

int orders_create(const char* path) {
  std::string dir = path ? path : "";
  std::string name = dir + kName;
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return RC_EXISTS;
  if (!journal_active()) {
    if (write_new(name, Bytes(kMagic, kMagic + 8))) return RC_OK;
    // "x": never overwrite a file that appeared since the check.
    return errno == EEXIST ? RC_EXISTS : RC_NOFILE;
  }
  try {
    auto it = orders_tx.files.find(name);
    if (it != orders_tx.files.end() &&
        !(it->second.created && it->second.pending.empty()))
      return RC_EXISTS;
    // The file is made at the commit; a directory it cannot be made in
    // fails here, not the whole run then.
    if (::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) return RC_NOFILE;
    if (it == orders_tx.files.end()) {
      ordstate s;
      s.dir = dir;
      s.name = name;
      s.created = true;
      orders_join();
      it = orders_tx.files.emplace(name, std::move(s)).first;
    }
    // Made by a message that is rolled back, it is gone with it.
    if (!orders_tx.marks.empty()) orders_tx.undo.push_back({&it->second, 0});
    it->second.pending.assign(kMagic, kMagic + 8);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

int orders_close() {
  if (ordfile == &orders_plain) orders_closeplain();
  ordfile = nullptr;
  return RC_OK;
}
// ---- writing --------------------------------------------------------------

static void orders_writej(Bytes& b, const orders& r) {
  bytes_put32(b, r.trans);
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writes(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.origin, kNameLen);
  bytes_putfield(b, r.dest, kNameLen);
  bytes_put32(b, r.ships);
}

static void orders_writep(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writef(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writem(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.centre, kNameLen);
}

static void orders_writew(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.recip, kNameLen);
  std::size_t n = r.text ? std::strlen(r.text.get()) : 0;
  if (n > kMaxText) n = kMaxText;
  bytes_put16(b, static_cast<uint16_t>(n));
  if (n) b.insert(b.end(), r.text.get(), r.text.get() + n);
}

static void orders_writer(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static bool orders_writerec(Bytes& b, const orders& r) {
  b.push_back(static_cast<unsigned char>(r.type));
  switch (r.type) {
    case 'J': orders_writej(b, r); return true;
    case 'S': orders_writes(b, r); return true;
    case 'P': orders_writep(b, r); return true;
    case 'F': orders_writef(b, r); return true;
    case 'M': orders_writem(b, r); return true;
    case 'W': orders_writew(b, r); return true;
    case 'R': orders_writer(b, r); return true;
    default: return false;
  }
}

// Appends at the end of the file as one piece: 0, or 3 with the file cut
// back to its former length.
static int orders_append(int fd, const Bytes& b) {
  off_t end = 0;
  if (fio_size(fd, &end) != 0) return RC_NOFILE;
  if (fio_pwrite(fd, b.data(), b.size(), end) == 0) return RC_OK;
  // Cut the partial record off; if even that fails, 3 still says so.
  fio_ftruncate(fd, end);
  return RC_NOFILE;
}

int orders_write(const orders* record) {
  if (!ordfile) return RC_NOFILE;
  if (!record || !orders_known(record->type)) return RC_BADHEADER;
  try {
    Bytes b;
    b.reserve(64);
    orders_writerec(b, *record);
    if (ordfile == &orders_plain) return orders_append(ordfile->fd, b);
    if (!orders_tx.marks.empty())
      orders_tx.undo.push_back({ordfile, ordfile->pending.size()});
    ordfile->pending.insert(ordfile->pending.end(), b.begin(), b.end());
  } catch (const std::bad_alloc&) {
    // A record half in is cut back by the savepoint, or here.
    return RC_NOMEMORY;
  }
  return RC_OK;
}

// ---- reading --------------------------------------------------------------

// Reads exactly n bytes at the read position, from the file and then from
// what the run appended; false when the file ends first.
static bool orders_get(unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  off_t pos = orders_pos;
  bool plain = ordfile == &orders_plain;
  if (ordfile->fd >= 0 && (plain || pos < ordfile->base)) {
    std::size_t want = n;
    if (!plain && static_cast<off_t>(want) > ordfile->base - pos)
      want = static_cast<std::size_t>(ordfile->base - pos);
    if (fio_pread(ordfile->fd, p, want, pos, &got) != 0) return false;
    if (got < want) {
      orders_pos += static_cast<off_t>(got);
      return false;
    }
  }
  if (got < n) {
    if (plain) {
      orders_pos += static_cast<off_t>(got);
      return false;
    }
    std::size_t at = static_cast<std::size_t>(pos + static_cast<off_t>(got) -
                                              ordfile->base);
    std::size_t rest = n - got;
    if (at > ordfile->pending.size() || ordfile->pending.size() - at < rest) {
      orders_pos = ordfile->base + static_cast<off_t>(ordfile->pending.size());
      return false;
    }
    std::memcpy(p + got, ordfile->pending.data() + at, rest);
  }
  orders_pos += static_cast<off_t>(n);
  return true;
}

static bool orders_getname(char (&field)[kNameLen]) {
  unsigned char p[kNameLen];
  if (!orders_get(p, kNameLen)) return false;
  copy_field(field, reinterpret_cast<const char*>(p));
  return true;
}

static bool orders_get32(int32_t* v) {
  unsigned char p[4];
  if (!orders_get(p, 4)) return false;
  *v = static_cast<int32_t>(le_dec32(p));
  return true;
}

static int orders_readj(orders& r) {
  return orders_get32(&r.trans) && orders_getname(r.empire) ? RC_OK
                                                            : RC_NOTHING;
}

static int orders_reads(orders& r) {
  return orders_getname(r.empire) && orders_getname(r.origin) &&
                 orders_getname(r.dest) && orders_get32(&r.ships)
             ? RC_OK
             : RC_NOTHING;
}

static int orders_readp(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readf(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readm(orders& r) {
  return orders_getname(r.empire) && orders_getname(r.centre) ? RC_OK
                                                              : RC_NOTHING;
}

static int orders_readw(orders& r) {
  unsigned char p[2];
  if (!orders_getname(r.empire) || !orders_getname(r.recip) ||
      !orders_get(p, 2))
    return RC_NOTHING;
  std::size_t n = le_dec16(p);
  TextPtr text(static_cast<char*>(std::malloc(n + 1)));
  if (!text) {
    // Step over the text so that the next read stays in step.
    orders_pos += static_cast<off_t>(n);
    return RC_NOMEMORY;
  }
  // A length beyond the end of the file is a truncated record.
  if (!orders_get(reinterpret_cast<unsigned char*>(text.get()), n))
    return RC_NOTHING;
  text.get()[n] = 0;
  r.text = std::move(text);
  return RC_OK;
}

static int orders_readr(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readrec(orders& r) {
  unsigned char c;
  if (!orders_get(&c, 1)) return RC_NOTHING;
  r.type = static_cast<char>(c);
  switch (r.type) {
    case 'J': return orders_readj(r);
    case 'S': return orders_reads(r);
    case 'P': return orders_readp(r);
    case 'F': return orders_readf(r);
    case 'M': return orders_readm(r);
    case 'W': return orders_readw(r);
    case 'R': return orders_readr(r);
    default: return RC_BADHEADER;
  }
}

// Every answer but 0 and 4 leaves the record as orders_new made it; a 4
// leaves only the unknown letter.
static int orders_read(orders* record) {
  if (!record) return RC_NOTHING;
  orders_clear(*record);
  if (!ordfile) return RC_NOFILE;
  int rc = orders_readrec(*record);
  if (rc != RC_OK && rc != RC_BADHEADER) orders_clear(*record);
  return rc;
}

int orders_first(orders* record) {
  orders_pos = 8;
  return orders_read(record);
}

int orders_next(orders* record) { return orders_read(record); }

// ---- the record -----------------------------------------------------------

orders* orders_new() {
  orders* r = new (std::nothrow) orders{};
  return r;
}

void orders_old(orders* record) { delete record; }

void orders_settype(orders* record, char type) {
  if (!record) return;
  orders_clear(*record);
  record->type = type;
}

char orders_gettype(const orders* record) { return record ? record->type : 0; }

static bool orders_has(const orders* r, const char* types) {
  return r && r->type && std::strchr(types, r->type);
}

static char* orders_gettextfield(char* dst, const orders* r, const char* types,
                                 const char (orders::*field)[kNameLen]) {
  if (!orders_has(r, types)) {
    if (dst) dst[0] = 0;
    return nullptr;
  }
  if (!dst) return nullptr;
  std::memcpy(dst, r->*field, kNameLen);
  return dst;
}

static void orders_settextfield(orders* r, const char* types,
                                char (orders::*field)[kNameLen],
                                const char* text) {
  if (orders_has(r, types)) copy_field(r->*field, text);
}

void orders_settrans(orders* record, int32_t trans) {
  if (orders_has(record, "J")) record->trans = trans;
}

int32_t orders_gettrans(const orders* record) {
  return orders_has(record, "J") ? record->trans : -1;
}

void orders_setempire(orders* record, const char* text) {
  orders_settextfield(record, "FJMPRSW", &orders::empire, text);
}

char* orders_getempire(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "FJMPRSW", &orders::empire);
}

void orders_setorigin(orders* record, const char* text) {
  orders_settextfield(record, "S", &orders::origin, text);
}

char* orders_getorigin(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "S", &orders::origin);
}

void orders_setdest(orders* record, const char* text) {
  orders_settextfield(record, "S", &orders::dest, text);
}

char* orders_getdest(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "S", &orders::dest);
}

void orders_setships(orders* record, int32_t ships) {
  if (orders_has(record, "S")) record->ships = ships;
}

int32_t orders_getships(const orders* record) {
  return orders_has(record, "S") ? record->ships : -1;
}

void orders_setcentre(orders* record, const char* text) {
  orders_settextfield(record, "M", &orders::centre, text);
}

char* orders_getcentre(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "M", &orders::centre);
}

void orders_setrecip(orders* record, const char* text) {
  orders_settextfield(record, "W", &orders::recip, text);
}

char* orders_getrecip(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "W", &orders::recip);
}

void orders_settext(orders* record, const char* text) {
  if (!orders_has(record, "W")) return;
  record->text.reset(text ? copy_text(text) : nullptr);
}

char* orders_gettext(const orders* record) {
  if (!orders_has(record, "W") || !record->text) return nullptr;
  return copy_text(record->text.get());
}
