// velmoradm.h: the sysop's tool. One command per run: init a node, check
// it, show its records and netmail, pack its record files. Commands that
// change files hold the run lock (velmora.sem) like the jobs do, and
// change the record files in one transaction of the run's journal (pack
// plays back a journal left by a stopped run first); the read-only ones
// open nothing for writing and never touch the lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Exit statuses; the codes shared with velmora mean the same here.
enum {
  ADM_OK = 0,
  ADM_WARNINGS = 1,  // check: only warnings
  ADM_ERRORS = 2,    // check: something is wrong; show/msgs/pack: no such
                     // game or message
  ADM_NOFILE = 3,    // a file or directory cannot be opened or created
  ADM_BADFILE = 4,   // a file is damaged (bad header, interrupted write)
  ADM_EXISTS = 5,    // the run lock is held, or init finds a node
  ADM_NOMEMORY = 9,  // out of memory
  ADM_BADLINE = 10,  // command line error
};

// What check found, printed as it goes: "ok", "warning" or "error" and
// the text, after the subject it concerns.
struct adm_findings {
  int errors = 0;
  int warnings = 0;
  void ok(const std::string& what, const std::string& text);
  void warn(const std::string& what, const std::string& text);
  void error(const std::string& what, const std::string& text);
  void note(const std::string& what, const std::string& text);
};

int velmoradm_main(int argc, char** argv);

// The commands; path is the base path (empty or ending in "/").
int adm_check(const std::string& path);
int adm_show(const std::string& path, const std::string& what,
             const std::string& game);
int adm_msgs(const std::string& path, int number);  // 0: list them all

// Record file sets (admrec.cpp).
struct admrec_set;
extern const admrec_set admrec_user, admrec_player, admrec_pfleet,
    admrec_joinrq;
// Checks the files of one set in directory dir byte by byte; a set that
// does not exist at all is fine (the jobs create it on first use).
void admrec_check(const admrec_set& set, const std::string& dir,
                  adm_findings& out);
// The files of a set that an interrupted write or pack leaves behind; a
// module that opens the set would finish or undo them, so read-only
// commands refuse to open such a set.
std::vector<std::string> admrec_leftovers(const admrec_set& set,
                                          const std::string& dir);
bool admrec_exists(const admrec_set& set, const std::string& dir);
// The first file of a set whose size does not fit the others (a data file
// ending inside a record, an index without one entry per record), or ""
// when they agree. A module's open cuts and re-indexes such a set, so
// read-only commands refuse to open it.
std::string admrec_misfit(const admrec_set& set, const std::string& dir);
// The 32-bit numbers at `offset` of the records of a set (only the live
// ones, or all), read from its data file; false when the file is absent
// or damaged.
bool admrec_numbers(const admrec_set& set, const std::string& dir, int offset,
                    bool live_only, std::vector<int32_t>* numbers);
// The same numbers handed to `each` one by one, for sets too big to hold.
bool admrec_each(const admrec_set& set, const std::string& dir, int offset,
                 bool live_only, const std::function<void(int32_t)>& each);
const char* admrec_dataname(const admrec_set& set);

// Small shared helpers (velmoradm.cpp).
bool adm_isfile(const std::string& name);
bool adm_isdir(const std::string& name);
long adm_filesize(const std::string& name);  // -1 when absent
std::string adm_addr(int zone, int net, int node, int point);
std::string adm_attrwords(int mask);
// Reads the node's configuration into the config module, saying on
// stderr what fails; 0 or an exit status. The caller closes it.
int adm_loadconfig(const std::string& path);

// The games of the game list, in the list's order, as the jobs see them.
struct adm_game {
  std::string name;
  std::string dir;
};
// 0, or an exit status after saying on stderr what fails.
int adm_loadgames(const std::string& path, std::vector<adm_game>* games);
// The games a command works on: all of them, or the one named (letter
// case ignored); 0, or an exit status after saying what fails.
int adm_pickgames(const std::string& path, const std::string& name,
                  std::vector<adm_game>* games);
