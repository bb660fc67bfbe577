// trnout.cpp: the `out` job: driver and report texts.
#include "trnout.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "detail.h"
#include "fileio.h"
#include "gamlst.h"
#include "iomsg.h"
#include "jobframe.h"
#include "joinrq.h"
#include "pfleet.h"
#include "player.h"
#include "plytxt.h"
#include "posted.h"
#include "recfile.h"
#include "recsets.h"
#include "repcopy.h"
#include "report.h"
#include "scrlog.h"
#include "user.h"

// Pack flags of the run: which record files to purge at the end.
enum {
  TRNOUT_PACKJOINRQ = 2,  // a join request was deleted
  TRNOUT_PACKPFLEET = 4,  // a pending fleet was deleted
};
static int trnout_pack = 0;

// The job's steps, declared ahead: the driver calls them above where they
// stand.
//
// Fills game (kNameSize bytes) and from from -game and -from; 0, or 10
// after saying what is wrong (a missing -game too). from stays 0:0/0.0
// without -from: each report then comes from the node's address in its
// zone or its network (config_zoneaka).
static int trnout_interpret(char* game, fidoaddr* from, char** args);
// Opens everything of the run and fills gamepath (kPathSize bytes); 0, or
// the failing step's code with everything it had opened closed again.
// A report file posted already or holding no record is said and
// everything closed again, answering 0, with no record set opened or
// made for it: the job ends there.
static int trnout_open(char* gamepath, const char* path, const char* game,
                       fidoaddr* from);
// Hands one record to the handler of its type letter; others are ignored.
static void trnout_processreport(report* record, const char* game);
// Posts the spooled text of one user, if there is any; from 0:0/0.0 is
// the node's address for the user's zone (config_zoneaka).
static void trnout_send(const user* record, const char* game, fidoaddr from);
// Posts every user's netmail, closes everything and purges.
static void trnout_close(const char* game, fidoaddr from, const char* gamepath,
                         const char* path);

namespace {

// ---------------------------------------------------------------- helpers

void appendf(std::string& out, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<std::size_t>(n) + 1, fmt, ap2);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(ap2);
}

std::string number(long value) {
  std::string s;
  appendf(s, "%ld", value);
  return s;
}

// The first failure that keeps the run from being whole: a text that
// could not be spooled or posted. The run is then undone, not committed.
int trnout_failed = 0;
// The answer of the job: 0 when it posted the report file or had none to
// post, else the code of what stopped it.
int trnout_status = 0;
// Set by trnout_open when the report file needs no run (posted already,
// or holding no record): everything is closed again then.
bool trnout_idle = false;
// The stamp of the report file being posted (posted.h).
std::string trnout_stamp;

// The game whose reports are kept as copies for `resend`: set once the
// run goes through its report file, empty otherwise.
std::string trnout_copydir;

// Takes up the game's report copies, saying what is wrong with their file.
void take_copies(const char* gamepath) {
  switch (repcopy_open(gamepath)) {
    case RC_OK:
      break;
    case RC_NOMEMORY:
      scrlog_outofmemory("reading report copies");
      break;
    case RC_NOFILE:
      scrlog_copyunreadable(gamepath);
      break;
    default:
      scrlog_copydamaged(gamepath);
      break;
  }
}

// The text just posted to a user becomes their copy; without memory for
// it the run is not whole (a resend would give the report before).
void keep_copy(int32_t user, const char* text) {
  if (trnout_copydir.empty()) return;
  int rc = repcopy_keep(trnout_copydir.c_str(), user,
                        static_cast<int64_t>(std::time(nullptr)), text);
  if (rc == RC_NOMEMORY) {
    scrlog_outofmemory("keeping report copies");
    if (!trnout_failed) trnout_failed = rc;
  }
}

void spool(int32_t user, const std::string& text) {
  int rc = plytxt_write(user, text.c_str());
  if (rc != RC_OK) {
    scrlog_badreturncode(rc, "plytxt_write");
    if (!trnout_failed) trnout_failed = rc;
  }
}

