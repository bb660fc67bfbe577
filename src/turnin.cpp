// turnin.cpp: the `in` job: driver, order interpreter and game orders.
#include "turnin.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "detail.h"
#include "gamlst.h"
#include "iomsg.h"
#include "jobframe.h"
#include "joinrq.h"
#include "journal.h"
#include "orders.h"
#include "passwd.h"
#include "pfleet.h"
#include "player.h"
#include "plytxt.h"
#include "recsets.h"
#include "repcopy.h"
#include "scrlog.h"
#include "transn.h"
#include "user.h"

// Pack flags of the open game: which record files to purge at close.
enum : uint32_t {
  TURNIN_PACKPLAYER = 1,
  TURNIN_PACKPFLEET = 4,
};
static uint32_t turnin_pack = 0;

// The driver's steps and the orders' handlers, declared ahead: the order
// loop and the driver call them above where they stand.
static int turnin_open(const char* path);
static void turnin_close();
static int turnin_processmsg();  // 0, or 9: out of memory looking up the sender
// 0; 9 out of memory; or the code of a failed write of a newcomer.
static int turnin_checkuser(user* record, const char* name);
static void turnin_duplicateuser(user* record, int zone, int net, int node,
                                 int point);
static void turnin_gamenotfound(user* record, const char* game);
static int turnin_processorderlist(user* record);
static int turnin_opengame();
static void turnin_closegame();
// Posts what the message's orders spooled, at most 64 KiB of whole
// answers: one that would pass that ends the reply with a note instead.
static void turnin_sendreply(user* record);

static void turnin_existingplayer(user* record);
static void turnin_newplayer(user* record);
static void turnin_rejectorder(user* record, const char* line, int number);
static void turnin_rejectjoin(user* record, const char* line, int number);
static void turnin_error(user* record, const char* line, int number);
static void turnin_processdirect(user* record);
static void turnin_processrouted(user* record);
// The orders this sender may give (player: 1 for a player of the game);
// a second help in one message adds nothing.
static void turnin_processhelp(user* record, int player);
// A player's last report again: its copy is read now and posted after
// the reply (turnin_sendcopy); only the first resend of a message counts.
static void turnin_processresend(user* record);
static void turnin_sendcopy(user* record);
// Sets or changes the sender's password.
static void turnin_processpassword(user* record, const char* line);

// Game orders, passed on to the engine through the orders file.
static void turnin_processjoin(user* record, const char* line);
static void turnin_processsend(user* record, const char* line);
static void turnin_processscout(user* record, const char* line);
static void turnin_processplanets(user* record);
static void turnin_processfleets(user* record);
static void turnin_processmap(user* record, const char* line);
static void turnin_processwrite(user* record, const char* line);
static void turnin_processresign(user* record);

