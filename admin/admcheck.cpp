// admcheck.cpp: `velmoradm check`, the whole node in one pass. It reads
// and never writes: the record sets are checked from their bytes, the
// rest through the same modules the jobs use, so that what check accepts
// the jobs accept too.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "admrec.h"
#include "admutil.h"
#include "common.h"
#include "config.h"
#include "detail.h"
#include "engfiles.h"
#include "exfile.h"
#include "gamlst.h"
#include "joinrq.h"
#include "journal.h"
#include "msglib.h"
#include "orders.h"
#include "passwd.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "recsets.h"
#include "report.h"
#include "transn.h"
#include "user.h"
#include "velmora.h"
#include "velmoradm.h"

namespace {

// Each unit is kept until two of the next are full, so a short age stays exact: 119 gives "119 s",
// 120 gives "2 min", 7199 gives "119 min", 7200 gives "2 h 0 min" and 172800 gives "2 days". The
// divisions round down.
std::string age_text(long seconds) {
  // A file time ahead of the clock would give a negative age; it is shown as 0 s.
  if (seconds < 0) seconds = 0;
  char buf[64];
  if (seconds < 120)
    std::snprintf(buf, sizeof buf, "%ld s", seconds);
  else if (seconds < 2 * 3600)
    std::snprintf(buf, sizeof buf, "%ld min", seconds / 60);
  else if (seconds < 2 * 86400)
    std::snprintf(buf, sizeof buf, "%ld h %ld min", seconds / 3600,
                  seconds % 3600 / 60);
  else
    std::snprintf(buf, sizeof buf, "%ld days", seconds / 86400);
  return buf;
}

// A run lock that no process holds locked was left by a stopped run: the
// next run takes it over. One that a process holds is a run at work, or
// one that hangs: its age tells.
void check_lock(const std::string& name, const char* program,
                adm_findings& out) {
  struct stat st;
  int state = velmora_lockstate(name.c_str());
  if (state == VELMORA_UNLOCKED || ::stat(name.c_str(), &st) != 0) {
    out.ok(name, "absent: no run holds the lock");
    return;
  }
  std::string age =
      age_text(static_cast<long>(std::time(nullptr) - st.st_mtime));
  if (state == VELMORA_LEFT)
    out.warn(name, "present, " + age +
                       " old, and held by no process: left "
                       "by a " +
                       program + " run that was stopped; the next " + program +
                       " run takes it over, nothing to do");
  else
    out.note(name, "present, " + age + " old, and held by a " + program +
                       " run at work: every other " + program +
                       " run ends at once with status 5 until it ends. If "
                       "it is old, see what that run does (ps)");
}

// A journal is left only by a run that did not finish its commit (it was
// stopped, or could not undo its changes): until the next run plays it
// back, the files may hold part of that run. One the next run would
// refuse stops every run until the sysop sees to it.
void check_journal(const std::string& path, adm_findings& out) {
  std::string name = path + kJournalName;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    out.ok(name, "absent: no run was left unfinished");
    return;
  }
  long age = static_cast<long>(std::time(nullptr) - st.st_mtime);
  std::string what;
  journal_found found = JOURNAL_NONE;
  int rc = journal_examine(path.c_str(), recsets_nodedirs(path.c_str()), &found,
                           &what);
  if (rc == RC_OK && found != JOURNAL_NONE) {
    out.error(name, "left by a run that did not finish its commit, " +
                        age_text(age) + " ago (" + std::to_string(st.st_size) +
                        " bytes, " + what +
                        "): the files may hold part of that run until "
                        "the next velmora run or velmoradm pack plays it "
                        "back (they " +
                        (found == JOURNAL_UNDONE ? "undo the run"
                                                 : "finish the run: it stood") +
                        "); do not remove it by hand");
    return;
  }
  out.error(name, "cannot be played back: " + what +
                      ". Every velmora run and velmoradm pack ends with "
                      "status 3 while it is there, touching nothing. The "
                      "files may hold part of the run that left it, " +
                      age_text(age) +
                      " ago: restore the node from a backup made before "
                      "then, or check its files and remove the journal");
}

