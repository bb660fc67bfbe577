// launcher.cpp: the launcher process and the children it measures.
//
// Requests go down one pipe (a kind, then strings, each with its length
// before it) and the usage comes back up another. A child sends its sync
// counts through a pipe of its own just before it exits.
#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "floor.h"
#include "velmora.h"
#ifdef VELMORA_BENCH_SYNCS
#include "fileio.h"
#endif

// Sync calls of this process, counted wherever they are made: these
// definitions in the executable take the place of the C library's for
// the programs' code linked into it, whether or not it goes through the
// I/O seam.
static long bench_sync_calls = 0;
extern "C" int fsync(int fd) {
  ++bench_sync_calls;
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  ++bench_sync_calls;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int syncfs(int fd) noexcept {
  ++bench_sync_calls;
  return static_cast<int>(syscall(SYS_syncfs, fd));
}
extern "C" void sync() noexcept {
  ++bench_sync_calls;
  syscall(SYS_sync);
}

namespace bench {

namespace {

enum : int32_t { kJob = 1, kFloor = 2 };

int to_launcher = -1;
int from_launcher = -1;
pid_t launcher_pid = -1;

bool read_all(int fd, void* buf, std::size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// What a child tells of itself as it ends.
struct child_counts {
  long fio, sys;
  double sync_cpu_ms;
};

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// s[0] the node, s[1] the console, then the job's argv or the plan.
[[noreturn]] void child(int32_t kind, std::vector<std::string>& s, int counts) {
  int in = ::open("/dev/null", O_RDONLY);
  int con = ::open(s[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || con < 0 || dup2(in, 0) < 0 || dup2(con, 1) < 0 ||
      dup2(con, 2) < 0 || chdir(s[0].c_str()) != 0)
    _exit(126);
  ::close(in);
  ::close(con);
  unsetenv("VELMORA");
  alarm(kChildSeconds);
  auto report = [&] {
    child_counts c{-1, bench_sync_calls, floor_sync_cpu_ms};
#ifdef VELMORA_BENCH_SYNCS
    c.fio = fio_syncs;
#endif
    write_all(counts, &c, sizeof c);
  };
  if (kind == kFloor) {
    int rc = floor_run(s[2].c_str());
    report();
    _exit(rc);
  }
  std::vector<char*> argv;
  for (std::size_t i = 2; i < s.size(); ++i) argv.push_back(s[i].data());
  argv.push_back(nullptr);
  int status = velmora_main(static_cast<int>(argv.size() - 1), argv.data());
  report();
  // As the program's main would end: static destructors, stdio flushed.
  std::exit(status);
}

usage spawn(int32_t kind, std::vector<std::string>& s) {
  usage u;
  int counts[2];
  if (s.size() < 3 || pipe(counts) != 0) return u;
  double t0 = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    ::close(counts[0]);
    child(kind, s, counts[1]);
  }
  ::close(counts[1]);
  if (pid < 0) {
    ::close(counts[0]);
    return u;
  }
  int st = 0;
  rusage ru{};
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  u.wall_ms = now_ms() - t0;
  u.ran = true;
  u.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  u.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  u.user_ms = ms(ru.ru_utime);
  u.sys_ms = ms(ru.ru_stime);
  u.peak_kib = static_cast<double>(ru.ru_maxrss);
  child_counts c;
  if (read_all(counts[0], &c, sizeof c)) {
    u.fio_syncs = c.fio;
    u.sys_syncs = c.sys;
    u.sync_cpu_ms = c.sync_cpu_ms;
  }
  ::close(counts[0]);
  return u;
}

[[noreturn]] void serve(int in, int out) {
  for (;;) {
    int32_t head[2];
    if (!read_all(in, head, sizeof head)) _exit(0);
    std::vector<std::string> s(static_cast<std::size_t>(head[1]));
    for (std::string& x : s) {
      uint32_t n;
      if (!read_all(in, &n, sizeof n)) _exit(0);
      x.resize(n);
      if (n && !read_all(in, x.data(), n)) _exit(0);
    }
    usage u = spawn(head[0], s);
    if (!write_all(out, &u, sizeof u)) _exit(0);
  }
}

usage ask(int32_t kind, const std::vector<std::string>& s) {
  if (to_launcher < 0) throw std::runtime_error("no launcher");
  int32_t head[2] = {kind, static_cast<int32_t>(s.size())};
  bool ok = write_all(to_launcher, head, sizeof head);
  for (const std::string& x : s) {
    uint32_t n = static_cast<uint32_t>(x.size());
    ok = ok && write_all(to_launcher, &n, sizeof n) &&
         write_all(to_launcher, x.data(), n);
  }
  usage u;
  if (!ok || !read_all(from_launcher, &u, sizeof u))
    throw std::runtime_error("the launcher is gone");
  return u;
}

}  // namespace

void launcher_start() {
  int req[2], rep[2];
  if (pipe(req) != 0 || pipe(rep) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  launcher_pid = fork();
  if (launcher_pid < 0) throw std::runtime_error("fork");
  if (launcher_pid == 0) {
    ::close(req[1]);
    ::close(rep[0]);
    serve(req[0], rep[1]);
  }
  ::close(req[0]);
  ::close(rep[1]);
  to_launcher = req[1];
  from_launcher = rep[0];
  signal(SIGPIPE, SIG_IGN);  // a launcher gone shows as an error, not a death
}

void launcher_stop() {
  if (to_launcher < 0) return;
  ::close(to_launcher);
  ::close(from_launcher);
  to_launcher = from_launcher = -1;
  int st;
  while (waitpid(launcher_pid, &st, 0) < 0 && errno == EINTR) {
  }
}

usage run_job(const std::string& node, const std::vector<std::string>& argv,
              const std::string& console) {
  std::vector<std::string> s{node, console};
  s.insert(s.end(), argv.begin(), argv.end());
  return ask(kJob, s);
}

usage run_floor(const std::string& node, const std::string& plan,
                const std::string& console) {
  return ask(kFloor, {node, console, plan});
}

}  // namespace bench