namespace {

// Sender data of the current message, from the netmail session.
char turnin_fromname[kPersonSize];
fidoaddr turnin_fromaddr;
fidoaddr turnin_toaddr;
char turnin_game[kPathSize];

// Set by a write order whose text ran into a tear line: the orders end.
bool turnin_tear = false;

// Set once the current message's sender is known to have a join request.
bool turnin_requested = false;

// Set by the first resend of the current message: a second one does
// nothing. The copy it found goes out after the reply, as the reply does.
bool turnin_resent = false;
std::string turnin_copy;

// Set by the first help and the first info of the current message: a
// repeat would only make the reply longer, never tell more.
bool turnin_helped = false;
bool turnin_informed = false;

// One message's reply is bounded, so that no netmail, a stranger's
// included, can make one many times its own size, and the reply stays a
// size that the mail tools around us take. Answers are kept whole while
// the reply fits kReplyMax; from the first one that does not, the rest
// is left out and the reply ends, after the answers that leave room for
// it, with kReplyCut. What the orders do is not bounded: only what the
// reply says of it.
constexpr std::size_t kReplyMax = 65536;
constexpr char kReplyCut[] =
    "(The rest of this reply was left out: the message held too many "
    "orders.)\r\r";
constexpr std::size_t kReplyCutSize = sizeof kReplyCut - 1;
std::size_t turnin_replysize = 0;  // bytes spooled for the reply
std::size_t turnin_replyfit = 0;   // of them, those kept when it is cut
bool turnin_replycut = false;

// The base path of the run, where the password file is.
std::string turnin_base;
// The current message began with the sender's password: the order loop
// passes over that line.
bool turnin_pwgiven = false;
// The current message moved its sender to a new address: its reply, or
// the notice in its place, says so first.
std::string turnin_moved;

// The first failure of the current message (0: none). A message that
// fails is rolled back whole and left for the next run.
int turnin_failed = 0;

// State of the run, kept across its messages. Games whose files were
// opened (and said so) once; per game, the users with a live join
// request, read from the file on the first join and kept up to date by
// the run's own requests; per game, the record files to purge at the end.
std::set<std::string> turnin_opened;
std::map<std::string, std::set<int32_t>> turnin_requests;
std::map<std::string, uint32_t> turnin_packs;
// Requests made by the current message, taken back with it.
std::vector<std::pair<std::string, int32_t>> turnin_newrequests;

// The orders file's text length is 16 bits.
constexpr std::size_t kMaxWriteText = 65535;
// The game-not-found list stops once its text reaches this length.
constexpr std::size_t kListStop = 1000;

// ------------------------------------------------------------- the orders

// Who may give an order, and how a sender who may not is answered.
enum class Giver {
  kPlayer,      // a newcomer is told it waits for the player's acceptance
  kPlayerOnly,  // to a newcomer it is no order at all
  kNewcomer,    // a player is told they play already
  kAnyone,
};

// Adapters from the handlers to the one form the table calls.
template <void (*Handle)(user*, const char*)>
bool with_line(user* record, const char* line, bool) {
  Handle(record, line);
  return false;
}
template <void (*Handle)(user*)>
bool without_line(user* record, const char*, bool) {
  Handle(record);
  return false;
}

// One row per order, in the order of the help and of turnin_class.
struct Order {
  turnin_class cls;
  // A line is this order when it begins with the word or the other word
  // (letter case ignored). The word names the order in the log and in
  // velmoradm show.
  const char* word;
  const char* also;  // nullptr for none
  Giver giver;
  char letter;  // of the orders-file record it writes; 0 for none
  // Carries the order out; true when the orders end with it.
  bool (*run)(user* record, const char* line, bool player);
  const char* form;  // its line in the help: form - does
  const char* does;
};

constexpr Order kOrders[] = {
    {TURNIN_JOIN, "join", nullptr, Giver::kNewcomer, 'J',
     with_line<turnin_processjoin>, "join [as] <empire>",
     "ask to join the game under that name"},
    {TURNIN_SEND, "send", nullptr, Giver::kPlayer, 'S',
     with_line<turnin_processsend>,
     "send <ships> [ships] [from] <origin> [to] <destination>",
     "launch a fleet"},
    {TURNIN_SCOUT, "scout", nullptr, Giver::kPlayer, 'S',
     with_line<turnin_processscout>, "scout <destination> [from] <origin>",
     "send one ship to look at a planet"},
    {TURNIN_PLANETS, "planets", "list planets", Giver::kPlayer, 'P',
     without_line<turnin_processplanets>, "list planets", "list your planets"},
    {TURNIN_FLEETS, "fleets", "list fleets", Giver::kPlayer, 'F',
     without_line<turnin_processfleets>, "list fleets",
     "list your fleets under way"},
    {TURNIN_MAP, "map", nullptr, Giver::kPlayer, 'M',
     with_line<turnin_processmap>, "map [planets] [from] <planet>",
     "map the planets around one of yours"},
    // The text of a write ends at a tear line, and so do the orders.
    {TURNIN_WRITE, "write", nullptr, Giver::kPlayer, 'W',
     [](user* record, const char* line, bool) {
       turnin_processwrite(record, line);
       return turnin_tear;
     },
     "write to <empire>|all|system",
     "a message: the lines after it, up to an empty line"},
    {TURNIN_RESIGN, "resign", nullptr, Giver::kPlayerOnly, 'R',
     [](user* record, const char*, bool) {
       turnin_processresign(record);
       return true;
     },
     "resign", "leave the game"},
    {TURNIN_INFO, "info", nullptr, Giver::kAnyone, 0,
     without_line<turnin_processinfo>, "info", "show the game's settings"},
    {TURNIN_DIRECT, "direct", nullptr, Giver::kAnyone, 0,
     without_line<turnin_processdirect>, "direct",
     "send the answers direct from now on"},
    {TURNIN_ROUTED, "routed", nullptr, Giver::kAnyone, 0,
     without_line<turnin_processrouted>, "routed",
     "send the answers routed from now on"},
    {TURNIN_HELP, "help", nullptr, Giver::kAnyone, 0,
     [](user* record, const char*, bool player) {
       turnin_processhelp(record, player ? 1 : 0);
       return false;
     },
     "help", "show this list"},
    {TURNIN_RESEND, "resend", nullptr, Giver::kPlayerOnly, 0,
     without_line<turnin_processresend>, "resend",
     "send your last report again"},
    {TURNIN_PASSWORD, "password", nullptr, Giver::kAnyone, 0,
     with_line<turnin_processpassword>, "password <password>",
     "set or change your password; once it is set, every message must "
     "begin with this line"},
};

// True when `of` begins with `word`, letter case ignored, as begins()
// tells it, but at compile time.
constexpr bool begins_lower(const char* word, const char* of) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (; *word; ++word, ++of)
    if (lower(*word) != lower(*of)) return false;
  return true;
}

// Each row stands at its class, and no word begins another row's word,
// so that the order of the rows never decides what a line is.
constexpr bool orders_ok() {
  constexpr int n = sizeof kOrders / sizeof kOrders[0];
  if (n != TURNIN_NOORDER) return false;
  for (int i = 0; i < n; ++i) {
    const Order& o = kOrders[i];
    if (o.cls != i || !o.word) return false;
    for (int j = 0; j < n; ++j)
      for (const char* a : {o.word, o.also})
        for (const char* b : {kOrders[j].word, kOrders[j].also})
          if (j != i && a && b && begins_lower(a, b)) return false;
  }
  return true;
}
static_assert(orders_ok());

const Order& order(turnin_class cls) { return kOrders[cls]; }

// The progress line of an order.
void said(turnin_class cls) { scrlog_processingorder(order(cls).word); }

bool may_give(const Order& o, bool is_player) {
  return o.giver == Giver::kAnyone ||
         (o.giver == Giver::kNewcomer) == !is_player;
}

void refuse(const Order& o, user* record, const char* line, int number) {
  switch (o.giver) {
    case Giver::kPlayer:
      turnin_rejectorder(record, line, number);
      break;
    case Giver::kNewcomer:
      turnin_rejectjoin(record, line, number);
      break;
    case Giver::kPlayerOnly:
    case Giver::kAnyone:
      turnin_error(record, line, number);
      break;
  }
}

bool begins(const char* line, const char* word) {
  return strncasecmp(line, word, std::strlen(word)) == 0;
}