// The answer of a lookup: true when found. A record that is not there is
// false; one that could not be looked up is said and fails the run, since
// the report skipped for it would be lost.
bool looked_up(int rc, const char* function) {
  if (rc == RC_OK) return true;
  if (rc != RC_NOTHING) {
    scrlog_badreturncode(rc, function);
    if (!trnout_failed) trnout_failed = rc;
  }
  return false;
}

// Finds the live player of an empire by its name alone: player_find would
// take "7 Stars" for user 7. False when there is none.
bool find_player(const char* empire, int32_t* number) {
  player* p = player_new();
  if (!p) {
    scrlog_outofmemory("reading player file");
    if (!trnout_failed) trnout_failed = RC_NOMEMORY;
    return false;
  }
  // The find hands out only a record that bears the name: an index entry
  // that led elsewhere is mended first, so a report never reaches another
  // empire.
  bool live = looked_up(player_findempire(p, empire), "player_findempire") &&
              player_deleted(p) == 0;
  if (live) *number = player_getnumber(p);
  player_old(p);
  return live;
}

// The recipient of a report that names an empire, or false to skip it.
bool recipient(const report* record, int32_t* number) {
  char empire[kNameSize];
  report_getempire(empire, record);
  return find_player(empire, number);
}

// The live join request of a transaction, read into rq; false if none.
bool find_request(joinrq* rq, int32_t trans) {
  return looked_up(joinrq_find(rq, trans), "joinrq_find") &&
         joinrq_deleted(rq) == 0;
}

// The live pending fleet of a fleet number, read into fleet.
bool find_fleet(pfleet* fleet, int32_t fleetno) {
  return looked_up(pfleet_find(fleet, fleetno), "pfleet_find") &&
         pfleet_deleted(fleet) == 0;
}

void delete_request(joinrq* rq) {
  int rc = joinrq_delete(rq);
  if (rc == RC_OK)
    trnout_pack |= TRNOUT_PACKJOINRQ;
  else
    scrlog_badreturncode(rc, "joinrq_delete");
}

// Makes the player of an accepted join. A player already there with the
// same number and empire is one that an earlier, stopped run made.
bool make_player(int32_t user, const char* empire) {
  player* p = player_new();
  if (!p) {
    scrlog_outofmemory("writing player file");
    return false;
  }
  player_setnumber(p, user);
  player_setempire(p, empire);
  int rc = player_write(p);
  bool made = rc == RC_OK;
  if (rc == RC_KEYTAKEN) {
    char name[kNameSize];
    std::string key = std::to_string(static_cast<long>(user));
    player_clear(p);
    made = player_find(p, key.c_str()) == RC_OK && player_deleted(p) == 0 &&
           player_getnumber(p) == user &&
           strcasecmp(player_getempire(name, p), empire) == 0;
  }
  if (!made) scrlog_badreturncode(rc, "player_write");
  player_old(p);
  return made;
}

// ------------------------------------------------------------ the map

struct mapentry {
  std::string name;
  int x;
  int y;
};