// The two warnings are independent, so a mask that lacks loc and holds snt gets both. The ok line
// appears only when neither was given, so each mask leaves at least one line.
void check_mask(const char* kind, int mask, adm_findings& out) {
  std::string what = std::string("attr ") + kind;
  std::string words = adm_attrwords(mask);
  if (!(mask & MSG_LOCAL))
    out.warn(what, "\"" + words +
                       "\" lacks loc: a tosser exports only "
                       "local netmail, so these replies never leave the node");
  if (mask & MSG_SENT)
    out.warn(what, "\"" + words +
                       "\" holds snt: a tosser takes these "
                       "replies as sent already and never exports them");
  if ((mask & MSG_LOCAL) && !(mask & MSG_SENT))
    out.ok(what, "\"" + words + "\"");
}

// Tells whether file could be written without making it: a file that exists is judged by its own
// permission, one that does not by that of its directory, since making it changes the directory.
// access goes by the real user, so the answer holds for the user who runs check.
bool writable_place(const std::string& file) {
  if (access(file.c_str(), F_OK) == 0) return access(file.c_str(), W_OK) == 0;
  std::string dir = file;
  std::size_t slash = dir.rfind('/');
  // The slash stays in the directory: "/x.log" gives "/" and "log/x.log" gives "log/", while a
  // bare "x.log" is looked for in ".".
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  if (dir.empty()) dir = "/";
  return access(dir.c_str(), W_OK) == 0;
}

// Keeps the order in which the config module hands out the addresses, so back() is the primary
// one. It needs the values config_read left there, and so must run before adm_check calls
// config_close.
std::vector<fidoaddr> config_addresses() {
  std::vector<fidoaddr> list;
  fidoaddr a{};
  for (int rc = config_firstaka(&a); rc == RC_OK; rc = config_nextaka(&a))
    list.push_back(a);
  return list;
}

// Returns whether the configuration could be read; its values are left in
// the config module for the netmail check.
bool check_config(const std::string& path, adm_findings& out) {
  std::string name = path + kConfigFile;
  config_open(path.c_str());
  int line = 0;
  int rc = config_read(path.c_str(), &line);
  if (rc == RC_NOFILE) {
    out.error(name,
              "cannot be read: velmora in stops with status 3, velmora "
              "out with 3 (both say why on the console)");
    return false;
  }
  if (rc == RC_NOMEMORY) {
    out.error(name, "out of memory while reading");
    return false;
  }
  if (rc != RC_OK) {
    out.error(name,
              "bad line " + std::to_string(line) +
                  ": velmora in stops with status 10, velmora out with 10 "
                  "(both name the line on the console)");
    out.note(name, "line " + std::to_string(line) + ": " + config_why());
    return false;
  }
  char text[kPathSize];  // the name, then the log file
  config_getname(text);
  if (text[0])
    out.ok(name, std::string("answers netmail to \"") + text + "\"");
  else
    out.error(name, "the name is empty: no netmail can reach the node");
  std::vector<fidoaddr> akas = config_addresses();
  if (akas.empty()) {
    out.error(name, "no address line: both jobs stop (no primary address)");
  } else {
    // The list runs newest first; the first address of the file is the
    // primary one, whose zone every inbound message without INTL gets.
    std::string list;
    for (auto a = akas.rbegin(); a != akas.rend(); ++a) {
      if (!list.empty()) list += ' ';
      list += adm_addr(a->zone, a->net, a->node, a->point);
    }
    out.ok(name, "addresses " + list + " (primary first)");
  }
  config_getlogfile(text);
  if (writable_place(text))
    out.ok(text, "log file can be written");
  else
    out.error(text, "the log file cannot be written: both jobs stop");
  check_mask("routed", config_getrattr(), out);
  check_mask("direct", config_getdattr(), out);
  return true;
}

