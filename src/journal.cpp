// journal.cpp: the run's transaction and its undo journal.
//
// velmora.journal, all integers little-endian:
//   0   8  "VLMJRN2" and a NUL
//   8   1  state: 0 while the run may still be undone, 'C' once it stands
//   9   7  zero
//   16  8  length of the body (the bytes after the header)
//   24  4  checksum of the body (FNV-1a)
//   28  4  checksum of bytes 0 to 27, the state byte taken as 0
//   32 ..  body: u32 + bytes the directory the run ran in (absolute),
//          u32 number of notes, then the notes, each:
//          u8 kind, u64 number, u64 device, u64 inode,
//          u32 + bytes path, u32 + bytes second path, u32 + bytes data
// Kinds: 'G' grown (number: the old length), 'O' overwritten (number: the
// offset, data: the old bytes), 'C' created (second path: the twin; a
// file made unnamed has none and carries its own device and inode),
// 'R' replaced (second path: the backup), 'M' mend (path: the directory,
// second path: the stem), 'D' a directory written into, 'L' a netmail
// numbered after the commit (path: its N.msg, second path: the twin
// the commit writes). 'G' and 'O' carry the file's device and inode as the
// run had it open.
//
// An 'L' file stands under a name no tosser reads until the commit mark
// is durable; then the twin is renamed to its number, never over a file
// (by the run, or by the recovery of a committed journal). A number taken by
// then is never replaced: the next free one above the area's highest is
// used. The undo of an open run removes the twin.
//
// A path is a directory and a file name. The directory, resolved when the
// note was made (no symbolic link, no "." or ".."), is written relative to
// the base path's directory when it lies in it ("" for the base itself,
// "games/andromeda/"), else absolute ("/var/spool/netmail/"); the
// recovery resolves it against the base path it was given, whatever its
// own working directory, and plays it only if it is one of the node's
// directories (the base, the netmail area, the games of gamelist.data,
// relative ones taken from the directory the run ran in or the base).
//
// The journal is written whole as velmora.journal.new, synced, and only
// then renamed to velmora.journal, before anything it protects is
// written. A velmora.journal.new is thus a run stopped before its first
// change: it is dropped. A velmora.journal is always whole: one that does
// not hold together is damage, and the recovery stops without touching a
// file.
#include "journal.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "msglib.h"

namespace {

constexpr char kMagic[8] = "VLMJRN2";
constexpr char kOldMagic[8] = "VLMJRN1";
constexpr std::size_t kHeadLen = 32;
constexpr std::size_t kStateAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kBodySumAt = 24;
constexpr std::size_t kHeadSumAt = 28;
constexpr char kCommitted = 'C';
// A journal larger than this is none of ours.
constexpr off_t kMaxJournal = off_t{1} << 31;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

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
  std::string base_canon;  // the base path's directory, resolved
  std::string cwd;         // the directory the run runs in, resolved
  journal_mend_fn mend = nullptr;
  std::vector<journal_part*> parts;
  std::vector<note> notes;
  std::vector<note> applied;      // the notes of the commit, paths absolute
  bool notes_failed = false;      // memory ran out while noting
  bool notes_bad = false;         // a file to note could not be known
  std::string why;                // the last recovery's reason for 3
  std::vector<std::string> dirs;  // the node's, as the last recovery had
};

run_state& run() {
  static run_state r;
  return r;
}

std::string journal_file(const std::string& base) {
  return base + kJournalName;
}

std::string new_file(const std::string& base) { return base + kJournalNewName; }

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base_dir(const std::string& base) {
  return base.empty() ? std::string(".") : dir_of(base + "x");
}

// The absolute path of a directory without links, "" if it is none.
std::string canonical(const std::string& dir) {
  char buf[PATH_MAX];
  if (!::realpath(dir.empty() ? "." : dir.c_str(), buf)) return "";
  struct stat st;
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return buf;
}

std::string join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// ---------------------------------------------------------------- paths

// A file name of a note: one component of the path.
bool good_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." &&
         s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// How a note names `path` (a directory when `is_dir`): false if its
// directory cannot be resolved now.
bool encode_path(const std::string& path, bool is_dir, std::string* out) {
  const run_state& r = run();
  std::string dir = canonical(is_dir ? path : dir_of(path));
  std::string name = is_dir ? "" : name_of(path);
  if (dir.empty() || (!is_dir && !good_name(name))) return false;
  const std::string& b = r.base_canon;
  if (dir == b) {
    *out = name;
  } else if (b == "/") {
    *out = dir.substr(1) + "/" + name;
  } else if (dir.size() > b.size() && dir.compare(0, b.size(), b) == 0 &&
             dir[b.size()] == '/') {
    *out = dir.substr(b.size() + 1) + "/" + name;
  } else {
    *out = (dir == "/" ? std::string("/") : dir + "/") + name;
  }
  return true;
}

// The node's directories, resolved, as a recovery may play notes in them.
std::set<std::string> node_dirs(const std::string& base_canon,
                                const std::string& cwd,
                                const std::vector<std::string>& dirs) {
  std::set<std::string> out{base_canon};
  for (const std::string& d : dirs) {
    if (d.empty() || d.find('\0') != std::string::npos) continue;
    std::vector<std::string> tries;
    if (d[0] == '/') {
      tries.push_back(d);
    } else {
      if (!cwd.empty()) tries.push_back(join(cwd, d));
      tries.push_back(join(base_canon, d));
    }
    for (const std::string& t : tries) {
      std::string c = canonical(t);
      if (!c.empty()) out.insert(c);
    }
  }
  return out;
}