std::string map_text(report* record) {
  char centre[kNameSize];
  char name[kNameSize];
  report_getcentre(centre, record);
  std::vector<mapentry> entries;
  for (int rc = report_firstentry(record); rc == RC_OK;
       rc = report_nextentry(record)) {
    report_pos pos = report_getpos(record);
    entries.push_back({report_getname(name, record), pos.x, pos.y});
  }
  int cx = 0;
  int cy = 0;
  bool placed = false;
  for (const mapentry& e : entries) {
    if (strcasecmp(e.name.c_str(), centre) == 0) {
      cx = e.x;
      cy = e.y;
      placed = true;
      break;
    }
  }
  // Cells hold up to two characters; row r stands for y = cy - 7 + r.
  std::string grid[15][15];
  for (auto& row : grid)
    for (auto& cell : row) cell = "..";
  if (placed) {
    for (const mapentry& e : entries) {
      int c = e.x - cx + 7;
      int r = e.y - cy + 7;
      if (c < 0 || c > 14 || r < 0 || r > 14) continue;
      grid[r][c] = e.name.substr(0, 2);
    }
  }
  std::string t = "Map of planets around ";
  t += centre;
  t += ":\r\r";
  appendf(t, "%6s|%-6d%18s%6d\r", "", cx - 7, "", cx + 7);
  t += "------+------------------------------\r";
  for (int r = 14; r >= 0; --r) {
    appendf(t, "%6d|", cy - 7 + r);
    for (int c = 0; c < 15; ++c) t += grid[r][c];
    t += "\r";
  }
  t += "\r";
  for (const mapentry& e : entries)
    appendf(t, "%.2s=%s (%d,%d). ", e.name.c_str(), e.name.c_str(), e.x, e.y);
  return t;
}

// ------------------------------------------------------------ opening

// How far opening the game got; closing after a failure undoes it in
// reverse, then the job's frame.
enum {
  OPENED_FRAME,
  OPENED_REPORT,
  OPENED_SETS,  // the game's record sets
};

int undo(int opened, int rc) {
  if (opened >= OPENED_SETS) recsets_closegame();
  if (opened >= OPENED_REPORT) report_close();
  jobframe_abort();
  return rc;
}

void purge(int (*pack)(const char*), const char* gamepath, const char* name,
           const char* operation) {
  int rc = pack(gamepath);
  // A failed purge keeps the deleted records; say so rather than claim it.
  if (rc == RC_OK)
    scrlog_purgedfile(gamepath, name);
  else
    scrlog_badreturncode(rc, operation);
}

}  // namespace

// ================================================================ driver

int trnout_main(const char* path, char** args) {
  trnout_pack = 0;
  trnout_failed = 0;
  trnout_status = 0;
  trnout_idle = false;
  trnout_copydir.clear();
  report* record = report_new();
  if (!record) {
    scrlog_outofmemory("making report record");
    return RC_NOMEMORY;
  }
  char game[kNameSize];
  char gamepath[kPathSize];
  fidoaddr from{};
  // Anything but a posted (or empty) report file ends with the code of
  // what stopped it, as `in` does, so that a cron chain sees it.
  trnout_status = trnout_interpret(game, &from, args);
  if (trnout_status == RC_OK)
    trnout_status = trnout_open(gamepath, path, game, &from);
  if (trnout_status == RC_OK && trnout_idle) {
    scrlog_finished();
  } else if (trnout_status == RC_OK) {
    take_copies(gamepath);
    trnout_copydir = gamepath;
    for (int rc = report_first(record); rc == RC_OK; rc = report_next(record))
      trnout_processreport(record, game);
    // The commit records the file as posted, with everything else.
    if (posted_record(gamepath, trnout_stamp) != RC_OK && !trnout_failed)
      trnout_failed = RC_NOMEMORY;
    trnout_close(game, from, gamepath, path);
    trnout_copydir.clear();
  }
  report_old(record);
  return trnout_status;
}

int trnout_interpret(char* game, fidoaddr* from, char** args) {
  game[0] = '\0';
  *from = fidoaddr{0, 0, 0, 0};
  for (int i = 0; i < 10 && args[i]; ++i) {
    const char* a = args[i];
    bool isgame = strcasecmp(a, "-game") == 0;
    bool isfrom = strcasecmp(a, "-from") == 0;
    // A switch without a value after it is a command-line error too.
    if ((!isgame && !isfrom) || i == 9 || !args[i + 1]) {
      scrlog_error();
      return RC_BADLINE;
    }
    ++i;
    if (isgame) {
      copy_field(game, kNameSize, args[i]);
    } else if (config_parseaddr(args[i], from) != RC_OK) {
      scrlog_badfrom(args[i]);
      return RC_BADLINE;
    }
  }
  if (game[0] == '\0') {
    scrlog_nogame();
    return RC_BADLINE;
  }
  return RC_OK;
}

