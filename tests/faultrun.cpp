// faultrun.cpp: the armed child and its model of the disk.
//
// The disk model, for the power-loss modes. A file's bytes live in its
// inode and its names in its directories, and the two reach the disk
// apart: fsync or fdatasync of a file makes its bytes durable, fsync of a
// directory makes the names in it durable (each naming its inode), syncfs
// makes everything durable. At the start of the run everything under the
// root is durable. When the power goes, the root is made to hold exactly
// the durable names, each with its inode's durable bytes (kPowerSynced),
// or with every byte written to it (kPowerNames); an inode whose name was
// made durable but whose bytes never were is empty.
//
// The syncs are seen in the hook, by their kind: FIO_SYNC of a file makes
// its bytes durable, of a directory its names, FIO_SYNCFS everything. The
// hook runs just before the call and notes what the call will make
// durable, once it lets the call go on; fio_hook_fd gives the file, so an
// unnamed one or one renamed since its open is still told apart.
//
// Files are put back in place, not copied: the journal knows files by
// their inode, and a copy would be a stranger to it. Each inode the model
// speaks of is held open, so its number is not handed to a new file, and
// it can be linked back under a durable name that the run had removed.
// Only an inode that lost its last name is made anew (with a new number).
#include "faultrun.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal.h"
#include "passwd.h"
#include "velmora.h"

namespace {

// Written by the child, read by the parent after the wait.
struct shared_state {
  long calls;
  int hit;
  int kind;
  char path[PATH_MAX];
};

shared_state* shared() {
  static shared_state* s = [] {
    void* p = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<shared_state*>(p);
  }();
  return s;
}

fault_plan g_plan;              // the child's plan
std::function<void()> g_watch;  // the child's onlooker, if any
bool g_full = false;            // kFull: the disk filled up at the failed call

// ------------------------------------------------------------ the disk

struct disk_model {
  bool on = false;
  std::string root;  // canonical, without a trailing slash
  dev_t dev = 0;
  std::map<std::string, std::map<std::string, ino_t>> names;  // by directory
  std::map<ino_t, std::string> bytes;
  std::map<ino_t, int> pins;  // a descriptor held on each inode
};

disk_model g_disk;

const char kScratch[] = ".powerloss";

bool read_fd(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The regular files of one directory, by name.
std::map<std::string, ino_t> listing(const std::string& dir) {
  std::map<std::string, ino_t> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    struct stat st;
    std::string name = e->d_name;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[name] = st.st_ino;
  }
  closedir(d);
  return out;
}

// The root and every directory below it.
std::vector<std::string> directories(const std::string& root) {
  std::vector<std::string> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    DIR* d = opendir(out[i].c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == kScratch) continue;
      struct stat st;
      std::string path = out[i] + "/" + name;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        out.push_back(path);
    }
    closedir(d);
  }
  return out;
}

void pin(ino_t ino, const std::string& path) {
  if (g_disk.pins.count(ino)) return;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) g_disk.pins[ino] = fd;
}

// A directory's names are durable; an inode that comes with a name and
// has no durable bytes yet is durable as an empty file.
void keep_names(const std::string& dir) {
  auto now = listing(dir);
  for (const auto& [name, ino] : now) {
    pin(ino, dir + "/" + name);
    g_disk.bytes.try_emplace(ino);
  }
  g_disk.names[dir] = now;
}

void keep_bytes(ino_t ino, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string b;
  if (read_fd(fd, &b)) g_disk.bytes[ino] = b;
  close(fd);
}

void keep_all() {
  for (const auto& dir : directories(g_disk.root)) {
    keep_names(dir);
    for (const auto& [name, ino] : g_disk.names[dir])
      keep_bytes(ino, dir + "/" + name);
  }
}

bool under_root(const std::string& path) {
  return path == g_disk.root ||
         path.compare(0, g_disk.root.size() + 1, g_disk.root + "/") == 0;
}

void note_sync(int fd, bool whole_fs) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != g_disk.dev) return;
  if (whole_fs) {
    keep_all();
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(proc_fd(fd).c_str(), buf, sizeof buf - 1);
    if (n <= 0) return;
    std::string dir(buf, static_cast<std::size_t>(n));
    if (under_root(dir)) keep_names(dir);
  } else if (S_ISREG(st.st_mode)) {
    pin(st.st_ino, proc_fd(fd));
    keep_bytes(st.st_ino, proc_fd(fd));
  }
}

void arm_disk(const std::string& root) {
  char buf[PATH_MAX];
  if (!realpath(root.c_str(), buf)) std::abort();
  g_disk.root = buf;
  struct stat st;
  if (stat(g_disk.root.c_str(), &st) != 0) std::abort();
  g_disk.dev = st.st_dev;
  keep_all();
  g_disk.on = true;
}

