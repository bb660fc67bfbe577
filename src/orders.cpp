// orders.cpp: the orders file.
//
// Layout: an 8-byte header "QVR100O\0", then records back to back until
// the end of the file, each its type letter and the fields of its row in
// kRows, in that order (the kinds and their sizes are in exfile.h).
#include "orders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "exfile.h"
#include "fileio.h"
#include "journal.h"

namespace {

using enum exfile_kind;

// The record's slots: name fields, then number fields.
enum { kEmpire, kOrigin, kDest, kCentre, kRecip };
enum { kTrans, kShips };

constexpr exfile_row kRows[] = {
    {'J', {{kI32, kTrans}, {kName, kEmpire}}},
    {'S', {{kName, kEmpire}, {kName, kOrigin}, {kName, kDest}, {kI32, kShips}}},
    {'P', {{kName, kEmpire}}},
    {'F', {{kName, kEmpire}}},
    {'M', {{kName, kEmpire}, {kName, kCentre}}},
    {'W', {{kName, kEmpire}, {kName, kRecip}, {kText, 0}}},
    {'R', {{kName, kEmpire}}},
};

constexpr exfile_format kFormat{"QVR100O", "orders.data", kRows};
static_assert(exfile_tableok(kFormat));

}  // namespace

struct orders : exfile_rec {};

const exfile_format& orders_format() { return kFormat; }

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

// The run's orders files, by file name.
class orders_part : public journal_store<ordstate, Undo> {
 public:
  int apply() override {
    for (auto& [name, st] : held) {
      if (st.pending.empty()) continue;
      if (st.created) {
        std::string twin = journal_twin(name);
        if (!journal_writenew(twin, st.pending.data(), st.pending.size()) ||
            fio_link(twin.c_str(), name.c_str()) != 0)
          return RC_NOFILE;
      } else if (fio_pwrite(st.fd, st.pending.data(), st.pending.size(),
                            st.base) != 0) {
        return RC_NOFILE;
      }
    }
    return RC_OK;
  }

 protected:
  void revert(const Undo& u) override { u.st->pending.resize(u.len); }
  int note() override {
    for (auto& [name, st] : held) {
      if (st.pending.empty()) continue;
      journal_note_dir(st.dir);
      if (st.created)
        journal_note_created(name, journal_twin(name));
      else
        journal_note_grown(name, static_cast<uint64_t>(st.base), st.fd);
    }
    return RC_OK;
  }
  void drop(bool) override;
};

orders_part orders_tx;
ordstate orders_plain;        // the open file, without a transaction
ordstate* ordfile = nullptr;  // the open file: one of the above
off_t orders_pos = 0;         // where the next read starts

void orders_closeplain() {
  if (orders_plain.fd >= 0) fio_close(orders_plain.fd);
  orders_plain = ordstate{};
}

void orders_part::drop(bool) {
  if (ordfile && ordfile != &orders_plain) ordfile = nullptr;
  for (auto& entry : held)
    if (entry.second.fd >= 0) fio_close(entry.second.fd);
}