// The from-address is not settled here: without -from each report
// takes the node's address in its player's zone when it is posted.
int trnout_open(char* gamepath, const char* path, const char* game,
                fidoaddr* /*from*/) {
  gamepath[0] = '\0';
  trnout_idle = false;
  int rc = jobframe_open(path, scrlog_trnout, false);
  if (rc != RC_OK) return rc;

  if (gamlst_find(game) != RC_OK) {
    scrlog_gamenotfound(game);
    return undo(OPENED_FRAME, RC_NOTHING);
  }
  gamlst_getpath(gamepath);

  detail* d = nullptr;
  rc = detail_open(&d, gamepath);
  switch (rc) {
    case RC_OK:
      detail_close(d);
      scrlog_detailread(gamepath);
      break;
    case RC_NOFILE:
      scrlog_cannotopendetail(gamepath);
      return undo(OPENED_FRAME, rc);
    case RC_NOMEMORY:
      scrlog_outofmemory("loading detail file");
      return undo(OPENED_FRAME, rc);
    case RC_BADLINE:
      scrlog_badcommandindetail(gamepath);
      return undo(OPENED_FRAME, rc);
    default:
      scrlog_badreturncode(rc, "detail_open");
      return undo(OPENED_FRAME, rc);
  }

  // The report file is looked at before the record sets: a run that has
  // nothing to post makes none of them.
  rc = report_open(gamepath);
  switch (rc) {
    case RC_OK:
      scrlog_fileopened(gamepath, kReportFile);
      break;
    case RC_NOFILE:
      scrlog_cannotopenfile(gamepath, kReportFile);
      return undo(OPENED_FRAME, rc);
    case RC_BADHEADER:
      scrlog_badheaderinfile(gamepath, kReportFile);
      return undo(OPENED_FRAME, rc);
    default:
      scrlog_badreturncode(rc, "report_open");
      return undo(OPENED_FRAME, rc);
  }
  trnout_stamp = posted_stamp(gamepath);
  if (trnout_stamp.empty()) {
    scrlog_cannotopenfile(gamepath, kReportFile);
    return undo(OPENED_REPORT, RC_NOFILE);
  }
  if (posted_already(gamepath, trnout_stamp)) {
    // Its reports went out and its changes were made by an earlier run.
    scrlog_alreadyposted(gamepath);
    trnout_idle = true;
    return undo(OPENED_REPORT, RC_OK);
  }
  report* probe = report_new();
  if (!probe) {
    scrlog_outofmemory("reading report file");
    return undo(OPENED_REPORT, RC_NOMEMORY);
  }
  bool empty = report_first(probe) == RC_NOTHING;
  report_old(probe);
  if (empty) {
    scrlog_noreports(gamepath);
    trnout_idle = true;
    return undo(OPENED_REPORT, RC_OK);
  }
  // Reports with no user file to find their users in would all be lost
  // while the record sets still changed: the run stops, changing nothing.
  if (!jobframe_hasusers()) {
    scrlog_cannotopenfile(path, user_desc.data);
    return undo(OPENED_REPORT, RC_NOFILE);
  }

  rc = recsets_opengame(gamepath, false);
  if (rc != RC_OK) return undo(OPENED_REPORT, rc);

  // Without a spool every text of the run would be lost while the record
  // files still changed, so the run stops here and the turn stays whole.
  rc = plytxt_open(gamepath);
  if (rc != RC_OK) {
    scrlog_badreturncode(rc, "plytxt_open");
    return undo(OPENED_SETS, rc);
  }
  return RC_OK;
}

