// floor.cpp: the floor programs, in plain POSIX calls.
//
// A plan is text, one step a line, paths relative to the node:
//   R <path>                              read the file whole
//   N <index> <data> <entlen> <reclen> <number>   look up by number
//   S <index> <data> <entlen> <reclen> <name>     look up by name (rest
//                                                 of the line)
//   C <path> <src>                        create, holding src's bytes
//   W <path> <src> <off> <len>            write src's bytes off..off+len
//   T <path> <len>                        cut the file to len bytes
//   U <path>                              remove the file
//   D <dir>                               a directory whose names changed
// The steps of one written file follow each other. Sources are absolute
// paths into the node the job left.
#include "floor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

// Works out and replays the bare file work that a job's result needs, as a lower bound to hold the
// job against. write_plan compares the trees before and after a job and writes the steps from one
// to the other, floor_run carries them out in the current directory, and compare_trees tells
// whether two trees ended up alike. Apart from plans, name_finder, floor_add and floor_pack do one
// lookup, insert or pack on a record set directly, sharing the binary search, name order and
// 8-byte index header with the plan lookups. floor_run adds the processor time of its syncs to
// floor_sync_cpu_ms, which nothing here sets back to zero, so a caller takes differences or resets
// it.
double floor_sync_cpu_ms = 0;

namespace {

// A store to a volatile cannot be dropped, so the bytes floor_run sums from its reads count as
// used.
volatile unsigned long floor_sink;

// User plus system time of the whole process, so other threads running meanwhile are counted too.
double cpu_ms() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Reads errno, so it must be called directly after the failing call, before anything else can
// change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int must_open(const std::string& path, int flags, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) fail("open " + path);
  return fd;
}

std::size_t size_of(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail("fstat " + path);
  return static_cast<std::size_t>(st.st_size);
}

// One pwrite may take only part of the buffer, so it goes on from where the last one stopped. A
// return of 0 counts as failure, or the loop could spin for ever. With n of 0 nothing is written.
void must_pwrite(int fd, const void* buf, std::size_t n, off_t off,
                 const std::string& path) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w <= 0) fail("pwrite " + path);
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
}

// The size is taken once up front. If the file turns out shorter, the read of 0 bytes ends the
// loop and the string is cut to what really came.
std::string must_read_all(int fd, const std::string& path) {
  std::string b(size_of(fd, path), '\0');
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t r =
        ::pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(got));
    if (r < 0) fail("pread " + path);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  b.resize(got);
  return b;
}