bool is_tear(const char* line) {
  return std::strncmp(line, "--- ", 4) == 0 || std::strcmp(line, "---") == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The game the current message's subject names: blanks that an editor
// left at its end are no part of the name.
void subject_game(char* game) {
  iomsg_getgame(game);
  std::size_t n = std::strlen(game);
  while (n > 0 && is_blank(game[n - 1])) game[--n] = '\0';
}

// The address as the user file stores it: each part as 16 bits.
bool same_addr(fidoaddr a, fidoaddr b) {
  auto u16 = [](int v) { return static_cast<uint16_t>(v); };
  return u16(a.zone) == u16(b.zone) && u16(a.net) == u16(b.net) &&
         u16(a.node) == u16(b.node) && u16(a.point) == u16(b.point);
}

int32_t number_of(const user* record) { return user_getnumber(record); }

// Notes the first failure of the message; `what`, when given, names the
// call that failed in a "Bad return code" line.
void fail(int rc, const char* what) {
  if (what) scrlog_badreturncode(rc, what);
  if (!turnin_failed) turnin_failed = rc ? rc : RC_NOFILE;
}

// True when found. A record that could not be looked up fails the
// message: taken for missing, it would answer a player as a stranger.
bool looked_up(int rc, const char* what) {
  if (rc == RC_OK) return true;
  if (rc != RC_NOTHING) fail(rc, what);
  return false;
}

// The reply's state for a new message: nothing said yet.
void reply_reset() {
  turnin_helped = false;
  turnin_informed = false;
  turnin_replysize = 0;
  turnin_replyfit = 0;
  turnin_replycut = false;
}

// Spools one whole answer, unless the reply is full (see kReplyMax).
void spool(const user* record, const std::string& text) {
  if (turnin_replycut) return;
  if (text.size() > kReplyMax - turnin_replysize) {
    turnin_replycut = true;
    return;
  }
  int rc = plytxt_write(number_of(record), text.c_str());
  if (rc != RC_OK) {
    fail(rc, "plytxt_write");
    return;
  }
  turnin_replysize += text.size();
  if (turnin_replysize <= kReplyMax - kReplyCutSize)
    turnin_replyfit = turnin_replysize;
}

// The echo of a line and the answer that follows it.
void answer(const user* record, const char* line, const char* text) {
  std::string s = " > ";
  s += line;
  s += text;
  spool(record, s);
}

std::string game_dir() {
  char dir[kPathSize];
  gamlst_getpath(dir);
  return dir;
}

// The key of a user's player record: the user number as decimal text.
std::string number_key(const user* record) {
  return std::to_string(static_cast<long>(number_of(record)));
}

// Records that cannot be made fail the message: what they carried would
// be lost.
void no_memory() {
  scrlog_outofmemory("processing an order");
  fail(RC_NOMEMORY, nullptr);
}

// Hands a new record of a module to `use` and releases it after; without
// memory for it the message fails.
template <class R, class Use>
void with_new(R* (*make)(), void (*release)(R*), Use use) {
  R* r = make();
  if (!r) {
    no_memory();
    return;
  }
  use(r);
  release(r);
}

// Appends one orders record; a record that did not go in fails the message.
bool append_order(orders* o) {
  int rc = orders_write(o);
  if (rc != RC_OK) fail(rc, "orders_write");
  return rc == RC_OK;
}

// The orders record of an order, stamped with the empire of the sender's
// player record; null (reported) when memory runs out.
orders* new_order(turnin_class cls, const user* record) {
  player* p = player_new();
  orders* o = p ? orders_new() : nullptr;
  if (!o) {
    if (p) player_old(p);
    no_memory();
    return nullptr;
  }
  char empire[kNameSize] = "";
  if (looked_up(player_find(p, number_key(record).c_str()), "player_find"))
    player_getempire(empire, p);
  player_old(p);
  orders_settype(o, order(cls).letter);
  orders_setempire(o, empire);
  return o;
}

// Appends the record of an order, filled by `fill` after new_order; false
// when it did not go in (the message fails).
template <class Fill>
bool pass_on(turnin_class cls, const user* record, Fill fill) {
  orders* o = new_order(cls, record);
  if (!o) return false;
  fill(o);
  bool passed = append_order(o);
  orders_old(o);
  return passed;
}

// False when it could not be posted (the message fails).
bool post(fidoaddr from, const char* toname, fidoaddr to, const char* subject,
          int attr, const char* text) {
  // Every netmail of this job answers the message being processed.
  int rc = iomsg_reply(from, toname, to, subject, attr, text);
  if (rc != RC_OK) fail(rc, "iomsg_post");
  return rc == RC_OK;
}

// A notice in place of the orders' reply, said in the log like a reply,
// once it is posted.
void post_notice(const char* toname, fidoaddr to, const char* subject, int attr,
                 const char* text) {
  if (post(turnin_toaddr, toname, to, subject, attr, text))
    scrlog_noticeposted(subject, toname, to.zone, to.net, to.node, to.point);
}

int reply_attr(int direct) {
  return direct ? config_getdattr() : config_getrattr();
}

// Takes up the game's kept report copies, saying once per run what is
// wrong with their file; false (the message fails) when memory ran out.
bool take_copies(const std::string& dir) {
  switch (repcopy_open(dir.c_str())) {
    case RC_OK:
      return true;
    case RC_NOMEMORY:
      no_memory();
      return false;
    case RC_NOFILE:
      scrlog_copyunreadable(dir.c_str());
      return true;
    default:
      scrlog_copydamaged(dir.c_str());
      return true;
  }
}

// The copy goes with the player record: a player who joins again must
// not be sent the reports of the empire given up.
void drop_copy(const user* record) {
  std::string dir = game_dir();
  if (!take_copies(dir)) return;
  if (repcopy_drop(dir.c_str(), number_of(record)) == RC_NOMEMORY) no_memory();
}

// Splits a line into at most `slots` words at blanks and tabs. The first
// word is kept whole, every later one cut to a name field's 15
// characters; a word the line does not have is empty. Returns the number
// of words found.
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
    constexpr std::size_t kCut = kNameSize - 1;  // a name field's room
    if (count > 0 && len > kCut) len = kCut;
    word[count++].assign(start, len);
  }
  return count;
}

