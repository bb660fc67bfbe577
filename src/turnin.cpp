// turnin.cpp: the `in` job: driver, order interpreter and game orders.
#include "turnin.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "config.h"
#include "detail.h"
#include "gamlst.h"
#include "iomsg.h"
#include "joinrq.h"
#include "orders.h"
#include "pfleet.h"
#include "player.h"
#include "plytxt.h"
#include "scrlog.h"
#include "transn.h"
#include "user.h"

uint32_t turnin_pack = 0;

namespace {

// Sender data of the current message, from the netmail session.
char turnin_fromname[36];
fidoaddr turnin_fromaddr;
fidoaddr turnin_toaddr;
char turnin_game[72];

// Set by a write order whose text ran into a tear line: the orders end.
bool turnin_tear = false;

// Set once the current message's sender is known to have a join request,
// so that a message of many joins walks the request file only once.
bool turnin_requested = false;

// The orders file's text length is 16 bits.
constexpr std::size_t kMaxWriteText = 65535;
// The game-not-found list stops once its text reaches this length.
constexpr std::size_t kListStop = 1000;

// Frees a text handed out by another module.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

bool begins(const char* line, const char* word) {
  return strncasecmp(line, word, std::strlen(word)) == 0;
}

bool is_tear(const char* line) {
  return std::strncmp(line, "--- ", 4) == 0 || std::strcmp(line, "---") == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The address as the user file stores it: each part as 16 bits.
bool same_addr(fidoaddr a, fidoaddr b) {
  auto u16 = [](int v) { return static_cast<uint16_t>(v); };
  return u16(a.zone) == u16(b.zone) && u16(a.net) == u16(b.net) &&
         u16(a.node) == u16(b.node) && u16(a.point) == u16(b.point);
}

int32_t number_of(const user* record) { return user_getnumber(record); }

void spool(const user* record, const std::string& text) {
  plytxt_write(number_of(record), text.c_str());
}

// The echo of a line and the answer that follows it.
void answer(const user* record, const char* line, const char* text) {
  std::string s = " > ";
  s += line;
  s += text;
  spool(record, s);
}

std::string game_dir() {
  char dir[72];
  gamlst_getpath(dir);
  return dir;
}

// The key of a user's player record: the user number as decimal text.
std::string number_key(const user* record) {
  return std::to_string(static_cast<long>(number_of(record)));
}

// Records that cannot be made are reported: what they carried is lost.
void no_memory() { scrlog_outofmemory("processing an order"); }

// Appends one orders record; a record that did not go in whole is logged.
bool append_order(orders* o) {
  int rc = orders_write(o);
  if (rc != RC_OK) scrlog_badreturncode(rc, "orders_write");
  return rc == RC_OK;
}

// An orders record of a type, stamped with the empire of the sender's
// player record; null (reported) when memory runs out.
orders* new_order(char type, const user* record) {
  player* p = player_new();
  orders* o = p ? orders_new() : nullptr;
  if (!o) {
    if (p) player_old(p);
    no_memory();
    return nullptr;
  }
  char empire[16] = "";
  if (player_find(p, number_key(record).c_str()) == RC_OK)
    player_getempire(empire, p);
  player_old(p);
  orders_settype(o, type);
  orders_setempire(o, empire);
  return o;
}

void post(fidoaddr from, const char* toname, fidoaddr to, const char* subject,
          int attr, const char* text) {
  // Every netmail of this job answers the message being processed.
  int rc = iomsg_reply(from, toname, to, subject, attr, text);
  if (rc != RC_OK) scrlog_badreturncode(rc, "iomsg_post");
}

int reply_attr(int direct) {
  return direct ? config_getdattr() : config_getrattr();
}

// Splits a line into at most `slots` words at blanks and tabs. The first
// word is kept whole, every later one cut to 15 characters; a word the
// line does not have is empty. Returns the number of words found.
template <std::size_t N>
int split_words(const char* line, std::string (&word)[N], int slots) {
  for (auto& w : word) w.clear();
  int count = 0;
  const char* p = line;
  while (count < slots) {
    while (is_blank(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !is_blank(*p)) ++p;
    std::size_t len = static_cast<std::size_t>(p - start);
    if (count > 0 && len > 15) len = 15;
    word[count++].assign(start, len);
  }
  return count;
}

bool word_is(const std::string& w, const char* text) {
  return strcasecmp(w.c_str(), text) == 0;
}

// A decimal number at the start of a word: optional sign and digits,
// anything after them ignored. The word is at most 15 characters, so its
// digits fit 64 bits; values beyond 32 bits are held at the range's ends.
bool read_number(const std::string& w, int32_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  if (i >= w.size() || !std::isdigit(static_cast<unsigned char>(w[i])))
    return false;
  int64_t v = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i])))
    v = v * 10 + (w[i++] - '0');
  if (negative) v = -v;
  *value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  return true;
}