void trnout_send(const user* record, const char* game, fidoaddr from) {
  int32_t number = user_getnumber(record);
  if (!plytxt_hastext(number)) return;
  char* text = plytxt_read(number);
  if (!text) {
    scrlog_outofmemory("posting reports");
    if (!trnout_failed) trnout_failed = RC_NOMEMORY;
    return;
  }
  if (text[0] != '\0') {
    char name[kPersonSize];
    user_getname(name, record);
    fidoaddr to = user_getaddr(record);
    // A tosser takes the zones from INTL alone: a player in a second zone
    // of the node must get the report from the node's address there.
    if (from.zone == 0 && from.net == 0 && from.node == 0 && from.point == 0)
      config_zoneaka(to.zone, &from);
    std::string subject = "Report for game \"";
    subject += game;
    subject += "\"";
    int attr = user_getdirect(record) ? config_getdattr() : config_getrattr();
    int rc = iomsg_post(from, name, to, subject.c_str(), attr, text);
    if (rc == RC_OK) {
      scrlog_reportposted(name, to.zone, to.net, to.node, to.point);
      keep_copy(number, text);
    } else {
      scrlog_badreturncode(rc, "iomsg_post");
      // The run is undone: every report is posted again by the next.
      if (!trnout_failed) trnout_failed = rc;
    }
  }
  std::free(text);
}

// The base path is not needed here: the purges work in the game's
// directory and the user file is only closed.
void trnout_close(const char* game, fidoaddr from, const char* gamepath,
                  const char*) {
  scrlog_donereports();
  // The users who have text, in ascending number, each looked up by
  // number: a game's reports reach a few of the node's users.
  if (user* u = user_new()) {
    int32_t number = 0;
    for (int rc = plytxt_firstuser(&number); rc == RC_OK;
         rc = plytxt_nextuser(&number)) {
      std::string key = std::to_string(static_cast<long>(number));
      if (looked_up(user_find(u, key.c_str()), "user_find"))
        trnout_send(u, game, from);
    }
    user_old(u);
  } else {
    scrlog_outofmemory("posting reports");
    if (!trnout_failed) trnout_failed = RC_NOMEMORY;
  }
  plytxt_close();
  report_close();
  recsets_closegame();
  jobframe_close();
  if (trnout_pack & TRNOUT_PACKJOINRQ)
    purge(joinrq_pack, gamepath, joinrq_desc.data, "joinrq_pack");
  if (trnout_pack & TRNOUT_PACKPFLEET)
    purge(pfleet_pack, gamepath, pfleet_desc.data, "pfleet_pack");
  // All of the run, or none of it.
  if (trnout_failed) {
    jobframe_undo();
    scrlog_cannotcommit(trnout_failed, "a report could not be posted");
    trnout_status = trnout_failed == RC_NOMEMORY ? RC_NOMEMORY : RC_NOFILE;
  } else if (jobframe_commit() != RC_OK) {
    trnout_status = RC_NOFILE;
  }
  scrlog_finished();
}

// ============================================================== handlers