// The first four words of an order's line into w; false, with the line
// answered by `error`, when it has fewer than `least`.
bool enough_words(const user* record, const char* line, std::string (&w)[7],
                  int least, const char* error) {
  if (split_words(line, w, 4) >= least) return true;
  answer(record, line, error);
  return false;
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

// ------------------------------------------------------------ passwords

// A copy of a secret, wiped when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { explicit_bzero(text.data(), text.size()); }
};

// Wipes a line of the message text that may hold a secret.
void wipe_line(TextPtr& line) {
  if (line) explicit_bzero(line.get(), std::strlen(line.get()));
}

// The secret of a password line: the word "password" (letter case
// ignored), blanks, a word that is a secret, nothing but blanks after it.
bool secret_of(const char* line, Secret* secret) {
  const char* p = line;
  while (*p && !is_blank(*p)) ++p;
  if (static_cast<std::size_t>(p - line) != std::strlen("password") ||
      strncasecmp(line, "password", 8) != 0)
    return false;
  while (is_blank(*p)) ++p;
  const char* start = p;
  while (*p && !is_blank(*p)) ++p;
  const char* end = p;
  while (is_blank(*p)) ++p;
  if (*p || start == end) return false;
  try {
    secret->text.assign(start, static_cast<std::size_t>(end - start));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return passwd_valid(secret->text.c_str());
}

// What the first order line of the current message says of the sender's
// password.
enum class Given { kNone, kWrong, kRight };

Given given_password(const user* record) {
  TextPtr line(iomsg_firstline());
  while (line && turnin_interpretorder(line.get()) == TURNIN_NOORDER)
    line.reset(iomsg_nextline());
  if (!line || turnin_interpretorder(line.get()) != TURNIN_PASSWORD)
    return Given::kNone;
  Secret secret;
  bool formed = secret_of(line.get(), &secret);
  wipe_line(line);
  if (!formed) return Given::kWrong;
  int rc = passwd_check(number_of(record), secret.text.c_str());
  if (rc == RC_NOMEMORY) {
    scrlog_outofmemory("checking a password");
    fail(RC_NOMEMORY, nullptr);
  }
  return rc == RC_OK ? Given::kRight : Given::kWrong;
}

std::string addr_text(fidoaddr a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return buf;
}

// A message from a user with a password that did not begin with it: no
// order is taken, and the user, at the stored address, is told so.
void refuse_message(user* record, Given given) {
  char name[kPersonSize];
  user_getname(name, record);
  fidoaddr to = user_getaddr(record);
  (given == Given::kWrong ? scrlog_wrongpassword : scrlog_nopassword)(
      name, turnin_fromaddr.zone, turnin_fromaddr.net, turnin_fromaddr.node,
      turnin_fromaddr.point);
  char game[kPathSize];
  if (gamlst_find(turnin_game) == RC_OK)
    gamlst_getname(game);
  else
    copy_field(game, turnin_game);
  std::string subject = "Reply to orders for game \"";
  subject += game;
  subject += '"';
  if (post(turnin_toaddr, name, to, subject.c_str(),
           reply_attr(user_getdirect(record)),
           "This message did not begin with your password, so none of its "
           "orders were taken.\r\r"))
    scrlog_replyposted(name, to.zone, to.net, to.node, to.point);
}

// The user, whose password the message began with, writes from the
// sender's address from now on; the old address is told. False when the
// record could not be written (the message fails).
bool move_user(user* record) {
  fidoaddr old = user_getaddr(record);
  user_setaddr(record, turnin_fromaddr);
  int rc = user_write(record);
  if (rc != RC_OK) {
    fail(rc, "user_write");
    return false;
  }
  char name[kPersonSize];
  user_getname(name, record);
  fidoaddr now = user_getaddr(record);
  scrlog_addressmoved(name, now.zone, now.net, now.node, now.point);
  std::string text =
      "Your address at this system was changed to " + addr_text(now) + ".";
  post_notice(name, old, "Address changed", reply_attr(user_getdirect(record)),
              text.c_str());
  turnin_moved = "Your address is now " + addr_text(now) + ".\r\r";
  return !turnin_failed;
}

// The order loop shared by players and newcomers.
void order_loop(user* record, bool is_player) {
  turnin_tear = false;
  turnin_requested = false;
  turnin_resent = false;
  turnin_copy.clear();
  reply_reset();
  if (!turnin_moved.empty()) spool(record, turnin_moved);
  int number = 1;
  bool stop = false;
  // The password the message began with was checked already.
  bool skip = turnin_pwgiven;
  TextPtr line(iomsg_firstline());
  while (line && !stop && !turnin_failed) {
    const char* l = line.get();
    turnin_class cls = turnin_interpretorder(l);
    if (skip && cls != TURNIN_NOORDER) {
      skip = false;
    } else if (cls == TURNIN_END) {
      stop = true;
    } else if (cls == TURNIN_UNKNOWN) {
      turnin_error(record, l, number);
    } else if (cls != TURNIN_NOORDER) {
      const Order& o = order(cls);
      if (may_give(o, is_player))
        stop = o.run(record, l, is_player);
      else
        refuse(o, record, l, number);
    }
    if (cls == TURNIN_PASSWORD) wipe_line(line);
    ++number;
    line.reset(stop ? nullptr : iomsg_nextline());
  }
  scrlog_messagedone();
  turnin_sendreply(record);
  turnin_sendcopy(record);
}

}  // namespace