// The absolute path a note names, if it lies in one of the node's
// directories; else "" and *why says so.
std::string resolve(const std::string& s, bool is_dir,
                    const std::string& base_canon,
                    const std::set<std::string>& allowed, std::string* why) {
  std::size_t slash = s.rfind('/');
  std::string dirpart =
      is_dir ? s : (slash == std::string::npos ? "" : s.substr(0, slash + 1));
  std::string name = is_dir ? "" : s.substr(dirpart.size());
  bool ok = (is_dir || good_name(name)) &&
            dirpart.find('\0') == std::string::npos &&
            (dirpart.empty() || dirpart.back() == '/');
  std::string dir;
  if (ok && !dirpart.empty() && dirpart[0] == '/') {
    dir = "/";
    dirpart.erase(0, 1);
  } else {
    dir = base_canon;
  }
  // Every component a plain name: no way out through "..".
  std::size_t at = 0;
  while (ok && at < dirpart.size()) {
    std::size_t end = dirpart.find('/', at);
    std::string part = dirpart.substr(at, end - at);
    ok = good_name(part);
    dir = join(dir, part);
    at = end + 1;
  }
  if (!ok) {
    *why = "a note names no proper file";
    return "";
  }
  if (!allowed.count(dir)) {
    *why = "a note names " + join(dir, name) + ", no file of this node";
    return "";
  }
  return join(dir, name);
}

// ------------------------------------------------------------- identity

bool fd_identity(int fd, uint64_t* dev, uint64_t* ino) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == 0)
    return false;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

// The identity of a file by its name, never through a link.
bool identity(const std::string& path, uint64_t* dev, uint64_t* ino) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == 0)
    return false;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool same_names(const std::string& a, const std::string& b) {
  uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
  return identity(a, &d1, &i1) && identity(b, &d2, &i2) && d1 == d2 && i1 == i2;
}

// ------------------------------------------------------------- encoding

