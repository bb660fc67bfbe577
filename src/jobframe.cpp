// jobframe.cpp: the frame of both jobs' runs.
#include "jobframe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "fileio.h"
#include "gamlst.h"
#include "iomsg.h"
#include "joinrq.h"
#include "journal.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "scrlog.h"
#include "user.h"
#include "velmora.h"

namespace {

// A file that an open of this run made because it was missing. Making it
// is no change the journal holds, so a run that does not stand removes
// it itself: the node is left as it was found.
struct made_file {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<made_file> jobframe_made;
std::string jobframe_base;
bool jobframe_users = false;  // the user file is open

// The files a create made for `name` in dir: a record set's data file
// and indices, or the one file of anything else.
std::vector<std::string> files_of(const char* dir, const char* name) {
  for (const recfile_desc* d :
       {&user_desc, &player_desc, &pfleet_desc, &joinrq_desc}) {
    if (std::strcmp(d->data, name) != 0) continue;
    recfile_names n(*d, dir);
    return std::vector<std::string>(n.final, n.final + d->nind + 1);
  }
  return {std::string(dir) + name};
}

void note_made(const char* dir, const char* name) {
  try {
    for (const std::string& f : files_of(dir, name)) {
      struct stat st;
      if (::lstat(f.c_str(), &st) == 0)
        jobframe_made.push_back({f, st.st_dev, st.st_ino});
    }
  } catch (const std::bad_alloc&) {
    // The set then outlives a run that fails: empty, and opened next time.
  }
}

// Removes what this run's opens made, but a file put in its place since.
void drop_made() {
  for (auto it = jobframe_made.rbegin(); it != jobframe_made.rend(); ++it) {
    struct stat st;
    if (::lstat(it->path.c_str(), &st) == 0 && st.st_dev == it->dev &&
        st.st_ino == it->ino)
      fio_unlink(it->path.c_str());
  }
  jobframe_made.clear();
}

// How far opening got; closing after a failure undoes it in reverse.
enum {
  OPENED_CONFIG,
  OPENED_NETMAIL,
  OPENED_GAMELIST,
  OPENED_USER,
};

int undo(int opened, int rc) {
  if (opened >= OPENED_USER) user_close();
  if (opened >= OPENED_GAMELIST) gamlst_close();
  if (opened >= OPENED_NETMAIL) iomsg_close();
  if (opened >= OPENED_CONFIG) config_close();
  // Whatever opening made (files created) is dropped with the run.
  jobframe_undo();
  return rc;
}

// Undoes or finishes a stopped run, then begins this one: false, said so,
// when the journal could not be played or is still there.
bool recover(const char* path) {
  char area[kConfigPathSize];
  config_getnetmail(area);
  std::vector<std::string> dirs = jobframe_nodedirs(path, area);
  // A stopped run is undone before anything reads the files it changed.
  journal_found found = JOURNAL_NONE;
  if (journal_recover(path, velmora_mend, dirs, &found) != RC_OK) {
    scrlog_cannotrecover(path, journal_why());
    return false;
  }
  switch (found) {
    case JOURNAL_NONE:
      break;
    case JOURNAL_UNDONE:
      scrlog_journalundone(path);
      break;
    case JOURNAL_FINISHED:
      scrlog_journalfinished(path);
      break;
  }
  // The whole run is one transaction: nothing reaches a file before its
  // commit.
  if (journal_begin(path, velmora_mend) != RC_OK) {
    scrlog_cannotrecover(path, journal_why());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> jobframe_nodedirs(const char* path,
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

std::vector<std::string> jobframe_nodedirs(const char* path) {
  char area[kConfigPathSize] = "";
  config_open(path);
  int line = 0;
  if (config_read(path, &line) == RC_OK) config_getnetmail(area);
  config_close();
  return jobframe_nodedirs(path, area);
}

int jobframe_open(const char* path, void (*banner)(), bool make_users) {
  jobframe_made.clear();
  jobframe_users = false;
  jobframe_base = path;
  int line = 0;
  config_open(path);
  int rc = config_read(path, &line);
  switch (rc) {
    case RC_OK:
      break;
    case RC_NOFILE:
      scrlog_cannotreadconfig(path);
      return undo(OPENED_CONFIG, rc);
    case RC_BADLINE:
      scrlog_badcommandinconfig(path, line);
      return undo(OPENED_CONFIG, rc);
    default:
      scrlog_badreturncode(rc, "config_read");
      return undo(OPENED_CONFIG, rc);
  }

  char logfile[kConfigPathSize];
  config_getlogfile(logfile);
  if (scrlog_openlog(logfile, UINT16_MAX) != RC_OK) {
    scrlog_cannotopenlog(logfile);
    return undo(OPENED_CONFIG, RC_NOFILE);
  }
  banner();
  scrlog_configread(path);
  // A record set found damaged and mended on the way is the sysop's news.
  recfile_onmend = scrlog_indexrebuilt;
  recfile_ondupes = scrlog_keygivenagain;

  if (!recover(path)) return undo(OPENED_CONFIG, RC_NOFILE);

  // Without an address of the node (2) no netmail can go out from it.
  char area[kConfigPathSize];
  config_getnetmail(area);
  rc = iomsg_open();
  switch (rc) {
    case RC_OK:
      scrlog_netmailopened(area);
      break;
    case RC_NOTHING:
      scrlog_noprimaryaddress(path);
      return undo(OPENED_CONFIG, rc);
    case RC_NOFILE:
      scrlog_cannotopennetmailarea(area);
      return undo(OPENED_CONFIG, rc);
    case RC_NOMEMORY:
      scrlog_outofmemory("opening message area");
      return undo(OPENED_CONFIG, rc);
    default:
      scrlog_badreturncode(rc, "iomsg_open");
      return undo(OPENED_CONFIG, rc);
  }

  rc = gamlst_open(path, &line);
  switch (rc) {
    case RC_OK:
      scrlog_gamelistread(path);
      break;
    case RC_NOTHING:
      scrlog_badfileingamelist(path, line);
      return undo(OPENED_NETMAIL, rc);
    case RC_NOFILE:
      scrlog_cannotopengamelist(path);
      return undo(OPENED_NETMAIL, rc);
    case RC_BADLINE:
      scrlog_badlineingamelist(path, line);
      return undo(OPENED_NETMAIL, rc);
    default:
      scrlog_badreturncode(rc, "gamlst_open");
      return undo(OPENED_NETMAIL, rc);
  }

  struct stat st;
  std::string users = std::string(path) + "user.data";
  if (!make_users && ::lstat(users.c_str(), &st) != 0 && errno == ENOENT)
    return RC_OK;
  rc = jobframe_openset(user_open, user_create, path, "user.data", "user_open",
                        false);
  if (rc != RC_OK) return undo(OPENED_USER, rc);
  jobframe_users = true;
  return RC_OK;
}

bool jobframe_hasusers() { return jobframe_users; }

void jobframe_close() {
  recfile_onmend = nullptr;
  recfile_ondupes = nullptr;
  user_close();
  gamlst_close();
  iomsg_close();
  config_close();
}

void jobframe_undo() {
  journal_abort();
  drop_made();
}

void jobframe_abort() {
  jobframe_close();
  jobframe_undo();
}

int jobframe_commit() {
  int rc = journal_commit();
  if (rc == RC_OK) {
    jobframe_made.clear();
    return RC_OK;
  }
  // A journal still there is played back by the next run, over the files
  // as they are now; without it every change is undone already.
  struct stat st;
  if (::lstat((jobframe_base + kJournalName).c_str(), &st) == 0)
    jobframe_made.clear();
  else
    drop_made();
  scrlog_cannotcommit(rc, "the commit failed");
  return RC_NOFILE;
}

int jobframe_openset(int (*open)(const char*), int (*create)(const char*),
                     const char* dir, const char* name, const char* operation,
                     bool quiet) {
  // Not every set is a record set: none may be named by an earlier open.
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