namespace {

// A report letter: the word of its log line, the label velmoradm show
// gives it, and its handler.
struct ReportKind {
  char letter;
  const char* word;
  const char* label;
  void (*handle)(const ReportKind& kind, report* record, const char* game);
};

// Why the engine refused an order: the letter of the refusal's report, its
// error letter and the reason the player is told.
struct Refusal {
  char letter;
  char error;
  const char* reason;
};

constexpr Refusal kRefusals[] = {
    {'j', 'D', "empire name in use"},
    {'j', 'F', "game full"},
    {'s', 'U', "origin not your planet"},
    {'s', 'O', "origin unknown"},
    {'s', 'D', "destination unknown"},
    {'s', 'S', "you haven't enough ships"},
    {'s', 'M', "destination out of range"},
    {'m', 'U', "not your planet"},
    {'m', 'C', "planet unknown"},
    {'w', 'R', "recipient unknown"},
};

// " (reason). " for the record's error letter; one the engine did not
// explain is "reason unknown".
std::string refusal(const report* record) {
  const char type = report_gettype(record);
  const char error = report_geterror(record);
  const char* reason = "reason unknown";
  for (const Refusal& r : kRefusals)
    if (r.letter == type && r.error == error) {
      reason = r.reason;
      break;
    }
  std::string t = " (";
  t += reason;
  t += "). ";
  return t;
}

// The live player a report names, into user, with the report's progress
// line said; false to skip the report.
bool addressed(const ReportKind& kind, const report* record, int32_t* user) {
  if (!recipient(record, user)) return false;
  scrlog_processingreport(kind.word);
  return true;
}

// The live join request the engine answered, with the report's progress
// line said; null to skip the report. The caller releases it.
joinrq* answered(const ReportKind& kind, const report* record) {
  joinrq* rq = joinrq_new();
  if (!rq) {
    scrlog_outofmemory("reading join requests");
    return nullptr;
  }
  if (!find_request(rq, report_gettrans(record))) {
    joinrq_old(rq);
    return nullptr;
  }
  scrlog_processingreport(kind.word);
  return rq;
}

// Hands the live pending fleet of a number to `use`; nothing happens when
// there is none.
template <class Use>
void with_fleet(int32_t fleetno, Use use) {
  pfleet* f = pfleet_new();
  if (!f) {
    scrlog_outofmemory("reading pending fleets");
    return;
  }
  if (find_fleet(f, fleetno)) use(f);
  pfleet_old(f);
}

// A fleet that arrived or fought is under way no more: its ships, and its
// destination into dest, read before it is deleted (0 and dest untouched
// when there is no such fleet).
int32_t fleet_ended(int32_t fleetno, char* dest) {
  int32_t ships = 0;
  with_fleet(fleetno, [&](pfleet* f) {
    ships = pfleet_getships(f);
    pfleet_getdest(dest, f);
    int rc = pfleet_delete(f);
    if (rc != RC_OK) scrlog_badreturncode(rc, "pfleet_delete");
  });
  trnout_pack |= TRNOUT_PACKPFLEET;
  return ships;
}

void join_report(const ReportKind& kind, report* record, const char* game) {
  joinrq* rq = answered(kind, record);
  if (!rq) return;
  int32_t user = joinrq_getuser(rq);
  char empire[kNameSize];
  char homewld[kNameSize];
  joinrq_getempire(empire, rq);
  report_gethomewld(homewld, record);
  // Without its player the request is the only record of who joined as
  // what, so it is kept for the sysop; the engine's answer still goes out.
  if (make_player(user, empire)) delete_request(rq);
  joinrq_old(rq);
  std::string t;
  appendf(t,
          "Your application to join game '%s' of Quivarin was successful.  "
          "Your empire name is '%s' and your homeworld is '%s'.  ",
          game, empire, homewld);
  spool(user, t);
}

void join_error(const ReportKind& kind, report* record, const char* game) {
  joinrq* rq = answered(kind, record);
  if (!rq) return;
  int32_t user = joinrq_getuser(rq);
  delete_request(rq);
  joinrq_old(rq);
  std::string t = "Your application to join game \"";
  t += game;
  t += "\" of Quivarin was unsuccessful";
  t += refusal(record);
  spool(user, t);
}

void send_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  int32_t fleetno = report_getfleetno(record);
  int32_t ships = report_getships(record);
  char origin[kNameSize];
  char dest[kNameSize];
  report_getorigin(origin, record);
  report_getdest(dest, record);
  if (pfleet* f = pfleet_new()) {
    pfleet_setfleetno(f, fleetno);
    pfleet_setuser(f, user);
    pfleet_setorigin(f, origin);
    pfleet_setdest(f, dest);
    pfleet_setships(f, ships);
    int rc = pfleet_write(f);
    if (rc == RC_KEYTAKEN) {
      // The number is held by a record from before: a fleet already
      // deleted, or this very launch from a run that was stopped. The
      // launch now reported replaces it.
      pfleet* old = pfleet_new();
      if (old && pfleet_find(old, fleetno) == RC_OK) {
        pfleet_setuser(old, user);
        pfleet_setorigin(old, origin);
        pfleet_setdest(old, dest);
        pfleet_setships(old, ships);
        rc = pfleet_deleted(old) == 1 ? pfleet_delete(old) : RC_OK;
        if (rc == RC_OK) rc = pfleet_write(old);
      }
      if (old) pfleet_old(old);
    }
    if (rc != RC_OK) scrlog_badreturncode(rc, "pfleet_write");
    pfleet_old(f);
  } else {
    scrlog_outofmemory("writing pending fleets");
  }
  std::string t = "Fleet " + number(fleetno) + " of " + number(ships);
  t += ships == 1 ? " ship launched from " : " ships launched from ";
  t += origin;
  t += " to ";
  t += dest;
  t += ". ";
  spool(user, t);
}