uint32_t checksum(const unsigned char* p, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

uint32_t head_sum(const unsigned char* head) {
  unsigned char h[kHeadSumAt];
  std::memcpy(h, head, kHeadSumAt);
  h[kStateAt] = 0;
  return checksum(h, kHeadSumAt);
}

void put_text(Bytes& b, const std::string& s) {
  bytes_put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

void encode(Bytes& out, const note& n) {
  out.push_back(static_cast<unsigned char>(n.kind));
  bytes_put64(out, n.number);
  bytes_put64(out, n.dev);
  bytes_put64(out, n.ino);
  put_text(out, n.path);
  put_text(out, n.second);
  put_text(out, n.data);
}

// The whole journal of a run, its state 0. Its length is counted first:
// grown as it is written it would take up to three times its room.
Bytes journal_image(const std::string& cwd, const std::vector<note>& notes) {
  std::size_t len = kHeadLen + 4 + cwd.size() + 4;
  for (const note& n : notes)
    len += 1 + 3 * 8 + 3 * 4 + n.path.size() + n.second.size() + n.data.size();
  Bytes out(kHeadLen, 0);
  out.reserve(len);
  std::memcpy(out.data(), kMagic, 8);
  put_text(out, cwd);
  bytes_put32(out, static_cast<uint32_t>(notes.size()));
  for (const note& n : notes) encode(out, n);
  le_enc64(&out[kLengthAt], out.size() - kHeadLen);
  le_enc32(&out[kBodySumAt], checksum(&out[kHeadLen], out.size() - kHeadLen));
  le_enc32(&out[kHeadSumAt], head_sum(out.data()));
  return out;
}

// Reads from a bounded cursor; false once the bytes run out.
struct reader {
  const unsigned char* p;
  std::size_t left;
  bool u8(char* v) {
    if (left < 1) return false;
    *v = static_cast<char>(*p++);
    --left;
    return true;
  }
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = le_dec32(p);
    p += 4;
    left -= 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left < 8) return false;
    *v = le_dec64(p);
    p += 8;
    left -= 8;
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

// A journal taken apart: its notes with their paths resolved, or why not.
struct parsed {
  bool committed = false;
  std::vector<note> notes;  // paths absolute
  std::string why;          // "" when it holds together and is confined
};

// Checks the bytes of a journal whole before a note is believed: the
// header, the length, the checksums, every note's kind, identity, range
// and paths. May throw std::bad_alloc.
parsed parse(const std::string& bytes, const std::string& base_canon,
             const std::vector<std::string>& dirs) {
  parsed out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 8 && std::memcmp(p, kOldMagic, 8) == 0) {
    out.why =
        "it was written by an earlier version of velmora, which must "
        "play it back";
    return out;
  }
  if (bytes.size() < 8 || std::memcmp(p, kMagic, 8) != 0) {
    out.why = "it is no journal of velmora (" + std::to_string(bytes.size()) +
              " bytes)";
    return out;
  }
  out.why = "it is damaged: ";
  if (bytes.size() < kHeadLen) {
    out.why += "its header is cut short";
    return out;
  }
  uint64_t len = le_dec64(p + kLengthAt);
  bool zeros = std::all_of(p + kStateAt + 1, p + kLengthAt,
                           [](unsigned char c) { return c == 0; });
  if (le_dec32(p + kHeadSumAt) != head_sum(p) || !zeros) {
    out.why += "its header does not match its checksum";
    return out;
  }
  if (p[kStateAt] != 0 && p[kStateAt] != kCommitted) {
    out.why += "its state byte is neither open nor committed";
    return out;
  }
  if (len != bytes.size() - kHeadLen) {
    out.why += "it says " + std::to_string(len) + " bytes of notes, it holds " +
               std::to_string(bytes.size() - kHeadLen);
    return out;
  }
  if (le_dec32(p + kBodySumAt) != checksum(p + kHeadLen, len)) {
    out.why += "its notes do not match their checksum";
    return out;
  }
  out.committed = p[kStateAt] == kCommitted;
  reader rd{p + kHeadLen, static_cast<std::size_t>(len)};
  std::string cwd;
  uint32_t count = 0;
  if (!rd.text(&cwd) || !rd.u32(&count) || (!cwd.empty() && cwd[0] != '/') ||
      cwd.find('\0') != std::string::npos) {
    out.why += "its notes are cut short";
    return out;
  }
  std::set<std::string> allowed = node_dirs(base_canon, cwd, dirs);
  for (uint32_t i = 0; i < count; ++i) {
    note n;
    if (!rd.u8(&n.kind) || !rd.u64(&n.number) || !rd.u64(&n.dev) ||
        !rd.u64(&n.ino) || !rd.text(&n.path) || !rd.text(&n.second) ||
        !rd.text(&n.data)) {
      out.why += "its notes are cut short";
      return out;
    }
    std::string why;
    switch (n.kind) {
      case 'G':
      case 'O':
        if (n.ino == 0) {
          out.why = "a note names a file without its identity";
          return out;
        }
        if (n.number > kMaxOffset || n.data.size() > kMaxOffset - n.number) {
          out.why = "a note names a range past any file's end";
          return out;
        }
        if (n.kind == 'G' && (!n.second.empty() || !n.data.empty())) {
          out.why += "a note of a grown file holds more";
          return out;
        }
        if (!n.second.empty()) {
          out.why += "a note of an overwritten range holds more";
          return out;
        }
        n.path = resolve(n.path, false, base_canon, allowed, &why);
        break;
      case 'C':
      case 'R':
      case 'L':
        n.path = resolve(n.path, false, base_canon, allowed, &why);
        if (!n.path.empty() && (n.kind != 'C' || !n.second.empty()))
          n.second = resolve(n.second, false, base_canon, allowed, &why);
        if (!n.data.empty()) why = "a note of a made file holds more";
        break;
      case 'M':
        n.path = resolve(n.path, true, base_canon, allowed, &why);
        if (!n.path.empty() && !good_name(n.second))
          why = "a note names no proper record set";
        break;
      case 'D':
        n.path = resolve(n.path, true, base_canon, allowed, &why);
        break;
      default:
        why = "a note is of no known kind";
        break;
    }
    if (!why.empty()) {
      out.why = why;
      return out;
    }
    out.notes.push_back(std::move(n));
  }
  if (rd.left != 0) {
    out.why += "bytes follow its last note";
    return out;
  }
  // A file an undo must put back is a regular file if it is there. One
  // that is gone from its directory (which is there: it resolved) has
  // nothing to put back: a power loss takes a file the run's opens made.
  for (const note& n : out.notes) {
    struct stat st;
    if (out.committed || (n.kind != 'G' && n.kind != 'O')) continue;
    if (::lstat(n.path.c_str(), &st) == 0 ? !S_ISREG(st.st_mode)
                                          : errno != ENOENT) {
      out.why = n.path + ", which the stopped run wrote, is no regular file";
      return out;
    }
  }
  out.why.clear();
  return out;
}

// ------------------------------------------------------------ playing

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

// The directories of notes whose paths are absolute, or as the run built
// them.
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

// Opens a noted file for its undo, if it is still the file noted: 1 with
// *fd open, 0 when it was replaced since (left alone), -1 on a failure.
int open_noted(const note& n, int* fd) {
  *fd = fio_open(n.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (*fd < 0) return errno == ELOOP || errno == ENOENT ? 0 : -1;
  uint64_t dev = 0, ino = 0;
  if (fd_identity(*fd, &dev, &ino) && dev == n.dev && ino == n.ino) return 1;
  fio_close(*fd);
  *fd = -1;
  return 0;
}

// Plays the notes backwards. False if a step that was needed failed; the
// journal must then stay for the next run. Each step can be played again
// from where a stop or failure left it: a name of the run's own goes only
// once what it tells apart is gone.
bool undo(const std::vector<note>& notes, journal_mend_fn mend) {
  bool ok = true;
  std::vector<std::pair<std::string, std::string>> mends;
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    const note& n = *it;
    switch (n.kind) {
      case 'G':
      case 'O': {
        int fd = -1;
        int got = open_noted(n, &fd);
        if (got < 0) ok = false;
        if (got <= 0) break;
        off_t size = 0;
        if (fio_size(fd, &size) != 0) {
          ok = false;
        } else if (n.kind == 'G') {
          if (static_cast<uint64_t>(size) > n.number &&
              fio_ftruncate(fd, static_cast<off_t>(n.number)) != 0)
            ok = false;
        } else if (n.number + n.data.size() <= static_cast<uint64_t>(size) &&
                   fio_pwrite(fd, n.data.data(), n.data.size(),
                              static_cast<off_t>(n.number)) != 0) {
          ok = false;
        }
        fio_close(fd);
        break;
      }
      case 'C': {
        // A file made unnamed is known by its identity: a name that is no
        // longer that file is left alone.
        if (n.second.empty() && n.ino != 0) {
          uint64_t dev = 0, ino = 0;
          if (identity(n.path, &dev, &ino) && dev == n.dev && ino == n.ino &&
              fio_unlink(n.path.c_str()) != 0 && errno != ENOENT)
            ok = false;
          break;
        }
        // The twin tells the file as the run's own: it goes only after it.
        if (!n.second.empty() && !same_names(n.path, n.second)) {
          if (fio_unlink(n.second.c_str()) != 0 && errno != ENOENT) ok = false;
          break;
        }
        if (fio_unlink(n.path.c_str()) != 0 && errno != ENOENT) {
          ok = false;
          break;
        }
        if (!n.second.empty() && fio_unlink(n.second.c_str()) != 0 &&
            errno != ENOENT)
          ok = false;
        break;
      }
      case 'R': {
        // Stopped between the link and the rename, both names are the old
        // file: a rename between two links of one file does nothing.
        uint64_t d2 = 0, i2 = 0;
        if (!identity(n.second, &d2, &i2)) break;
        if (same_names(n.path, n.second)
                ? fio_unlink(n.second.c_str()) != 0
                : fio_rename(n.second.c_str(), n.path.c_str()) != 0)
          ok = false;
        break;
      }
      case 'L':
        // Never linked before the commit: only the twin is there.
        if (fio_unlink(n.second.c_str()) != 0 && errno != ENOENT) ok = false;
        break;
      case 'M':
        mends.emplace_back(n.path == "/" ? n.path : n.path + "/", n.second);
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

// Gives a netmail twin its number, by a rename that never replaces or by
// a link: a number taken meanwhile is left to its file, and the next free
// one is used. False with errno on a failure.
bool give_number(const note& n, bool by_link) {
  std::string to = n.path;
  for (int tries = 0; tries < 100; ++tries) {
    if ((by_link ? fio_link(n.second.c_str(), to.c_str())
                 : fio_rename_free(n.second.c_str(), to.c_str())) == 0)
      return true;
    if (errno != EEXIST) return false;
    to = msg_freepath(dir_of(n.path));
    if (to.empty()) return false;
  }
  return false;
}

// Moves a committed run's netmail twin to its number in one step, so that
// a replay after any stop finds either the twin or its netmail, never
// both. Where the filesystem has no such rename a link and an unlink do
// it, and a twin with a second name is one that an earlier try linked.
bool link_twin(const note& n) {
  struct stat st;
  if (::lstat(n.second.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_nlink < 2) {
    if (give_number(n, false)) return true;
    if (errno != EINVAL || !give_number(n, true)) return false;
  }
  return fio_unlink(n.second.c_str()) == 0 || errno == ENOENT;
}

// Finishes a committed run: its netmails take their numbers, and what
// only an undo would have needed goes. False if something could not be
// done: the committed journal then stays, and the next run tries again.
bool cleanup(const std::vector<note>& notes) {
  bool ok = true;
  for (const note& n : notes)
    if (n.kind == 'L' && !link_twin(n)) ok = false;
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

// A journal never renamed into place: its run wrote nothing else.
bool drop_new(const std::string& base) {
  return fio_unlink(new_file(base).c_str()) == 0 || errno == ENOENT;
}

// Reads a regular file without ever waiting on it: false, *why set, if it
// is none or cannot be read whole.
bool read_journal(const std::string& name, std::string* bytes,
                  std::string* why) {
  int fd = fio_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return false;
  }
  off_t size = 0;
  bool ok = fio_size(fd, &size) == 0;
  if (!ok) *why = "it is not a regular file";
  if (ok && size > kMaxJournal) {
    ok = false;
    *why = "it is too large to be a journal";
  }
  if (ok) {
    try {
      bytes->resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
      *why = "out of memory";
    }
  }
  std::size_t got = 0;
  if (ok && (fio_pread(fd, bytes->data(), bytes->size(), 0, &got) != 0 ||
             got != bytes->size())) {
    ok = false;
    *why = "it cannot be read";
  }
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

// Adds a note naming `path` (and `second`, a file, unless empty).
void note_path(note&& n, const std::string& path, bool is_dir,
               const std::string& second) {
  run_state& r = run();
  try {
    std::string p, s;
    if (!encode_path(path, is_dir, &p) ||
        (!second.empty() && !encode_path(second, false, &s))) {
      r.notes_bad = true;
      return;
    }
    n.path = std::move(p);
    if (!second.empty()) n.second = std::move(s);
  } catch (const std::bad_alloc&) {
    r.notes_failed = true;
    return;
  }
  note_add(std::move(n));
}

// The identity of a file about to change: from the descriptor the caller
// writes through, else from its name. The name must be that very file,
// not a link to it: an undo never follows one.
bool note_identity(note& n, const std::string& path, int fd) {
  uint64_t dev = 0, ino = 0;
  bool ok = identity(path, &dev, &ino);
  if (ok && fd >= 0)
    ok = fd_identity(fd, &n.dev, &n.ino) && n.dev == dev && n.ino == ino;
  if (ok && fd < 0) {
    n.dev = dev;
    n.ino = ino;
  }
  if (!ok) run().notes_bad = true;
  return ok;
}

void finish_all(bool committed) {
  run_state& r = run();
  std::vector<journal_part*> parts;
  parts.swap(r.parts);
  for (journal_part* p : parts) p->finish(committed);
  r.notes.clear();
  r.applied.clear();
  r.active = false;
  r.in_message = false;
}

// The notes of this run with absolute paths, as an undo plays them.
std::vector<note> resolved(std::vector<note>&& notes) {
  const run_state& r = run();
  std::vector<note> out = std::move(notes);
  auto abs = [&](const std::string& s) {
    return s.empty() || s[0] == '/' ? s : join(r.base_canon, s);
  };
  for (note& n : out) {
    bool is_dir = n.kind == 'D' || n.kind == 'M';
    n.path = abs(n.path);
    if (is_dir && n.path.size() > 1 && n.path.back() == '/') n.path.pop_back();
    if (n.path.empty()) n.path = r.base_canon;
    if (!is_dir && !n.second.empty()) n.second = abs(n.second);
  }
  return out;
}

// Undoes an applied run in this process, once every part has let go of
// its files (a mend reopens them without a transaction); the journal
// stays for the next run if the undo fails.
void undo_now(int fd) {
  run_state& r = run();
  std::vector<note> notes;
  notes.swap(r.applied);
  std::string base = r.base;
  journal_mend_fn mend = r.mend;
  finish_all(false);
  if (fd >= 0) fio_close(fd);
  if (undo(notes, mend) && sync_dirs(dirs_of(notes))) drop_journal(base, true);
}

// Syncs the filesystems of the base path, of the node's directories and
// of every directory the run writes: one call when they share one.
bool sync_node() {
  const run_state& r = run();
  try {
    std::set<std::string> dirs = dirs_of(r.applied);
    for (const std::string& d : node_dirs(r.base_canon, r.cwd, r.dirs))
      dirs.insert(d);
    return sync_dirs(dirs);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ------------------------------------------------------------ changes

using item = journal_changes::item;

// What the journal holds for one change of a part between its note and
// its write.
struct step {
  const item* it = nullptr;
  int tmp = -1;            // create, replace: the unnamed file, written
  std::string twin;        // the fallback twin, or the post's unread name
  bool as_create = false;  // a replace without an old file
};

// A file the commit writes in place without a descriptor of the part's:
// the identity it had when it was noted, and the commit's descriptor on
// it while it is one of the few kept open.
struct in_place {
  uint64_t dev = 0, ino = 0;
  int fd = -1;
};

// The descriptors a commit opened; closed when it ends, whatever way.
struct commit_work {
  std::vector<journal_changes> handed;  // by part
  std::vector<step> steps;
  std::map<std::string, in_place> files;  // by path
  std::deque<in_place*> open;  // those with a descriptor, oldest first
  std::map<std::string, uint64_t> ends;  // where the next append goes
  int tmps = 0;
  commit_work() = default;
  commit_work(const commit_work&) = delete;
  commit_work& operator=(const commit_work&) = delete;
  ~commit_work() {
    close_all();
    for (step& s : steps)
      if (s.tmp >= 0) fio_close(s.tmp);
  }
  void close_all() {
    for (in_place* f : open) {
      fio_close(f->fd);
      f->fd = -1;
    }
    open.clear();
  }
};

// Writes pieces one after the other from `at`, in blocks, so a long index
// streamed in small pieces costs a few calls.
class block_writer {
 public:
  block_writer(int fd, uint64_t at) : fd_(fd), at_(at) {}
  bool put(const void* p, std::size_t n) {
    if (!ok_) return false;
    const char* c = static_cast<const char*>(p);
    if (buf_.size() + n > kBlock && !flush()) return false;
    if (n >= kBlock) {
      ok_ = fio_pwrite(fd_, c, n, static_cast<off_t>(at_)) == 0;
      at_ += n;
      return ok_;
    }
    buf_.insert(buf_.end(), c, c + n);
    return true;
  }
  bool flush() {
    if (ok_ && !buf_.empty())
      ok_ = fio_pwrite(fd_, buf_.data(), buf_.size(),
                       static_cast<off_t>(at_)) == 0;
    at_ += buf_.size();
    buf_.clear();
    return ok_;
  }
  uint64_t at() const { return at_ + buf_.size(); }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  int fd_;
  uint64_t at_;
  std::vector<char> buf_;
  bool ok_ = true;
};

// Writes a change's bytes through fd from `at`; *end: where they ended.
bool write_bytes(int fd, uint64_t at, const journal_bytes& b,
                 uint64_t* end = nullptr) {
  bool ok = true;
  uint64_t stop = at;
  try {
    block_writer w(fd, at);
    if (b.make) {
      ok = b.make([&w](const void* p, std::size_t n) { return w.put(p, n); });
    } else {
      ok = w.put(b.held.data(), b.held.size());
    }
    ok = w.flush() && ok;
    stop = w.at();
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (end) *end = stop;
  return ok;
}

// A name of the run's own beside `path`, for a made file where the
// filesystem has no unnamed ones.
std::string twin_name(const std::string& path) {
  return path + ".vlm" + std::to_string(getpid()) + ".tmp";
}

std::string backup_name(const std::string& path) {
  return path + ".vlm" + std::to_string(getpid()) + ".bak";
}

// A free name in the netmail's directory that no scan reads (a dot name
// without ".msg").
std::string unread_name(const std::string& path) {
  static unsigned counter = 0;
  std::string name;
  struct stat st;
  for (int tries = 0; tries < 100; ++tries) {
    name = join(dir_of(path), ".vlm" + std::to_string(getpid()) + "-" +
                                  std::to_string(++counter) + ".tmp");
    if (::lstat(name.c_str(), &st) != 0) break;
  }
  return name;
}

// How many unnamed files a commit keeps open at most: beyond, a twin is
// made, so the run never runs out of descriptors.
int tmp_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return 256;
  return static_cast<int>(rl.rlim_cur / 4);
}

// How many files a commit keeps open by name at a time, so that a run of
// any number of messages never runs out of descriptors.
std::size_t open_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 8), 1,
                                 64);
}

// The file a change writes in place: the part's descriptor, or one of the
// commit's own, opened by its name and never through a link. Its first
// open notes its identity (which must be `was` where the part gave one);
// a later one, after the descriptor was closed to make room, must find
// that very file again. -1 and errno when it cannot be had.
int file_of(commit_work& w, const item& it) {
  if (it.fd >= 0) return it.fd;
  static const std::size_t limit = open_limit();
  auto found = w.files.find(it.path);
  if (found != w.files.end() && found->second.fd >= 0) return found->second.fd;
  if (w.open.size() >= limit) {
    fio_close(w.open.front()->fd);
    w.open.front()->fd = -1;
    w.open.pop_front();
  }
  int fd = fio_openfile(it.path.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !w.open.empty()) {
    w.close_all();  // other parts hold more than was left: make room
    fd = fio_openfile(it.path.c_str(), O_RDWR | O_NOFOLLOW);
  }
  if (fd < 0) return -1;
  uint64_t dev = 0, ino = 0;
  bool same = fd_identity(fd, &dev, &ino);
  if (same && found != w.files.end())
    same = dev == found->second.dev && ino == found->second.ino;
  else if (same && it.expect)
    same = dev == it.was.dev && ino == it.was.ino;
  if (!same) {
    fio_close(fd);
    errno = ESTALE;
    return -1;
  }
  try {
    if (found == w.files.end())
      found = w.files.emplace(it.path, in_place{dev, ino, -1}).first;
    w.open.push_back(&found->second);
  } catch (const std::bad_alloc&) {
    fio_close(fd);
    throw;
  }
  found->second.fd = fd;
  return fd;
}

// An unnamed file in `path`'s directory holding b, or -1 where there is
// none to be had (the caller then makes a twin); *failed when b could not
// be written or the file made for another reason.
int make_unnamed(commit_work& w, const std::string& path,
                 const journal_bytes& b, mode_t mode, bool* failed) {
  static const int limit = tmp_limit();
  if (w.tmps >= limit) return -1;
  int fd = fio_opentmp(path.c_str(), mode);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
        errno != EMFILE && errno != ENFILE)
      *failed = true;
    return -1;
  }
  ++w.tmps;
  if (!write_bytes(fd, 0, b)) {
    fio_close(fd);
    --w.tmps;
    *failed = true;
    return -1;
  }
  return fd;
}

// Notes how to undo one change, and makes what it needs before the
// journal is written: 0, 3 or 9. May throw std::bad_alloc.
int note_change(commit_work& w, step& s) {
  run_state& r = run();
  const item& it = *s.it;
  const bool writes_in_place =
      it.kind == 'a' || it.kind == 'w' || it.kind == 'd';
  int fd = -1;
  if (writes_in_place) {
    fd = file_of(w, it);
    if (fd < 0) return RC_NOFILE;
  }
  switch (it.kind) {
    case 'a': {
      // Noted by the first append, which read the same end.
      auto end = w.ends.find(it.path);
      if (end != w.ends.end()) {
        if (end->second != it.off) return RC_NOFILE;
        break;
      }
      off_t size = 0;
      if (fio_size(fd, &size) != 0 || static_cast<uint64_t>(size) != it.off)
        return RC_NOFILE;  // not the end the part read
      note n;
      n.kind = 'G';
      n.number = it.off;
      if (!note_identity(n, it.path, fd)) return RC_NOFILE;
      note_path(std::move(n), it.path, false, "");
      w.ends.emplace(it.path, it.off);
      break;
    }
    case 'w': {
      if (it.bytes.make) return RC_NOFILE;  // the old bytes need a length
      off_t size = 0;
      if (fio_size(fd, &size) != 0) return RC_NOFILE;
      const uint64_t len = static_cast<uint64_t>(size);
      const uint64_t n = it.bytes.held.size();
      if (it.off > kMaxOffset || n > kMaxOffset - it.off) return RC_NOFILE;
      if (it.off + n > len) {
        note g;
        g.kind = 'G';
        g.number = len;
        if (!note_identity(g, it.path, fd)) return RC_NOFILE;
        note_path(std::move(g), it.path, false, "");
      }
      if (it.off < len && n > 0) {
        note o;
        o.kind = 'O';
        o.number = it.off;
        if (!note_identity(o, it.path, fd)) return RC_NOFILE;
        o.data.resize(static_cast<std::size_t>(std::min(n, len - it.off)));
        std::size_t got = 0;
        if (fio_pread(fd, o.data.data(), o.data.size(),
                      static_cast<off_t>(it.off), &got) != 0 ||
            got != o.data.size())
          return RC_NOFILE;
        note_path(std::move(o), it.path, false, "");
      }
      break;
    }
    case 'd': {
      note d;
      d.kind = 'D';
      note_path(std::move(d), dir_of(it.path), true, "");
      note m;
      m.kind = 'M';
      m.second = it.set->stem;
      note_path(std::move(m), it.set->dir, true, "");
      break;
    }
    case 'r':
    case 'c': {
      struct stat st;
      bool there = ::lstat(it.path.c_str(), &st) == 0;
      if (!there && errno != ENOENT) return RC_NOFILE;
      if (it.kind == 'c' && there) return RC_NOFILE;  // the name is taken
      if (there && !S_ISREG(st.st_mode)) return RC_NOFILE;
      s.as_create = !there;
      bool failed = false;
      s.tmp = make_unnamed(w, it.path, it.bytes, it.mode, &failed);
      if (failed) return RC_NOFILE;
      if (s.tmp < 0) s.twin = twin_name(it.path);
      if (s.as_create) {
        note c;
        c.kind = 'C';
        if (s.tmp >= 0 && !fd_identity(s.tmp, &c.dev, &c.ino)) return RC_NOFILE;
        note_path(std::move(c), it.path, false, s.twin);
      } else {
        if (!s.twin.empty()) {
          note c;  // the twin goes whatever it holds: no one else names it
          c.kind = 'C';
          note_path(std::move(c), s.twin, false, "");
        }
        note rn;
        rn.kind = 'R';
        note_path(std::move(rn), it.path, false, backup_name(it.path));
      }
      break;
    }
    case 'p': {
      s.twin = unread_name(it.path);
      note l;
      l.kind = 'L';
      note_path(std::move(l), it.path, false, s.twin);
      break;
    }
    default:
      return RC_NOFILE;
  }
  if (r.notes_failed) return RC_NOMEMORY;
  return r.notes_bad ? RC_NOFILE : RC_OK;
}

// Writes a new file of the run's own whole, under a free name.
bool write_twin(const std::string& name, const journal_bytes& b, mode_t mode) {
  int fd = fio_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = write_bytes(fd, 0, b);
  if (fio_close(fd) != 0) ok = false;
  return ok;
}

// Writes one change, as its notes say it may be undone.
bool write_change(commit_work& w, step& s) {
  const item& it = *s.it;
  int fd = -1;
  if (it.kind == 'a' || it.kind == 'w' || it.kind == 'd') {
    fd = file_of(w, it);
    if (fd < 0) return false;
  }
  switch (it.kind) {
    case 'a': {
      uint64_t& at = w.ends[it.path];
      return write_bytes(fd, at, it.bytes, &at);
    }
    case 'w':
      return write_bytes(fd, it.off, it.bytes);
    case 'd': {
      uint64_t end = 0;
      return write_bytes(fd, it.off, it.bytes, &end) &&
             fio_ftruncate(fd, static_cast<off_t>(end)) == 0;
    }
    case 'c':
    case 'r': {
      const char* path = it.path.c_str();
      if (s.tmp < 0 && !write_twin(s.twin, it.bytes, it.mode)) return false;
      if (s.as_create)
        return s.tmp >= 0 ? fio_linkfd(s.tmp, path) == 0
                          : fio_link(s.twin.c_str(), path) == 0;
      // The old file keeps a name of the run's own until the run stands:
      // the one its note gives, made again here as few changes need it.
      std::string backup;
      try {
        backup = backup_name(it.path);
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (s.tmp >= 0)
        return fio_rename(path, backup.c_str()) == 0 &&
               fio_linkfd(s.tmp, path) == 0;
      return fio_link(path, backup.c_str()) == 0 &&
             fio_rename(s.twin.c_str(), path) == 0;
    }
    case 'p':
      return write_twin(s.twin, it.bytes, 0644);
    default:
      return false;
  }
}

// The recovery's verdict on a journal, without playing it.
int examine(const std::string& b, const std::vector<std::string>& dirs,
            parsed* out) {
  std::string name = journal_file(b);
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      out->why = std::strerror(errno);
      return RC_NOFILE;
    }
    return RC_NOTHING;
  }
  if (!S_ISREG(st.st_mode)) {
    out->why = "it is not a regular file";
    return RC_NOFILE;
  }
  std::string bytes;
  if (!read_journal(name, &bytes, &out->why)) return RC_NOFILE;
  std::string base_canon = canonical(base_dir(b));
  if (base_canon.empty()) {
    out->why = "the base path cannot be resolved";
    return RC_NOFILE;
  }
  try {
    *out = parse(bytes, base_canon, dirs);
  } catch (const std::bad_alloc&) {
    out->why = "out of memory";
    return RC_NOFILE;
  }
  return out->why.empty() ? RC_OK : RC_NOFILE;
}

}  // namespace

int journal_recover(const char* base, journal_mend_fn mend,
                    const std::vector<std::string>& dirs,
                    journal_found* found) {
  journal_found none = JOURNAL_NONE;
  if (!found) found = &none;
  *found = JOURNAL_NONE;
  std::string b = base ? base : "";
  run_state& r = run();
  r.why.clear();
  try {
    r.dirs = dirs;
  } catch (const std::bad_alloc&) {
    r.dirs.clear();  // the commit then syncs what the run itself wrote
  }
  parsed p;
  int rc = examine(b, dirs, &p);
  if (rc == RC_NOTHING) {
    // Only a journal never renamed into place: nothing was written.
    struct stat st;
    if (::lstat(new_file(b).c_str(), &st) != 0) return RC_OK;
    if (drop_new(b)) {
      *found = JOURNAL_UNDONE;
      return RC_OK;
    }
    r.why = new_file(b) + " cannot be removed";
    return RC_NOFILE;
  }
  if (rc != RC_OK) {
    r.why = p.why;
    return RC_NOFILE;
  }
  if (p.committed) {
    if (cleanup(p.notes) && drop_new(b) && drop_journal(b, false)) {
      *found = JOURNAL_FINISHED;
      return RC_OK;
    }
    r.why = "what the finished run left cannot be removed";
    return RC_NOFILE;
  }
  if (!undo(p.notes, mend) || !sync_dirs(dirs_of(p.notes))) {
    r.why = "a file cannot be put back";
    return RC_NOFILE;
  }
  if (drop_new(b) && drop_journal(b, true)) {
    *found = JOURNAL_UNDONE;
    return RC_OK;
  }
  r.why = "it cannot be removed";
  return RC_NOFILE;
}

const char* journal_why() { return run().why.c_str(); }

int journal_examine(const char* base, const std::vector<std::string>& dirs,
                    journal_found* found, std::string* what) {
  *found = JOURNAL_NONE;
  what->clear();
  parsed p;
  int rc = examine(base ? base : "", dirs, &p);
  if (rc == RC_NOTHING) return RC_OK;
  if (rc != RC_OK) {
    *what = p.why;
    return RC_NOFILE;
  }
  *what = std::to_string(p.notes.size()) + " notes";
  *found = p.committed ? JOURNAL_FINISHED : JOURNAL_UNDONE;
  return RC_OK;
}

int journal_begin(const char* base, journal_mend_fn mend) {
  run_state& r = run();
  if (r.active) finish_all(false);
  r.base = base ? base : "";
  r.why.clear();
  struct stat st;
  if (::lstat(journal_file(r.base).c_str(), &st) == 0) {
    r.why = "it is still there";
    return RC_NOFILE;
  }
  r.base_canon = canonical(base_dir(r.base));
  if (r.base_canon.empty()) {
    r.why = "the base path cannot be resolved";
    return RC_NOFILE;
  }
  r.cwd = canonical(".");
  r.mend = mend;
  r.active = true;
  r.in_message = false;
  r.notes.clear();
  r.notes_failed = false;
  r.notes_bad = false;
  return RC_OK;
}

bool journal_join(journal_part* part) {
  run_state& r = run();
  if (!r.active || !part) return false;
  if (std::find(r.parts.begin(), r.parts.end(), part) != r.parts.end())
    return true;
  r.parts.push_back(part);
  // A part that joins inside a message returns to its state of now.
  if (r.in_message) part->savepoint();
  return true;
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
  r.notes_bad = false;
  commit_work w;
  try {
    w.handed = std::vector<journal_changes>(r.parts.size());
  } catch (const std::bad_alloc&) {
    finish_all(false);
    return RC_NOMEMORY;
  }
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    int rc = RC_OK;
    try {
      rc = r.parts[i]->changes(w.handed[i]);
      if (rc == RC_OK) {
        // Room for them all at once, most changes making one note each:
        // grown one by one the lists would end up to twice as large.
        const std::size_t n = w.handed[i].items.size();
        w.steps.reserve(w.steps.size() + n);
        r.notes.reserve(r.notes.size() + n);
        for (const item& it : w.handed[i].items) {
          w.steps.push_back(step{});
          w.steps.back().it = &it;
          rc = note_change(w, w.steps.back());
          if (rc != RC_OK) break;
        }
      }
    } catch (const std::bad_alloc&) {
      rc = RC_NOMEMORY;
    }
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
    out = journal_image(r.cwd, r.notes);
  } catch (const std::bad_alloc&) {
    finish_all(false);
    return RC_NOMEMORY;
  }

  // 1. The notes are whole and durable under their name before anything
  // they protect is written. A syncfs, not a sync of the base directory:
  // it also makes durable what an earlier run did after its commit mark
  // (numbered netmails, removed twins) before the removal of that run's
  // journal can be.
  std::string name = journal_file(r.base);
  std::string fresh = new_file(r.base);
  int fd =
      fio_open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) {
    finish_all(false);
    return RC_NOFILE;
  }
  bool written = fio_pwrite(fd, out.data(), out.size(), 0) == 0;
  // The image goes before the notes take their absolute paths, so that
  // the two are never held at once.
  Bytes().swap(out);
  int failed = RC_NOFILE;
  if (written) {
    try {
      r.applied = resolved(std::move(r.notes));
    } catch (const std::bad_alloc&) {
      written = false;
      failed = RC_NOMEMORY;
    }
  }
  if (!written || fio_fsync(fd) != 0 ||
      fio_rename(fresh.c_str(), name.c_str()) != 0 || !sync_node()) {
    // Nothing was written yet: the journal only has to go.
    fio_close(fd);
    drop_new(r.base);
    drop_journal(r.base, true);
    finish_all(false);
    return failed;
  }

  // 2. and 3. The changes, part by part, then one sync per filesystem.
  bool ok = true;
  for (std::size_t i = 0; ok && i < w.steps.size(); ++i)
    ok = write_change(w, w.steps[i]);
  ok = ok && sync_dirs(dirs_of(r.applied));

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
  if (cleanup(r.applied)) drop_journal(r.base, false);
  finish_all(true);
  return RC_OK;
}

