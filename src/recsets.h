// recsets.h: the record sets of a node in one table (the base path's user
// set and each game's player, pending fleet and join request sets, with
// what their modules do to them), opening them as both jobs do, the mend
// that the journal's recovery calls, and that recovery itself, for the
// jobs, velmoradm and the engine alike.
#pragma once

#include <string>
#include <vector>

struct recfile_desc;

// A record set and its module's functions, each on the set in dir.
struct recset {
  const recfile_desc* desc;  // its stem, data file and indices
  int (*open)(const char* dir);
  int (*create)(const char* dir);
  int (*close)();
  int (*pack)(const char* dir);
  int (*mend)(const char* dir);
};

// The user set, in the base path.
extern const recset recsets_user;
// A game's sets, in its directory, in the order a job opens them.
inline constexpr int kGameSets = 3;
extern const recset recsets_game[kGameSets];

// The set whose stem is `stem` ("user", "player"...), or nullptr.
const recset* recsets_find(const char* stem);
// Mends the set `stem` in dir from its data file, for the journal's
// recovery: 0 (also when the set is not there: nothing to mend), 2 for a
// stem that names no set, or the mend's code.
int recsets_mend(const char* dir, const char* stem);

// Opens a file of dir through open, making it with create when it is
// missing, and says so: 0, or the open's code (3 when it can be neither
// opened nor made). name is its data file, operation the open's name for
// a "Bad return code" line. A file made here is made by the run's commit,
// so a run that does not stand leaves none. quiet: it was opened before in
// this run, which said so; only a file made now is said to be opened.
int recsets_openfile(int (*open)(const char*), int (*create)(const char*),
                     const char* dir, const char* name, const char* operation,
                     bool quiet);
// recsets_openfile for a set of the table.
int recsets_open(const recset& set, const char* dir, bool quiet);
// Opens all of a game's sets in dir: 0, or the failing one's code with
// those opened before it closed again.
int recsets_opengame(const char* dir, bool quiet);
void recsets_closegame();

// The node's directories that a stopped run's journal may name: `netmail`
// and every game directory of the base path's gamelist.data (none when it
// cannot be read; fewer when memory runs out, so that the recovery refuses
// notes beyond them).
std::vector<std::string> recsets_nodedirs(const char* path,
                                          const char* netmail);
// The same with the netmail area of the base path's velmora.data (none
// when it cannot be read), for a program that holds no configuration: the
// config module is left closed.
std::vector<std::string> recsets_nodedirs(const char* path);

// What a program says of each outcome of the recovery, given the base path
// (and why, when the journal cannot be played).
struct recsets_voice {
  void (*undone)(const char* path);
  void (*finished)(const char* path);
  void (*failed)(const char* path, const char* why);
};
// Undoes or finishes a run that was stopped, as its journal in path says,
// within the node's directories (netmail as configured; nullptr: read from
// velmora.data), and says so: 0, or 3 when the journal cannot be played
// and stays for the next try.
int recsets_recover(const char* path, const char* netmail,
                    const recsets_voice& say);