void check_netmail(adm_findings& out) {
  char dir[kPathSize];
  config_getnetmail(dir);
  if (!dir[0]) {
    out.error(kConfigFile, "no netmail line: both jobs stop");
    return;
  }
  std::vector<fidoaddr> akas = config_addresses();
  msg_base base;
  msg_init(&base, akas.empty() ? 0 : akas.back().zone);
  msg_area* area = base.open(dir);
  if (!area) {
    out.error(dir, "the netmail directory cannot be opened: both jobs stop");
    return;
  }
  std::unique_ptr<msg, void (*)(msg*)> m(msg_new(), msg_old);
  char myname[kPersonSize];
  config_getname(myname);
  int total = 0, waiting = 0, unreadable = 0;
  for (int rc = base.first(m.get(), area); rc != 1;
       rc = base.next(m.get(), area)) {
    ++total;
    if (rc != 0) {
      // A message file that cannot be opened (a name in upper case, or
      // removed meanwhile) is skipped by the jobs.
      if (++unreadable <= 5)
        out.warn(dir,
                 "a listed message cannot be read (velmoradm msgs "
                 "shows where)");
      continue;
    }
    char to[kPersonSize];
    msg_gettoname(to, m.get());
    fidoaddr a = msg_gettoaddr(m.get());
    if (strcasecmp(to, myname) == 0 && !msg_getrcvd(m.get()) &&
        config_findaka(a.zone, a.net, a.node, a.point) == RC_OK)
      ++waiting;
  }
  base.close(area);
  out.ok(dir, std::to_string(total) + " messages, " + std::to_string(waiting) +
                  " waiting for velmora in");
}

// The bytes a record read takes in its file, from its row in the table,
// to tell a file that ends in the middle of a record: the readers take
// that for the end of the file. text is the record's own copy, freed here.
long stored_size(const exfile_format& fmt, char type, char* text,
                 std::size_t entries) {
  // The length must be taken before the text is freed. A record without text gives a null pointer,
  // which counts as 0 characters and which free accepts.
  std::size_t n = text ? std::strlen(text) : 0;
  std::free(text);
  const exfile_row* row = exfile_rowof(fmt, type);
  return row ? static_cast<long>(exfile_storedsize(*row, n, entries)) : 0;
}

// Orders carry no list of entries, hence the 0. orders_gettext hands over a copy, and stored_size
// frees it.
long orders_size(orders* r) {
  return stored_size(orders_format(), orders_gettype(r), orders_gettext(r), 0);
}

// Walks the entries of the record to count them, since the stored size grows with their number.
// This moves the record's entry position, which nothing else in check_exchange relies on.
long report_size(report* r) {
  std::size_t entries = 0;
  for (int rc = report_firstentry(r); rc == RC_OK; rc = report_nextentry(r))
    ++entries;
  return stored_size(report_format(), report_gettype(r), report_gettext(r),
                     entries);
}