// ------------------------------------------------------------ changes

namespace {

void add_change(std::deque<journal_changes::item>& items, char kind,
                const std::string& path, uint64_t off, journal_bytes&& b,
                int fd, mode_t mode) {
  journal_changes::item it;
  it.kind = kind;
  it.path = path;
  it.off = off;
  it.bytes = std::move(b);
  it.fd = fd;
  it.mode = mode;
  items.push_back(std::move(it));
}

}  // namespace

void journal_changes::append(const std::string& path, uint64_t from,
                             journal_bytes b, int fd) {
  add_change(items, 'a', path, from, std::move(b), fd, 0);
}

void journal_changes::write(const std::string& path, uint64_t off,
                            journal_bytes b, int fd) {
  add_change(items, 'w', path, off, std::move(b), fd, 0);
}

void journal_changes::write(const std::string& path, uint64_t off,
                            journal_bytes b, journal_id was) {
  add_change(items, 'w', path, off, std::move(b), -1, 0);
  items.back().expect = true;
  items.back().was = was;
}

void journal_changes::derive(const std::string& path, uint64_t off,
                             journal_bytes b, const std::string& dir,
                             const char* stem, int fd) {
  auto set = std::make_unique<item::set_of>();
  set->dir = dir;
  set->stem = stem ? stem : "";
  add_change(items, 'd', path, off, std::move(b), fd, 0);
  items.back().set = std::move(set);
}