bool write_all(const std::string& path, const std::string& b, int flags) {
  int fd = open(path.c_str(), O_WRONLY | flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == b.size();
}

// link(2) for a spare name, whose failure is survived: a spare that
// exists already is of the same inode, and a name left without one is
// written again from the bytes kept.
bool link_spare(const std::string& from, const std::string& to) {
  return link(from.c_str(), to.c_str()) == 0;
}

// The power goes: the root is made what the disk holds.
void power_loss(bool names_only) {
  g_disk.on = false;
  if (names_only)  // every byte written reached the disk
    for (const auto& [ino, fd] : g_disk.pins) read_fd(fd, &g_disk.bytes[ino]);
  std::map<std::string, ino_t> now;  // every regular file, by path
  std::map<ino_t, std::string> named;
  for (const auto& dir : directories(g_disk.root))
    for (const auto& [name, ino] : listing(dir)) {
      now[dir + "/" + name] = ino;
      named.try_emplace(ino, dir + "/" + name);
    }
  // A second name for every durable inode, while the run's names go.
  std::string scratch = g_disk.root + "/" + kScratch;
  mkdir(scratch.c_str(), 0755);
  auto spare = [&](ino_t ino) { return scratch + "/" + std::to_string(ino); };
  for (const auto& [dir, entries] : g_disk.names)
    for (const auto& [name, ino] : entries)
      if (named.count(ino)) link_spare(named[ino], spare(ino));
  for (const auto& [path, ino] : now) {
    std::size_t slash = path.rfind('/');
    auto d = g_disk.names.find(path.substr(0, slash));
    bool durable = false;
    if (d != g_disk.names.end()) {
      auto e = d->second.find(path.substr(slash + 1));
      durable = e != d->second.end() && e->second == ino;
    }
    if (!durable) unlink(path.c_str());
  }
  std::map<ino_t, std::string> placed;
  for (const auto& [dir, entries] : g_disk.names)
    for (const auto& [name, ino] : entries) {
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 &&
          link(spare(ino).c_str(), path.c_str()) != 0) {
        write_all(path, g_disk.bytes[ino], O_CREAT | O_EXCL);
        link_spare(path, spare(ino));
      }
      placed.try_emplace(ino, path);
    }
  for (const auto& [ino, path] : placed) {
    std::string b;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fd >= 0 && read_fd(fd, &b) && b == g_disk.bytes[ino];
    if (fd >= 0) close(fd);
    if (!same) write_all(path, g_disk.bytes[ino], O_TRUNC);
  }
  for (const auto& [name, ino] : listing(scratch))
    unlink((scratch + "/" + name).c_str());
  rmdir(scratch.c_str());
}

// ------------------------------------------------------------ the hook

int hook(fio_kind kind, const char* path) {
  shared_state* s = shared();
  long n = ++s->calls;
  if (g_watch) g_watch();
  if (g_plan.mode != kCount && n == g_plan.at) {
    s->hit = 1;
    s->kind = kind;
    std::snprintf(s->path, sizeof s->path, "%s", path ? path : "");
    switch (g_plan.mode) {
      case kFull:
        g_full = true;
        return ENOSPC;
      case kEio:
        return EIO;
      case kStop:
        _exit(kStopped);
      case kPowerSynced:
      case kPowerNames:
        power_loss(g_plan.mode == kPowerNames);
        _exit(kStopped);
      case kCount:
        break;
    }
  }
  if (g_full && (kind == FIO_CREATE || kind == FIO_WRITE)) return ENOSPC;
  if (g_disk.on && (kind == FIO_SYNC || kind == FIO_SYNCFS))
    note_sync(fio_hook_fd(), kind == FIO_SYNCFS);
  return 0;
}

}  // namespace

// ------------------------------------------------------------- the run

fault_outcome fault_run(const fault_plan& plan, const std::function<int()>& job,
                        const std::function<void()>& watch) {
  shared_state* s = shared();
  std::memset(s, 0, sizeof *s);
  std::string outname =
      (std::filesystem::temp_directory_path() / "velmora-faultrun-XXXXXX")
          .string();
  int ofd = mkstemp(outname.data());
  if (ofd < 0) std::abort();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    dup2(ofd, 1);
    dup2(ofd, 2);
    g_plan = plan;
    g_watch = watch;
    if (plan.mode == kPowerSynced || plan.mode == kPowerNames)
      arm_disk(plan.root);
    fio_hook = hook;
    int rc = job();
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  fault_outcome out;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.calls = s->calls;
  out.hit = s->hit != 0;
  out.kind = static_cast<fio_kind>(s->kind);
  out.path = s->path;
  read_fd(ofd, &out.output);
  close(ofd);
  unlink(outname.c_str());
  return out;
}

