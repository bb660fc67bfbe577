// recsets.cpp: the table of a node's record sets and what is done to all
// of them.
#include "recsets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "fileio.h"
#include "gamlst.h"
#include "joinrq.h"
#include "journal.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "scrlog.h"
#include "user.h"

const recset recsets_user = {&user_desc, user_open, user_create,
                             user_close, user_pack, user_mend};

const recset recsets_game[kGameSets] = {
    {&player_desc, player_open, player_create, player_close, player_pack,
     player_mend},
    {&pfleet_desc, pfleet_open, pfleet_create, pfleet_close, pfleet_pack,
     pfleet_mend},
    {&joinrq_desc, joinrq_open, joinrq_create, joinrq_close, joinrq_pack,
     joinrq_mend},
};

namespace {}  // namespace

const recset* recsets_find(const char* stem) {
  if (!stem) return nullptr;
  if (std::strcmp(recsets_user.desc->stem, stem) == 0) return &recsets_user;
  for (const recset& s : recsets_game)
    if (std::strcmp(s.desc->stem, stem) == 0) return &s;
  return nullptr;
}

int recsets_mend(const char* dir, const char* stem) {
  const recset* s = recsets_find(stem);
  if (!dir || !s) return RC_NOTHING;
  // A set that the run made and the undo (or a power loss) took away
  // again has nothing left to mend.
  struct stat st;
  std::string data = std::string(dir) + s->desc->data;
  if (::lstat(data.c_str(), &st) != 0 && errno == ENOENT) return RC_OK;
  return s->mend(dir);
}

int recsets_openfile(int (*open)(const char*), int (*create)(const char*),
                     const char* dir, const char* name, const char* operation,
                     bool quiet) {
  // Not every file is a record set: none may be named by an earlier open.
  recfile_badheader = nullptr;
  int rc = open(dir);
  if (rc == RC_OK) {
    if (!quiet) scrlog_fileopened(dir, name);
    return RC_OK;
  }
  if (rc == RC_NOFILE) {
    if (create(dir) == RC_OK) {
      scrlog_filecreated(dir, name);
      if (open(dir) == RC_OK) {
        scrlog_fileopened(dir, name);
        return RC_OK;
      }
    }
    scrlog_cannotopenfile(dir, name);
    return RC_NOFILE;
  }
  if (rc == RC_BADHEADER)
    scrlog_badheaderinfile(dir, recfile_badheader ? recfile_badheader : name);
  else
    scrlog_badreturncode(rc, operation);
  return rc;
}

int recsets_open(const recset& set, const char* dir, bool quiet) {
  // The open's name as its module spells it, for a "Bad return code" line.
  char operation[32];
  std::snprintf(operation, sizeof operation, "%s_open", set.desc->stem);
  return recsets_openfile(set.open, set.create, dir, set.desc->data, operation,
                          quiet);
}

int recsets_opengame(const char* dir, bool quiet) {
  for (int i = 0; i < kGameSets; ++i) {
    int rc = recsets_open(recsets_game[i], dir, quiet);
    if (rc != RC_OK) {
      while (i-- > 0) recsets_game[i].close();
      return rc;
    }
  }
  return RC_OK;
}

void recsets_closegame() {
  for (int i = kGameSets; i-- > 0;) recsets_game[i].close();
}

std::vector<std::string> recsets_nodedirs(const char* path,
                                          const char* netmail) {
  std::vector<std::string> dirs;
  try {
    if (netmail && *netmail) dirs.emplace_back(netmail);
  } catch (const std::bad_alloc&) {
    return dirs;  // the recovery then plays only the base path's files
  }
  gamlst_dirs(path, &dirs);  // what it holds up to a bad line
  return dirs;
}

std::vector<std::string> recsets_nodedirs(const char* path) {
  char area[kConfigPathSize] = "";
  config_open(path);
  int line = 0;
  if (config_read(path, &line) == RC_OK) config_getnetmail(area);
  config_close();
  return recsets_nodedirs(path, area);
}

int recsets_recover(const char* path, const char* netmail,
                    const recsets_voice& say) {
  std::vector<std::string> dirs =
      netmail ? recsets_nodedirs(path, netmail) : recsets_nodedirs(path);
  journal_found found = JOURNAL_NONE;
  if (journal_recover(path, recsets_mend, dirs, &found) != RC_OK) {
    say.failed(path, journal_why());
    return RC_NOFILE;
  }
  switch (found) {
    case JOURNAL_NONE:
      break;
    case JOURNAL_UNDONE:
      say.undone(path);
      break;
    case JOURNAL_FINISHED:
      say.finished(path);
      break;
  }
  return RC_OK;
}
