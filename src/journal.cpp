// journal.cpp: the run's transaction and its undo journal.
//
// velmora.journal, all integers little-endian:
//   0   8  "VLMJRN1" and a NUL
//   8   1  state: 0 while the run may still be undone, 'C' once it stands
//   9   7  zero
//   16 ..  notes, each: u32 body length, u32 checksum of the body (FNV-1a),
//          body: u8 kind, u64 number, u64 device, u64 inode,
//                u32 + bytes path, u32 + bytes second path, u32 + bytes data
// Kinds: 'G' grown (number: the old length), 'O' overwritten (number: the
// offset, data: the old bytes), 'C' created (second path: the twin),
// 'R' replaced (second path: the backup), 'M' mend (path: the directory,
// second path: the stem), 'D' a directory written into.
// A note whose length or checksum does not hold ends the list: it was torn
// by a stop while the journal was written, before anything it protects.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "common.h"
#include "fileio.h"

namespace {

constexpr char kMagic[8] = "VLMJRN1";
constexpr std::size_t kHeadLen = 16;
constexpr std::size_t kStateAt = 8;
constexpr char kCommitted = 'C';
// A journal larger than this is none of ours.
constexpr off_t kMaxJournal = off_t{1} << 31;

struct note {
  char kind = 0;
  uint64_t number = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;
  std::string second;
  std::string data;
};

struct run_state {
  bool active = false;
  bool in_message = false;
  std::string base;
  journal_mend_fn mend = nullptr;
  std::vector<journal_part*> parts;
  std::vector<note> notes;
  bool notes_failed = false;  // memory ran out while noting
};

run_state& run() {
  static run_state r;
  return r;
}

std::string journal_file(const std::string& base) {
  return base + kJournalName;
}

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_dir(const std::string& base) {
  return base.empty() ? std::string(".") : dir_of(base + "x");
}

// The identity of a file, so that an undo never touches its successor.
bool identity(const std::string& path, uint64_t* dev, uint64_t* ino) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool same_file(const std::string& path, const note& n) {
  uint64_t dev = 0, ino = 0;
  if (!identity(path, &dev, &ino)) return false;
  return n.ino == 0 || (dev == n.dev && ino == n.ino);
}

uint32_t checksum(const unsigned char* p, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void put64(Bytes& b, uint64_t v) {
  bytes_put32(b, static_cast<uint32_t>(v));
  bytes_put32(b, static_cast<uint32_t>(v >> 32));
}

void put_text(Bytes& b, const std::string& s) {
  bytes_put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

void encode(Bytes& out, const note& n) {
  Bytes body;
  body.push_back(static_cast<unsigned char>(n.kind));
  put64(body, n.number);
  put64(body, n.dev);
  put64(body, n.ino);
  put_text(body, n.path);
  put_text(body, n.second);
  put_text(body, n.data);
  bytes_put32(out, static_cast<uint32_t>(body.size()));
  bytes_put32(out, checksum(body.data(), body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Reads from a bounded cursor; false once the bytes run out.
struct reader {
  const unsigned char* p;
  std::size_t left;
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = le_dec32(p);
    p += 4;
    left -= 4;
    return true;
  }
  bool u64(uint64_t* v) {
    uint32_t lo = 0, hi = 0;
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = lo | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  bool text(std::string* s) {
    uint32_t n = 0;
    if (!u32(&n) || n > left) return false;
    s->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
};

// The notes of a journal's bytes, up to the first torn one.
std::vector<note> decode(const std::string& bytes) {
  std::vector<note> notes;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = kHeadLen;
  while (at + 8 <= bytes.size()) {
    uint32_t len = le_dec32(p + at);
    uint32_t sum = le_dec32(p + at + 4);
    if (len > bytes.size() - at - 8) break;
    const unsigned char* body = p + at + 8;
    if (checksum(body, len) != sum || len < 1) break;
    note n;
    n.kind = static_cast<char>(body[0]);
    reader r{body + 1, len - 1};
    if (!r.u64(&n.number) || !r.u64(&n.dev) || !r.u64(&n.ino) ||
        !r.text(&n.path) || !r.text(&n.second) || !r.text(&n.data))
      break;
    notes.push_back(std::move(n));
    at += 8 + len;
  }
  return notes;
}

// Syncs every filesystem that holds one of the directories, once each.
bool sync_dirs(const std::set<std::string>& dirs) {
  std::set<uint64_t> done;
  bool ok = true;
  for (const std::string& d : dirs) {
    int fd = fio_open(d.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;  // gone: nothing of ours left to sync there
    struct stat st;
    if (::fstat(fd, &st) == 0 &&
        done.insert(static_cast<uint64_t>(st.st_dev)).second &&
        fio_syncfs(fd) != 0)
      ok = false;
    fio_close(fd);
  }
  return ok;
}

std::set<std::string> dirs_of(const std::vector<note>& notes) {
  std::set<std::string> dirs;
  for (const note& n : notes) {
    if (n.kind == 'D' || n.kind == 'M')
      dirs.insert(n.path.empty() ? "." : n.path);
    else
      dirs.insert(dir_of(n.path));
  }
  return dirs;
}

// Plays the notes backwards. False if a step that was needed failed; the
// journal must then stay for the next run.
bool undo(const std::vector<note>& notes, journal_mend_fn mend) {
  bool ok = true;
  std::vector<std::pair<std::string, std::string>> mends;
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    const note& n = *it;
    switch (n.kind) {
      case 'G': {
        struct stat st;
        if (!same_file(n.path, n) || ::stat(n.path.c_str(), &st) != 0) break;
        if (static_cast<uint64_t>(st.st_size) > n.number &&
            fio_truncate(n.path.c_str(), static_cast<off_t>(n.number)) != 0)
          ok = false;
        break;
      }
      case 'O': {
        if (!same_file(n.path, n)) break;
        int fd = fio_open(n.path.c_str(), O_WRONLY | O_NOFOLLOW);
        if (fd < 0) {
          ok = false;
          break;
        }
        off_t size = 0;
        if (fio_size(fd, &size) == 0 &&
            n.number + n.data.size() <= static_cast<uint64_t>(size) &&
            fio_pwrite(fd, n.data.data(), n.data.size(),
                       static_cast<off_t>(n.number)) != 0)
          ok = false;
        fio_close(fd);
        break;
      }
      case 'C': {
        bool ours = n.second.empty();
        if (!ours) {
          uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
          ours = identity(n.path, &d1, &i1) && identity(n.second, &d2, &i2) &&
                 d1 == d2 && i1 == i2;
        }
        if (ours && fio_unlink(n.path.c_str()) != 0 && errno != ENOENT)
          ok = false;
        if (!n.second.empty() && fio_unlink(n.second.c_str()) != 0 &&
            errno != ENOENT)
          ok = false;
        break;
      }
      case 'R': {
        // Stopped between the link and the rename, both names are the old
        // file: a rename between two links of one file does nothing.
        uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
        if (!identity(n.second, &d2, &i2)) break;
        bool same = identity(n.path, &d1, &i1) && d1 == d2 && i1 == i2;
        if (same ? fio_unlink(n.second.c_str()) != 0
                 : fio_rename(n.second.c_str(), n.path.c_str()) != 0)
          ok = false;
        break;
      }
      case 'M':
        mends.emplace_back(n.path, n.second);
        break;
      default:
        break;
    }
  }
  if (!ok) return false;
  std::sort(mends.begin(), mends.end());
  mends.erase(std::unique(mends.begin(), mends.end()), mends.end());
  for (const auto& [dir, stem] : mends)
    if (mend && mend(dir.c_str(), stem.c_str()) != 0) ok = false;
  return ok;
}

// Removes what only an undo would have needed. False if something could
// not go: the committed journal then stays, and the next run tries again.
bool cleanup(const std::vector<note>& notes) {
  bool ok = true;
  for (const note& n : notes)
    if ((n.kind == 'C' || n.kind == 'R') && !n.second.empty() &&
        fio_unlink(n.second.c_str()) != 0 && errno != ENOENT)
      ok = false;
  return ok;
}

// After an undo the journal must be gone for good before anything else
// runs: played again later, it would undo a later run's work.
bool drop_journal(const std::string& base, bool durable) {
  if (fio_unlink(journal_file(base).c_str()) != 0 && errno != ENOENT)
    return false;
  return !durable || fio_syncdir(base_dir(base).c_str()) == 0;
}

bool read_journal(const std::string& name, std::string* bytes) {
  int fd = fio_open(name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  off_t size = 0;
  bool ok = fio_size(fd, &size) == 0 && size <= kMaxJournal;
  if (ok) {
    try {
      bytes->resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  std::size_t got = 0;
  ok = ok && fio_pread(fd, bytes->data(), bytes->size(), 0, &got) == 0 &&
       got == bytes->size();
  fio_close(fd);
  return ok;
}

void note_add(note&& n) {
  run_state& r = run();
  try {
    r.notes.push_back(std::move(n));
  } catch (const std::bad_alloc&) {
    r.notes_failed = true;
  }
}

void finish_all(bool committed) {
  run_state& r = run();
  std::vector<journal_part*> parts;
  parts.swap(r.parts);
  for (journal_part* p : parts) p->finish(committed);
  r.notes.clear();
  r.active = false;
  r.in_message = false;
}

// Undoes an applied run in this process, once every part has let go of
// its files (a mend reopens them without a transaction); the journal
// stays for the next run if the undo fails.
void undo_now(int fd) {
  run_state& r = run();
  std::vector<note> notes;
  notes.swap(r.notes);
  std::string base = r.base;
  journal_mend_fn mend = r.mend;
  finish_all(false);
  if (fd >= 0) fio_close(fd);
  if (undo(notes, mend) && sync_dirs(dirs_of(notes))) drop_journal(base, true);
}

}  // namespace

int journal_recover(const char* base, journal_mend_fn mend) {
  std::string b = base ? base : "";
  std::string name = journal_file(b);
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT ? 0 : RC_NOFILE;
  std::string bytes;
  if (!read_journal(name, &bytes)) return RC_NOFILE;
  // A header never written whole: the run stopped before its first sync,
  // so nothing it protects was written either.
  if (bytes.size() < kHeadLen || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return drop_journal(b, true) ? 1 : RC_NOFILE;
  std::vector<note> notes;
  try {
    notes = decode(bytes);
  } catch (const std::bad_alloc&) {
    return RC_NOFILE;
  }
  if (bytes[kStateAt] == kCommitted)
    return cleanup(notes) && drop_journal(b, false) ? 2 : RC_NOFILE;
  if (!undo(notes, mend) || !sync_dirs(dirs_of(notes))) return RC_NOFILE;
  return drop_journal(b, true) ? 1 : RC_NOFILE;
}

int journal_begin(const char* base, journal_mend_fn mend) {
  run_state& r = run();
  if (r.active) finish_all(false);
  r.base = base ? base : "";
  struct stat st;
  if (::lstat(journal_file(r.base).c_str(), &st) == 0) return RC_NOFILE;
  r.mend = mend;
  r.active = true;
  r.in_message = false;
  r.notes.clear();
  r.notes_failed = false;
  return RC_OK;
}

bool journal_active() { return run().active; }

void journal_join(journal_part* part) {
  run_state& r = run();
  if (!r.active || !part) return;
  if (std::find(r.parts.begin(), r.parts.end(), part) != r.parts.end()) return;
  r.parts.push_back(part);
  // A part that joins inside a message returns to its state of now.
  if (r.in_message) part->savepoint();
}

void journal_savepoint() {
  run_state& r = run();
  if (!r.active) return;
  r.in_message = true;
  for (journal_part* p : r.parts) p->savepoint();
}

void journal_release() {
  run_state& r = run();
  if (!r.active || !r.in_message) return;
  for (journal_part* p : r.parts) p->release();
  r.in_message = false;
}

void journal_rollback() {
  run_state& r = run();
  if (!r.active || !r.in_message) return;
  for (journal_part* p : r.parts) p->rollback();
  r.in_message = false;
}

void journal_abort() {
  if (run().active) finish_all(false);
}

int journal_commit() {
  run_state& r = run();
  if (!r.active) return RC_OK;
  if (r.in_message) journal_release();
  r.notes.clear();
  r.notes_failed = false;
  for (journal_part* p : r.parts) {
    int rc = p->prepare();
    if (rc == RC_OK && r.notes_failed) rc = RC_NOMEMORY;
    if (rc != RC_OK) {
      finish_all(false);
      return rc;
    }
  }
  if (r.notes.empty()) {
    finish_all(true);
    return RC_OK;
  }

  Bytes out;
  try {
    out.insert(out.end(), kMagic, kMagic + 8);
    out.resize(kHeadLen, 0);
    for (const note& n : r.notes) encode(out, n);
  } catch (const std::bad_alloc&) {
    finish_all(false);
    return RC_NOMEMORY;
  }

  // 1. The notes are durable before anything they protect is written.
  std::string name = journal_file(r.base);
  int fd = fio_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) {
    finish_all(false);
    return RC_NOFILE;
  }
  if (fio_pwrite(fd, out.data(), out.size(), 0) != 0 || fio_fsync(fd) != 0 ||
      fio_syncdir(base_dir(r.base).c_str()) != 0) {
    // Nothing was written yet: the journal only has to go.
    fio_close(fd);
    drop_journal(r.base, true);
    finish_all(false);
    return RC_NOFILE;
  }

  // 2. and 3. The changes, then one sync per filesystem.
  bool ok = true;
  for (journal_part* p : r.parts)
    if (ok && p->apply() != RC_OK) ok = false;
  ok = ok && sync_dirs(dirs_of(r.notes));

  // 4. The commit mark: one byte, then the run stands.
  bool marked = false;
  if (ok) {
    const char mark = kCommitted;
    marked = fio_pwrite(fd, &mark, 1, kStateAt) == 0;
    ok = marked && fio_fsync(fd) == 0;
  }
  if (!ok) {
    // A mark that may have reached the disk goes before anything is
    // undone, or a later recovery would take the undone run for finished.
    // If it cannot go, the run stands: everything it wrote is synced.
    const char open = 0;
    if (!marked ||
        (fio_pwrite(fd, &open, 1, kStateAt) == 0 && fio_fsync(fd) == 0)) {
      undo_now(fd);
      return RC_NOFILE;
    }
  }

  // 5. What only an undo needed goes; a stop here, or a name that will
  // not go, is finished by the next run's recovery.
  fio_close(fd);
  if (cleanup(r.notes)) drop_journal(r.base, false);
  finish_all(true);
  return RC_OK;
}

void journal_note_grown(const std::string& path, uint64_t len) {
  note n;
  n.kind = 'G';
  n.number = len;
  n.path = path;
  identity(path, &n.dev, &n.ino);
  note_add(std::move(n));
}

void journal_note_overwritten(const std::string& path, uint64_t off,
                              const void* old, std::size_t count) {
  note n;
  n.kind = 'O';
  n.number = off;
  n.path = path;
  identity(path, &n.dev, &n.ino);
  try {
    n.data.assign(static_cast<const char*>(old), count);
  } catch (const std::bad_alloc&) {
    run().notes_failed = true;
    return;
  }
  note_add(std::move(n));
}

void journal_note_created(const std::string& path, const std::string& twin) {
  note n;
  n.kind = 'C';
  n.path = path;
  n.second = twin;
  note_add(std::move(n));
}

void journal_note_replaced(const std::string& path, const std::string& backup) {
  note n;
  n.kind = 'R';
  n.path = path;
  n.second = backup;
  note_add(std::move(n));
}

void journal_note_mend(const std::string& dir, const char* stem) {
  note n;
  n.kind = 'M';
  n.path = dir;
  n.second = stem ? stem : "";
  note_add(std::move(n));
}

void journal_note_dir(const std::string& dir) {
  note n;
  n.kind = 'D';
  n.path = dir;
  note_add(std::move(n));
}

std::string journal_twin(const std::string& file) {
  return file + ".vlm" + std::to_string(getpid()) + ".tmp";
}

bool journal_writenew(const std::string& file, const void* data,
                      std::size_t n) {
  int fd = fio_open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  bool ok = fio_pwrite(fd, data, n, 0) == 0;
  if (fio_close(fd) != 0) ok = false;
  if (!ok) fio_unlink(file.c_str());
  return ok;
}