int fault_main(int (*main)(int, char**), const char* program,
               const std::string& base, const std::string& args) {
  std::vector<std::string> words{program};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  words.push_back("-path");
  words.push_back(base);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  unsetenv("VELMORA");
  return main(static_cast<int>(words.size()), argv.data());
}

int fault_velmora(const std::string& base, const std::string& args) {
  return fault_main(velmora_main, "velmora", base, args);
}

bool fault_sampled() {
  // A build that only proves the suite on another compiler may ask for
  // the sample too (CI's clang run does).
  const char* sample = std::getenv("VELMORA_FAULT_SAMPLE");
  if (sample && *sample && std::strcmp(sample, "0") != 0) return true;
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::vector<long> fault_journal_stops(const fault_journal& at) {
  if (fault_sampled())
    return {(at.changed + at.marked) / 2, at.marked, at.marked + 2};
  std::vector<long> stops;
  for (long c = at.changed; c <= at.marked + 2; ++c) stops.push_back(c);
  return stops;
}

long fault_next(long n, long total) {
  if (!fault_sampled()) return n + 1;
  long stride = std::max(1L, total / 24);
  return n < 3 || n + stride > total - 2 ? n + 1 : n + stride;
}

fault_journal fault_journal_calls(const std::function<int()>& job) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  fault_run({}, [&] {
    static long n = 0, changed = 0, marked = 0;
    static bool journal_seen = false;
    fio_hook = [](fio_kind k, const char* path) {
      ++n;
      bool journal = std::strstr(path, kJournalName) != nullptr;
      if (journal && !changed) journal_seen = true;
      bool sync = k == FIO_SYNC || k == FIO_SYNCFS;
      if (!journal && !sync && journal_seen && !changed) changed = n;
      if (journal && k == FIO_WRITE && changed && !marked) marked = n;
      return 0;
    };
    int rc = job();
    long v[2] = {changed, marked};
    if (::write(fds[1], v, sizeof v) != sizeof v) return 99;
    return rc;
  });
  ::close(fds[1]);
  long v[2] = {0, 0};
  bool got = ::read(fds[0], v, sizeof v) == sizeof v;
  ::close(fds[0]);
  if (!got) throw std::runtime_error("the calls of the journal");
  return {v[0], v[1]};
}

std::string fault_where(const fault_plan& plan, const fault_outcome& out) {
  static const char* const kinds[] = {"create", "write",  "truncate", "rename",
                                      "link",   "unlink", "sync",     "syncfs"};
  static const char* const modes[] = {"count",
                                      "full disk",
                                      "EIO",
                                      "stop",
                                      "power loss (synced bytes)",
                                      "power loss (unsynced names)"};
  std::string s =
      std::string(modes[plan.mode]) + " at call " + std::to_string(plan.at);
  if (out.hit) {
    int k = static_cast<int>(out.kind);
    s += std::string(" (") + (k >= 0 && k <= FIO_SYNCFS ? kinds[k] : "?") +
         " " + out.path + ")";
  }
  return s;
}

// -------------------------------------------------------- node views

namespace {

namespace fs = std::filesystem;

const char kPid[] = "Velmorant/LX 1.01";
constexpr std::size_t kHeader = 190;

std::string read_file(const std::string& name) {
  std::string b;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    read_fd(fd, &b);
    close(fd);
  }
  return b;
}