// Serves both exchange files, with the functions of the module passed in. It reads every record
// through the module, adds up the bytes each takes in the file, and compares the sum with the real
// size. The comparison is needed because the module reports a record cut short as a plain end of
// file.
template <class R>
void check_exchange(const std::string& dir, const char* file,
                    const char* missing, int (*open)(const char*),
                    int (*close)(), R* (*make)(), void (*drop)(R*),
                    int (*first)(R*), int (*next)(R*), long (*size)(R*),
                    adm_findings& out) {
  std::string name = dir + file;
  if (!adm_isfile(name)) {
    out.note(name, missing);
    return;
  }
  int rc = open(dir.c_str());
  if (rc == RC_BADHEADER) {
    out.error(name, "bad header");
    return;
  }
  if (rc != RC_OK) {
    out.error(name, "cannot be opened");
    return;
  }
  std::unique_ptr<R, void (*)(R*)> r(make(), drop);
  // bytes starts at 8 for what stands before the first record. Records of 20 and 30 bytes make 58;
  // if the file has 63, the last 5 belong to a record that was cut short.
  long records = 0, bytes = 8;
  // rc is declared outside the loop because its last value tells why the walk ended.
  for (rc = first(r.get()); rc == RC_OK; rc = next(r.get())) {
    ++records;
    bytes += size(r.get());
  }
  close();
  long filesize = adm_filesize(name);
  // After a good open, RC_BADHEADER can only come from a record. The sizes are compared last,
  // after RC_NOTHING, because a walk that stopped early has not added up the whole file.
  if (rc == RC_BADHEADER)
    out.error(name, "record " + std::to_string(records + 1) +
                        " has an unknown type letter: nothing after it can "
                        "be read");
  else if (rc != RC_NOTHING)
    out.error(name, "reading stopped with code " + std::to_string(rc));
  else if (bytes != filesize)
    out.error(name,
              "ends inside a record: " + std::to_string(filesize - bytes) +
                  " bytes after record " + std::to_string(records) +
                  " cannot be read");
  else
    out.ok(name, std::to_string(records) + " records, readable to the end");
}

// A scratch file a stopped run may leave in a game's directory: check
// names it so that the sysop can remove it.
constexpr char kOldScratch[] = "testfile.tmp";