// One step of opening a game file: open, create when missing, open again.
struct GameFile {
  int (*open)(const char*);
  int (*create)(const char*);
  int (*close)();
  const char* file;
  const char* func;
};

int open_game_file(const GameFile& f, const char* dir) {
  int rc = f.open(dir);
  if (rc == RC_OK) {
    scrlog_fileopened(dir, f.file);
    return RC_OK;
  }
  if (rc == RC_NOFILE) {
    if (f.create(dir) == RC_OK) {
      scrlog_filecreated(dir, f.file);
      if (f.open(dir) == RC_OK) {
        scrlog_fileopened(dir, f.file);
        return RC_OK;
      }
    }
    scrlog_cannotopenfile(dir, f.file);
    return RC_NOFILE;
  }
  if (rc == RC_BADHEADER) {
    scrlog_badheaderinfile(dir, f.file);
    return RC_BADHEADER;
  }
  scrlog_badreturncode(rc, f.func);
  return rc;
}

const GameFile kGameFiles[] = {
    {player_open, player_create, player_close, "player.data", "player_open"},
    {pfleet_open, pfleet_create, pfleet_close, "pfleet.data", "pfleet_open"},
    {joinrq_open, joinrq_create, joinrq_close, "joinrq.data", "joinrq_open"},
    {orders_open, orders_create, orders_close, "orders.data", "orders_open"},
};

// The order loop shared by players and newcomers.
void order_loop(user* record, bool is_player) {
  turnin_tear = false;
  turnin_requested = false;
  int number = 1;
  bool stop = false;
  Text line(iomsg_firstline());
  while (line && !stop) {
    const char* l = line.get();
    switch (turnin_interpretorder(l)) {
      case ';':
        break;
      case '-':
        stop = true;
        break;
      case 'J':
        if (is_player)
          turnin_rejectjoin(record, l, number);
        else
          turnin_processjoin(record, l);
        break;
      case 'S':
        if (is_player)
          turnin_processsend(record, l);
        else
          turnin_rejectorder(record, l, number);
        break;
      case 'C':
        if (is_player)
          turnin_processscout(record, l);
        else
          turnin_rejectorder(record, l, number);
        break;
      case 'P':
        if (is_player)
          turnin_processplanets(record);
        else
          turnin_rejectorder(record, l, number);
        break;
      case 'F':
        if (is_player)
          turnin_processfleets(record);
        else
          turnin_rejectorder(record, l, number);
        break;
      case 'M':
        if (is_player)
          turnin_processmap(record, l);
        else
          turnin_rejectorder(record, l, number);
        break;
      case 'W':
        if (is_player) {
          turnin_processwrite(record, l);
          if (turnin_tear) stop = true;
        } else {
          turnin_rejectorder(record, l, number);
        }
        break;
      case 'I':
        turnin_processinfo(record);
        break;
      case 'R':
        turnin_processrouted(record);
        break;
      case 'D':
        turnin_processdirect(record);
        break;
      case 'Q':
        if (is_player) {
          turnin_processresign(record);
          stop = true;
        } else {
          turnin_error(record, l, number);
        }
        break;
      default:
        turnin_error(record, l, number);
        break;
    }
    ++number;
    line.reset(stop ? nullptr : iomsg_nextline());
  }
  scrlog_messagedone();
  turnin_sendreply(record);
}

}  // namespace

// ---------------------------------------------------------------- driver