// ---------------------------------------------------------------- driver

namespace {

void turnin_reset() {
  turnin_pack = 0;
  turnin_failed = 0;
  turnin_pwgiven = false;
  turnin_moved.clear();
  turnin_requested = false;
  turnin_tear = false;
  turnin_resent = false;
  turnin_copy.clear();
  reply_reset();
  turnin_opened.clear();
  turnin_requests.clear();
  turnin_packs.clear();
  turnin_newrequests.clear();
}

// The purges the run's resignations asked for, once per game.
void turnin_purge() {
  for (const auto& [dir, flags] : turnin_packs) {
    if (flags & TURNIN_PACKPLAYER) {
      int rc = player_pack(dir.c_str());
      if (rc != RC_OK) scrlog_badreturncode(rc, "player_pack");
    }
    if (flags & TURNIN_PACKPFLEET) {
      int rc = pfleet_pack(dir.c_str());
      if (rc != RC_OK) scrlog_badreturncode(rc, "pfleet_pack");
    }
  }
}

// Commits the run: 0, or 3 with every change undone, said so.
int turnin_commit() {
  turnin_purge();
  int rc = jobframe_commit();
  if (rc == RC_OK) {
    char area[kConfigPathSize];
    config_getnetmail(area);
    for (int i = 0, n; (n = iomsg_unmarked(i)) != 0; ++i)
      scrlog_messagereplaced(area, n);
  }
  turnin_reset();
  return rc;
}

// Says why the scan passed over a message.
void turnin_passedover(int reason, int number) {
  char area[kConfigPathSize];
  config_getnetmail(area);
  fidoaddr to = iomsg_gettoaddr();
  switch (reason) {
    case IOMSG_LINK:
      scrlog_messagelink(area, number);
      break;
    case IOMSG_SHORT:
      scrlog_messageshort(area, number);
      break;
    case IOMSG_UNREADABLE:
      scrlog_messageunreadable(area, number);
      break;
    case IOMSG_NOTOURS:
      scrlog_messagenotours(area, number, to.zone, to.net, to.node, to.point);
      break;
  }
}

}  // namespace

int turnin_main(const char* path, char** /*args*/) {
  turnin_reset();
  turnin_base = path ? path : "";
  int rc = turnin_open(path);
  if (rc != RC_OK) return rc;
  if (int last = iomsg_nonumberleft()) {
    char area[kConfigPathSize];
    scrlog_nonumberleft(config_getnetmail(area), last);
  }
  scrlog_scanning();
  int stop = RC_OK;
  for (int found = iomsg_first(); found != RC_NOTHING; found = iomsg_next()) {
    if (found == RC_NOMSG) {
      int number = 0;
      int reason = iomsg_passedover(&number);
      turnin_passedover(reason, number);
      continue;
    }
    stop = turnin_processmsg();
    if (stop != RC_OK) break;
    scrlog_scanning();
  }
  // What the messages before a stop did stands; a commit that fails
  // takes back the whole run, which the next run then does again.
  rc = turnin_commit();
  turnin_close();
  if (rc != RC_OK) return rc;
  return stop;
}

int turnin_open(const char* path) {
  return jobframe_open(path, scrlog_turnin, true);
}

void turnin_close() {
  passwd_close();
  jobframe_close();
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
  subject_game(turnin_game);
  scrlog_msgread(turnin_fromname, turnin_fromaddr.zone, turnin_fromaddr.net,
                 turnin_fromaddr.node, turnin_fromaddr.point);

  // Everything the message does, down to its received mark, stands or
  // falls together.
  journal_savepoint();
  turnin_failed = 0;
  turnin_pack = 0;
  turnin_pwgiven = false;
  turnin_moved.clear();
  turnin_newrequests.clear();
  // Read on the first message: a file that cannot be trusted stops the
  // run before any order of it is taken.
  int rc = passwd_open(turnin_base.c_str());
  if (rc != RC_OK) {
    if (rc == RC_NOMEMORY)
      scrlog_outofmemory("reading passwords");
    else
      scrlog_passwdrefused(turnin_base.c_str(), passwd_why());
    journal_rollback();
    user_old(record);
    return rc == RC_NOMEMORY ? RC_NOMEMORY : RC_NOFILE;
  }
  rc = turnin_checkuser(record, turnin_fromname);
  if (rc == RC_NOMEMORY) {
    scrlog_outofmemory("checking user");
    journal_rollback();
    user_old(record);
    return RC_NOMEMORY;
  }
  if (rc != RC_OK) {
    // A newcomer who could not be stored has no number of their own yet:
    // orders under the number would later belong to someone else.
    fail(rc, nullptr);
  } else {
    // The password is checked once, before any order of the message.
    bool locked = passwd_has(number_of(record));
    Given given = locked ? given_password(record) : Given::kNone;
    bool go = !turnin_failed;
    if (go && !same_addr(user_getaddr(record), turnin_fromaddr)) {
      // Only the password moves a user to another address.
      go = locked && given == Given::kRight && move_user(record);
      if (!go && !turnin_failed) {
        if (locked && given == Given::kWrong) {
          char name[kPersonSize];
          scrlog_wrongpassword(user_getname(name, record), turnin_fromaddr.zone,
                               turnin_fromaddr.net, turnin_fromaddr.node,
                               turnin_fromaddr.point);
        }
        turnin_duplicateuser(record, turnin_fromaddr.zone, turnin_fromaddr.net,
                             turnin_fromaddr.node, turnin_fromaddr.point);
      }
    } else if (go && locked && given != Given::kRight) {
      refuse_message(record, given);
      go = false;
    }
    turnin_pwgiven = locked;
    if (!go) {
      // Answered, or failed, above.
    } else if (gamlst_find(turnin_game) != RC_OK) {
      turnin_gamenotfound(record, turnin_game);
    } else {
      rc = turnin_processorderlist(record);
      if (rc != RC_OK) fail(rc, nullptr);
    }
  }
  if (!turnin_failed) {
    rc = iomsg_rcvd();
    if (rc != RC_OK) fail(rc, "iomsg_rcvd");
  }
  if (turnin_failed) {
    journal_rollback();
    for (const auto& [dir, who] : turnin_newrequests)
      turnin_requests[dir].erase(who);
    scrlog_messageundone(iomsg_number());
  } else {
    journal_release();
    if (turnin_pack) {
      try {
        turnin_packs[game_dir()] |= turnin_pack;
      } catch (const std::bad_alloc&) {
        // Only a purge is missed: the deleted records wait for the next.
      }
    }
  }
  turnin_newrequests.clear();
  turnin_pack = 0;
  user_old(record);
  return RC_OK;
}