void replace_all(std::string& s, const std::string& from,
                 const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

uint32_t le32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 |
        static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

bool posted_by_us(const std::string& b) {
  return b.size() >= kHeader && std::strncmp(b.data(), kPid, 36) == 0;
}

// "<number>.msg": the only names a tosser takes from the area.
bool is_msg_name(const std::string& name) {
  std::size_t digits = name.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string::npos &&
         name.substr(digits) == ".msg";
}

// The date field and the serial of the MSGID line blanked.
std::string normal_posted(std::string b) {
  std::fill(b.begin() + 144, b.begin() + 164, '\0');
  std::size_t at = b.find("\x01MSGID: ", kHeader);
  if (at != std::string::npos) {
    std::size_t end = b.find('\r', at);
    std::size_t blank = b.rfind(' ', end);
    if (end != std::string::npos && blank != std::string::npos && blank > at)
      for (std::size_t i = blank + 1; i < end; ++i) b[i] = 'x';
  }
  return b;
}

// The size of the orders record at `at`, or 0 for an unknown letter or
// one cut short.
std::size_t order_size(const std::string& b, std::size_t at) {
  std::size_t n = 0;
  switch (b[at]) {
    case 'J':
      n = 21;
      break;
    case 'S':
      n = 53;
      break;
    case 'P':
    case 'F':
    case 'R':
      n = 17;
      break;
    case 'M':
      n = 33;
      break;
    case 'W':
      if (at + 35 > b.size()) return 0;
      n = 35 + (static_cast<unsigned char>(b[at + 33]) |
                static_cast<std::size_t>(static_cast<unsigned char>(b[at + 34]))
                    << 8);
      break;
    default:
      return 0;
  }
  return at + n <= b.size() ? n : 0;
}

struct join_order {
  uint32_t trans;
  std::string empire;
};

std::vector<join_order> join_orders(const std::string& b) {
  std::vector<join_order> out;
  for (std::size_t at = 8, n; at < b.size() && (n = order_size(b, at)); at += n)
    if (b[at] == 'J') out.push_back({le32(b, at + 1), b.substr(at + 5, 16)});
  return out;
}

void mask_orders(std::string& b) {
  for (std::size_t at = 8, n; at < b.size() && (n = order_size(b, at)); at += n)
    if (b[at] == 'J') b.replace(at + 1, 4, "####");
}

// Records of `len` bytes from offset 8 with a 4-byte field at `off`.
void mask_field(std::string& b, std::size_t len, std::size_t off) {
  for (std::size_t at = 8; at + len <= b.size(); at += len)
    b.replace(at + off, 4, "####");
}

// The dates of kept report copies say when a run posted, not what: each
// entry is user (4), date (8), text length (4), text.
void mask_copy_dates(std::string& b) {
  for (std::size_t at = 8; at + 16 <= b.size();) {
    b.replace(at + 4, 8, "########");
    std::size_t len =
        static_cast<unsigned char>(b[at + 12]) |
        static_cast<unsigned char>(b[at + 13]) << 8 |
        static_cast<unsigned char>(b[at + 14]) << 16 |
        static_cast<std::size_t>(static_cast<unsigned char>(b[at + 15])) << 24;
    if (len > b.size() - at - 16) break;
    at += 16 + len;
  }
}

std::string describe_posted(const std::string& b) {
  auto field = [&](std::size_t at, std::size_t n) {
    return std::string(b.c_str() + at, strnlen(b.c_str() + at, n));
  };
  return "to \"" + field(36, 36) + "\", \"" + field(72, 72) + "\" (" +
         std::to_string(b.size()) + " bytes)";
}

// passwd.data as a view shows it: "<number> <secret>" per line, the
// secret being the one of fault_secrets the hash is made of ("?" for
// none), then the mode.
std::string passwd_view(const std::string& b, const std::string& path) {
  static std::map<std::string, std::string> known;  // hash -> secret
  std::string out;
  std::size_t at = 0;
  while (at < b.size()) {
    std::size_t end = b.find('\n', at);
    std::string line = b.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? b.size() : end + 1;
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos) {
      out += line + "\n";
      continue;
    }
    std::string hash = line.substr(sp + 1);
    auto it = known.find(hash);
    if (it == known.end()) {
      std::string found = "?";
      auto data = std::make_unique<crypt_data>();
      for (const std::string& s : fault_secrets) {
        const char* h = crypt_r(s.c_str(), hash.c_str(), data.get());
        if (h && hash == h) found = s;
      }
      it = known.emplace(hash, found).first;
    }
    out += line.substr(0, sp) + " " + it->second + "\n";
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o\n",
                  static_cast<unsigned>(st.st_mode & 07777));
    out += mode;
  }
  return out;
}

}  // namespace

std::vector<std::string> fault_secrets;

node_view view_node(const std::string& base) {
  node_view v;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), base).string();
    std::string name = it->path().filename().string();
    if (rel == "velmora.log") continue;
    std::string b = read_file(it->path().string());
    if (rel.compare(0, 8, "netmail/") == 0 && is_msg_name(name) &&
        posted_by_us(b)) {
      v.posted.push_back(normal_posted(b));
      continue;
    }
    if (name == "transaction.data") {
      v.counters[rel] = b.size() == 4 ? le32(b, 0) : -1;
      continue;
    }
    replace_all(b, base, "<base>");
    if (name == "orders.data") mask_orders(b);
    if (name == "joinrq.data") mask_field(b, 25, 1);
    if (name == "joinrq.index") mask_field(b, 8, 4);
    if (name == "reports.copy") mask_copy_dates(b);
    if (name == kPasswdFile) b = passwd_view(b, it->path().string());
    v.files[rel] = b;
  }
  std::sort(v.posted.begin(), v.posted.end());
  return v;
}

