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

namespace {

// A file that an open of this run made because it was missing.
struct made_file {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<made_file> recsets_made;

const recset* by_data(const char* name) {
  if (std::strcmp(recsets_user.desc->data, name) == 0) return &recsets_user;
  for (const recset& s : recsets_game)
    if (std::strcmp(s.desc->data, name) == 0) return &s;
  return nullptr;
}

// The files a create made for `name` in dir: a record set's data file
// and indices, or the one file of anything else.
std::vector<std::string> files_of(const char* dir, const char* name) {
  if (const recset* s = by_data(name)) {
    recfile_names n(*s->desc, dir);
    return std::vector<std::string>(n.final, n.final + s->desc->nind + 1);
  }
  return {std::string(dir) + name};
}

void note_made(const char* dir, const char* name) {
  try {
    for (const std::string& f : files_of(dir, name)) {
      struct stat st;
      if (::lstat(f.c_str(), &st) == 0)
        recsets_made.push_back({f, st.st_dev, st.st_ino});
    }
  } catch (const std::bad_alloc&) {
    // The set then outlives a run that fails: empty, and opened next time.
  }
}

}  // namespace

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
      note_made(dir, name);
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

void recsets_dropmade() {
  for (auto it = recsets_made.rbegin(); it != recsets_made.rend(); ++it) {
    struct stat st;
    if (::lstat(it->path.c_str(), &st) == 0 && st.st_dev == it->dev &&
        st.st_ino == it->ino)
      fio_unlink(it->path.c_str());
  }
  recsets_made.clear();
}

void recsets_keepmade() { recsets_made.clear(); }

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
  switch (journal_recover(path, recsets_mend, dirs)) {
    case 0:
      return RC_OK;
    case 1:
      say.undone(path);
      return RC_OK;
    case 2:
      say.finished(path);
      return RC_OK;
    default:
      say.failed(path, journal_why());
      return RC_NOFILE;
  }
}