int turnin_main(const char* path, char** /*args*/) {
  int rc = turnin_open(path);
  if (rc != RC_OK) return rc;
  scrlog_scanning();
  for (int found = iomsg_first(); found == RC_OK; found = iomsg_next()) {
    rc = turnin_processmsg();
    if (rc != RC_OK) {
      turnin_close();
      return rc;
    }
    scrlog_scanning();
  }
  turnin_close();
  return RC_OK;
}

int turnin_open(const char* path) {
  int line = 0;
  config_open(path);
  int rc = config_read(path, &line);
  if (rc == RC_NOFILE) {
    scrlog_cannotreadconfig(path);
    return rc;
  }
  if (rc == RC_BADLINE) {
    scrlog_badcommandinconfig(path, line);
    return rc;
  }
  if (rc != RC_OK) {
    scrlog_badreturncode(rc, "config_read");
    return rc;
  }

  char logname[72];
  config_getlogfile(logname);
  if (scrlog_openlog(logname, 0xFFFF) != 0) {
    scrlog_cannotopenlog(logname);
    config_close();
    return RC_NOFILE;
  }
  scrlog_turnin();
  scrlog_configread(path);

  char area[72];
  config_getnetmail(area);
  rc = iomsg_open();
  switch (rc) {
    case RC_OK:
      scrlog_netmailopened(area);
      break;
    case RC_NOTHING:
      scrlog_noprimaryaddress(path);
      break;
    case RC_NOFILE:
      scrlog_cannotopennetmailarea(area);
      break;
    case RC_NOMEMORY:
      scrlog_outofmemory("opening message area");
      break;
    default:
      scrlog_badreturncode(rc, "iomsg_open");
      break;
  }
  if (rc != RC_OK) {
    config_close();
    return rc;
  }

  rc = gamlst_open(path, &line);
  switch (rc) {
    case RC_OK:
      scrlog_gamelistread(path);
      break;
    case RC_NOTHING:
      scrlog_badfileingamelist(path, line);
      break;
    case RC_NOFILE:
      scrlog_cannotopengamelist(path);
      break;
    case RC_BADLINE:
      scrlog_badlineingamelist(path, line);
      break;
    default:
      scrlog_badreturncode(rc, "gamlst_open");
      break;
  }
  if (rc != RC_OK) {
    iomsg_close();
    config_close();
    return rc;
  }

  rc = user_open(path);
  if (rc == RC_NOFILE) {
    if (user_create(path) == RC_OK) {
      scrlog_filecreated(path, "user.data");
      rc = user_open(path) == RC_OK ? RC_OK : RC_NOFILE;
    }
    if (rc != RC_OK) scrlog_cannotopenfile(path, "user.data");
  } else if (rc == RC_BADHEADER) {
    scrlog_badheaderinfile(path, "user.data");
  } else if (rc != RC_OK) {
    scrlog_badreturncode(rc, "user_open");
  }
  if (rc != RC_OK) {
    gamlst_close();
    iomsg_close();
    config_close();
    return rc;
  }
  scrlog_fileopened(path, "user.data");
  return RC_OK;
}

void turnin_close() {
  config_close();
  iomsg_close();
  gamlst_close();
  user_close();
  scrlog_finished();
}

int turnin_processmsg() {
  user* record = user_new();
  if (!record) {
    scrlog_outofmemory("checking user");
    return RC_NOMEMORY;
  }
  iomsg_getfromname(turnin_fromname);
  turnin_fromaddr = iomsg_getfromaddr();
  turnin_toaddr = iomsg_gettoaddr();
  iomsg_getgame(turnin_game);
  scrlog_msgread(turnin_fromname, turnin_fromaddr.zone, turnin_fromaddr.net,
                 turnin_fromaddr.node, turnin_fromaddr.point);

  int rc = turnin_checkuser(record, turnin_fromname);
  if (rc == RC_NOMEMORY) {
    scrlog_outofmemory("checking user");
    user_old(record);
    return RC_NOMEMORY;
  }
  if (rc != RC_OK) {
    // A newcomer who could not be stored has no number of their own yet:
    // orders under the number would later belong to someone else. The
    // message waits, unreceived, for a run that can register the sender.
    user_old(record);
    return RC_OK;
  }
  if (!same_addr(user_getaddr(record), turnin_fromaddr)) {
    turnin_duplicateuser(record, turnin_fromaddr.zone, turnin_fromaddr.net,
                         turnin_fromaddr.node, turnin_fromaddr.point);
  } else if (gamlst_find(turnin_game) != RC_OK) {
    turnin_gamenotfound(record, turnin_game);
  } else {
    turnin_processorderlist(record);
  }
  rc = iomsg_rcvd();
  if (rc != RC_OK) scrlog_badreturncode(rc, "iomsg_rcvd");
  user_old(record);
  return RC_OK;
}

