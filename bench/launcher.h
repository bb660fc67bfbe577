// launcher.h: measured child processes. A process's peak memory
// (ru_maxrss) starts from what it inherited at fork, so children forked
// from the benchmark itself, which holds fixtures of a hundred megabytes,
// would report those. A small launcher is therefore forked first thing in
// main, before anything grows; every job and every floor program runs in
// a child of it, and its processor time and peak memory come from wait4.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct usage {
  bool ran = false;  // the child was started and waited for
  int status = -1;   // exit status; -1 when it did not exit
  int signal = 0;    // the signal that ended it, if one did
  double user_ms = 0, sys_ms = 0, wall_ms = 0;
  double peak_kib = 0;     // ru_maxrss
  long fio_syncs = -1;     // the I/O seam's count; -1 where it is not built
  long sys_syncs = 0;      // fsync, fdatasync, syncfs and sync calls seen
  double sync_cpu_ms = 0;  // a floor's processor time in its syncs
  double cpu_ms() const { return user_ms + sys_ms; }
};

// Forks the launcher; call before anything else in main.
void launcher_start();
void launcher_stop();  // waits for it to end

// A child still running after this long is killed (SIGALRM), so that a
// job caught in a loop shows as a failed case instead of a hung run.
inline constexpr unsigned kChildSeconds = 1200;

// velmora_main(argv) in a child whose current directory is `node` (a
// node's paths are relative), with VELMORA unset and the console in
// `console`.
usage run_job(const std::string& node, const std::vector<std::string>& argv,
              const std::string& console);
// The floor program of floor.h on `plan`, in a child whose current
// directory is `node`; its complaints go to `console`.
usage run_floor(const std::string& node, const std::string& plan,
                const std::string& console);

}  // namespace bench
