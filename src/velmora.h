// velmora.h: run control: the program identity, the command line, the run
// lock (velmora.sem in the base path) and the dispatch to the two jobs.
#pragma once

extern char pid[36];  // "Velmorant/LX 1.01": the version is the project's

constexpr int kPathSize = 72;  // base path: at most 71 characters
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
int velmora_drop(const char* path);  // 0 taken, 5 held, 3 cannot create
void velmora_lift(const char* path);
int velmora_main(int argc, char** argv);  // the whole run; exit status
