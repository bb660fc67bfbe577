// jobframe.cpp: the frame of both jobs' runs.
#include "jobframe.h"

#include <cstdint>

#include "config.h"
#include "gamlst.h"
#include "iomsg.h"
#include "journal.h"
#include "recfile.h"
#include "scrlog.h"
#include "user.h"
#include "velmora.h"

namespace {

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
  journal_abort();
  return rc;
}

// Undoes or finishes a stopped run, then begins this one: false, said so,
// when the journal could not be played or is still there.
bool recover(const char* path) {
  // A stopped run is undone before anything reads the files it changed.
  switch (journal_recover(path, velmora_mend)) {
    case 0:
      break;
    case 1:
      scrlog_journalundone(path);
      break;
    case 2:
      scrlog_journalfinished(path);
      break;
    default:
      scrlog_cannotrecover(path);
      return false;
  }
  // The whole run is one transaction: nothing reaches a file before its
  // commit.
  if (journal_begin(path, velmora_mend) != RC_OK) {
    scrlog_cannotrecover(path);
    return false;
  }
  return true;
}

}  // namespace

int jobframe_open(const char* path, void (*banner)(), bool* unrecovered) {
  if (unrecovered) *unrecovered = false;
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

  if (!recover(path)) {
    if (unrecovered) *unrecovered = true;
    return undo(OPENED_CONFIG, RC_NOFILE);
  }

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

  rc = jobframe_openset(user_open, user_create, path, "user.data", "user_open",
                        false);
  if (rc != RC_OK) return undo(OPENED_USER, rc);
  return RC_OK;
}

void jobframe_close() {
  recfile_onmend = nullptr;
  recfile_ondupes = nullptr;
  user_close();
  gamlst_close();
  iomsg_close();
  config_close();
}

void jobframe_abort() {
  jobframe_close();
  journal_abort();
}

int jobframe_commit() {
  int rc = journal_commit();
  if (rc == RC_OK) return RC_OK;
  scrlog_cannotcommit(rc, "the commit failed");
  return RC_NOFILE;
}

int jobframe_openset(int (*open)(const char*), int (*create)(const char*),
                     const char* dir, const char* name, const char* operation,
                     bool quiet) {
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
    scrlog_badheaderinfile(dir, name);
  else
    scrlog_badreturncode(rc, operation);
  return rc;
}
