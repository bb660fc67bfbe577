// velmora.cpp: command line, run lock and dispatch.
#include "velmora.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "fileio.h"
#include "scrlog.h"
#include "trnout.h"
#include "turnin.h"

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
  return std::string(path) + kRunLockFile;
}

namespace {

// The lock of this process's run, and whether it was a stopped run's.
int held_lock = -1;
bool took_over = false;

std::string dir_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

bool same_file(int fd, const char* name) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(name, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool lock_now(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Makes the lock file already locked: it is made unnamed and gets its
// name only then, so that no run ever finds it unlocked and takes it for
// a stopped run's. 0, 5 (the name is taken) or 3.
int make_lock(const char* name, int* fd) {
  int t = fio_open(dir_of(name).c_str(), O_TMPFILE | O_WRONLY, 0644);
  if (t >= 0 && lock_now(t, LOCK_EX)) {
    if (fio_linkfd(t, name) == 0) {
      *fd = t;
      return RC_OK;
    }
    int e = errno;
    fio_close(t);
    if (e == EEXIST) return RC_EXISTS;
    if (e != ENOENT) return RC_NOFILE;  // ENOENT: no /proc to link through
  } else if (t >= 0) {
    fio_close(t);
  }
  // A file system that makes no unnamed files: made, then locked. A run
  // that took it for left over in between holds it then, and this one
  // gives way.
  t = fio_open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (t < 0) return errno == EEXIST ? RC_EXISTS : RC_NOFILE;
  if (!lock_now(t, LOCK_EX) && errno == EWOULDBLOCK) {
    fio_close(t);
    return RC_EXISTS;
  }
  *fd = t;
  return RC_OK;
}

// A lock file that no process holds locked is a stopped run's: 0 taken
// over, 5 held (or not a file this program made), 2 gone meanwhile.
int take_over(const char* name, int* fd) {
  int t = fio_open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (t < 0) return errno == ENOENT ? RC_NOTHING : RC_EXISTS;
  struct stat st;
  if (::fstat(t, &st) != 0 || !S_ISREG(st.st_mode) || !lock_now(t, LOCK_EX)) {
    fio_close(t);
    return RC_EXISTS;
  }
  // The run that held it may have let it go (and another made a new one)
  // between the open and the lock: then this lock is of no file.
  if (!same_file(t, name)) {
    fio_close(t);
    return RC_NOTHING;
  }
  *fd = t;
  return RC_OK;
}

}  // namespace

int velmora_lockfile(const char* name, int* fd, bool* stale) {
  *fd = -1;
  *stale = false;
  // Another round only when the file went between finding and locking it.
  for (int round = 0; round < 3; ++round) {
    int rc = make_lock(name, fd);
    if (rc != RC_EXISTS) return rc;
    rc = take_over(name, fd);
    if (rc == RC_OK) *stale = true;
    if (rc != RC_NOTHING) return rc;
  }
  return RC_EXISTS;
}

void velmora_unlockfile(const char* name, int fd) {
  if (fd < 0) return;
  // The name goes while the file is still locked, so no run finds it
  // unlocked meanwhile; and only if it is still this run's file.
  if (same_file(fd, name)) fio_unlink(name);
  fio_close(fd);
}

int velmora_lockstate(const char* name) {
  struct stat st;
  if (::lstat(name, &st) != 0 && errno == ENOENT) return VELMORA_UNLOCKED;
  int fd = fio_open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return VELMORA_LIVE;
  // A shared lock, let go at once: a run that holds the file has it
  // locked, one that was stopped let it go with its end.
  bool free =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_now(fd, LOCK_SH);
  fio_close(fd);
  return free ? VELMORA_LEFT : VELMORA_LIVE;
}

int velmora_drop(const char* path) {
  int fd = -1;
  bool stale = false;
  int rc = velmora_lockfile(lock_name(path).c_str(), &fd, &stale);
  if (rc == RC_OK) {
    held_lock = fd;
    took_over = stale;
  }
  return rc;
}

bool velmora_tookover() { return took_over; }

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
  int w = fio_write(STDOUT_FILENO, said, sizeof said - 1);
  (void)w;
  if (guarded_lock[0]) fio_unlink(guarded_lock);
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
  velmora_unlockfile(lock_name(path).c_str(), held_lock);
  held_lock = -1;
  took_over = false;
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
    if (locked && velmora_tookover()) scrlog_lockleft(path);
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
