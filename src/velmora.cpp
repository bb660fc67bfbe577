// velmora.cpp: command line, run lock and dispatch.
#include "velmora.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "fileio.h"
#include "joinrq.h"
#include "pfleet.h"
#include "player.h"
#include "scrlog.h"
#include "trnout.h"
#include "turnin.h"
#include "user.h"

// The version comes from the project's one version string in CMakeLists.txt.
#ifndef VELMORA_VERSION
#error "VELMORA_VERSION is set by the build from the project's version"
#endif
char pid[kPersonSize] = "Velmorant/LX " VELMORA_VERSION;

// Set when the last velmora_args refused a base path: there is then no
// base path whose lock the run could take.
static bool velmora_badpath = false;

// A base path that does not fit its field is refused rather than cut:
// a cut path would name another directory.
static bool set_path(char* path, const char* value) {
  if (std::strlen(value) >= kPathSize) {
    path[0] = '\0';
    velmora_badpath = true;
    return false;
  }
  velmora_badpath = false;
  copy_field(path, kPathSize, value);
  return true;
}

int velmora_args(char* path, char** args, int argc, char** argv) {
  int code = VELMORA_NONE;
  path[0] = '\0';
  velmora_badpath = false;
  if (const char* env = std::getenv("VELMORA")) set_path(path, env);
  int used = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (code == VELMORA_NONE && strcasecmp(a, "in") == 0) {
      code = VELMORA_IN;
    } else if (code == VELMORA_NONE && strcasecmp(a, "out") == 0) {
      code = VELMORA_OUT;
    } else if (std::strcmp(a, "?") == 0) {
      code = VELMORA_HELP;
    } else if (strcasecmp(a, "-path") == 0) {
      if (i + 1 < argc) {
        if (!set_path(path, argv[++i])) code = VELMORA_BADLINE;
      } else {
        code = VELMORA_BADLINE;
      }
    } else if (used < kArgSlots) {
      args[used++] = argv[i];
    } else {
      code = VELMORA_BADLINE;
    }
  }
  for (int i = used; i < kArgSlots; ++i) args[i] = nullptr;
  // A refused VELMORA counts only while no -path replaces it; it comes
  // before every argument, so a "?" outranks it.
  if (velmora_badpath && code != VELMORA_HELP) code = VELMORA_BADLINE;
  return code;
}

static std::string lock_name(const char* path) {
  return std::string(path) + "velmora.sem";
}

int velmora_drop(const char* path) {
  // Create-if-absent in one step, so two runs started together cannot
  // both believe they hold the lock.
  int fd = fio_open(lock_name(path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno == EEXIST ? RC_EXISTS : RC_NOFILE;
  fio_close(fd);
  return RC_OK;
}

// The record files are read through maps of them, so a read error there
// (a bad sector, a file cut short behind the program's back) comes as
// SIGBUS instead of a failed call. The run then ends as a failed commit
// does: nothing of it stands (a journal the apply left is played back by
// the next run), the lock is lifted, the status is 3.
namespace {
char guarded_lock[kPathSize + 16] = "";

void on_read_error(int) {
  static const char said[] =
      "\n! Read error in a record file: the run is stopped and undone\n";
  ssize_t w = ::write(STDOUT_FILENO, said, sizeof said - 1);
  (void)w;
  if (guarded_lock[0]) ::unlink(guarded_lock);
  _exit(RC_NOFILE);
}
}  // namespace

void velmora_guard(const char* path) {
  copy_field(guarded_lock, lock_name(path).c_str());
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_read_error;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, nullptr);
}

void velmora_lift(const char* path) {
  ::signal(SIGBUS, SIG_DFL);
  guarded_lock[0] = '\0';
  fio_unlink(lock_name(path).c_str());
}

int velmora_mend(const char* dir, const char* stem) {
  if (!dir || !stem) return RC_NOTHING;
  int (*mend)(const char*) = nullptr;
  if (std::strcmp(stem, "user") == 0) mend = user_mend;
  if (std::strcmp(stem, "player") == 0) mend = player_mend;
  if (std::strcmp(stem, "pfleet") == 0) mend = pfleet_mend;
  if (std::strcmp(stem, "joinrq") == 0) mend = joinrq_mend;
  if (!mend) return RC_NOTHING;
  // A set that the run made and the undo (or a power loss) took away
  // again has nothing left to mend.
  struct stat st;
  std::string data = std::string(dir) + stem + ".data";
  if (::lstat(data.c_str(), &st) != 0 && errno == ENOENT) return RC_OK;
  return mend(dir);
}

int velmora_main(int argc, char** argv) {
  scrlog_open();
  char path[kPathSize];
  char* args[kArgSlots];
  int code = velmora_args(path, args, argc, argv);
  // A refused path leaves only help or the error to show, which touch no
  // file; the empty path left in its place would lock the current
  // directory instead.
  const bool locked = !velmora_badpath;
  int status = locked ? velmora_drop(path) : RC_OK;
  if (status == RC_OK) {
    if (locked) velmora_guard(path);
    switch (code) {
      case VELMORA_IN:
        status = turnin_main(path, args);
        break;
      case VELMORA_OUT:
        status = trnout_main(path, args);
        break;
      case VELMORA_BADLINE:
        scrlog_error();
        status = RC_BADLINE;
        break;
      default:
        scrlog_help();
        status = RC_OK;
        break;
    }
    if (locked) velmora_lift(path);
  } else if (status == RC_EXISTS) {
    scrlog_locked(path);
  } else {
    scrlog_cannotlock(path);
  }
  scrlog_close();
  return status;
}