// A whole file mapped for reading; an empty file maps to nothing.
struct mapping {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
};
mapping map_file(const std::string& path) {
  int fd = must_open(path, O_RDONLY);
  mapping m;
  m.n = size_of(fd, path);
  // mmap refuses a length of 0, so an empty file keeps the null pointer and callers test p or n
  // before use. The mapping outlives the descriptor, which is closed at once; whoever takes the
  // mapping has to unmap it.
  if (m.n > 0) {
    void* a = mmap(nullptr, m.n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (a == MAP_FAILED) fail("mmap " + path);
    m.p = static_cast<const unsigned char*>(a);
  }
  ::close(fd);
  return m;
}

// Binary search of a mapped index for a key; the entry or null.
const unsigned char* search(const mapping& ind, int entlen, bool by_name,
                            int32_t number, const unsigned char* name) {
  // Without this test a file shorter than its header would make ind.n - 8 wrap round to a huge
  // count.
  if (ind.n < 8) return nullptr;
  const std::size_t el = static_cast<std::size_t>(entlen);
  std::size_t lo = 0, hi = (ind.n - 8) / el;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const unsigned char* e = ind.p + 8 + mid * el;
    int c;
    if (by_name) {
      c = name_order(e + 4, name, el - 4);
    } else {
      // Numbers are ordered as signed values, the same order floor_add merges by; an unsigned
      // compare would put negative numbers last and miss them.
      int32_t v = static_cast<int32_t>(le_dec32(e + 4));
      c = v < number ? -1 : v > number;
    }
    if (c == 0) return e;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// The text field of a name key, as the index holds it.
std::string padded(const std::string& name, std::size_t width) {
  // One byte is kept for the closing NUL: with a width of 16, a name of 20 letters becomes 15
  // letters and a NUL, and a short name is filled up with NULs.
  std::string k = name.substr(0, width - 1);
  k.resize(width, '\0');
  return k;
}

void check_path(const std::string& p) {
  // Plan fields are split at spaces and steps at newlines, so a path holding either would be read
  // back as something else.
  if (p.empty() || p.find_first_of(" \n") != std::string::npos)
    throw std::runtime_error("a plan cannot name \"" + p + "\"");
}

// Regular files of a tree by their path in it.
std::set<std::string> files_of(const std::string& root) {
  // The set is sorted and its paths are relative to the root, so two trees can be compared name by
  // name. Directories themselves are not listed, only the files in them.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

std::string parent_of(const std::string& rel) {
  std::string p = fs::path(rel).parent_path().string();
  // A file at the top of the node has an empty parent, which could not be opened; "." names the
  // node directory floor_run works in.
  return p.empty() ? "." : p;
}

}  // namespace

// ------------------------------------------------------------ plans

plan_stats write_plan(const std::string& plan, const std::string& before,
                      const std::string& after,
                      const std::vector<std::string>& reads,
                      const std::vector<lookup>& lookups) {
  std::string out;
  plan_stats st;
  for (const std::string& r : reads) {
    check_path(r);
    out += "R " + r + "\n";
  }
  for (const lookup& l : lookups) {
    const set_format& f = *l.set;
    // Index 1 is searched by number and index 2 by name. The key goes last on the line because a
    // name may hold spaces.
    out += l.index == 1 ? "N " : "S ";
    out += l.dir + f.files[l.index] + " " + l.dir + f.files[0] + " " +
           std::to_string(f.entlen(l.index)) + " " + std::to_string(f.reclen) +
           " ";
    out += l.index == 1 ? std::to_string(l.number) : l.name;
    out += "\n";
  }
  std::set<std::string> was = files_of(before), now = files_of(after);
  // The union brings in removed files as well as new ones. Each path is handled once, so the steps
  // of one file stay together, as floor_run needs.
  std::set<std::string> all = was;
  all.insert(now.begin(), now.end());
  std::set<std::string> dirs;
  for (const std::string& rel : all) {
    check_path(rel);
    const std::string src = after + rel;
    if (!now.count(rel)) {
      // A removal counts as a changed file and a changed directory but adds no bytes.
      out += "U " + rel + "\n";
      dirs.insert(parent_of(rel));
      ++st.files;
      continue;
    }
    std::string b = read_file(src);
    if (!was.count(rel)) {
      out += "C " + rel + " " + src + "\n";
      dirs.insert(parent_of(rel));
      ++st.files;
      st.bytes += static_cast<long>(b.size());
      continue;
    }
    std::string a = read_file(before + rel);
    // Only content counts: a file the job rewrote with the same bytes gets no step.
    if (a == b) continue;
    ++st.files;
    // Changed stretches, joined across gaps of fewer than 256 bytes as
    // one write of a block would join them.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // Only the part both versions have is compared byte by byte; growth and shrinking are dealt
    // with after it.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common;) {
      if (a[i] == b[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < common && a[j] != b[j]) ++j;
      // The gap runs from the end of the last stretch to i. Changes at 10..12 and 100..101 lie 88
      // bytes apart and become one write of 10..101, 91 bytes; a change at 400 after that, 299
      // further on, starts a new one.
      if (!runs.empty() && i - runs.back().second < 256)
        runs.back().second = j;
      else
        runs.push_back({i, j});
      i = j;
    }
    // Added bytes form a stretch from the old end on, joined to a last change close before it. A
    // file growing from 1000 to 1100 with its last change ending at 900 gets one write from that
    // change's start to 1100.
    if (b.size() > a.size()) {
      if (!runs.empty() && common - runs.back().second < 256)
        runs.back().second = b.size();
      else
        runs.push_back({common, b.size()});
    }
    for (const auto& [from, to] : runs) {
      out += "W " + rel + " " + src + " " + std::to_string(from) + " " +
             std::to_string(to - from) + "\n";
      // Bytes count as written, unchanged gap bytes inside a joined stretch included.
      st.bytes += static_cast<long>(to - from);
    }
    if (b.size() < a.size())
      out += "T " + rel + " " + std::to_string(b.size()) + "\n";
  }
  // Directories come last and once each, however many of their names changed, so floor_run syncs
  // them after all files.
  for (const std::string& d : dirs) out += "D " + d + "\n";
  st.dirs = static_cast<long>(dirs.size());
  write_file(plan, out);
  return st;
}

// Must run with the node as current directory, since the plan's target paths are relative. Steps
// are done in plan order; a failure stops the run, leaves the steps already done in place, prints
// the reason and returns 1.
int floor_run(const char* plan_path) {
  try {
    int pfd = must_open(plan_path, O_RDONLY);
    const std::string plan = must_read_all(pfd, plan_path);
    ::close(pfd);
    // Indices stay mapped; a source only while its file is written.
    std::map<std::string, mapping> indices;
    std::map<std::string, int> datafds;
    // A reference into a std::map stays valid when more entries are added, so the result can be
    // held while other indices are mapped.
    auto index = [&](const std::string& path) -> const mapping& {
      auto it = indices.find(path);
      if (it == indices.end()) it = indices.emplace(path, map_file(path)).first;
      return it->second;
    };
    std::string source_name;
    mapping source;
    // There is a single source slot: the reference returned holds only until the next call with
    // another path, which unmaps the old file.
    auto from = [&](const std::string& path) -> const mapping& {
      if (path != source_name) {
        if (source.p) munmap(const_cast<unsigned char*>(source.p), source.n);
        source = map_file(path);
        source_name = path;
      }
      return source;
    };
    // Written files stay open to be synced at the end; past a bound a
    // batch is synced and closed early, the same work.
    constexpr std::size_t kOpenMax = 4096;
    std::vector<std::pair<int, std::string>> written;
    auto sync_written = [&] {
      // Time is taken around the syncs and closes only, so the caller can tell their processor
      // time from that of the rest of the run.
      double t0 = cpu_ms();
      for (const auto& [fd, path] : written) {
        if (fsync(fd) != 0) fail("fsync " + path);
        ::close(fd);
      }
      written.clear();
      floor_sync_cpu_ms += cpu_ms() - t0;
    };
    std::vector<std::string> dirs;
    std::string current;
    int cur = -1;
    // Shared by whole-file reads and record lookups, so a record length in the plan may not exceed
    // these 64 KiB.
    static char buf[1 << 16];
    unsigned long sink = 0;

    std::size_t at = 0;
    while (at < plan.size()) {
      std::size_t end = plan.find('\n', at);
      if (end == std::string::npos) end = plan.size();
      const std::string line = plan.substr(at, end - at);
      at = end + 1;
      if (line.size() < 3) continue;
      // Fields after the letter; a name key is the rest of the line.
      std::vector<std::string> w;
      // The last field takes the rest of the line, so "S i d 40 50 John Doe" gives "John Doe" as
      // fifth field. Steps with fewer fields simply run out of line.
      const std::size_t fields = line[0] == 'S' || line[0] == 'N' ? 5 : 4;
      std::size_t p = 2;
      // The test is <= so that an empty name after the last space still yields a fifth, empty
      // field, and w[4] exists.
      while (p <= line.size() && w.size() < fields) {
        std::size_t q =
            w.size() + 1 == fields ? line.size() : line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        w.push_back(line.substr(p, q - p));
        p = q + 1;
      }
      const char op = line[0];
      if (op == 'R') {
        int fd = must_open(w[0], O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
          sink += static_cast<unsigned char>(buf[n - 1]);
        if (n < 0) fail("read " + w[0]);
        ::close(fd);
      } else if (op == 'N' || op == 'S') {
        const mapping& ind = index(w[0]);
        const int entlen = std::atoi(w[2].c_str());
        const std::size_t reclen =
            static_cast<std::size_t>(std::atoi(w[3].c_str()));
        const std::string key =
            op == 'S' ? padded(w[4], static_cast<std::size_t>(entlen - 4)) : "";
        // Number and name are both passed whatever the step; search ignores the one that op does
        // not select.
        const unsigned char* e =
            search(ind, entlen, op == 'S',
                   static_cast<int32_t>(std::atol(w[4].c_str())),
                   reinterpret_cast<const unsigned char*>(key.data()));
        // A key that is not found is no error: the search has been done and there is no record to
        // read.
        if (e) {
          auto it = datafds.find(w[1]);
          if (it == datafds.end())
            it = datafds.emplace(w[1], must_open(w[1], O_RDONLY)).first;
          if (::pread(it->second, buf, reclen,
                      static_cast<off_t>(le_dec32(e))) < 0)
            fail("pread " + w[1]);
          sink += static_cast<unsigned char>(buf[0]);
        }
      } else if (op == 'C' || op == 'W' || op == 'T') {
        // A new path queues the open file for syncing and opens the next, while further steps on
        // the same path reuse the descriptor. Only C creates and empties; W and T need the
        // existing content kept.
        if (w[0] != current) {
          if (cur >= 0) written.push_back({cur, current});
          if (written.size() >= kOpenMax) sync_written();
          current = w[0];
          cur = must_open(current,
                          op == 'C' ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY);
        }
        if (op == 'C') {
          const mapping& m = from(w[1]);
          if (m.n) must_pwrite(cur, m.p, m.n, 0, current);
        } else if (op == 'W') {
          const mapping& m = from(w[1]);
          std::size_t off = std::strtoul(w[2].c_str(), nullptr, 10);
          std::size_t len = std::strtoul(w[3].c_str(), nullptr, 10);
          // Reading a mapping past its end would kill the process, so a plan that no longer fits
          // its source is refused here.
          if (off + len > m.n)
            throw std::runtime_error("plan past the end of " + w[1]);
          must_pwrite(cur, m.p + off, len, static_cast<off_t>(off), current);
        } else if (ftruncate(cur, static_cast<off_t>(std::strtoul(
                                      w[1].c_str(), nullptr, 10))) != 0) {
          fail("ftruncate " + current);
        }
      } else if (op == 'U') {
        if (::unlink(w[0].c_str()) != 0) fail("unlink " + w[0]);
      } else if (op == 'D') {
        dirs.push_back(w[0]);
      } else {
        throw std::runtime_error("bad plan line: " + line);
      }
    }
    // The last file written was never followed by a path change, so it is still in cur and has to
    // be queued by hand.
    if (cur >= 0) written.push_back({cur, current});
    sync_written();
    const double t0 = cpu_ms();
    // Syncing a directory makes the names created or removed in it durable; it comes after the
    // file contents, so a name is not forced out ahead of its data.
    for (const std::string& d : dirs) {
      int fd = must_open(d, O_RDONLY | O_DIRECTORY);
      if (fsync(fd) != 0) fail("fsync " + d);
      ::close(fd);
    }
    floor_sync_cpu_ms += cpu_ms() - t0;
    floor_sink = sink;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor: %s\n", e.what());
    return 1;
  }
}

// Both roots must end in "/". Names are compared in both directions first, so the content pass
// meets only files present in both; the first difference found is returned, or an empty string.
std::string compare_trees(const std::string& a, const std::string& b) {
  std::set<std::string> fa = files_of(a), fb = files_of(b);
  for (const std::string& rel : fa)
    if (!fb.count(rel)) return rel + " only in " + a;
  for (const std::string& rel : fb)
    if (!fa.count(rel)) return rel + " only in " + b;
  for (const std::string& rel : fa)
    if (read_file(a + rel) != read_file(b + rel)) return rel + " differs";
  return "";
}

// ------------------------------------------------------------ set floors

name_finder::name_finder(const std::string& dir) {
  data_ = must_open(dir + kUsers.files[0], O_RDONLY);
  mapping m = map_file(dir + kUsers.files[2]);
  map_ = m.p;
  size_ = m.n;
}

name_finder::~name_finder() {
  if (map_) munmap(const_cast<unsigned char*>(map_), size_);
  if (data_ >= 0) ::close(data_);
}

// Two steps as in a plan's name lookup: the index gives the record's position, then one pread
// fetches the record, whose number sits at offset 1. Returns -1 when the name is not in the index
// or the record cannot be read in full.
int32_t name_finder::find(const std::string& name) const {
  char key[kPersonSize];
  copy_field(key, name.c_str());
  const unsigned char* e =
      search(mapping{map_, size_}, kUsers.entlen(2), true, 0,
             reinterpret_cast<const unsigned char*>(key));
  if (!e) return -1;
  unsigned char rec[50];
  if (::pread(data_, rec, sizeof rec, static_cast<off_t>(le_dec32(e))) !=
      sizeof rec)
    return -1;
  return static_cast<int32_t>(le_dec32(rec + 1));
}

// Appends the records to the data file, then merges their entries into each index, rewriting an
// index only from the first insertion point on. The files must exist with their headers. With
// durable set, each file is synced before it is closed.
void floor_add(const std::string& dir, const records& added, bool durable) {
  auto done = [durable](int fd, const std::string& name) {
    if (durable && fsync(fd) != 0) fail("fsync " + name);
    ::close(fd);
  };
  const set_format& f = *added.format;
  const std::string dname = dir + f.files[0];
  int data = must_open(dname, O_RDWR);
  // The old size is where the first new record lands, and index entries are built from it: at 1008
  // bytes and records of 100, the third new record is at 1208.
  const std::size_t dsize = size_of(data, dname);
  must_pwrite(data, added.bytes.data(), added.bytes.size(),
              static_cast<off_t>(dsize), dname);
  done(data, dname);
  const auto* rec = reinterpret_cast<const unsigned char*>(added.bytes.data());
  const long count = added.count();
  for (int k = 1; k <= f.indices(); ++k) {
    const std::string iname = dir + f.files[k];
    const std::size_t el = static_cast<std::size_t>(f.entlen(k));
    int fd = must_open(iname, O_RDWR);
    mapping ind{nullptr, size_of(fd, iname)};
    void* a = mmap(nullptr, ind.n, PROT_READ, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED) fail("mmap " + iname);
    ind.p = static_cast<const unsigned char*>(a);
    const std::size_t n = (ind.n - 8) / el;
    // The new entries in key order, equal keys in data order.
    std::vector<std::string> add(static_cast<std::size_t>(count));
    for (long j = 0; j < count; ++j) {
      std::string& e = add[static_cast<std::size_t>(j)];
      e.resize(el);
      le_enc32(reinterpret_cast<unsigned char*>(e.data()),
               static_cast<uint32_t>(dsize +
                                     static_cast<std::size_t>(j * f.reclen)));
      // The key is copied straight from the record, the number from offset 1 or the name from
      // offset 5, filling the entry behind its position.
      std::memcpy(e.data() + 4, rec + j * f.reclen + (k == 1 ? 1 : 5), el - 4);
    }
    auto less = [&](const unsigned char* x, const unsigned char* y) {
      if (k == 2) return name_order(x + 4, y + 4, el - 4) < 0;
      return static_cast<int32_t>(le_dec32(x + 4)) <
             static_cast<int32_t>(le_dec32(y + 4));
    };
    auto bytes = [](const std::string& s) {
      return reinterpret_cast<const unsigned char*>(s.data());
    };
    // Sorting has to be stable: entries were made in data order, and that order must survive among
    // equal keys.
    std::stable_sort(add.begin(), add.end(),
                     [&](const std::string& x, const std::string& y) {
                       return less(bytes(x), bytes(y));
                     });
    // Each goes after the entries of an equal key: one binary search each.
    std::vector<std::size_t> ins(add.size());
    for (std::size_t j = 0; j < add.size(); ++j) {
      std::size_t lo = 0, hi = n;
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        // Going right on equality finds the place after the last equal entry. Among 10, 20, 30 a
        // new 20 gets place 2.
        if (less(bytes(add[j]), ind.p + 8 + mid * el))
          hi = mid;
        else
          lo = mid + 1;
      }
      ins[j] = lo;
    }
    // Entries before the first insertion point keep their place and are not written. With nothing
    // added this is n, and the tail stays empty.
    const std::size_t first = ins.empty() ? n : ins[0];
    std::string tail;
    tail.reserve((n - first + add.size()) * el);
    std::size_t from = first;
    // Places never decrease, as the new entries are sorted, so ins[j] - from cannot wrap. Adding
    // 15 and 20 to 10, 20, 30 gives places 1 and 2 and the tail 15, old 20, new 20, 30, written
    // from entry 1 on.
    for (std::size_t j = 0; j < add.size(); ++j) {
      tail.append(reinterpret_cast<const char*>(ind.p + 8 + from * el),
                  (ins[j] - from) * el);
      tail += add[j];
      from = ins[j];
    }
    tail.append(reinterpret_cast<const char*>(ind.p + 8 + from * el),
                (n - from) * el);
    // The tail is a full copy by now, so the old entries may be overwritten. It is longer than
    // what it replaces, so no cutting is needed.
    munmap(a, ind.n);
    must_pwrite(fd, tail.data(), tail.size(),
                static_cast<off_t>(8 + first * el), iname);
    done(fd, iname);
  }
}

// Keeps the live records in their order and builds the indices afresh from them, as every position
// behind a dropped record changes. Nothing is synced.
void floor_pack(const std::string& dir, const set_format& f) {
  const std::string dname = dir + f.files[0];
  int fd = must_open(dname, O_RDONLY);
  const std::string all = must_read_all(fd, dname);
  ::close(fd);
  records live(f);
  live.bytes.reserve(all.size());
  const std::size_t rl = static_cast<std::size_t>(f.reclen);
  // Records start after the 8-byte header, and bit 0 of the first byte marks a deleted one. Three
  // records of 100 bytes with the middle one deleted shrink the file from 308 to 208 bytes; an
  // incomplete record at the end is dropped.
  for (std::size_t at = 8; at + rl <= all.size(); at += rl)
    if (!(all[at] & 1)) live.bytes.append(all, at, rl);
  auto put = [&](const std::string& name, const std::string& head,
                 const std::string& body) {
    // Opening empties the file, which works for the data file only because its content was read
    // into memory before.
    int out = must_open(name, O_WRONLY | O_TRUNC);
    must_pwrite(out, head.data(), head.size(), 0, name);
    must_pwrite(out, body.data(), body.size(), static_cast<off_t>(head.size()),
                name);
    ::close(out);
  };
  // live holds records without a header, so the data file's 8 magic bytes are put in front here,
  // while index_bytes brings its own header and needs no body.
  put(dname, std::string(f.magic[0], 8), live.bytes);
  for (int k = 1; k <= f.indices(); ++k)
    put(dir + f.files[k], index_bytes(live, k), "");
}

}  // namespace bench