int turnin_checkuser(user* record, const char* name) {
  // By name alone: user_find would take "12 Rangers" for user 12. Only a
  // name not there makes a newcomer: a user file that cannot be read
  // would register a known user again.
  int rc = user_findname(record, name);
  if (rc != RC_NOTHING) {
    if (rc != RC_OK) scrlog_badreturncode(rc, "user_findname");
    return rc;
  }

  user* last = user_new();
  if (!last) return RC_NOMEMORY;
  // Unsigned arithmetic: a file whose last number is the largest one
  // wraps instead of overflowing; the write then refuses a taken key.
  uint32_t number = 1;
  rc = user_last(last, 1);
  if (rc == RC_OK) number = static_cast<uint32_t>(user_getnumber(last)) + 1u;
  user_old(last);
  if (rc != RC_OK && rc != RC_NOTHING) {
    scrlog_badreturncode(rc, "user_last");
    return rc;
  }

  user_clear(record);
  user_setnumber(record, static_cast<int32_t>(number));
  user_setname(record, name);
  user_setaddr(record, turnin_fromaddr);
  user_setdirect(record, config_getudirect() ? 1 : 0);
  rc = user_write(record);
  if (rc != RC_OK) {
    scrlog_badreturncode(rc, "user_write");
    return rc;
  }
  // A password left under a number given again (a packed user file) is
  // not the newcomer's.
  rc = passwd_clear(static_cast<int32_t>(number));
  if (rc == RC_NOTHING) return RC_OK;
  if (rc != RC_OK) scrlog_badreturncode(rc, "passwd_clear");
  return rc;
}

void turnin_duplicateuser(user* record, int zone, int net, int node,
                          int point) {
  char name[kPersonSize];
  user_getname(name, record);
  std::string text = "Sorry, the user \"";
  text += name;
  text +=
      "\" is already registered at this system from a different address.  If "
      "you suspect this user is someone else, please contact the sysop or "
      "write under a different user name.";
  fidoaddr to{zone, net, node, point};
  post_notice(name, to, "Duplicate name", reply_attr(config_getudirect()),
              text.c_str());
}