std::string diff_nodes(const node_view& got, const node_view& want,
                       bool extra_allowed) {
  std::ostringstream out;
  for (const auto& [name, b] : want.files) {
    auto g = got.files.find(name);
    if (g == got.files.end()) {
      out << "  " << name << " is missing\n";
    } else if (g->second != b) {
      std::size_t at = 0;
      while (at < b.size() && at < g->second.size() && b[at] == g->second[at])
        ++at;
      out << "  " << name << " differs: " << g->second.size() << " bytes, "
          << b.size() << " after a clean run; first at byte " << at << "\n";
    }
  }
  if (!extra_allowed)
    for (const auto& [name, b] : got.files)
      if (!want.files.count(name))
        out << "  " << name << " should not be there (" << b.size()
            << " bytes)\n";
  std::vector<std::string> extra, missing;
  std::set_difference(got.posted.begin(), got.posted.end(), want.posted.begin(),
                      want.posted.end(), std::back_inserter(extra));
  std::set_difference(want.posted.begin(), want.posted.end(),
                      got.posted.begin(), got.posted.end(),
                      std::back_inserter(missing));
  for (const auto& m : extra)
    out << "  posted too: " << describe_posted(m) << "\n";
  for (const auto& m : missing)
    out << "  not posted: " << describe_posted(m) << "\n";
  for (const auto& [name, n] : want.counters) {
    auto g = got.counters.find(name);
    if (g == got.counters.end())
      out << "  " << name << " is missing\n";
    else if (g->second < n)
      out << "  " << name << " holds " << g->second << ", a clean run leaves "
          << n << ": numbers would be handed out twice\n";
  }
  if (!extra_allowed)
    for (const auto& [name, n] : got.counters)
      if (!want.counters.count(name))
        out << "  " << name << " should not be there\n";
  return out.str();
}

std::string joins_tied(const std::string& base) {
  std::ostringstream out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != "orders.data") continue;
    std::string dir = it->path().parent_path().string() + "/";
    std::string rel = fs::relative(dir, base).string() + "/";
    std::string requests = read_file(dir + "joinrq.data");
    std::string counter = read_file(dir + "transaction.data");
    std::vector<uint32_t> seen;
    for (const join_order& j : join_orders(read_file(it->path().string()))) {
      std::string what = rel + "orders.data: join " + std::to_string(j.trans) +
                         " as \"" + j.empire.c_str() + "\"";
      bool found = false;
      for (std::size_t at = 8; at + 25 <= requests.size(); at += 25)
        found |= (requests[at] & 1) == 0 && le32(requests, at + 1) == j.trans &&
                 requests.compare(at + 9, 16, j.empire) == 0;
      if (!found) out << "  " << what << " has no join request\n";
      if (std::find(seen.begin(), seen.end(), j.trans) != seen.end())
        out << "  " << what << ": the number is given twice\n";
      if (counter.size() == 4 && j.trans >= le32(counter, 0))
        out << "  " << what << ": the counter stands at " << le32(counter, 0)
            << " and would hand it out again\n";
      seen.push_back(j.trans);
    }
  }
  return out.str();
}

std::string messages_whole(const std::string& netmail_dir) {
  std::ostringstream out;
  std::error_code ec;
  for (fs::directory_iterator it(netmail_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string b = read_file(it->path().string());
    std::string name = it->path().filename().string();
    if (b.size() < kHeader)
      out << "  " << name << ": " << b.size() << " bytes, a header is "
          << kHeader << "\n";
    else if (b.find('\0', kHeader) == std::string::npos)
      out << "  " << name << ": the text has no NUL at its end\n";
  }
  return out.str();
}

void copy_node(const std::string& from, const std::string& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    std::string rel = fs::relative(e.path(), from).string();
    std::string dest = to + rel;
    if (e.is_directory()) {
      fs::create_directories(dest);
      continue;
    }
    if (!e.is_regular_file()) continue;
    std::string b = read_file(e.path().string());
    if (rel == "velmora.data" || rel == "gamelist.data")
      replace_all(b, from, to);
    if (!write_all(dest, b, O_CREAT | O_TRUNC))
      throw std::runtime_error("cannot copy to " + dest);
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0) {
      timespec times[2] = {st.st_atim, st.st_mtim};
      utimensat(AT_FDCWD, dest.c_str(), times, 0);
      chmod(dest.c_str(), st.st_mode & 07777);
    }
  }
}
