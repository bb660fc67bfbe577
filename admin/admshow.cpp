// admshow.cpp: `velmoradm show` and `velmoradm msgs`, one line per record
// or message. They only read: a record set that an interrupted write left
// behind is refused, since opening it through its module would repair it.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admrec.h"
#include "admutil.h"
#include "common.h"
#include "config.h"
#include "joinrq.h"
#include "msglib.h"
#include "orders.h"
#include "passwd.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "repcopy.h"
#include "report.h"
#include "trnout.h"
#include "turnin.h"
#include "user.h"
#include "velmoradm.h"

namespace {

// Text from a stranger shown on the sysop's terminal.
std::string printable(const std::string& s) {
  return common_printable(s, true);
}

std::string quoted(const char* s) {
  // The text is cleaned first and the quotes are added around the result, so an empty name still
  // shows, as "".
  std::string out(1, '"');
  out += printable(s);
  out += '"';
  return out;
}

// A netmail text with its carriage returns shown as line breaks, and a
// password order's line as every reply shows it: a player's password
// reaches no terminal.
std::string lines_of(const char* text) {
  std::string out;
  // The text's first character starts a line too, so a password order with nothing before it is
  // masked as well.
  bool line_start = true;
  for (const char* p = text; *p; ++p) {
    // Only these eight letters are compared, in either case, so a line beginning "Passwords are"
    // is masked whole too. "PASSWORD abc\rJOIN" comes out as "password ********", a line break and
    // "JOIN".
    if (line_start && strncasecmp(p, "password", 8) == 0) {
      while (*p && *p != '\r' && *p != '\n') ++p;
      out += "password ********";
      // The masked line was the last one and had no line end. p stands on the closing zero, and
      // the loop's ++p would step past it.
      if (!*p) break;
    }
    // After a masked line p stands on the break that ended it, so that break is handled here like
    // any other and the next line is checked again.
    line_start = *p == '\r' || *p == '\n';
    if (*p == '\r') {
      out += '\n';
      // A carriage return and line feed pair gives one line break. line_start was set at the
      // carriage return and stays true when the line feed is skipped.
      if (p[1] == '\n') ++p;
    } else {
      out += *p;
    }
  }
  return printable(out);
}

// Lines end with a carriage return, and a last line without one counts too: "a\rb" gives 1 + 1 =
// 2, "a\rb\r" gives 2 + 0 = 2. Null and empty text give 0 at once, which also keeps the index
// strlen - 1 from falling before the start.
int count_lines(const char* text) {
  if (!text || !*text) return 0;
  int n = 0;
  for (const char* p = text; *p; ++p) n += *p == '\r';
  return n + (text[std::strlen(text) - 1] != '\r');
}

// 0 when the set can be opened without anything being repaired; 1 when
// it does not exist; else an exit status after saying why.
int usable(const recfile_desc& set, const std::string& dir) {
  // Leftovers are looked for before the set itself, so a set of which only a leftover remains is
  // refused and not taken for one that does not exist yet. Only the first leftover is named.
  std::vector<std::string> left = admrec_leftovers(set, dir);
  if (!left.empty()) {
    std::fprintf(stderr,
                 "velmoradm: %s is left from an interrupted write or pack; "
                 "it is not opened here, since that would change it (the "
                 "next velmora run or velmoradm pack settles it)\n",
                 left.front().c_str());
    return ADM_BADFILE;
  }
  std::string misfit = admrec_misfit(set, dir);
  if (!misfit.empty()) {
    std::fprintf(stderr,
                 "velmoradm: %s does not fit the rest of its set (cut short, "
                 "or an index without one entry per record); it is not "
                 "opened here, since that would rebuild the set (velmoradm "
                 "check tells more; the next velmora run or velmoradm pack "
                 "mends it)\n",
                 misfit.c_str());
    return ADM_BADFILE;
  }
  // The 1 is a mark for the callers here and not an exit status, although ADM_WARNINGS has the
  // same value. They turn it into a "none yet" line with ADM_OK, or into an empty name map, and do
  // not pass it on.
  return admrec_exists(set, dir) ? 0 : 1;
}

// RC_OK becomes ADM_OK, which is 0, so callers can write "if (int rc = ...)" and enter the branch
// on failure alone. Any code but RC_BADHEADER is reported as a file that cannot be opened.
int open_status(int rc, const std::string& name) {
  if (rc == RC_OK) return ADM_OK;
  std::fprintf(stderr, "velmoradm: %s: %s\n", name.c_str(),
               rc == RC_BADHEADER ? "bad header" : "cannot be opened");
  return rc == RC_BADHEADER ? ADM_BADFILE : ADM_NOFILE;
}

// The same for a record set, whose bad header may be in an index.
int set_status(int rc, const recfile_desc& set, const std::string& dir) {
  // The data file is named unless the code is RC_BADHEADER and recfile_badheader points to a name.
  // Call this straight after the open it reports on, while that pointer still belongs to it.
  const char* file =
      rc == RC_BADHEADER && recfile_badheader ? recfile_badheader : set.data;
  return open_status(rc, dir + file);
}

// Names of the users by number, for the per-game dumps; empty when the
// user file cannot be read.
std::map<int32_t, std::string> user_names(const std::string& path) {
  std::map<int32_t, std::string> names;
  // The || runs user_open only when usable gave 0, so a set that needs repair is not opened. A
  // failure costs the dump no more than the names: it goes on with bare numbers.
  if (usable(user_desc, path) != 0 || user_open(path.c_str()) != RC_OK)
    return names;
  user* u = user_new();
  for (int rc = user_first(u, 1); rc == RC_OK; rc = user_next(u, 1)) {
    char name[kUserNameSize];
    // Should two records carry the same number, the later one in the walk gives the name.
    names[user_getnumber(u)] = user_getname(name, u);
  }
  user_old(u);
  user_close();
  return names;
}

// A known number gives, say, user 12 "Sysop"; one missing from the map gives user 12 alone, so a
// record of an unknown user still gets its line.
std::string who(const std::map<int32_t, std::string>& names, int32_t n) {
  auto it = names.find(n);
  std::string s = "user " + std::to_string(n);
  return it == names.end() ? s : s + " " + quoted(it->second.c_str());
}

int show_users(const std::string& path) {
  std::string name = path + user_desc.data;
  int u = usable(user_desc, path);
  if (u == 1) {
    std::printf("%s: no users yet\n", name.c_str());
    return ADM_OK;
  }
  // What is left here is ADM_BADFILE, and usable has already said why on stderr.
  if (u) return u;
  // Which users have a password: never the hash.
  if (int rc = passwd_open(path.c_str())) {
    std::fprintf(stderr, "velmoradm: %s%s %s\n", path.c_str(), kPasswdFile,
                 passwd_why());
    return rc == RC_NOMEMORY  ? ADM_NOMEMORY
           : rc == RC_BADLINE ? ADM_BADFILE
                              : ADM_NOFILE;
  }
  // From here on each return has to close the password module as well, so the failing open does it
  // before passing the status on.
  if (int rc = set_status(user_open(path.c_str()), user_desc, path)) {
    passwd_close();
    return rc;
  }
  user* r = user_new();
  // The walk can meet deleted records; they are listed like the others and marked at the end of
  // their line.
  for (int rc = user_first(r, 1); rc == RC_OK; rc = user_next(r, 1)) {
    char text[kUserNameSize];
    fidoaddr a = user_getaddr(r);
    // The strings made in the argument list live until the whole printf statement ends, so their
    // c_str() pointers are still good while it prints.
    std::printf("%6ld  %-37s %-20s %s%s%s\n",
                static_cast<long>(user_getnumber(r)),
                quoted(user_getname(text, r)).c_str(),
                adm_addr(a.zone, a.net, a.node, a.point).c_str(),
                user_getdirect(r) ? "direct" : "routed",
                passwd_has(user_getnumber(r)) ? "  (password)" : "",
                user_deleted(r) == 1 ? "  (deleted)" : "");
  }
  // The record is given back before its module is closed, here and in the other record dumps.
  user_old(r);
  user_close();
  passwd_close();
  return ADM_OK;
}

int show_players(const adm_game& g,
                 const std::map<int32_t, std::string>& names) {
  int u = usable(player_desc, g.dir);
  // The comma prints the line and then yields ADM_OK as the return value: a game without this set
  // is no failure.
  if (u == 1) return std::printf("  no players yet\n"), ADM_OK;
  if (u) return u;
  // Only a set that usable found whole gets this far, so the open has nothing to repair.
  if (int rc = set_status(player_open(g.dir.c_str()), player_desc, g.dir))
    return rc;
  player* r = player_new();
  for (int rc = player_first(r, 1); rc == RC_OK; rc = player_next(r, 1)) {
    char empire[kPlayerEmpireSize];
    // A player's own number is the number of its user, so it serves directly as the key into
    // names.
    std::printf("  %-17s %s%s\n", quoted(player_getempire(empire, r)).c_str(),
                who(names, player_getnumber(r)).c_str(),
                player_deleted(r) == 1 ? "  (deleted)" : "");
  }
  player_old(r);
  player_close();
  return ADM_OK;
}

int show_fleets(const adm_game& g,
                const std::map<int32_t, std::string>& names) {
  int u = usable(pfleet_desc, g.dir);
  if (u == 1) return std::printf("  no fleets under way\n"), ADM_OK;
  if (u) return u;
  if (int rc = set_status(pfleet_open(g.dir.c_str()), pfleet_desc, g.dir))
    return rc;
  pfleet* r = pfleet_new();
  for (int rc = pfleet_first(r, 1); rc == RC_OK; rc = pfleet_next(r, 1)) {
    // Origin and destination are fetched within one printf call, so each has a buffer of its own
    // and neither can overwrite the other before it is copied.
    char origin[kPfleetPlanetSize], dest[kPfleetPlanetSize];
    std::printf("  fleet %-6ld %6ld ships  %-17s -> %-17s %s%s\n",
                static_cast<long>(pfleet_getfleetno(r)),
                static_cast<long>(pfleet_getships(r)),
                quoted(pfleet_getorigin(origin, r)).c_str(),
                quoted(pfleet_getdest(dest, r)).c_str(),
                who(names, pfleet_getuser(r)).c_str(),
                pfleet_deleted(r) == 1 ? "  (deleted)" : "");
  }
  pfleet_old(r);
  pfleet_close();
  return ADM_OK;
}

int show_joins(const adm_game& g, const std::map<int32_t, std::string>& names) {
  int u = usable(joinrq_desc, g.dir);
  if (u == 1) return std::printf("  no join requests\n"), ADM_OK;
  if (u) return u;
  // The same steps as for players and fleets: usable first, then the open, then the walk. Keep
  // that order, since the module's open may change a set that usable would refuse.
  if (int rc = set_status(joinrq_open(g.dir.c_str()), joinrq_desc, g.dir))
    return rc;
  joinrq* r = joinrq_new();
  for (int rc = joinrq_first(r, 1); rc == RC_OK; rc = joinrq_next(r, 1)) {
    char empire[kJoinrqEmpireSize];
    std::printf("  trans %-6ld as %-17s %s%s\n",
                static_cast<long>(joinrq_gettrans(r)),
                quoted(joinrq_getempire(empire, r)).c_str(),
                who(names, joinrq_getuser(r)).c_str(),
                joinrq_deleted(r) == 1 ? "  (deleted)" : "");
  }
  joinrq_old(r);
  joinrq_close();
  return ADM_OK;
}

// The two special recipients stand without quotes, so an empire that is really named all shows as
// "all" in quotes and cannot be confused with "*".
std::string recipient(const char* r) {
  if (!*r) return "the system";
  if (std::strcmp(r, "*") == 0) return "all";
  return quoted(r);
}

// A record's label, as the job that writes or reads it names its letter,
// padded to the column of the details; a letter the job does not know is
// shown as it stands.
std::string label(const char* word, char letter) {
  // Both describe functions return right after this text, since with an unknown letter no other
  // field of the record can be relied on.
  if (!word)
    return "unknown  letter \"" + common_printable({letter}, false) + '"';
  std::string s = word;
  // At least nine columns, and at least one blank after the word: 5 letters are padded to 9, while
  // a word of 9 letters gets max(10, 9) = 10. The details therefore never touch the label.
  s.resize(std::max<std::size_t>(s.size() + 1, 9), ' ');
  return s;
}

std::string describe(orders* r) {
  // Two texts fetched in one expression need separate buffers, because the order in which the
  // getters and quoted run there is not fixed; with a shared one both could show the same text.
  // The empire has a third.
  char e[kNameSize], a[kNameSize], b[kNameSize];
  char type = orders_gettype(r);
  const char* word = turnin_orderword(type);
  std::string s = label(word, type);
  if (!word) return s;
  orders_getempire(e, r);
  // This local hides the function who. Orders carry the empire's name themselves, so the user
  // names are not needed for their dump.
  std::string who = quoted(e);
  switch (type) {
    case 'J':
      return s + "trans " + std::to_string(orders_gettrans(r)) + " as " + who;
    case 'S':
      return s + who + ": " + std::to_string(orders_getships(r)) +
             " ships from " + quoted(orders_getorigin(a, r)) + " to " +
             quoted(orders_getdest(b, r));
    case 'M':
      return s + who + ": around " + quoted(orders_getcentre(a, r));
    case 'W': {
      // The getter hands over the text, which must be freed here after counting. count_lines takes
      // a null pointer as no lines, and free accepts one too. The text itself is not shown, only
      // its length.
      char* t = orders_gettext(r);
      s += who + " to " + recipient(orders_getrecip(a, r)) + ": " +
           std::to_string(count_lines(t)) + " lines";
      std::free(t);
      return s;
    }
    default:  // the empire is all the record says
      return s + who;
  }
}

// Only visible characters from 0x21 to 0x7e are shown: 'A' gives " (error A)", while a blank, a
// control byte or a byte from 0x80 up gives "?". That holds whether char is signed or not.
std::string err(char letter) {
  return letter >= 0x21 && letter < 0x7f
             ? std::string(" (error ") + letter + ")"
             : " (error ?)";
}

// The brackets without quotes keep an empty owner apart from an empire whose name is neutral.
std::string owner(const char* o) { return *o ? quoted(o) : "(neutral)"; }

std::string describe(report* r) {
  char e[kNameSize], a[kNameSize], b[kNameSize];
  char type = report_gettype(r);
  const char* word = trnout_reportlabel(type);
  std::string s = label(word, type);
  if (!word) return s;
  report_getempire(e, r);
  std::string who = quoted(e);
  // Only these three types have their entries counted. The count is finished before the line is
  // built, as the entries can only be counted by walking them.
  long entries = 0;
  if (type == 'P' || type == 'F' || type == 'M')
    for (int rc = report_firstentry(r); rc == RC_OK; rc = report_nextentry(r))
      ++entries;
  auto num = [](long v) { return std::to_string(v); };
  // For J, S and M the small letter is the refusal of what the capital reports, with an error
  // letter in place of the result. Letter case therefore matters here, unlike on the command line.
  switch (type) {
    case 'J':
      return s + "trans " + num(report_gettrans(r)) + " accepted, home world " +
             quoted(report_gethomewld(a, r));
    case 'j':
      return s + "trans " + num(report_gettrans(r)) + " refused" +
             err(report_geterror(r));
    case 'S':
      return s + who + ": fleet " + num(report_getfleetno(r)) + ", " +
             num(report_getships(r)) + " ships from " +
             quoted(report_getorigin(a, r)) + " to " +
             quoted(report_getdest(b, r));
    case 's':
      return s + who + ": " + num(report_getships(r)) + " ships from " +
             quoted(report_getorigin(a, r)) + " to " +
             quoted(report_getdest(b, r)) + " refused" +
             err(report_geterror(r));
    case 'P':
      return s + who + ": " + num(entries) + " planets";
    case 'F':
      return s + who + ": " + num(entries) + " fleets";
    case 'M':
      return s + who + ": around " + quoted(report_getcentre(a, r)) + ", " +
             num(entries) + " planets";
    case 'm':
      return s + who + ": around " + quoted(report_getcentre(a, r)) +
             " refused" + err(report_geterror(r));
    case 'W': {
      char* t = report_gettext(r);
      // The sender is fetched in a statement of its own because the expression below both tests
      // a[0] and quotes a; the buffer must be filled before either. An empty sender means the
      // system.
      report_getsender(a, r);
      s += "to " + who + " from " +
           (a[0] ? quoted(a) : std::string("the system")) + ": " +
           num(count_lines(t)) + " lines";
      std::free(t);
      return s;
    }
    case 'w':
      return s + who + ": to " + quoted(report_getrecip(a, r)) +
             err(report_geterror(r));
    case 'V':
      return s + who + ": " + quoted(report_getvictor(a, r)) + " has won";
    case 'A':
      return s + who + ": fleet " + num(report_getfleetno(r));
    case 'I':
      return s + who + ": fleet " + num(report_getfleetno(r)) + ", owner " +
             owner(report_getowner(a, r)) + ", production " +
             num(report_getprod(r)) + ", " + num(report_getships(r)) + " ships";
    case 'B':
      return s + who + ": fleet " + num(report_getfleetno(r)) + " against " +
             owner(report_getowner(a, r)) + ", " + num(report_getships(r)) +
             " ships left, enemy " + num(report_getenemy(r));
    case 'D':
      return s + who + ": " + quoted(report_getplanet(a, r)) + " against " +
             quoted(report_getowner(b, r)) + ", " + num(report_getships(r)) +
             " ships left, enemy " + num(report_getenemy(r));
    default:  // the empire is all the record says
      return s + who;
  }
}

// One walk serves both exchange files: the caller passes the module's functions, and the record
// type R picks the matching describe. A module fits when its functions have these signatures and a
// describe for its record exists.
template <class R>
int show_exchange(const adm_game& g, const char* file, int (*open)(const char*),
                  int (*close)(), R* (*make)(), void (*drop)(R*),
                  int (*first)(R*), int (*next)(R*)) {
  std::string name = g.dir + file;
  // A missing exchange file is normal and gives ADM_OK, so it is tested before the open, which
  // would report it as a failure.
  if (!adm_isfile(name)) return std::printf("  no %s\n", file), ADM_OK;
  if (int rc = open_status(open(g.dir.c_str()), name)) return rc;
  // The record is released through drop on each return below, after the file has been closed.
  std::unique_ptr<R, void (*)(R*)> r(make(), drop);
  long n = 0;
  // Declared outside the loop because the code that ended the walk decides below between a plain
  // end and an unknown letter.
  int rc;
  for (rc = first(r.get()); rc == RC_OK; rc = next(r.get()))
    std::printf("  %4ld  %s\n", ++n, describe(r.get()).c_str());
  close();
  // After three good records n is 3, so the broken one is listed and named as record 4. The file
  // is closed by now, but describe needs only the letter already held in the record and goes no
  // further.
  if (rc == RC_BADHEADER) {
    // The record holds its letter alone: where the next one begins cannot
    // be known.
    std::printf("  %4ld  %s\n", n + 1, describe(r.get()).c_str());
    std::printf(
        "  record %ld has an unknown type letter; the rest cannot be "
        "read\n",
        n + 1);
    return ADM_BADFILE;
  }
  if (n == 0) std::printf("  (no records)\n");
  return ADM_OK;
}

// Falls back to the bare number of seconds when the time cannot be converted or the text does not
// fit, so date is never printed unfilled.
std::string local_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char date[32];
  if (!localtime_r(&t, &tm) ||
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return std::to_string(seconds);
  return date;
}

// The users whose last report is kept for a resend, and when it went out.
int show_copies(const adm_game& g,
                const std::map<int32_t, std::string>& names) {
  std::string name = g.dir + kRepcopyName;
  int rc = repcopy_open(g.dir.c_str());
  // These two codes mean that nothing could be read, so they are errors on stderr. Any other
  // failure counts as damage and is printed within the dump, under the game's heading.
  if (rc == RC_NOFILE || rc == RC_NOMEMORY) {
    std::fprintf(stderr, "velmoradm: %s: %s\n", name.c_str(),
                 rc == RC_NOFILE ? "cannot be read" : "out of memory");
    repcopy_close();
    return rc == RC_NOFILE ? ADM_NOFILE : ADM_NOMEMORY;
  }
  if (rc != RC_OK) {
    std::printf(
        "  %s is damaged: no copy in it is used (the next out run "
        "rebuilds it)\n",
        name.c_str());
    repcopy_close();
    return ADM_BADFILE;
  }
  int32_t user = 0;
  int64_t date = 0;
  uint32_t length = 0;
  long n = 0;
  // The three values are filled anew by each successful call. n grows after each line, so it is
  // still 0 after the loop exactly when no copy was printed.
  for (rc = repcopy_first(g.dir.c_str(), &user, &date, &length); rc == RC_OK;
       rc = repcopy_next(g.dir.c_str(), &user, &date, &length), ++n)
    std::printf("  copy kept for %s: posted %s, %lu bytes\n",
                who(names, user).c_str(), local_time(date).c_str(),
                static_cast<unsigned long>(length));
  if (n == 0) std::printf("  no report copies kept\n");
  repcopy_close();
  return ADM_OK;
}

void heading(const adm_game& g) {
  std::printf("game %s (%s)\n", quoted(g.name.c_str()).c_str(), g.dir.c_str());
}

}  // namespace