// Opens a file and checks its header: 0, 3 or 4; on 0 st holds it.
int orders_openfile(ordstate& st, const std::string& dir) {
  std::string name = dir + kFormat.file;
  // Only the file the directory holds: the undo and the sync of the
  // directory cover no other.
  int fd = fio_openfile(name.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) return RC_NOFILE;
  unsigned char head[8];
  std::size_t got = 0;
  off_t size = 0;
  if (fio_size(fd, &size) != 0 || fio_pread(fd, head, 8, 0, &got) != 0) {
    fio_close(fd);
    return RC_NOFILE;
  }
  if (got != 8 || std::memcmp(head, kFormat.magic, 8) != 0) {
    fio_close(fd);
    return RC_BADHEADER;
  }
  st.dir = dir;
  st.name = name;
  st.fd = fd;
  st.base = size;
  return RC_OK;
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
    std::string name = dir + kFormat.file;
    auto it = orders_tx.held.find(name);
    // Made by a message that was rolled back: not there.
    if (it != orders_tx.held.end() && it->second.created &&
        it->second.pending.empty())
      return RC_NOFILE;
    if (it == orders_tx.held.end()) {
      ordstate st;
      int rc = orders_openfile(st, dir);
      if (rc != RC_OK) return rc;
      orders_tx.join();
      it = orders_tx.held.emplace(name, std::move(st)).first;
    }
    ordfile = &it->second;
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

int orders_create(const char* path) {
  std::string dir = path ? path : "";
  std::string name = dir + kFormat.file;
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return RC_EXISTS;
  if (!journal_active()) {
    if (journal_writenew(name, kFormat.magic, 8)) return RC_OK;
    // "x": never overwrite a file that appeared since the check.
    return errno == EEXIST ? RC_EXISTS : RC_NOFILE;
  }
  try {
    auto it = orders_tx.held.find(name);
    if (it != orders_tx.held.end() &&
        !(it->second.created && it->second.pending.empty()))
      return RC_EXISTS;
    // The file is made at the commit; a directory it cannot be made in
    // fails here, not the whole run then.
    if (::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) return RC_NOFILE;
    if (it == orders_tx.held.end()) {
      ordstate s;
      s.dir = dir;
      s.name = name;
      s.created = true;
      orders_tx.join();
      it = orders_tx.held.emplace(name, std::move(s)).first;
    }
    // Made by a message that is rolled back, it is gone with it.
    orders_tx.keep({&it->second, 0});
    it->second.pending.assign(kFormat.magic, kFormat.magic + 8);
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
  if (!record) return RC_BADHEADER;
  try {
    Bytes b;
    if (int rc = exfile_encode(kFormat, *record, b)) return rc;
    if (ordfile == &orders_plain) return orders_append(ordfile->fd, b);
    orders_tx.keep({ordfile, ordfile->pending.size()});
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
    std::size_t at =
        static_cast<std::size_t>(pos + static_cast<off_t>(got) - ordfile->base);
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

namespace {

class orders_src : public exfile_src {
 public:
  bool get(unsigned char* p, std::size_t n) override {
    return orders_get(p, n);
  }
  bool skip(std::size_t n) override {
    orders_pos += static_cast<off_t>(n);
    return true;
  }
};

}  // namespace

static int orders_read(orders* record) {
  orders_src src;
  return exfile_read(kFormat, ordfile ? &src : nullptr, record);
}

int orders_first(orders* record) {
  orders_pos = 8;
  return orders_read(record);
}

int orders_next(orders* record) { return orders_read(record); }

// ---- the record -----------------------------------------------------------

orders* orders_new() { return new (std::nothrow) orders{}; }

void orders_old(orders* record) { delete record; }

void orders_settype(orders* record, char type) { exfile_settype(record, type); }
char orders_gettype(const orders* record) { return exfile_gettype(record); }

void orders_settrans(orders* record, int32_t trans) {
  exfile_setnum(record, kFormat, kTrans, trans);
}

int32_t orders_gettrans(const orders* record) {
  return exfile_getnum(record, kFormat, kTrans, -1);
}

void orders_setempire(orders* record, const char* text) {
  exfile_setname(record, kFormat, kEmpire, text);
}

char* orders_getempire(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kEmpire);
}

void orders_setorigin(orders* record, const char* text) {
  exfile_setname(record, kFormat, kOrigin, text);
}

char* orders_getorigin(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kOrigin);
}

void orders_setdest(orders* record, const char* text) {
  exfile_setname(record, kFormat, kDest, text);
}

char* orders_getdest(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kDest);
}

void orders_setships(orders* record, int32_t ships) {
  exfile_setnum(record, kFormat, kShips, ships);
}

int32_t orders_getships(const orders* record) {
  return exfile_getnum(record, kFormat, kShips, -1);
}

void orders_setcentre(orders* record, const char* text) {
  exfile_setname(record, kFormat, kCentre, text);
}

char* orders_getcentre(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kCentre);
}

void orders_setrecip(orders* record, const char* text) {
  exfile_setname(record, kFormat, kRecip, text);
}

char* orders_getrecip(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kRecip);
}

void orders_settext(orders* record, const char* text) {
  exfile_settext(record, kFormat, text);
}

char* orders_gettext(const orders* record) {
  return exfile_gettext(record, kFormat);
}
