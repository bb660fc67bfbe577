// jobframe.cpp: the frame of both jobs' runs.
#include "jobframe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "config.h"
#include "gamlst.h"
#include "iomsg.h"
#include "journal.h"
#include "recfile.h"
#include "recsets.h"
#include "scrlog.h"
#include "user.h"

namespace {

std::string jobframe_base;
bool jobframe_users = false;  // the user file is open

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
  // What opening made (files created) goes with the run.
  jobframe_undo();
  return rc;
}

// Undoes or finishes a stopped run, then begins this one: false, said so,
// when the journal could not be played or is still there.
bool recover(const char* path) {
  char area[kConfigPathSize];
  config_getnetmail(area);
  // A stopped run is undone before anything reads the files it changed.
  const recsets_voice say{scrlog_journalundone, scrlog_journalfinished,
                          scrlog_cannotrecover};
  if (recsets_recover(path, area, say) != RC_OK) return false;
  // The whole run is one transaction: nothing reaches a file before its
  // commit.
  if (journal_begin(path, recsets_mend) != RC_OK) {
    scrlog_cannotrecover(path, journal_why());
    return false;
  }
  return true;
}

}  // namespace

int jobframe_open(const char* path, void (*banner)(), bool make_users) {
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
  std::string users = std::string(path) + recsets_user.desc->data;
  if (!make_users && ::lstat(users.c_str(), &st) != 0 && errno == ENOENT)
    return RC_OK;
  rc = recsets_open(recsets_user, path, false);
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

void jobframe_undo() { journal_abort(); }

void jobframe_abort() {
  jobframe_close();
  jobframe_undo();
}

int jobframe_commit() {
  int rc = journal_commit();
  if (rc == RC_OK) return RC_OK;
  scrlog_cannotcommit(rc, "the commit failed");
  return RC_NOFILE;
}