int adm_show(const std::string& path, const std::string& what,
             const std::string& game) {
  // The word is compared without regard to letter case, here and in each later choice, so "Users"
  // and "USERS" work alike.
  auto is = [&](const char* w) { return strcasecmp(what.c_str(), w) == 0; };
  // The words are checked before the node is looked for, so a mistyped command gives ADM_BADLINE
  // even where there is no node.
  if (is("users")) {
    if (!game.empty()) {
      std::fprintf(stderr, "velmoradm: users belong to the node, not a game\n");
      return ADM_BADLINE;
    }
  } else if (!is("players") && !is("fleets") && !is("joins") && !is("orders") &&
             !is("reports")) {
    std::fprintf(stderr,
                 "velmoradm: show users, players, fleets, joins, orders or "
                 "reports\n");
    return ADM_BADLINE;
  }
  // A mistyped -path would otherwise show an empty node, "no users yet".
  if (int rc = adm_neednode(path)) return rc;
  // Users are shown before the game list is read, so a list that does not load does not stand in
  // their way.
  if (is("users")) return show_users(path);
  std::vector<adm_game> games;
  if (int rc = adm_pickgames(path, game, &games)) return rc;
  // Orders are the one dump that needs no names. The user file is not touched for them, and no
  // complaint about it appears.
  std::map<int32_t, std::string> names;
  if (is("players") || is("fleets") || is("joins") || is("reports"))
    names = user_names(path);
  // A game that fails does not stop the others. The highest status is returned: ADM_NOFILE (3)
  // from one game and ADM_BADFILE (4) from another give 4.
  int worst = ADM_OK;
  for (const auto& g : games) {
    heading(g);
    int rc;
    if (is("players"))
      rc = show_players(g, names);
    else if (is("fleets"))
      rc = show_fleets(g, names);
    else if (is("joins"))
      rc = show_joins(g, names);
    else if (is("orders"))
      rc = show_exchange<orders>(g, kOrdersFile, orders_open, orders_close,
                                 orders_new, orders_old, orders_first,
                                 orders_next);
    else
      rc = show_exchange<report>(g, kReportFile, report_open, report_close,
                                 report_new, report_old, report_first,
                                 report_next);
    if (rc > worst) worst = rc;
    // The copies are listed even when the report file itself could not be read, and their status
    // counts towards worst in the same way.
    if (is("reports")) {
      rc = show_copies(g, names);
      if (rc > worst) worst = rc;
    }
  }
  return worst;
}