bool is_spool(const char* n) {
  if (std::strcmp(n, kOldScratch) == 0) return true;
  if (std::strlen(n) != 12 || std::strcmp(n + 8, ".tmp") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

void check_spool(const std::string& dir, adm_findings& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = readdir(d))
    if (is_spool(e->d_name)) found.push_back(e->d_name);
  closedir(d);
  for (const auto& f : found) {
    long size = adm_filesize(dir + f);
    if (f == kOldScratch)
      out.warn(dir + f, "left by a stopped run; it can be removed");
    else
      out.warn(dir + f,
               "leftover reply text of user " +
                   std::to_string(std::strtol(f.c_str(), nullptr, 16)) + " (" +
                   std::to_string(size) +
                   " bytes) from a stopped run: it goes out at the head of "
                   "that user's next netmail for this game");
  }
}

// Every player, pending fleet and join request belongs to a user: the
// out job posts only to users, so text for anyone else is never sent.
void check_owners(const std::string& dir, const std::vector<int32_t>* users,
                  adm_findings& out) {
  // Null means that the user file could not be read; every owner would look unknown then, so
  // nothing is said. An empty list is different: there are no users, and each owner found is
  // reported.
  if (!users) return;
  const struct {
    const recfile_desc* set;
    const char* what;
  } sets[] = {{&player_desc, "a player"},
              {&pfleet_desc, "a pending fleet"},
              {&joinrq_desc, "a join request"}};
  for (const auto& s : sets) {
    std::string name = dir + s.set->data;
    long strays = 0;
    // Only live records are looked at. A known owner ends the test before ++strays, so strays
    // counts the unknown ones alone: eight of them give five warnings and "and 3 more". It counts
    // records, not users. The result is ignored because admrec_check has already described a
    // missing or damaged set.
    admrec_each_owner(*s.set, dir, true, [&](int32_t n) {
      if (std::binary_search(users->begin(), users->end(), n) || ++strays > 5)
        return;
      out.warn(name, std::string("holds ") + s.what + " of user " +
                         std::to_string(n) + ", who is not in " +
                         user_desc.data + ": nothing for it is ever sent");
    });
    if (strays > 5)
      out.warn(name, "and " + std::to_string(strays - 5) +
                         " more records of users not in " + user_desc.data);
  }
}

// The engine's commit mark and work directory outlive a turn only when
// the turn was stopped. With the mark the turn was decided and may be
// half in place: out must not mail the game until the next quivarin turn
// has completed it. (An earlier engine kept the mark in the work
// directory.)
void check_turn(const std::string& dir, adm_findings& out) {
  const std::string work = dir + kWorkDir;
  std::string mark = dir + kCommitMark;
  if (!adm_isfile(mark)) mark = work + "commit";
  if (adm_isfile(mark)) {
    out.error(mark,
              "a turn was stopped after it was decided: the next "
              "quivarin turn completes it and runs no new turn; run "
              "velmora out only after that");
    return;
  }
  if (!adm_isdir(work)) return;
  if (velmora_lockstate((dir + kGameLock).c_str()) == VELMORA_LIVE)
    out.note(work, std::string("a turn is under way (see ") + kGameLock + ")");
  else
    out.warn(work,
             "left by a turn stopped before it was decided: the game "
             "is as before that turn, and the next quivarin turn "
             "removes it");
}

void check_game(const std::string& dir, const std::vector<int32_t>* users,
                adm_findings& out) {
  if (adm_isfile(dir + kGameLock)) check_lock(dir + kGameLock, "quivarin", out);
  check_turn(dir, out);
  if (!adm_isfile(dir + kStateFile))
    out.note(dir + kStateFile,
             "no galaxy yet: quivarin init makes it before the first turn");
  for (const recset& set : recsets_game) admrec_check(*set.desc, dir, out);
  check_owners(dir, users, out);
  check_exchange<orders>(dir, kOrdersFile,
                         "absent (velmora in makes it with the first order)",
                         orders_open, orders_close, orders_new, orders_old,
                         orders_first, orders_next, orders_size, out);
  check_exchange<report>(dir, kReportFile,
                         "absent (the engine has not run a turn yet)",
                         report_open, report_close, report_new, report_old,
                         report_first, report_next, report_size, out);
  long tsize = adm_filesize(dir + kTransnFile);
  if (tsize >= 0 && tsize != 4)
    out.error(dir + kTransnFile,
              std::to_string(tsize) + " bytes, not 4: the counter is damaged");
  check_spool(dir, out);
}

// Walks gamelist.data line by line as the game list does, so that every
// bad game is named, not only the first one that stops the jobs.
void check_games(const std::string& path, const std::vector<int32_t>* users,
                 adm_findings& out) {
  std::string name = path + kGamelistFile;
  FilePtr f(common_fopenfile(name.c_str(), "rb"));
  if (!f) {
    out.error(name,
              "cannot be opened: velmora in stops with status 3, "
              "velmora out with 3 (both say why in the log)");
    return;
  }
  struct seen_game {
    std::string name;
    int line;
  };
  std::vector<seen_game> seen;
  char buf[1023];
  int line = 0;
  int bad = 0;
  while (std::fgets(buf, sizeof buf, f.get())) {
    ++line;
    if (buf[0] == '\n' || buf[0] == ';' || buf[0] == '\0') continue;
    std::string dir = buf;
    if (!dir.empty() && dir.back() == '\n') dir.pop_back();
    std::string where = name + " line " + std::to_string(line);
    if (!dir.empty() && dir.back() == '\r') {
      out.error(where,
                "ends in a carriage return (DOS line ends): the "
                "directory cannot be found");
      ++bad;
      continue;
    }
    if (dir.size() > kPathSize - 1) {
      out.error(where, "the directory is longer than " +
                           std::to_string(kPathSize - 1) + " characters");
      ++bad;
      continue;
    }
    if (dir[0] != '/')
      out.note(where, "\"" + dir +
                          "\" is relative: the jobs find it only "
                          "when they run in the directory this check runs in");
    if (dir.back() != '/')
      out.warn(where, "\"" + dir +
                          "\" does not end with /: the game's "
                          "files are named " +
                          dir + kDetailFile + " and so on");
    detail* d = nullptr;
    int rc = detail_open(&d, dir.c_str());
    if (rc != RC_OK) {
      ++bad;
      if (rc == RC_NOFILE)
        out.error(dir + kDetailFile, "cannot be opened");
      else if (rc == RC_NOMEMORY)
        out.error(dir + kDetailFile, "out of memory");
      else
        out.error(dir + kDetailFile,
                  "a bad line, or settings that break the rules (a name, "
                  "planets and maxdist and speed not 0, xmin < xmax, "
                  "ymin < ymax)");
      continue;
    }
    char game[kNameSize];
    detail_getname(game, d);
    char buf2[160];
    std::snprintf(buf2, sizeof buf2,
                  "game \"%s\": %ld planets in %ld,%ld..%ld,%ld, maxdist %ld, "
                  "speed %ld",
                  game, static_cast<long>(detail_getplanets(d)),
                  static_cast<long>(detail_getxmin(d)),
                  static_cast<long>(detail_getymin(d)),
                  static_cast<long>(detail_getxmax(d)),
                  static_cast<long>(detail_getymax(d)),
                  static_cast<long>(detail_getmaxdist(d)),
                  static_cast<long>(detail_getspeed(d)));
    detail_close(d);
    out.ok(dir + kDetailFile, buf2);
    for (const auto& s : seen)
      if (strcasecmp(s.name.c_str(), game) == 0)
        out.warn(where, std::string("game \"") + game +
                            "\" is listed on line " + std::to_string(s.line) +
                            " too: only the later line's game can be played");
    seen.push_back({game, line});
    check_game(dir, users, out);
  }
  f.reset();
  int gline = 0;
  int rc = gamlst_open(path.c_str(), &gline);
  gamlst_close();
  if (rc != RC_OK) {
    std::string text = "does not load (line " + std::to_string(gline) +
                       "): both jobs stop at start-up";
    if (bad)
      out.note(name, text);
    else
      out.error(name, text);
  } else if (seen.empty()) {
    out.warn(name, "lists no game");
  } else {
    out.ok(name, std::to_string(seen.size()) + " games");
  }
}

}  // namespace