int turnin_checkuser(user* record, const char* name) {
  // By name alone: user_find would take "12 Rangers" for user 12.
  if (user_findname(record, name) == RC_OK) return RC_OK;

  user* last = user_new();
  if (!last) return RC_NOMEMORY;
  // Unsigned arithmetic: a file whose last number is the largest one
  // wraps instead of overflowing; the write then refuses a taken key.
  uint32_t number = 1;
  if (user_last(last, 1) == RC_OK)
    number = static_cast<uint32_t>(user_getnumber(last)) + 1u;
  user_old(last);

  user_clear(record);
  user_setnumber(record, static_cast<int32_t>(number));
  user_setname(record, name);
  user_setaddr(record, turnin_fromaddr);
  user_setdirect(record, config_getudirect() ? 1 : 0);
  int rc = user_write(record);
  if (rc != RC_OK) scrlog_badreturncode(rc, "user_write");
  return rc;
}

void turnin_duplicateuser(user* record, int zone, int net, int node,
                          int point) {
  char name[36];
  user_getname(name, record);
  std::string text = "Sorry, the user \"";
  text += name;
  text +=
      "\" is already registered at this system from a different address.  If "
      "you suspect this user is someone else, please contact the sysop or "
      "write under a different user name.";
  fidoaddr to{zone, net, node, point};
  post(turnin_toaddr, name, to, "Duplicate name",
       reply_attr(config_getudirect()), text.c_str());
}

void turnin_gamenotfound(user* record, const char* game) {
  std::string text = "Sorry, the game \"";
  text += game;
  text +=
      "\" is not one of the games on offer at this system.  A full list of "
      "available games is shown below:\r\r";
  int in_row = 0;
  if (gamlst_first() == RC_OK) {
    do {
      if (text.size() >= kListStop) break;
      char name[16];
      gamlst_getname(name);
      char cell[32];
      std::snprintf(cell, sizeof cell, "%18s", name);
      text += cell;
      if (++in_row == 4) {
        text += '\r';
        in_row = 0;
      }
    } while (gamlst_next() == RC_OK);
  }
  if (in_row > 0) text += '\r';

  char name[36];
  user_getname(name, record);
  post(turnin_toaddr, name, turnin_fromaddr, "Game not found",
       reply_attr(user_getdirect(record)), text.c_str());
}

int turnin_processorderlist(user* record) {
  int rc = turnin_opengame();
  if (rc != RC_OK) return rc;
  // A record still marked deleted (a pack that did not happen after a
  // resignation) is no player.
  player* p = player_new();
  if (!p) {
    // Without it a player would be taken for a newcomer.
    no_memory();
    turnin_closegame();
    return RC_NOMEMORY;
  }
  bool is_player = false;
  if (player_find(p, number_key(record).c_str()) == RC_OK) {
    is_player = player_deleted(p) == 0;
    // Purge it this time, so that the number is free for a new join.
    if (!is_player) turnin_pack |= TURNIN_PACKPLAYER;
  }
  player_old(p);
  if (is_player)
    turnin_existingplayer(record);
  else
    turnin_newplayer(record);
  turnin_closegame();
  return RC_OK;
}