namespace {

int flags_of(const msg* m) {
  // The place in this table is the bit number, and adm_attrwords turns the mask into words by
  // those bits, so the order must not change. Crash is 1, attach 2, hold 4, up to sent at 2048;
  // crash and hold together give 5.
  int (*const get[12])(const msg*) = {
      msg_getcrash,  msg_getattach, msg_gethold, msg_getfreq,
      msg_getupdate, msg_getkill,   msg_getpvt,  msg_getlocal,
      msg_getdirect, msg_geterase,  msg_getrcvd, msg_getsent};
  int mask = 0;
  for (int bit = 0; bit < 12; ++bit)
    if (get[bit](m)) mask |= 1 << bit;
  return mask;
}

std::string addr_of(fidoaddr a) {
  return adm_addr(a.zone, a.net, a.node, a.point);
}

void print_whole(msg* m) {
  char from[kPersonSize], to[kPersonSize], subject[kPathSize], date[32];
  std::time_t t = msg_getdatetime(m);
  // tm_year counts from 1900. A year 24 taken as 1924 stands here as 24 and becomes 124 below,
  // which prints as 2024; 95 stays 1995. Only the printed date is corrected, not the message.
  std::tm tm{};
  localtime_r(&t, &tm);
  // Header dates carry two-digit years, which the message module takes
  // as 19xx; every message this node sees was written after 1980.
  if (tm.tm_year < 80) tm.tm_year += 100;
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::printf(
      "Message: %d\nFrom:    %s, %s\nTo:      %s, %s\nSubject: %s\n"
      "Date:    %s\nFlags:   %s\n\n",
      msg_getnumber(m), printable(msg_getfromname(from, m)).c_str(),
      addr_of(msg_getfromaddr(m)).c_str(),
      printable(msg_gettoname(to, m)).c_str(),
      addr_of(msg_gettoaddr(m)).c_str(),
      printable(msg_getsubject(subject, m)).c_str(), date,
      adm_attrwords(flags_of(m)).c_str());
  char* text = msg_gettext(m);
  // The text may be null, which gives an empty body. lines_of returns a copy, so the text can be
  // freed before the body is printed.
  std::string body = text ? lines_of(text) : "";
  std::free(text);
  std::fputs(body.c_str(), stdout);
  // A body that does not end its last line gets a line break, so whatever follows starts on a
  // fresh line. An empty body is tested first, since back() needs at least one character.
  if (!body.empty() && body.back() != '\n') std::fputc('\n', stdout);
}

// The one-line form takes the header fields alone and does not fetch the message text.
void print_line(msg* m) {
  char from[kPersonSize], to[kPersonSize], subject[kPathSize];
  std::printf("%5d  %-20s %-16s -> %-20s %-16s %s  [%s]\n", msg_getnumber(m),
              printable(msg_getfromname(from, m)).c_str(),
              addr_of(msg_getfromaddr(m)).c_str(),
              printable(msg_gettoname(to, m)).c_str(),
              addr_of(msg_gettoaddr(m)).c_str(),
              printable(msg_getsubject(subject, m)).c_str(),
              adm_attrwords(flags_of(m)).c_str());
}

}  // namespace