void send_error(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char origin[kNameSize];
  char dest[kNameSize];
  report_getorigin(origin, record);
  report_getdest(dest, record);
  std::string t = "Cannot launch fleet of " + number(report_getships(record));
  t += " ships from ";
  t += origin;
  t += " to ";
  t += dest;
  t += refusal(record);
  spool(user, t);
}

void planets_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  std::string t =
      "Your planets are:\r\r"
      "Name               position prodn      ships\r"
      "--------------------------------------------\r";
  char name[kNameSize];
  for (int rc = report_firstentry(record); rc == RC_OK;
       rc = report_nextentry(record)) {
    report_pos pos = report_getpos(record);
    appendf(t, "%-15s %5d,%5d %5d %10ld\r", report_getname(name, record), pos.x,
            pos.y, static_cast<int>(report_getprod(record)),
            static_cast<long>(report_getships(record)));
  }
  t += "\r";
  spool(user, t);
}

void fleets_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  std::string t =
      "Your fleets are:\r\r"
      "     Fleet origin          dest                 ships  dist\r"
      "-----------------------------------------------------------\r";
  char origin[kNameSize];
  char dest[kNameSize];
  for (int rc = report_firstentry(record); rc == RC_OK;
       rc = report_nextentry(record)) {
    appendf(t, "%10ld %-15s %-15s %10ld %5d\r",
            static_cast<long>(report_getfleetno(record)),
            report_getorigin(origin, record), report_getdest(dest, record),
            static_cast<long>(report_getships(record)),
            static_cast<int>(report_getdist(record)));
  }
  t += "\r";
  spool(user, t);
}

void map_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  spool(user, map_text(record));
}

void map_error(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char centre[kNameSize];
  std::string t = "Cannot map planets around ";
  t += report_getcentre(centre, record);
  t += refusal(record);
  spool(user, t);
}

void write_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char sender[kNameSize];
  report_getsender(sender, record);
  std::string t = "Message from ";
  t += sender[0] ? sender : "the system";
  t += ":\r\r";
  bool ended = false;  // an empty text counts as not ended
  if (char* text = report_gettext(record)) {
    std::size_t n = std::strlen(text);
    ended = n > 0 && text[n - 1] == '\r';
    t += text;
    std::free(text);
  }
  if (!ended) t += "\r";
  t += "\r";
  spool(user, t);
}

void write_error(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char recip[kNameSize];
  std::string t = "Message to ";
  t += report_getrecip(recip, record);
  t += " bounced";
  t += refusal(record);
  spool(user, t);
}

void victory_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char victor[kNameSize];
  std::string t = "IMPORTANT NEWS: ";
  t += report_getvictor(victor, record);
  t += " HAS WON THE GAME! ";
  spool(user, t);
}

void arrival_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  int32_t fleetno = report_getfleetno(record);
  char dest[kNameSize] = "";
  int32_t ships = fleet_ended(fleetno, dest);
  std::string t = "Fleet " + number(fleetno) + " of " + number(ships);
  t += ships == 1 ? " ship has arrived at " : " ships has arrived at ";
  t += dest;
  t += ". ";
  spool(user, t);
}