void turnin_gamenotfound(user* record, const char* game) {
  std::string text = "Sorry, the game \"";
  text += game;
  text +=
      "\" is not one of the games on offer at this system.  A full list of "
      "available games is shown below:\r\r";
  text.insert(0, turnin_moved);
  int in_row = 0;
  if (gamlst_first() == RC_OK) {
    do {
      if (text.size() >= kListStop) break;
      char name[kNameSize];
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

  char name[kPersonSize];
  user_getname(name, record);
  post_notice(name, turnin_fromaddr, "Game not found",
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
  if (looked_up(player_find(p, number_key(record).c_str()), "player_find")) {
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
  // Within the run each game's files are opened once; a later message of
  // the game only takes them up again.
  bool quiet = turnin_opened.count(dir) != 0;
  int rc = recsets_opengame(dir.c_str(), quiet);
  if (rc != RC_OK) return rc;
  rc = recsets_openfile(orders_open, orders_create, dir.c_str(), kOrdersFile,
                        "orders_open", quiet);
  if (rc != RC_OK) {
    recsets_closegame();
    return rc;
  }
  rc = plytxt_open(dir.c_str());
  if (rc != RC_OK) {
    recsets_closegame();
    orders_close();
    scrlog_badreturncode(rc, "plytxt_open");
    return rc;
  }
  try {
    turnin_opened.insert(dir);
  } catch (const std::bad_alloc&) {
    // It only says "opened" again next time.
  }
  turnin_pack = 0;
  return RC_OK;
}

// The purges wait for the end of the run: one per game, not one per
// resignation.
void turnin_closegame() {
  recsets_closegame();
  orders_close();
  plytxt_close();
}

namespace {

// Posts text to the user under the subject head + current game + tail,
// with the log line `said` names.
void post_game_text(user* record, const char* head, const char* tail,
                    void (*said)(const char*, int, int, int, int),
                    const char* text) {
  char game[kNameSize];
  gamlst_getname(game);
  std::string subject = head;
  subject += game;
  subject += tail;
  char name[kPersonSize];
  user_getname(name, record);
  fidoaddr to = user_getaddr(record);
  if (post(turnin_toaddr, name, to, subject.c_str(),
           reply_attr(user_getdirect(record)), text))
    said(name, to.zone, to.net, to.node, to.point);
}

}  // namespace

void turnin_sendreply(user* record) {
  // A reply cut at its first answer has nothing spooled but its note.
  TextPtr text;
  if (plytxt_hastext(number_of(record))) {
    text.reset(plytxt_read(number_of(record)));
    if (!text) {
      // The message would be marked with its reply lost.
      scrlog_outofmemory("posting a reply");
      fail(RC_NOMEMORY, nullptr);
      return;
    }
  } else if (!turnin_replycut) {
    return;
  }
  const char* body = text ? text.get() : "";
  std::string cut;
  if (turnin_replycut) {
    // The spool holds no more than kReplyMax bytes of whole answers.
    try {
      cut.assign(body, std::min(turnin_replyfit, std::strlen(body)));
      cut += kReplyCut;
    } catch (const std::bad_alloc&) {
      scrlog_outofmemory("posting a reply");
      fail(RC_NOMEMORY, nullptr);
      return;
    }
    body = cut.c_str();
  }
  if (!*body) return;
  post_game_text(record, "Reply to orders for game \"", "\"",
                 scrlog_replyposted, body);
}

// ---------------------------------------------------- order interpreter

turnin_class turnin_interpretorder(const char* line) {
  if (line[0] == '\0' || line[0] == ';' || line[0] == '\x01')
    return TURNIN_NOORDER;
  if (is_tear(line)) return TURNIN_END;
  for (const Order& o : kOrders)
    if (begins(line, o.word) || (o.also && begins(line, o.also))) return o.cls;
  return TURNIN_UNKNOWN;
}

const char* turnin_orderword(char letter) {
  if (!letter) return nullptr;
  for (const Order& o : kOrders)
    if (o.letter == letter) return o.word;
  return nullptr;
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
  said(TURNIN_INFO);
  if (turnin_informed) return;
  turnin_informed = true;
  detail* d = nullptr;
  if (detail_open(&d, game_dir().c_str()) != RC_OK || !d) return;
  char name[kNameSize];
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
  if (rc != RC_OK) fail(rc, "user_write");
}

void turnin_processdirect(user* record) {
  said(TURNIN_DIRECT);
  set_routing(record, 1);
  spool(record, "All responses now sent directly.\r\r");
}

void turnin_processrouted(user* record) {
  said(TURNIN_ROUTED);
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
  char empire[kNameSize];
  copy_field(empire, name);
  const char* p = empire;
  while (is_blank(*p)) ++p;
  if (!*p) {
    spool(record, " > join\r\rYou need to specify an empire name\r\r");
    return;
  }
  said(TURNIN_JOIN);

  int32_t me = number_of(record);
  std::string dir = game_dir();
  if (!turnin_requested) {
    std::set<int32_t>* users = nullptr;
    try {
      auto it = turnin_requests.find(dir);
      if (it == turnin_requests.end()) {
        // Read once per game and run: a run of many joins does not walk
        // the request file for each. A request the engine has answered
        // stays until the file is packed, and blocks a second one as long.
        std::set<int32_t> found;
        joinrq* rq = joinrq_new();
        if (!rq) {
          no_memory();
          return;
        }
        for (int rc = joinrq_first(rq, 0); rc == RC_OK; rc = joinrq_next(rq, 0))
          found.insert(joinrq_getuser(rq));
        joinrq_old(rq);
        it = turnin_requests.emplace(dir, std::move(found)).first;
      }
      users = &it->second;
    } catch (const std::bad_alloc&) {
      no_memory();
      return;
    }
    turnin_requested = users->count(me) != 0;
  }
  if (turnin_requested) {
    answer(record, line, "\r\rYou have already reqested to join this game\r\r");
    return;
  }

  // Without a number of its own the engine's answer would go to whoever
  // else holds the number: the message waits for a counter that works.
  int32_t trans = transn_read(dir.c_str());
  if (trans == 0) {
    scrlog_cannotopenfile(dir.c_str(), kTransnFile);
    fail(RC_NOFILE, nullptr);
    return;
  }

  if (orders* o = orders_new()) {
    orders_settype(o, order(TURNIN_JOIN).letter);
    orders_settrans(o, trans);
    orders_setempire(o, empire);
    bool passed = append_order(o);
    orders_old(o);
    if (!passed) return;
  } else {
    no_memory();
    return;
  }

  joinrq* rq = joinrq_new();
  if (!rq) {
    no_memory();
    return;
  }
  joinrq_clear(rq);
  joinrq_settrans(rq, trans);
  joinrq_setuser(rq, me);
  joinrq_setempire(rq, empire);
  int rc = joinrq_write(rq);
  joinrq_old(rq);
  if (rc != RC_OK) {
    fail(rc, "joinrq_write");
    return;
  }
  turnin_requested = true;
  try {
    turnin_newrequests.emplace_back(dir, me);
    turnin_requests[dir].insert(me);
  } catch (const std::bad_alloc&) {
    no_memory();
  }
}

void turnin_processsend(user* record, const char* line) {
  said(TURNIN_SEND);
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

  pass_on(TURNIN_SEND, record, [&](orders* o) {
    orders_setships(o, ships);
    orders_setorigin(o, origin.c_str());
    orders_setdest(o, dest.c_str());
  });
}

void turnin_processscout(user* record, const char* line) {
  said(TURNIN_SCOUT);
  std::string w[7];
  if (!enough_words(record, line, w, 3, "\r\rError in scout order.\r\r"))
    return;
  const std::string& origin = word_is(w[2], "from") ? w[3] : w[2];
  pass_on(TURNIN_SCOUT, record, [&](orders* o) {
    orders_setships(o, 1);
    orders_setorigin(o, origin.c_str());
    orders_setdest(o, w[1].c_str());
  });
}

// An order of no fields but the empire: the rest of its line is ignored.
static void simple_order(user* record, turnin_class cls) {
  said(cls);
  pass_on(cls, record, [](orders*) {});
}

void turnin_processplanets(user* record) {
  simple_order(record, TURNIN_PLANETS);
}

void turnin_processfleets(user* record) { simple_order(record, TURNIN_FLEETS); }

void turnin_processmap(user* record, const char* line) {
  said(TURNIN_MAP);
  std::string w[7];
  if (!enough_words(record, line, w, 2, "\r\rError in map order.\r\r")) return;
  int i = word_is(w[1], "planets") ? 2 : 1;
  if (word_is(w[i], "from")) ++i;
  pass_on(TURNIN_MAP, record,
          [&](orders* o) { orders_setcentre(o, w[i].c_str()); });
}

void turnin_processwrite(user* record, const char* line) {
  said(TURNIN_WRITE);
  turnin_tear = false;
  if (strcasecmp(line, "write") == 0 || strcasecmp(line, "write to") == 0) {
    answer(record, line, "\r\rError in write order.\r\r");
    return;
  }
  const char* recip = std::strlen(line) > 6 ? line + 6 : "";
  if (strncasecmp(recip, "to ", 3) == 0) recip += 3;
  char stored[kNameSize];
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
    TextPtr next(iomsg_nextline());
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

  pass_on(TURNIN_WRITE, record, [&](orders* o) {
    orders_setrecip(o, stored);
    orders_settext(o, text.c_str());
  });
}

void turnin_processresign(user* record) {
  said(TURNIN_RESIGN);
  // Until the engine has the resignation the empire plays on: removing
  // the player here would leave it with no one to give it orders.
  if (!pass_on(TURNIN_RESIGN, record, [](orders*) {})) return;

  // The fleets in the order they stand in the file: no index is needed
  // to find them all.
  int32_t me = number_of(record);
  with_new(pfleet_new, pfleet_old, [&](pfleet* f) {
    for (int rc = pfleet_first(f, 0); rc == RC_OK; rc = pfleet_next(f, 0)) {
      // A delete inverts the mark, so a fleet already deleted is left be.
      if (pfleet_getuser(f) != me || pfleet_deleted(f) != 0) continue;
      int drc = pfleet_delete(f);
      if (drc != RC_OK) fail(drc, "pfleet_delete");
    }
  });
  turnin_pack |= TURNIN_PACKPFLEET;

  with_new(player_new, player_old, [&](player* p) {
    if (!looked_up(player_find(p, number_key(record).c_str()), "player_find") ||
        player_deleted(p) != 0)
      return;
    int drc = player_delete(p);
    if (drc != RC_OK) fail(drc, "player_delete");
  });
  turnin_pack |= TURNIN_PACKPLAYER;
  drop_copy(record);

  spool(record, " > resign\r\rYou have been removed from this game.\r\r");
}

// ------------------------------------------------------ help and resend

void turnin_processhelp(user* record, int player) {
  said(TURNIN_HELP);
  if (turnin_helped) return;
  turnin_helped = true;
  char game[kNameSize];
  gamlst_getname(game);
  std::string text = "Orders for game \"";
  text += game;
  text += "\":\r";
  for (const Order& o : kOrders) {
    if (!may_give(o, player != 0)) continue;
    text += o.form;
    text += " - ";
    text += o.does;
    text += '\r';
  }
  text += '\r';
  spool(record, text);
}

void turnin_processresend(user* record) {
  said(TURNIN_RESEND);
  if (turnin_resent) return;
  turnin_resent = true;
  std::string dir = game_dir();
  if (!take_copies(dir)) return;
  char* text = nullptr;
  int64_t date = 0;
  int rc = repcopy_read(dir.c_str(), number_of(record), &text, &date);
  if (rc == RC_NOMEMORY) {
    no_memory();
    return;
  }
  if (rc != RC_OK) {
    spool(record, "There is no report to send again yet.\r\r");
    return;
  }
  try {
    turnin_copy = text;
  } catch (const std::bad_alloc&) {
    std::free(text);
    no_memory();
    return;
  }
  std::free(text);
  spool(record, "Your last report has been sent again.\r\r");
}

void turnin_sendcopy(user* record) {
  if (turnin_copy.empty() || turnin_failed) return;
  post_game_text(record, "Report for game \"", "\" (copy)", scrlog_copyposted,
                 turnin_copy.c_str());
  turnin_copy.clear();
}

// ------------------------------------------------------------ password

void turnin_processpassword(user* record, const char* line) {
  said(TURNIN_PASSWORD);
  Secret secret;
  // Never quoted: the echo of every password line is the same.
  if (!secret_of(line, &secret)) {
    spool(record, " > password ********\r\rError in password order.\r\r");
    return;
  }
  int32_t me = number_of(record);
  bool had = passwd_has(me);
  int rc = passwd_set(me, secret.text.c_str());
  if (rc == RC_NOMEMORY) {
    no_memory();
    return;
  }
  if (rc != RC_OK) {
    fail(rc, "passwd_set");
    return;
  }
  spool(record, had ? "Your password is changed.\r\r"
                    : "Your password is set.  From now on, begin each message "
                      "with the line \"password <your password>\".\r\r");
}