int turnin_opengame() {
  std::string dir = game_dir();
  constexpr int kFiles = sizeof kGameFiles / sizeof kGameFiles[0];
  for (int i = 0; i < kFiles; ++i) {
    int rc = open_game_file(kGameFiles[i], dir.c_str());
    if (rc != RC_OK) {
      while (i-- > 0) kGameFiles[i].close();
      return rc;
    }
  }
  // The game goes on without a spool, but its replies are lost: say so.
  int rc = plytxt_open(dir.c_str());
  if (rc != RC_OK) scrlog_badreturncode(rc, "plytxt_open");
  turnin_pack = 0;
  return RC_OK;
}

void turnin_closegame() {
  player_close();
  pfleet_close();
  joinrq_close();
  orders_close();
  plytxt_close();
  std::string dir = game_dir();
  if (turnin_pack & TURNIN_PACKPLAYER) {
    int rc = player_pack(dir.c_str());
    if (rc != RC_OK) scrlog_badreturncode(rc, "player_pack");
  }
  if (turnin_pack & TURNIN_PACKPFLEET) {
    int rc = pfleet_pack(dir.c_str());
    if (rc != RC_OK) scrlog_badreturncode(rc, "pfleet_pack");
  }
}

void turnin_sendreply(user* record) {
  Text text(plytxt_read(number_of(record)));
  if (!text || !*text) return;
  char game[16];
  gamlst_getname(game);
  std::string subject = "Reply to orders for game \"";
  subject += game;
  subject += '"';
  char name[36];
  user_getname(name, record);
  fidoaddr to = user_getaddr(record);
  scrlog_replyposted(name, to.zone, to.net, to.node, to.point);
  post(turnin_toaddr, name, to, subject.c_str(),
       reply_attr(user_getdirect(record)), text.get());
}

// ---------------------------------------------------- order interpreter

char turnin_interpretorder(const char* line) {
  if (line[0] == '\0' || line[0] == ';' || line[0] == '\x01') return ';';
  if (is_tear(line)) return '-';
  if (begins(line, "join")) return 'J';
  if (begins(line, "send")) return 'S';
  if (begins(line, "scout")) return 'C';
  if (begins(line, "list planets") || begins(line, "planets")) return 'P';
  if (begins(line, "list fleets") || begins(line, "fleets")) return 'F';
  if (begins(line, "map")) return 'M';
  if (begins(line, "write")) return 'W';
  if (begins(line, "info")) return 'I';
  if (begins(line, "routed")) return 'R';
  if (begins(line, "direct")) return 'D';
  if (begins(line, "resign")) return 'Q';
  return '!';
}

void turnin_existingplayer(user* record) { order_loop(record, true); }

void turnin_newplayer(user* record) { order_loop(record, false); }

void turnin_rejectorder(user* record, const char* line, int number) {
  scrlog_badorder(number);
  answer(record, line, "\r\rOrder not valid until player accepted\r\r");
}

void turnin_rejectjoin(user* record, const char* line, int number) {
  scrlog_badorder(number);
  answer(record, line, "\r\rYou are already playing this game\r\r");
}

void turnin_error(user* record, const char* line, int number) {
  scrlog_badorder(number);
  answer(record, line, "\r\rCannot understand this order\r\r");
}

void turnin_processinfo(user* record) {
  scrlog_processingorder("info");
  detail* d = nullptr;
  if (detail_open(&d, game_dir().c_str()) != RC_OK || !d) return;
  char name[16];
  detail_getname(name, d);
  char buf[160];
  std::string text = "Settings for game \"";
  text += name;
  text += "\"\r";
  std::snprintf(buf, sizeof buf, "Planets:             %ld\r",
                static_cast<long>(detail_getplanets(d)));
  text += buf;
  std::snprintf(
      buf, sizeof buf, "Galaxy size:         %d,%d..%d,%d\r",
      static_cast<int>(detail_getxmin(d)), static_cast<int>(detail_getymin(d)),
      static_cast<int>(detail_getxmax(d)), static_cast<int>(detail_getymax(d)));
  text += buf;
  std::snprintf(buf, sizeof buf, "Max travel distance: %d\r",
                static_cast<int>(detail_getmaxdist(d)));
  text += buf;
  std::snprintf(buf, sizeof buf, "Ship speed:          %d\r\r",
                static_cast<int>(detail_getspeed(d)));
  text += buf;
  detail_close(d);
  spool(record, text);
}

