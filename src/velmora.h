// velmora.h: run control: the program identity, the command line, the run
// lock (velmora.sem in the base path) and the dispatch to the two jobs.
#pragma once

#include "common.h"

// The run lock in the base path, which the engine and velmoradm look for
// too (jobfault_test and quivarin_cli_test spell it out).
inline constexpr char kRunLockFile[] = "velmora.sem";

constexpr int kArgSlots = 10;  // job argument list

// Command codes of velmora_args.
enum {
  VELMORA_NONE = 0,
  VELMORA_IN = 1,
  VELMORA_OUT = 2,
  VELMORA_HELP = 3,
  VELMORA_BADLINE = 4,
};

// Fills the base path and the ten job argument slots; returns the code.
int velmora_args(char* path, char** args, int argc, char** argv);
// The run lock: a file that other programs look for, and a lock (flock)
// on it for the life of the run, which the system lets go however the run
// ends. A file found with no lock on it was left by a stopped run and is
// taken over (*stale). 0 taken (*fd holds it), 5 held by a live run, 3
// cannot be made.
int velmora_lockfile(const char* name, int* fd, bool* stale);
// Lets it go: the name is removed while still locked, then fd closed.
void velmora_unlockfile(const char* name, int fd);
// Who holds the lock file `name`, for the sysop: none is there, a run
// at work holds it (or it is no file a run made), or a stopped run left
// it for the next run to take over.
enum { VELMORA_UNLOCKED = 0, VELMORA_LIVE = 1, VELMORA_LEFT = 2 };
int velmora_lockstate(const char* name);

int velmora_drop(const char* path);  // 0 taken, 5 held, 3 cannot create
// The last velmora_drop took over the lock a stopped run had left.
bool velmora_tookover();
// While the lock is held: a read error in a mapped record file ends the
// process with status 3 and the lock lifted, instead of a crash that
// would leave the lock for every later run to find.
void velmora_guard(const char* path);
void velmora_lift(const char* path);      // also drops the guard
int velmora_main(int argc, char** argv);  // the whole run; exit status