// A number of 0 lists the whole area; any other shows that one message. The command line refuses
// numbers below 1, so 0 can only mean that none was given.
int adm_msgs(const std::string& path, int number) {
  if (int rc = adm_loadconfig(path)) return rc;
  char dir[kPathSize];
  config_getnetmail(dir);
  // Messages without INTL get the primary zone, the zone of the address
  // the file gives first (the last of the list).
  int zone = 0;
  fidoaddr a{};
  for (int rc = config_firstaka(&a); rc == RC_OK; rc = config_nextaka(&a))
    zone = a.zone;
  // The directory and the zone have been copied into locals by now, so the configuration can be
  // closed before the message base is used.
  config_close();
  msg_base base;
  msg_init(&base, zone);
  msg_area* area = base.open(dir);
  if (!area) {
    std::fprintf(stderr, "velmoradm: cannot open the netmail directory %s\n",
                 dir);
    return ADM_NOFILE;
  }
  std::unique_ptr<msg, void (*)(msg*)> m(msg_new(), msg_old);
  int status = ADM_OK;
  if (number) {
    // The message calls give 0 for a message read, 2 for one that is listed but unreadable, and 1
    // when there is none. After a 1 from first the area is empty, and go_to is not tried.
    int rc = base.first(m.get(), area);
    if (rc != 1 && msg_getnumber(m.get()) != number)
      rc = base.go_to(m.get(), area, number);
    // The number is compared again after go_to, so a message other than the one asked for is not
    // printed.
    if (rc == 0 && msg_getnumber(m.get()) == number) {
      print_whole(m.get());
    } else {
      std::fprintf(stderr, "velmoradm: %s\n",
                   rc == 2 ? "that message cannot be read" : "no such message");
      status = rc == 2 ? ADM_NOFILE : ADM_ERRORS;
    }
  } else {
    // Only 1 ends the walk. An unreadable message gets a line with a question mark and the listing
    // goes on, so it does not hide those after it.
    for (int rc = base.first(m.get(), area); rc != 1;
         rc = base.next(m.get(), area)) {
      if (rc == 0)
        print_line(m.get());
      else
        std::printf("    ?  (a listed message cannot be read)\n");
    }
  }
  base.close(area);
  return status;
}