static void set_routing(user* record, int direct) {
  user_setdirect(record, direct);
  int rc = user_write(record);
  if (rc != RC_OK) scrlog_badreturncode(rc, "user_write");
}

void turnin_processdirect(user* record) {
  scrlog_processingorder("direct");
  set_routing(record, 1);
  spool(record, "All responses now sent directly.\r\r");
}

void turnin_processrouted(user* record) {
  scrlog_processingorder("routed");
  set_routing(record, 0);
  spool(record, "All responses now sent routed.\r\r");
}

// ---------------------------------------------------------- game orders

void turnin_processjoin(user* record, const char* line) {
  // The empire name: from the sixth character on, past "as " if given.
  const char* name = std::strlen(line) > 5 ? line + 5 : "";
  if (strncasecmp(name, "as ", 3) == 0) name += 3;
  // An empty or blank name would give the engine an empire with no name,
  // whose messages read as coming from the system. The name is judged as
  // stored: blanks that fill all 15 characters leave no name either.
  char empire[16];
  copy_field(empire, name);
  const char* p = empire;
  while (is_blank(*p)) ++p;
  if (!*p) {
    spool(record, " > join\r\rYou need to specify an empire name\r\r");
    return;
  }
  scrlog_processingorder("join");

  int32_t me = number_of(record);
  joinrq* rq = joinrq_new();
  if (!rq) {
    no_memory();
    return;
  }
  if (!turnin_requested) {
    for (int rc = joinrq_first(rq, 0); rc == RC_OK; rc = joinrq_next(rq, 0)) {
      if (joinrq_getuser(rq) == me) {
        turnin_requested = true;
        break;
      }
    }
  }
  if (turnin_requested) {
    joinrq_old(rq);
    answer(record, line, "\r\rYou have already reqested to join this game\r\r");
    return;
  }

  // Without a number of its own the engine's answer would go to whoever
  // else holds the number: pass nothing on, and tell the sysop.
  std::string dir = game_dir();
  int32_t trans = transn_read(dir.c_str());
  if (trans == 0) {
    scrlog_cannotopenfile(dir.c_str(), "transaction.data");
    joinrq_old(rq);
    return;
  }

  // A request whose order did not reach the engine would never be
  // answered, and would refuse every later join of this sender.
  bool passed = false;
  if (orders* o = orders_new()) {
    orders_settype(o, 'J');
    orders_settrans(o, trans);
    orders_setempire(o, empire);
    passed = append_order(o);
    orders_old(o);
  } else {
    no_memory();
  }
  if (!passed) {
    joinrq_old(rq);
    return;
  }

  joinrq_clear(rq);
  joinrq_settrans(rq, trans);
  joinrq_setuser(rq, me);
  joinrq_setempire(rq, empire);
  int rc = joinrq_write(rq);
  if (rc != RC_OK)
    scrlog_badreturncode(rc, "joinrq_write");
  else
    turnin_requested = true;
  joinrq_old(rq);
}

void turnin_processsend(user* record, const char* line) {
  scrlog_processingorder("send");
  std::string w[7];
  int32_t ships = 0;
  if (split_words(line, w, 7) < 4 || !read_number(w[1], &ships)) {
    answer(record, line, "\r\rError in send.\r\r");
    return;
  }
  int i = (word_is(w[2], "ships") || word_is(w[2], "ship")) ? 3 : 2;
  if (word_is(w[i], "from")) ++i;
  const std::string& origin = w[i++];
  if (word_is(w[i], "to")) ++i;
  const std::string& dest = w[i];

  orders* o = new_order('S', record);
  if (!o) return;
  orders_setships(o, ships);
  orders_setorigin(o, origin.c_str());
  orders_setdest(o, dest.c_str());
  append_order(o);
  orders_old(o);
}

void turnin_processscout(user* record, const char* line) {
  scrlog_processingorder("scout");
  std::string w[7];
  if (split_words(line, w, 4) < 3) {
    answer(record, line, "\r\rError in scout order.\r\r");
    return;
  }
  const std::string& origin = word_is(w[2], "from") ? w[3] : w[2];
  orders* o = new_order('S', record);
  if (!o) return;
  orders_setships(o, 1);
  orders_setorigin(o, origin.c_str());
  orders_setdest(o, w[1].c_str());
  append_order(o);
  orders_old(o);
}

