// admutil.h: what every velmoradm command shares: the exit statuses, the
// findings of check, file tests, address and attribute texts, and the
// loading of the node's configuration and game list.
#pragma once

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

bool adm_isfile(const std::string& name);
bool adm_isdir(const std::string& name);
long adm_filesize(const std::string& name);  // -1 when absent
std::string adm_addr(int zone, int net, int node, int point);
std::string adm_attrwords(int mask);
// 0 when the base path holds a node (its velmora.data); else says so on
// stderr and gives ADM_NOFILE.
int adm_neednode(const std::string& path);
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