void intelligence_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  int32_t fleetno = report_getfleetno(record);
  char scouted[kNameSize] = "";
  // The scout turns back: it is under way home now.
  with_fleet(fleetno, [&](pfleet* f) {
    char origin[kNameSize];
    pfleet_getorigin(origin, f);
    pfleet_getdest(scouted, f);
    pfleet_setorigin(f, scouted);
    pfleet_setdest(f, origin);
    int rc = pfleet_write(f);
    if (rc != RC_OK) scrlog_badreturncode(rc, "pfleet_write");
  });
  char owner[kNameSize];
  report_getowner(owner, record);
  std::string t = "Intelligence report from scout fleet " + number(fleetno);
  t += " at ";
  t += scouted;
  t += ":\r\rOwner:      ";
  t += owner[0] ? owner : "(neutral)";
  t += "\rProduction: " + number(report_getprod(record));
  t += "\rShips:      " + number(report_getships(record));
  t += "\r\r";
  spool(user, t);
}

void battle_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  int32_t fleetno = report_getfleetno(record);
  char planet[kNameSize] = "";
  fleet_ended(fleetno, planet);
  char owner[kNameSize];
  report_getowner(owner, record);
  const char* defender = owner[0] ? owner : "neutral owner";
  int32_t ships = report_getships(record);
  std::string t = "Invasion of ";
  t += planet;
  t += " by fleet " + number(fleetno);
  if (ships == 0) {
    t += " failed. All of your ships have been destroyed, with ";
    t += number(report_getenemy(record)) + " ships of ";
    t += defender;
    t += " remaining. ";
  } else {
    t += " successful.  All ships of ";
    t += defender;
    t += " destroyed, with " + number(ships) + " of your ships remaining. ";
  }
  spool(user, t);
}

void defence_report(const ReportKind& kind, report* record, const char*) {
  int32_t user;
  if (!addressed(kind, record, &user)) return;
  char planet[kNameSize];
  char owner[kNameSize];
  report_getplanet(planet, record);
  report_getowner(owner, record);
  int32_t ships = report_getships(record);
  std::string t;
  if (ships == 0) {
    t = "Planet ";
    t += planet;
    t += " invaded by ";
    t += owner;
    t += ". All of your ships have been destroyed, with ";
    t += number(report_getenemy(record));
    t += " ships of the enemy remaining after the battle. ";
  } else {
    t = "Invasion of ";
    t += planet;
    t += " by ";
    t += owner;
    t += " attempted. " + number(ships) + " of your ships remain in orbit. ";
  }
  spool(user, t);
}

constexpr ReportKind kKinds[] = {
    {'J', "join", "join", join_report},
    {'j', "join error", "join", join_error},
    {'S', "send", "launch", send_report},
    {'s', "send error", "send", send_error},
    {'P', "planets", "planets", planets_report},
    {'F', "fleets", "fleets", fleets_report},
    {'M', "map", "map", map_report},
    {'m', "map error", "map", map_error},
    {'W', "write", "message", write_report},
    {'w', "write error", "bounced", write_error},
    {'V', "victory", "victory", victory_report},
    {'A', "arrival", "arrival", arrival_report},
    {'I', "intelligence", "scout", intelligence_report},
    {'B', "battle", "battle", battle_report},
    {'D', "defence", "defence", defence_report},
};

constexpr bool kinds_ok() {
  for (const ReportKind& a : kKinds)
    for (const ReportKind& b : kKinds)
      if (&a != &b && a.letter == b.letter) return false;
  return true;
}
static_assert(kinds_ok(), "a letter has one handler");

const ReportKind* kind_of(char letter) {
  for (const ReportKind& k : kKinds)
    if (k.letter == letter) return &k;
  return nullptr;
}

}  // namespace

void trnout_processreport(report* record, const char* game) {
  if (const ReportKind* k = kind_of(report_gettype(record)))
    k->handle(*k, record, game);
}

const char* trnout_reportlabel(char letter) {
  const ReportKind* k = kind_of(letter);
  return k ? k->label : nullptr;
}