void journal_changes::create(const std::string& path, journal_bytes b,
                             mode_t mode) {
  add_change(items, 'c', path, 0, std::move(b), -1, mode);
}

void journal_changes::replace(const std::string& path, journal_bytes b,
                              mode_t mode) {
  add_change(items, 'r', path, 0, std::move(b), -1, mode);
}

void journal_changes::post(const std::string& path, journal_bytes b) {
  add_change(items, 'p', path, 0, std::move(b), -1, 0644);
}

// ------------------------------------------------------------ autocommit

journal_auto::journal_auto(const std::string& base, journal_mend_fn mend) {
  if (run().active) return;
  // The journal goes in the directory, whether it is named with its
  // slash or without.
  std::string b = base;
  try {
    if (!b.empty() && b.back() != '/') b += '/';
  } catch (const std::bad_alloc&) {
    begun_ = RC_NOMEMORY;
    return;
  }
  begun_ = journal_begin(b.c_str(), mend);
  own_ = begun_ == RC_OK;
}

journal_auto::~journal_auto() {
  if (own_) journal_abort();
}

int journal_auto::done(int rc) {
  if (!own_) return rc != RC_OK ? rc : begun_;
  own_ = false;
  if (rc != RC_OK) {
    journal_abort();
    return rc;
  }
  return journal_commit();
}