static void simple_order(user* record, char type, const char* word) {
  scrlog_processingorder(word);
  orders* o = new_order(type, record);
  if (!o) return;
  append_order(o);
  orders_old(o);
}

void turnin_processplanets(user* record) {
  simple_order(record, 'P', "planets");
}

void turnin_processfleets(user* record) { simple_order(record, 'F', "fleets"); }

void turnin_processmap(user* record, const char* line) {
  scrlog_processingorder("map");
  std::string w[7];
  if (split_words(line, w, 4) < 2) {
    answer(record, line, "\r\rError in map order.\r\r");
    return;
  }
  int i = word_is(w[1], "planets") ? 2 : 1;
  if (word_is(w[i], "from")) ++i;
  orders* o = new_order('M', record);
  if (!o) return;
  orders_setcentre(o, w[i].c_str());
  append_order(o);
  orders_old(o);
}

void turnin_processwrite(user* record, const char* line) {
  scrlog_processingorder("write");
  turnin_tear = false;
  if (strcasecmp(line, "write") == 0 || strcasecmp(line, "write to") == 0) {
    answer(record, line, "\r\rError in write order.\r\r");
    return;
  }
  const char* recip = std::strlen(line) > 6 ? line + 6 : "";
  if (strncasecmp(recip, "to ", 3) == 0) recip += 3;
  char stored[16];
  if (strcasecmp(recip, "all") == 0)
    copy_field(stored, "*");
  else if (strcasecmp(recip, "system") == 0)
    copy_field(stored, "");
  else
    copy_field(stored, recip);  // cut to 15 characters

  // The text runs to the first empty line. The message's own control
  // lines never go to other players: 0x01 lines are left out, and a tear
  // line ends the text and the orders. A text too long for the file's
  // 16-bit length ends at the last whole line that fits.
  std::string text;
  bool full = false;
  for (;;) {
    Text next(iomsg_nextline());
    if (!next) break;
    const char* t = next.get();
    if (*t == '\0') break;
    if (*t == '\x01') continue;
    if (is_tear(t)) {
      turnin_tear = true;
      break;
    }
    std::size_t len = std::strlen(t);
    if (!full && text.size() + len + 1 <= kMaxWriteText) {
      text.append(t, len);
      text += '\r';
    } else {
      full = true;
    }
  }

  orders* o = new_order('W', record);
  if (!o) return;
  orders_setrecip(o, stored);
  orders_settext(o, text.c_str());
  append_order(o);
  orders_old(o);
}

void turnin_processresign(user* record) {
  scrlog_processingorder("resign");
  // Until the engine has the resignation the empire plays on: removing
  // the player here would leave it with no one to give it orders.
  orders* o = new_order('R', record);
  if (!o) return;
  bool passed = append_order(o);
  orders_old(o);
  if (!passed) return;

  // The fleets go before the player record: a run stopped in between
  // still finds the player, takes the message again and finishes.
  int32_t me = number_of(record);
  if (pfleet* f = pfleet_new()) {
    for (int rc = pfleet_first(f, 1); rc == RC_OK; rc = pfleet_next(f, 1)) {
      // A delete inverts the mark, so a fleet already deleted is left be.
      if (pfleet_getuser(f) != me || pfleet_deleted(f) != 0) continue;
      int drc = pfleet_delete(f);
      if (drc != RC_OK) scrlog_badreturncode(drc, "pfleet_delete");
    }
    pfleet_old(f);
  } else {
    no_memory();
  }
  turnin_pack |= TURNIN_PACKPFLEET;

  if (player* p = player_new()) {
    if (player_find(p, number_key(record).c_str()) == RC_OK &&
        player_deleted(p) == 0) {
      int drc = player_delete(p);
      if (drc != RC_OK) scrlog_badreturncode(drc, "player_delete");
    }
    player_old(p);
  } else {
    no_memory();
  }
  turnin_pack |= TURNIN_PACKPLAYER;

  spool(record, " > resign\r\rYou have been removed from this game.\r\r");
}