namespace {

// The password file, when there is one: what the in job would refuse,
// and passwords of users the user file does not hold (a newcomer given
// that number would lose it, but someone put it there).
void check_passwd(const std::string& path, const std::vector<int32_t>* users,
                  adm_findings& out) {
  std::string name = path + kPasswdFile;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return;
  if (passwd_open(path.c_str()) != RC_OK) {
    out.error(name, std::string(passwd_why()) +
                        ": velmora in stops at its first message");
    return;
  }
  std::vector<int32_t> have = passwd_users();
  passwd_close();
  int strays = 0;
  for (int32_t n : have) {
    if (!users || std::binary_search(users->begin(), users->end(), n)) continue;
    out.warn(name, "a password for user " + std::to_string(n) +
                       ", who is not in " + path + user_desc.data);
    ++strays;
  }
  if (!strays)
    out.ok(name, std::to_string(have.size()) + " users with a password");
}

}  // namespace

int adm_check(const std::string& path) {
  adm_findings out;
  std::string base = path.empty() ? "./" : path;
  std::printf("Checking the node at %s\n", base.c_str());
  if (!path.empty() && path.back() != '/' && adm_isdir(path))
    out.warn(path,
             "the base path names a directory but does not end with "
             "/: its files are looked for as " +
                 path + kConfigFile + " and so on");
  check_lock(path + kRunLockFile, "velmora", out);
  check_journal(path, out);
  if (check_config(path, out)) check_netmail(out);
  config_close();
  admrec_check(user_desc, path, out);
  // Users deleted or not, as the out job walks them all.
  std::vector<int32_t> users;
  bool known = admrec_owners(user_desc, path, false, &users);
  if (!known && !admrec_exists(user_desc, path)) known = true;  // none yet
  std::sort(users.begin(), users.end());
  check_passwd(path, known ? &users : nullptr, out);
  check_games(path, known ? &users : nullptr, out);
  std::printf("%d errors, %d warnings\n", out.errors, out.warnings);
  if (out.errors) return ADM_ERRORS;
  return out.warnings ? ADM_WARNINGS : ADM_OK;
}
