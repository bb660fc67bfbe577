// The `in` job, end to end: the real binary on a temporary node, with
// inbound netmail built byte by byte, checked by the files it leaves.
#include "turnin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "common.h"
#include "faultrun.h"
#include "fileio.h"
#include "gamlst.h"
#include "golden.h"
#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "plytxt.h"
#include "repcopy.h"
#include "report.h"
#include "tempnode.h"
#include "user.h"
#include "velmora.h"

namespace {

const std::string kPid = "Velmorant/LX 1.01";
// The length 8 keeps the NUL that ends the header; built from the literal alone the string would
// stop after 7 characters. It is what orders.data holds before the first order, so expected
// contents start with it.
const std::string kOrdersHeader("QVR100O\0", 8);

// ------------------------------------------------ expected record bytes

using golden::le16;
using golden::le32;
using golden::name16;

// Each builder gives the bytes that one order adds to orders.data: a type letter, then its fields
// in a fixed order. Tests join them with + after kOrdersHeader, so the sequence of the records is
// checked along with their contents.
std::string J(int32_t trans, const std::string& empire) {
  return "J" + le32(trans) + name16(empire);
}
// The ship count stands last here although the order text gives it first. A scout order leaves the
// same record with 1 ship.
std::string S(const std::string& empire, const std::string& origin,
              const std::string& dest, int32_t ships) {
  return "S" + name16(empire) + name16(origin) + name16(dest) + le32(ships);
}
std::string P(const std::string& empire) { return "P" + name16(empire); }
std::string F(const std::string& empire) { return "F" + name16(empire); }
std::string R(const std::string& empire) { return "R" + name16(empire); }
std::string M(const std::string& empire, const std::string& centre) {
  return "M" + name16(empire) + name16(centre);
}
// The text follows its length without a NUL. The length has 16 bits, so text must stay within
// 65535 bytes; the cast would wrap a longer one.
std::string W(const std::string& empire, const std::string& recip,
              const std::string& text) {
  return "W" + name16(empire) + name16(recip) +
         le16(static_cast<uint16_t>(text.size())) + text;
}

// ------------------------------------------------------- record readers

struct UserRow {
  int32_t number;
  std::string name;
  fidoaddr addr;
  bool direct;
  bool deleted;
};

// The point is written even when it is 0: {2, 250, 5, 0} gives "2:250/5.0".
std::string str(const fidoaddr& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
         std::to_string(a.node) + "." + std::to_string(a.point);
}

struct PlayerRow {
  int32_t number;
  std::string empire;
  bool deleted;
};

struct FleetRow {
  int32_t fleetno, user, ships;
  std::string origin, dest;
  bool deleted;
};

struct JoinRow {
  int32_t trans, user;
  std::string empire;
  bool deleted;
};

// ------------------------------------------------------------- fixture

struct Inbound {
  // The defaults make a message that Ann Smith at 250/5 sends to the desk about Andromeda, not yet
  // received. A test sets only the fields its case is about.
  std::string from = "Ann Smith";
  uint16_t net = 250, node = 5;  // sender
  uint16_t to_net = 250, to_node = 1;
  std::string to = "Velmorant";
  std::string subject = "Andromeda";
  std::string text;
  uint16_t attr = 0;
};

// Each test builds a fresh node, puts messages into its netmail area, runs the real binary as a
// process of its own and then reads what it left. The record modules keep their open file
// themselves and hand out no handle, so each helper opens, works and closes before it returns.
class TurninTest : public ::testing::Test {
 public:  // for the cases of the parameterized tests below
  TempNode node;
  // Empty until with_game or a test sets it. The helpers for players, fleets, joins and orders
  // build their paths from it, so the game must come first.
  std::string game;  // "games/andro/"

  void SetUp() override { node.standard(); }

  void with_game() { game = node.add_game("Andromeda", "andro"); }

  int put(const Inbound& in) {
    MsgFile m;
    m.from = in.from;
    m.to = in.to;
    m.subject = in.subject;
    m.orig_net = in.net;
    m.orig_node = in.node;
    m.dest_net = in.to_net;
    m.dest_node = in.to_node;
    m.attr = in.attr;
    m.text = in.text;
    // Above every message there, replies of earlier runs included.
    int n = 1;
    for (const auto& e :
         std::filesystem::directory_iterator(node.path("netmail")))
      n = std::max(n, std::stoi(e.path().filename().string()) + 1);
    node.write("netmail/" + std::to_string(n) + ".msg", make_msg(m));
    return n;
  }

  int put(const std::string& text, const std::string& from = "Ann Smith") {
    Inbound in;
    in.text = text;
    in.from = from;
    return put(in);
  }

  int run_in(std::string* out = nullptr) { return node.run("in", out); }

  // Runs `in` with no file allowed to grow beyond `bytes`: writes past
  // the limit fail as on a full disk.
  int run_limited(std::size_t bytes) const {
    // The limit and the ignored signal are set in the child only and both survive exec, so the
    // program runs under them while the test process keeps its own.
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets the
      // write fail with an error that the program can handle.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{bytes, bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
      unsetenv("VELMORA");
      execl(VELMORA_BIN, VELMORA_BIN, "in", "-path", node.base().c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and buffered output that the
      // child has from the test process.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A run that ended by a signal gives -1, which no exit code can equal, so a crash is not taken
    // for an expected failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  MsgFile msg(int n) const {
    return parse_msg(node.read("netmail/" + std::to_string(n) + ".msg"));
  }
  // 0x0004 is the received bit, the mark that a message has been dealt with.
  bool received(int n) const { return (msg(n).attr & 0x0004) != 0; }

  // Every message the program posted, in number order.
  std::vector<MsgFile> replies() const {
    // Keeps the number beside each message, because a directory is listed in no fixed order and
    // sorting by name would put 10.msg before 9.msg. Tests rely on the order: r[0] is the reply
    // with the lowest number.
    std::vector<std::pair<long, MsgFile>> found;
    for (const auto& e :
         std::filesystem::directory_iterator(node.path("netmail"))) {
      std::string name = e.path().filename().string();
      MsgFile m = parse_msg(node.read("netmail/" + name));
      if (m.from == kPid) found.emplace_back(std::stol(name), m);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MsgFile> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }

  std::string orders() const { return node.read(game + "orders.data"); }

  // The log without its time stamps: "<status char> <text>" per line.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(node.log());
    std::string line;
    while (std::getline(in, line)) {
      // A log line has the status character in column 0, a blank, a time whose first colon is in
      // column 4, and its text from column 12. Lines of another shape are left out, so an expected
      // list need not name them.
      if (line.size() > 12 && line[1] == ' ' && line[4] == ':')
        out.push_back(line.substr(0, 1) + " " + line.substr(12));
    }
    return out;
  }
  bool logged(const std::string& line) const {
    auto l = log_lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // Fixtures through the record modules themselves.
  void add_user(int32_t number, const std::string& name, fidoaddr addr,
                bool direct = false) {
    node.add_user(number, name, addr, direct);
  }

  std::vector<UserRow> users() const {
    std::vector<UserRow> out;
    std::string base = node.base();
    // No file and no users look the same to the caller. players(), fleets() and joins() do
    // likewise, so a test that expects an empty list also passes when the file was never made.
    if (user_open(base.c_str()) != RC_OK) return out;
    user* u = user_new();
    for (int rc = user_first(u, 0); rc == RC_OK; rc = user_next(u, 0)) {
      char name[36];
      out.push_back({user_getnumber(u), user_getname(name, u), user_getaddr(u),
                     user_getdirect(u) != 0, user_deleted(u) == 1});
    }
    user_old(u);
    user_close();
    return out;
  }

  void add_player(int32_t number, const std::string& empire,
                  bool deleted = false) {
    node.add_player(game, number, empire, deleted);
  }

  std::vector<PlayerRow> players() const {
    std::vector<PlayerRow> out;
    std::string dir = node.path(game);
    if (player_open(dir.c_str()) != RC_OK) return out;
    player* p = player_new();
    for (int rc = player_first(p, 0); rc == RC_OK; rc = player_next(p, 0)) {
      char empire[16];
      out.push_back({player_getnumber(p), player_getempire(empire, p),
                     player_deleted(p) == 1});
    }
    player_old(p);
    player_close();
    return out;
  }

  void add_fleet(int32_t fleetno, int32_t owner, const std::string& origin,
                 const std::string& dest, int32_t ships, bool deleted = false) {
    std::string dir = node.path(game);
    // The first fleet of a game may have no file to go into yet, so a failed open leads to create
    // and a second open. ASSERT_EQ returns from the function on failure, which works only because
    // this one returns void.
    if (pfleet_open(dir.c_str()) != RC_OK) {
      ASSERT_EQ(RC_OK, pfleet_create(dir.c_str()));
      ASSERT_EQ(RC_OK, pfleet_open(dir.c_str()));
    }
    pfleet* f = pfleet_new();
    pfleet_setfleetno(f, fleetno);
    pfleet_setuser(f, owner);
    pfleet_setorigin(f, origin.c_str());
    pfleet_setdest(f, dest.c_str());
    pfleet_setships(f, ships);
    EXPECT_EQ(RC_OK, pfleet_write(f));
    // Written first and deleted after, so that the file has held a real record and the deletion is
    // what marks it.
    if (deleted) {
      EXPECT_EQ(RC_OK, pfleet_delete(f));
    }
    pfleet_old(f);
    pfleet_close();
  }

  std::vector<FleetRow> fleets() const {
    std::vector<FleetRow> out;
    std::string dir = node.path(game);
    if (pfleet_open(dir.c_str()) != RC_OK) return out;
    pfleet* f = pfleet_new();
    for (int rc = pfleet_first(f, 0); rc == RC_OK; rc = pfleet_next(f, 0)) {
      char o[16], d[16];
      out.push_back({pfleet_getfleetno(f), pfleet_getuser(f),
                     pfleet_getships(f), pfleet_getorigin(o, f),
                     pfleet_getdest(d, f), pfleet_deleted(f) == 1});
    }
    pfleet_old(f);
    pfleet_close();
    return out;
  }

  std::vector<JoinRow> joins() const {
    std::vector<JoinRow> out;
    std::string dir = node.path(game);
    if (joinrq_open(dir.c_str()) != RC_OK) return out;
    joinrq* j = joinrq_new();
    for (int rc = joinrq_first(j, 0); rc == RC_OK; rc = joinrq_next(j, 0)) {
      char e[16];
      out.push_back({joinrq_gettrans(j), joinrq_getuser(j),
                     joinrq_getempire(e, j), joinrq_deleted(j) == 1});
    }
    joinrq_old(j);
    joinrq_close();
    return out;
  }

  // Ann Smith (user 1 at 2:250/5.0) plays Andromeda as "Ann Empire".
  void ann_plays() {
    // with_game must come first: add_player writes into the directory named by game.
    with_game();
    add_user(1, "Ann Smith", {2, 250, 5, 0});
    add_player(1, "Ann Empire");
  }
};

// The body of a posted message: its text after the leading kludge lines.
std::string body(const MsgFile& m) {
  std::size_t at = 0;
  // Each pass skips one line that starts with \x01, up to and with its CR: "\x01MSGID: a\rHello"
  // leaves "Hello". A kludge line without a CR is the last thing in the text, so nothing is left
  // after it.
  while (at < m.text.size() && m.text[at] == '\x01') {
    std::size_t cr = m.text.find('\r', at);
    at = cr == std::string::npos ? m.text.size() : cr + 1;
  }
  return m.text.substr(at);
}

bool sent_direct(const MsgFile& m) {
  // The control byte is a string of its own because "\x01F" would be read as the one byte 0x1F.
  return m.text.find(std::string(1, '\x01') + "FLAGS DIR\r") !=
         std::string::npos;
}

// ------------------------------------------------------------ start-up

struct StartupCase {
  // Names the case in a failure and also selects its setup in the test below, so both places must
  // use the same words.
  const char* what;
  int status;
  const char* console;  // expected somewhere in what the run printed
};

TEST(TurninStartup, FailuresStopWithTheirMessageAndCode) {
  const StartupCase cases[] = {
      {"no config", 3, "! Cannot read config file %svelmora.data\n"},
      {"bad config line", 10, "! Bad command in line 2 of %svelmora.data\n"},
      {"log unopenable", 3, "! Cannot open log file %snolog/x.log\n"},
      {"no address", 2, "! No primary address given in %svelmora.data\n"},
      {"netmail unopenable", 3, "! Cannot open netmail directory %snomail\n"},
      {"no game list", 3, "! Cannot open game list %sgamelist.data\n"},
      {"bad game list line", 10, "! Bad line 1 in game line %sgamelist.data\n"},
      {"bad detail file", 2, "! Bad detail file (line 2 in %sgamelist.data)\n"},
      {"bad user.data header", 4, "! Bad header in file %suser.data\n"},
      {"journal unplayable", 3, "! Cannot play back %svelmora.journal\n"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempNode node;
    std::string what = c.what;
    if (what != "no config") node.standard();
    if (what == "bad config line")
      node.write("velmora.data", "name Velmorant\nbogus line\n");
    if (what == "log unopenable")
      node.standard("logfile " + node.base() + "nolog/x.log\n");
    if (what == "no address") node.standard("", "");
    if (what == "netmail unopenable")
      node.write("velmora.data",
                 "netmail " + node.base() + "nomail\naddress 2:250/1.0\n");
    if (what == "no game list") node.remove("gamelist.data");
    if (what == "bad game list line")
      node.add_game("Long", std::string(50, 'g'));  // a path of 80+
    if (what == "bad detail file") {
      node.add_game("Good", "good");
      node.mkdir("games/bad");
      node.write("games/bad/detail.data", "planets 5\n");
      node.append("gamelist.data", node.base() + "games/bad/\n");
    }
    if (what == "journal unplayable") node.mkdir("velmora.journal");
    if (what == "bad user.data header") {
      node.write("user.data", std::string("VLM10XF\0", 8));
      node.write("user1.index", std::string("VLM10U1\0", 8));
      node.write("user2.index", std::string("VLM10U2\0", 8));
    }
    std::string out;
    EXPECT_EQ(c.status, node.run("in", &out));
    char expected[512];
    std::snprintf(expected, sizeof expected, c.console, node.base().c_str());
    EXPECT_NE(std::string::npos, out.find(expected)) << out;
    EXPECT_EQ(std::string::npos, out.find("Finished!")) << out;
    EXPECT_FALSE(node.exists("velmora.sem"));
  }
}

TEST_F(TurninTest, MissingUserFilesAreCreatedAndAnEmptyAreaFinishes) {
  std::string out;
  EXPECT_EQ(0, run_in(&out));
  EXPECT_TRUE(node.exists("user.data"));
  EXPECT_EQ(std::string("VLM10UF\0", 8), node.read("user.data"));
  // The whole log is compared, so the order of the start-up steps is fixed here: configuration,
  // netmail area, game list, then the user file, which is created before it is opened because it
  // was missing.
  auto l = log_lines();
  const std::vector<std::string> expected = {
      "* Running turn input module",
      "- Config file " + node.base() + "velmora.data read successfully",
      "- Netmail area " + node.base() + "netmail opened successfully",
      "- Game list " + node.base() + "gamelist.data read successfully",
      "+ File " + node.base() + "user.data created successfully",
      "- File " + node.base() + "user.data opened successfully",
      "- Finished!",
  };
  EXPECT_EQ(expected, l);
  // The progress text goes to the console only: the log compared above does not have it.
  EXPECT_NE(std::string::npos, out.find("Scanning...\r")) << out;
}

// ------------------------------------------------------ the sender

TEST_F(TurninTest, NewcomerIsRegisteredAndToldTheGamesOnOffer) {
  for (const char* g : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"})
    node.add_game(g, g);
  Inbound in;
  in.subject = "Nowhere";
  in.text = "join as Foo\r";
  int n = put(in);
  ASSERT_EQ(0, run_in());

  auto u = users();
  ASSERT_EQ(1u, u.size());
  EXPECT_EQ(1, u[0].number);
  EXPECT_EQ("Ann Smith", u[0].name);
  EXPECT_EQ("2:250/5.0", str(u[0].addr));
  EXPECT_FALSE(u[0].direct);

  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Game not found", r[0].subject);
  EXPECT_EQ("Ann Smith", r[0].to);
  EXPECT_EQ(250, r[0].dest_net);
  EXPECT_EQ(5, r[0].dest_node);
  // The list runs backwards through the game list file.
  EXPECT_EQ(
      "Sorry, the game \"Nowhere\" is not one of the games on offer at this "
      "system.  A full list of available games is shown below:\r\r"
      "           Epsilon             Delta             Gamma              "
      "Beta\r             Alpha\r",
      body(r[0]));
  EXPECT_TRUE(received(n));
  EXPECT_TRUE(logged("+ \"Game not found\" posted to Ann Smith, 2:250/5.0"));
}

TEST_F(TurninTest, LongGameListStopsNearAThousandCharacters) {
  for (int i = 0; i < 70; ++i)
    node.add_game("G" + std::to_string(i), "g" + std::to_string(i));
  Inbound in;
  in.subject = std::string(71, 'x');  // the longest subject a header holds
  in.text = "info\r";
  put(in);
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  std::string text = body(r[0]);
  std::string head = "Sorry, the game \"" + std::string(71, 'x') +
                     "\" is not one of the games on offer at this system.  A "
                     "full list of available games is shown below:\r\r";
  ASSERT_EQ(0u, text.find(head));
  // Names are added while the text is shorter than 1000 characters.
  std::size_t names = 0, len = head.size();
  // The head takes 188 characters and a full line of four names 73. After 11 lines the length is
  // 991, still below 1000, so a 45th name goes in: 1009, and 1010 with the closing CR. The length
  // is tested before each name, so a text can pass 1000 by one name and its CR but stays below
  // 1024.
  while (len < 1000) {
    len += 18;
    if (++names % 4 == 0) len += 1;
  }
  if (names % 4) len += 1;
  EXPECT_EQ(len, text.size());
  EXPECT_LT(text.size(), 1024u);
  EXPECT_NE(std::string::npos, text.find("               G69"));
}

TEST_F(TurninTest, KnownNameFromAnotherAddressIsADuplicate) {
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0}, true);
  Inbound in;
  in.from = "ANN SMITH";  // names are the same whatever their case
  in.node = 77;
  in.text = "join as Thief\r";
  int n = put(in);
  ASSERT_EQ(0, run_in());

  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Duplicate name", r[0].subject);
  EXPECT_EQ("Ann Smith", r[0].to);
  EXPECT_EQ(250, r[0].dest_net);
  EXPECT_EQ(77, r[0].dest_node);
  EXPECT_FALSE(sent_direct(r[0]));  // the default for new users: routed
  EXPECT_EQ(
      "Sorry, the user \"Ann Smith\" is already registered at this system "
      "from a different address.  If you suspect this user is someone else, "
      "please contact the sysop or write under a different user name.",
      body(r[0]));
  auto u = users();
  ASSERT_EQ(1u, u.size());
  EXPECT_EQ("2:250/5.0", str(u[0].addr));
  EXPECT_TRUE(u[0].direct);
  EXPECT_TRUE(received(n));
  EXPECT_FALSE(node.exists(game + "orders.data"));  // the game was not opened
  EXPECT_TRUE(logged("+ \"Duplicate name\" posted to Ann Smith, 2:250/77.0"));
}

// A From name is a stranger's text: on the console and in the log its
// control bytes are escaped, while the answer goes to the name as written.
TEST_F(TurninTest, ControlBytesInTheSenderNeverReachTheTerminal) {
  const std::string name = "Mallory\x1b]0;owned\x07\x9b";
  const std::string shown = "Mallory^[]0;owned^G\\x9b";
  Inbound in;
  in.from = name;
  in.subject = "Nowhere";
  in.text = "info\r";
  put(in);
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  for (const std::string& text : {out, node.log()}) {
    EXPECT_EQ(std::string::npos, text.find_first_of("\x1b\x07\x9b")) << text;
    EXPECT_NE(std::string::npos,
              text.find("Processing netmail from " + shown + ", 2:250/5.0\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\"Game not found\" posted to " +
                                           shown + ", 2:250/5.0\n"))
        << text;
  }
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(name, r[0].to);
}

TEST_F(TurninTest, NameBeginningWithANumberIsOnlyAName) {
  with_game();
  // Read as a number, "12 Rangers" would give 12 and find this user, who is also a player at the
  // same address. The order would then be recorded for Twelve Empire.
  add_user(12, "Twelve", {2, 250, 5, 0});
  add_player(12, "Twelve Empire");
  // Same node as user 12: must not act as user 12.
  put("send 5 A B\r", "12 Rangers");
  Inbound other;
  other.from = "12 Rangers";
  other.node = 99;  // elsewhere: must not be told user 12's name is taken
  other.text = "info\r";
  put(other);
  ASSERT_EQ(0, run_in());

  auto u = users();
  ASSERT_EQ(2u, u.size());
  EXPECT_EQ(13, u[1].number);
  EXPECT_EQ("12 Rangers", u[1].name);
  EXPECT_EQ(kOrdersHeader, orders());
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("Reply to orders for game \"Andromeda\"", r[0].subject);
  EXPECT_EQ(" > send 5 A B\r\rOrder not valid until player accepted\r\r",
            body(r[0]));
  // The second message came from elsewhere under the same name.
  EXPECT_EQ("Duplicate name", r[1].subject);
  EXPECT_EQ("12 Rangers", r[1].to);
}

TEST_F(TurninTest, AddressPartsAreComparedAsStored) {
  with_game();
  // FMPT gives a point beyond 16 bits: stored as its low 16 bits.
  const std::string far = std::string(1, '\x01') + "FMPT 70000\rinfo\r";
  // The second message is the real test: 70000 - 65536 = 4464 is what the file holds, and
  // comparing that with the full 70000 would refuse the same sender as a duplicate.
  put(far);
  put(far);
  ASSERT_EQ(0, run_in());
  auto u = users();
  ASSERT_EQ(1u, u.size());
  EXPECT_EQ(70000 & 0xffff, u[0].addr.point);
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("Reply to orders for game \"Andromeda\"", r[1].subject);
  // Replies go to the address as stored.
  EXPECT_NE(std::string::npos, r[1].text.find("\x01TOPT 4464\r"));
}

TEST_F(TurninTest, ConfiguredDirectDefaultGoesToNewUsersAndDuplicates) {
  node.standard("direct\n");
  with_game();
  // Ann is stored as routed against a default of direct, so her refused message shows that the
  // default decides for duplicates.
  add_user(1, "Ann Smith", {2, 250, 5, 0}, false);
  put("info\r", "Newcomer");
  Inbound dup;
  dup.node = 8;
  dup.text = "info\r";
  put(dup);
  ASSERT_EQ(0, run_in());
  auto u = users();
  ASSERT_EQ(2u, u.size());
  EXPECT_TRUE(u[1].direct);
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("Newcomer", r[0].to);
  EXPECT_TRUE(sent_direct(r[0]));
  EXPECT_EQ("Duplicate name", r[1].subject);
  EXPECT_TRUE(sent_direct(r[1]));  // the default, not Ann's own choice
}

TEST_F(TurninTest, NewUsersAreNumberedAboveTheHighest) {
  with_game();
  add_user(7, "Old Timer", {2, 250, 3, 0});
  // Two newcomers arrive in the same run, so the number given to the first must already count for
  // the second: 8, then 9.
  put("info\r", "First New");
  put("info\r", "Second New");
  ASSERT_EQ(0, run_in());
  auto u = users();
  ASSERT_EQ(3u, u.size());
  EXPECT_EQ(8, u[1].number);
  EXPECT_EQ(9, u[2].number);
}

// The last entry of the number index leads to a record whose number was
// changed under it: the index is rebuilt, the newcomer still gets the
// number above the highest, and the mended index is kept.
TEST_F(TurninTest, ABadLastNumberEntryIsMendedAndTheNewcomerNumbered) {
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  add_user(2, "Bob", {2, 250, 6, 0});
  add_user(3, "Cy", {2, 250, 7, 0});
  std::string d = node.read("user.data");
  d[8 + 2 * 50 + 1] = '\0';  // Cy's number 3 is now 0
  node.write("user.data", d);
  int n = put("info\r", "Dee");
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(logged("? Index of " + node.base() +
                     "user1.index rebuilt from its data file"));
  EXPECT_TRUE(received(n));
  auto u = users();
  ASSERT_EQ(4u, u.size());
  EXPECT_EQ("Dee", u[3].name);
  EXPECT_EQ(3, u[3].number);
  EXPECT_EQ(std::string("VLM10U1\0", 8) + le32(8 + 2 * 50) + le32(0) + le32(8) +
                le32(1) + le32(8 + 50) + le32(2) + le32(8 + 3 * 50) + le32(3),
            node.read("user1.index"));
}

// The mend outlives the message that found it, even one that is undone.
TEST_F(TurninTest, AMendFoundByAnUndoneMessageStands) {
  with_game();
  node.mkdir(game + "transaction.data");  // the join cannot pass
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  add_user(2, "Bob", {2, 250, 6, 0});
  std::string d = node.read("user.data");
  d[8 + 50 + 1] = '\0';  // Bob's number 2 is now 0
  node.write("user.data", d);
  int n = put("join Foo\r", "Dee");
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(logged("! Message " + std::to_string(n) +
                     " undone, left for the next run"));
  EXPECT_EQ(d, node.read("user.data"));
  EXPECT_EQ(
      std::string("VLM10U1\0", 8) + le32(8 + 50) + le32(0) + le32(8) + le32(1),
      node.read("user1.index"));
}

// A name index out of order hides a known sender from the binary search:
// the index is found out of order and rebuilt before anyone is
// registered, and the sender stays who they were.
TEST_F(TurninTest, ANameIndexOutOfOrderRegistersNoOneTwice) {
  with_game();
  const char* names[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};
  for (int i = 0; i < 5; ++i)
    add_user(i + 1, names[i], {2, 250, static_cast<uint16_t>(5 + i), 0});
  std::string x = node.read("user2.index");
  std::string first = x.substr(8, 40);
  x.replace(8, 40, x.substr(8 + 4 * 40, 40));  // Eve Bob Cy Dee Ann
  x.replace(8 + 4 * 40, 40, first);
  node.write("user2.index", x);
  int n = put("info\r", "Ann");
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(logged("? Index of " + node.base() +
                     "user2.index rebuilt from its data file"));
  EXPECT_TRUE(received(n));
  EXPECT_EQ(5u, users().size());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Ann", r[0].to);
}

// ------------------------------------------------------------ the reply

TEST_F(TurninTest, ReplyGoesFromTheAddressWrittenToAndDirectTakesEffect) {
  node.standard("address 2:250/9.0\n");
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  Inbound in;
  in.subject = "ANDROMEDA";  // game names ignore letter case
  in.to_node = 9;
  // The direct order comes first, and the reply to this very message goes out direct already.
  in.text = "direct\rfoo\r";
  int n = put(in);
  ASSERT_EQ(0, run_in());

  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Reply to orders for game \"Andromeda\"", r[0].subject);
  EXPECT_EQ("Ann Smith", r[0].to);
  EXPECT_EQ(250, r[0].orig_net);
  EXPECT_EQ(9, r[0].orig_node);
  EXPECT_EQ(5, r[0].dest_node);
  EXPECT_EQ(0x0101, r[0].attr);  // pvt and loc
  EXPECT_TRUE(sent_direct(r[0]));
  EXPECT_EQ(
      "All responses now sent directly.\r\r"
      " > foo\r\rCannot understand this order\r\r",
      body(r[0]));
  EXPECT_TRUE(users()[0].direct);
  EXPECT_TRUE(received(n));

  // And back to routed.
  put("routed\r");
  ASSERT_EQ(0, run_in());
  r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_FALSE(sent_direct(r[1]));
  EXPECT_EQ("All responses now sent routed.\r\r", body(r[1]));
  EXPECT_FALSE(users()[0].direct);
}

// Each answer names the order message it answers (^AREPLY with its
// MSGID), so that mail readers thread it under the player's order; an
// order without a MSGID gets an answer without REPLY.
TEST_F(TurninTest, AnswersCarryTheOrdersMsgidAsReply) {
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  add_user(2, "Bob Brown", {2, 250, 6, 0});
  // One row for each kind of answer: to orders, to a taken name and to an unknown game, and then
  // one order without a MSGID. The second sender is stored at node 6 but writes from node 66,
  // hence the duplicate.
  const struct {
    const char* from;
    uint16_t node;
    const char* subject;
    const char* msgid;  // null: the order has none
    const char* answer;
  } cases[] = {
      {"Ann Smith", 5, "Andromeda", "2:250/5 0000abcd",
       "Reply to orders for game \"Andromeda\""},
      {"Bob Brown", 66, "Andromeda", "2:250/66 12345678", "Duplicate name"},
      {"Cyd Corr", 7, "Nowhere", "2:250/7@fidonet 0badcafe", "Game not found"},
      {"Ann Smith", 5, "Andromeda", nullptr,
       "Reply to orders for game \"Andromeda\""},
  };
  for (const auto& c : cases) {
    Inbound in;
    in.from = c.from;
    in.node = c.node;
    in.subject = c.subject;
    in.text = (c.msgid ? "\x01MSGID: " + std::string(c.msgid) + "\r"
                       : std::string()) +
              "info\r";
    put(in);
  }
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(4u, r.size());
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].from);
    EXPECT_EQ(cases[i].answer, r[i].subject);
    std::size_t reply = r[i].text.find("\x01REPLY");
    if (!cases[i].msgid) {
      EXPECT_EQ(std::string::npos, reply) << r[i].text;
      continue;
    }
    // Right after our own MSGID line.
    ASSERT_NE(std::string::npos, reply) << r[i].text;
    // The first CR ends the reply's own MSGID line; REPLY must start at the very next byte.
    EXPECT_EQ(r[i].text.find('\r') + 1, reply);
    const std::string want = "\x01REPLY: " + std::string(cases[i].msgid) + "\r";
    EXPECT_EQ(want, r[i].text.substr(reply, want.size()));
  }
}

// A node in two zones answers from the address the order came to, with
// INTL even though both ends are in that zone: the tosser takes the zones
// from INTL alone.
TEST_F(TurninTest, TwoZoneNodeAnswersInTheOrdersZone) {
  node.standard("address 21:1/100.0\n");
  with_game();
  Inbound in;
  in.from = "Zed Zone";
  in.net = 1;
  in.node = 5;
  in.to_net = 1;
  in.to_node = 100;
  // INTL names the receiver first and the sender second, so the two addresses change places in the
  // answer checked below.
  in.text = "\x01INTL 21:1/100 21:1/5\rinfo\r";
  put(in);
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(1, r[0].orig_net);
  EXPECT_EQ(100, r[0].orig_node);
  EXPECT_NE(std::string::npos, r[0].text.find("\x01INTL 21:1/5 21:1/100\r"))
      << r[0].text;
  EXPECT_EQ(0u, r[0].text.find("\x01MSGID: 21:1/100.0 "));
}

TEST_F(TurninTest, NoOrdersNoReplyButReceived) {
  with_game();
  // An empty text, and one made only of lines that are skipped. Neither gives anything to say, yet
  // both senders must be registered and both messages marked, or the next run would take them
  // again.
  int a = put("");
  int b =
      put("; only a comment\r\r\x01"
          "PID: x\r",
          "Bob");
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(received(a));
  EXPECT_TRUE(received(b));
  EXPECT_EQ(2u, users().size());
  // A second run takes nothing.
  std::string before = node.read("netmail/1.msg");
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  EXPECT_EQ(std::string::npos, out.find("Processing netmail")) << out;
  EXPECT_EQ(before, node.read("netmail/1.msg"));
}

namespace {
// Another program takes the name of message `swap_number` in the moment
// the run commits (at its journal): the message read goes away, a new one
// comes under its number.
std::string swap_dir;
int swap_number = 0;
std::string swap_bytes;
int swap_at_the_journal(fio_kind, const char* path) {
  if (swap_number == 0 || !std::string(path).ends_with("velmora.journal"))
    return 0;
  std::string name = swap_dir + std::to_string(swap_number) + ".msg";
  std::rename(name.c_str(), (swap_dir + "away").c_str());
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f) {
    std::fwrite(swap_bytes.data(), 1, swap_bytes.size(), f);
    std::fclose(f);
  }
  swap_number = 0;
  return 0;
}
}  // namespace

// The message read is the one handled: its orders and its reply stand,
// and the new file under its number is neither marked nor lost, but read
// by the next run. The commit holds the file that was read from its notes
// on, so the mark goes to that file, wherever it went.
TEST_F(TurninTest, AMessageReplacedDuringTheRunIsAnsweredAndTheNewOneKept) {
  ann_plays();
  node.write(game + "detail.data",
             "name Andromeda\nplanets 50\nxmin -10\nxmax 12\n"
             "ymin -7\nymax 9\nmaxdist 30\nspeed 3\n");
  int a = put("fleets\rinfo\r");  // an order and an answer
  const std::string old = node.read("netmail/" + std::to_string(a) + ".msg");
  Inbound bob;
  bob.from = "Bob";
  bob.text = "";
  int b = put(bob);  // what comes under a's number; taken away again
  swap_bytes = node.read("netmail/" + std::to_string(b) + ".msg");
  node.remove("netmail/" + std::to_string(b) + ".msg");
  swap_dir = node.path("netmail/");
  swap_number = a;
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    fio_hook = swap_at_the_journal;
    _exit(fault_velmora(node.base(), "in"));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Handled and marked received: that mark is all that changed.
  std::string away = node.read("netmail/away");
  ASSERT_EQ(old.size(), away.size());
  EXPECT_EQ(0x0004, msgfile::get16(away, msgfile::kAttrAt));
  away[msgfile::kAttrAt] = old[msgfile::kAttrAt];
  EXPECT_EQ(old, away);
  EXPECT_EQ(swap_bytes, node.read("netmail/" + std::to_string(a) + ".msg"));
  EXPECT_EQ(kOrdersHeader + F("Ann Empire"), orders());
  ASSERT_EQ(1u, replies().size());
  EXPECT_EQ("Ann Smith", replies()[0].to);
  EXPECT_NE(std::string::npos, replies()[0].text.find("Settings for game"));
  EXPECT_FALSE(received(a));
  // The next run takes the new message.
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(received(a));
  EXPECT_EQ(2u, users().size());
}

TEST_F(TurninTest, InfoShowsTheGameSettings) {
  // The values differ from each other, so two that changed places would show. The galaxy line
  // gives xmin,ymin..xmax,ymax, which is not the order of the detail file.
  game = node.add_game("Andromeda", "andro",
                       "name Andromeda\nplanets 50\nxmin -10\nxmax 12\n"
                       "ymin -7\nymax 9\nmaxdist 30\nspeed 3\n");
  put("INFO please\r");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(
      "Settings for game \"Andromeda\"\r"
      "Planets:             50\r"
      "Galaxy size:         -10,-7..12,9\r"
      "Max travel distance: 30\r"
      "Ship speed:          3\r\r",
      body(r[0]));
}

// The game list reads every detail file at start-up; one that is gone by
// the time "info" runs gives no text at all.
TEST_F(TurninTest, InfoWithAnUnreadableDetailFileSaysNothing) {
  with_game();
  std::string base = node.base(), dir = node.path(game);
  int line = 0;
  ASSERT_EQ(RC_OK, gamlst_open(base.c_str(), &line));
  // turnin_processinfo is given only the user. The game comes from the entry found here and the
  // answer goes into the file opened next with plytxt_open, so both must be in place before the
  // call.
  ASSERT_EQ(RC_OK, gamlst_find("andromeda"));
  ASSERT_EQ(RC_OK, plytxt_open(dir.c_str()));
  user* u = user_new();
  user_setnumber(u, 5);
  turnin_processinfo(u);
  // Texts are kept by user number, so this one is asked for with the 5 set above, and the caller
  // frees what it gets.
  char* text = plytxt_read(5);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0u, std::string(text).find("Settings for game \"Andromeda\"\r"));
  std::free(text);
  node.remove(game + "detail.data");
  turnin_processinfo(u);
  text = plytxt_read(5);
  EXPECT_TRUE(text == nullptr || *text == '\0');
  std::free(text);
  user_old(u);
  plytxt_close();
  gamlst_close();
}

// --------------------------------------------------------- game orders

TEST_F(TurninTest, EveryOrderTypeIsAppendedByteExactly) {
  ann_plays();
  // One message with every kind of order record except the join. resign has to be last, since
  // orders after it are no longer carried out. A scout is stored as a fleet of 1 ship.
  put("send 12 ships from Sol to Vega\r"
      "scout Rigel from Sol\r"
      "list planets\r"
      "fleets\r"
      "map planets from Sol\r"
      "write to Bob\r"
      "Hello Bob\r"
      "\r"
      "resign\r");
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(kOrdersHeader + S("Ann Empire", "Sol", "Vega", 12) +
                S("Ann Empire", "Sol", "Rigel", 1) + P("Ann Empire") +
                F("Ann Empire") + M("Ann Empire", "Sol") +
                W("Ann Empire", "Bob", "Hello Bob\r") + R("Ann Empire"),
            orders());
}

TEST_F(TurninTest, SendScoutAndMapWordVariantsGiveTheSameRecords) {
  ann_plays();
  // The first four lines must all give the same record: from, to and ships may be left out, blanks
  // and tabs may repeat, and words after the destination are ignored. "-3x" counts as -3, since
  // the number ends at the first other character, while "many" holds no number and is refused.
  // ThisNameIsMuchTooLong is cut to 15 characters.
  put("send 12 ships from Sol to Vega\r"
      "SEND 12 Sol Vega\r"
      "send 12 ship Sol to Vega extra words\r"
      "send\t 12  from   Sol Vega\r"
      "send -3x Sol Vega\r"
      "send many Sol Vega\r"
      "send 12 Sol\r"
      "send 12 ThisNameIsMuchTooLong Vega\r"
      "scout Rigel from Sol\r"
      "scout Rigel Sol\r"
      "scout Rigel\r"
      "map planets from Sol\r"
      "map Sol\r"
      "map from Sol\r"
      "map\r"
      "planetsX\r"
      "fleets of mine\r");
  ASSERT_EQ(0, run_in());
  std::string send = S("Ann Empire", "Sol", "Vega", 12);
  std::string scout = S("Ann Empire", "Sol", "Rigel", 1);
  std::string map = M("Ann Empire", "Sol");
  EXPECT_EQ(kOrdersHeader + send + send + send + send +
                S("Ann Empire", "Sol", "Vega", -3) +
                S("Ann Empire", "ThisNameIsMuchT", "Vega", 12) + scout + scout +
                map + map + map + P("Ann Empire") + F("Ann Empire"),
            orders());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(
      " > send many Sol Vega\r\rError in send.\r\r"
      " > send 12 Sol\r\rError in send.\r\r"
      " > scout Rigel\r\rError in scout order.\r\r"
      " > map\r\rError in map order.\r\r",
      body(r[0]));
}

TEST_F(TurninTest, JoinRequestsCarryTransactionNumbers) {
  with_game();
  // The word "as" after join is skipped, so the empire is Foo Empire. The 20 letters of the second
  // message are cut to 15. In the third, the first four lines name no empire and use up no number;
  // Again gets 3, and Third fails because a request is already on file.
  put("join as Foo Empire\r", "Ann");
  put("JOIN ABCDEFGHIJKLMNOPQRST\r", "Bob");
  put("join\rjoin \rjoin as \rjoin   \rjoin Again\rjoin Third\r", "Cy");
  put("join Second\r", "Ann");
  ASSERT_EQ(0, run_in());

  EXPECT_EQ(kOrdersHeader + J(1, "Foo Empire") + J(2, "ABCDEFGHIJKLMNO") +
                J(3, "Again"),
            orders());
  auto j = joins();
  ASSERT_EQ(3u, j.size());
  EXPECT_EQ(1, j[0].trans);
  EXPECT_EQ(1, j[0].user);
  EXPECT_EQ("Foo Empire", j[0].empire);
  EXPECT_EQ(2, j[1].trans);
  EXPECT_EQ(2, j[1].user);
  EXPECT_EQ("ABCDEFGHIJKLMNO", j[1].empire);
  EXPECT_EQ(3, j[2].user);
  // The file holds the next free number, 4, low byte first.
  EXPECT_EQ(std::string("\x04\0\0\0", 4), node.read(game + "transaction.data"));

  auto r = replies();
  ASSERT_EQ(2u, r.size());  // Ann and Bob's joins produce no text
  const std::string need = " > join\r\rYou need to specify an empire name\r\r";
  EXPECT_EQ(need + need + need + need +
                " > join Third\r\rYou have already reqested to join this "
                "game\r\r",
            body(r[0]));
  EXPECT_EQ("Cy", r[0].to);
  EXPECT_EQ(" > join Second\r\rYou have already reqested to join this game\r\r",
            body(r[1]));
  EXPECT_EQ("Ann", r[1].to);
}

// The engine's answer marks a request deleted; until the file is packed
// that request still stands for its user.
TEST_F(TurninTest, AnsweredRequestBlocksASecondJoinUntilPacked) {
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  std::string dir = node.path(game);
  ASSERT_EQ(RC_OK, joinrq_create(dir.c_str()));
  ASSERT_EQ(RC_OK, joinrq_open(dir.c_str()));
  joinrq* j = joinrq_new();
  joinrq_settrans(j, 7);
  joinrq_setuser(j, 1);
  joinrq_setempire(j, "Ann Empire");
  ASSERT_EQ(RC_OK, joinrq_write(j));
  ASSERT_EQ(RC_OK, joinrq_delete(j));
  joinrq_old(j);
  joinrq_close();
  std::string before = node.read(game + "joinrq.data");
  put("join Phoenix\r");
  ASSERT_EQ(0, run_in());
  EXPECT_LE(orders().size(), kOrdersHeader.size());  // no join passed on
  EXPECT_EQ(before, node.read(game + "joinrq.data"));
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(
      " > join Phoenix\r\rYou have already reqested to join this game\r\r",
      body(r[0]));
}

// A name is judged as it is stored: blanks that fill its 15 characters
// leave an empire with no name, whatever follows them.
TEST_F(TurninTest, EmpireNamesOfOnlyBlanksAreRefused) {
  with_game();
  // Five joins, four with nothing but blanks in the 15 characters that are kept: in the third and
  // fourth the name Late starts at the 16th and is cut off. The last gets number 1, which shows
  // that the refused ones took none.
  put("join\t\t\r"
      "join as \t \t\r"
      "join " +
          std::string(15, ' ') +
          "Late\r"
          "join as " +
          std::string(10, ' ') +
          "\t\t\t\t\tLate\r"
          "join  Fine\r",
      "Dee");
  ASSERT_EQ(0, run_in());
  // One blank separates join from the name; the second belongs to it and is kept in front of Fine.
  EXPECT_EQ(kOrdersHeader + J(1, " Fine"), orders());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  const std::string need = " > join\r\rYou need to specify an empire name\r\r";
  EXPECT_EQ(need + need + need + need, body(r[0]));
}

// Without a number of its own a join's answer would reach whoever else
// holds that number: the message is undone whole, newcomer and all, and
// waits for a counter that works; the sysop is told.
TEST_F(TurninTest, JoinWithoutATransactionNumberWaitsForTheNextRun) {
  with_game();
  node.add_game("Bootes", "bootes");
  node.mkdir(game + "transaction.data");  // neither readable nor creatable
  int n = put("join Foo\r", "Ann");
  // The second sender writes to a game whose counter works, so this message shows that the undoing
  // reaches the first one alone.
  Inbound bob;
  bob.from = "Bob";
  bob.subject = "Bootes";
  bob.text = "join Bar\r";
  int b = put(bob);
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(
      logged("! Cannot open file " + node.path(game) + "transaction.data"));
  EXPECT_TRUE(logged("! Message " + std::to_string(n) +
                     " undone, left for the next run"));
  EXPECT_FALSE(node.exists(game + "orders.data"));  // made by the message
  EXPECT_EQ(kOrdersHeader + J(1, "Bar"), node.read("games/bootes/orders.data"));
  EXPECT_TRUE(joins().empty());
  EXPECT_FALSE(received(n));
  EXPECT_TRUE(received(b));
  auto u = users();
  ASSERT_EQ(1u, u.size());  // Ann's registration went with her message
  EXPECT_EQ("Bob", u[0].name);
}

TEST_F(TurninTest, WriteTakesItsTextUpToTheFirstEmptyLine) {
  ann_plays();
  // "all" is stored as * and "system" as an empty recipient. The control line is dropped from the
  // text while the ; line stays, since inside a text it is no comment. "write to" without a
  // recipient takes no text: the line after it is read as an order again, and that "write " with
  // its blank passes with an empty name.
  put("write to all\r"
      "Greetings, all.\r"
      "\x01Via somewhere\r"
      "; not an order here\r"
      "\r"
      "write system\r"
      "Dear sysop\r"
      "\r"
      "write to\r"
      "write \r"
      "\r"
      "write to Someone With A Long Name\r"
      "Body\r"
      "\r"
      "fleets\r"
      "write Bob\r");  // the last line: an empty text
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(kOrdersHeader +
                W("Ann Empire", "*", "Greetings, all.\r; not an order here\r") +
                W("Ann Empire", "", "Dear sysop\r") + W("Ann Empire", "", "") +
                W("Ann Empire", "Someone With A Long Name", "Body\r") +
                F("Ann Empire") + W("Ann Empire", "Bob", ""),
            orders());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(" > write to\r\rError in write order.\r\r", body(r[0]));
}

TEST_F(TurninTest, TearLineEndsAWriteTextAndTheOrders) {
  ann_plays();
  // The tear line closes the text without an empty line, and fleets after it is no longer read.
  // The second message has the tear line between plain orders, with the same effect.
  put("write to Bob\r"
      "Hi Bob\r"
      "--- FooEdit 1.0\r"
      " * Origin: somewhere (2:250/5)\r"
      "\x01Via 2:250/1\r"
      "fleets\r");
  put("planets\r---\rfleets\r");
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(
      kOrdersHeader + W("Ann Empire", "Bob", "Hi Bob\r") + P("Ann Empire"),
      orders());
  EXPECT_TRUE(replies().empty());
}

TEST_F(TurninTest, LongWriteTextIsCutAtTheLastWholeLine) {
  ann_plays();
  std::string line(999, 'a');
  std::string text = "write to all\r";
  // 70 lines of 1000 bytes with their CR exceed the 65535 a record can hold; a 66th line would
  // make 66000. The lines cut off still belong to the text, so the next order is found only after
  // the empty line.
  for (int i = 0; i < 70; ++i) text += line + "\r";
  text += "\rfleets\r";
  put(text);
  ASSERT_EQ(0, run_in());
  std::string kept;
  for (int i = 0; i < 65; ++i) kept += line + "\r";  // 65 * 1000 <= 65535
  EXPECT_EQ(kOrdersHeader + W("Ann Empire", "*", kept) + F("Ann Empire"),
            orders());
}

TEST_F(TurninTest, ResignRemovesThePlayerAndTheirFleets) {
  ann_plays();
  add_user(2, "Bob", {2, 250, 6, 0});
  add_player(2, "Bob Empire");
  add_fleet(10, 1, "Sol", "Vega", 5);
  add_fleet(11, 2, "Rigel", "Sol", 3);
  add_fleet(12, 1, "Sol", "Deneb", 7);
  add_fleet(13, 1, "Sol", "Altair", 2, true);  // already deleted
  // After resign the rest of the message is passed over: fleets and send leave neither a record
  // nor a complaint.
  int n = put("planets\rresign now\rfleets\rsend 5 A B\r");
  ASSERT_EQ(0, run_in());

  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + R("Ann Empire"), orders());
  auto p = players();
  ASSERT_EQ(1u, p.size());  // purged at close
  EXPECT_EQ(2, p[0].number);
  auto f = fleets();
  ASSERT_EQ(1u, f.size());  // the deleted one was not brought back
  EXPECT_EQ(11, f[0].fleetno);
  EXPECT_FALSE(f[0].deleted);
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(" > resign\r\rYou have been removed from this game.\r\r",
            body(r[0]));
  EXPECT_TRUE(received(n));

  // Now a newcomer to the game again.
  put("send 5 A B\r");
  ASSERT_EQ(0, run_in());
  r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(" > send 5 A B\r\rOrder not valid until player accepted\r\r",
            body(r[1]));
}

TEST_F(TurninTest, PlayerStillMarkedDeletedIsNoPlayer) {
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0});
  // The record is written and then marked deleted. One that still lies in the file must count
  // neither as a player nor against a new join.
  add_player(1, "Ann Empire", true);
  put("fleets\rjoin Phoenix\r");
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(kOrdersHeader + J(1, "Phoenix"), orders());
  EXPECT_TRUE(players().empty());  // purged, so the number is free again
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(" > fleets\r\rOrder not valid until player accepted\r\r",
            body(r[0]));
}

TEST_F(TurninTest, TablesForPlayersAndNewcomers) {
  ann_plays();
  // An order must start in the first column: " send" and a line of blanks are refused, while an
  // empty line, a comment and a control line pass in silence.
  put("join Again\r;comment\r\x01PID: x\r\r send 1 A B\r   \rrandom\r");
  // This write is refused before its text is taken, so the line "text" is judged as an order of
  // its own. resign from someone who does not play gets the answer for an unknown order, not the
  // one about acceptance.
  put("send 1 A B\rscout A B\rplanets\rlist fleets\rmap A\rwrite to all\r"
      "text\r\rresign\rinfo\rjoin Newbie\r",
      "Bob");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(
      " > join Again\r\rYou are already playing this game\r\r"
      " >  send 1 A B\r\rCannot understand this order\r\r"
      " >    \r\rCannot understand this order\r\r"
      " > random\r\rCannot understand this order\r\r",
      body(r[0]));
  const std::string no = "\r\rOrder not valid until player accepted\r\r";
  EXPECT_EQ(" > send 1 A B" + no + " > scout A B" + no + " > planets" + no +
                " > list fleets" + no + " > map A" + no + " > write to all" +
                no + " > text\r\rCannot understand this order\r\r" +
                " > resign\r\rCannot understand this order\r\r" +
                "Settings for game \"Andromeda\"\r"
                "Planets:             121\r"
                "Galaxy size:         -20,-20..20,20\r"
                "Max travel distance: 40\r"
                "Ship speed:          4\r\r",
            body(r[1]));
  // A join in the message does not make the sender a player for the rest.
  EXPECT_EQ(kOrdersHeader + J(1, "Newbie"), orders());
}

TEST_F(TurninTest, ConsoleAndLogOfARun) {
  ann_plays();
  put("write to all\rline one\rline two\r\rbogus\rfleets\rxyzzy\r");
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  std::string dir = node.path(game);
  std::string base = node.base();
  const std::vector<std::string> expected = {
      "* Running turn input module",
      "- Config file " + base + "velmora.data read successfully",
      "- Netmail area " + base + "netmail opened successfully",
      "- Game list " + base + "gamelist.data read successfully",
      "- File " + base + "user.data opened successfully",
      "* Processing netmail from Ann Smith, 2:250/5.0",
      "- File " + dir + "player.data opened successfully",
      "+ File " + dir + "pfleet.data created successfully",
      "- File " + dir + "pfleet.data opened successfully",
      "+ File " + dir + "joinrq.data created successfully",
      "- File " + dir + "joinrq.data opened successfully",
      "+ File " + dir + "orders.data created successfully",
      "- File " + dir + "orders.data opened successfully",
      "- Processing \"write\" order",
      "+ Rejecting bad order in line 2 of message",
      "- Processing \"fleets\" order",
      "+ Rejecting bad order in line 4 of message",
      "- Done processing this message",
      "+ Reply posted to Ann Smith, 2:250/5.0",
      "- Finished!",
  };
  EXPECT_EQ(expected, log_lines());
  // On the console a progress line ends in a CR, so the next one is written over it; the 15 blanks
  // wipe out what a longer one left. Refusals end in a line feed and stay.
  EXPECT_NE(std::string::npos, out.find("- Processing \"write\" order ..." +
                                        std::string(15, ' ') + "\r"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("+ Rejecting bad order in line 2 of message\n"));
  EXPECT_NE(std::string::npos, out.find("* Processing netmail from Ann Smith"));
  EXPECT_NE(std::string::npos, out.find("- Finished!\n"));
}

// A game whose files cannot be opened fails its messages alone: each is
// left unmarked for the next run, the others are handled.
TEST_F(TurninTest, GameWithABadOrdersFileLeavesItsMessagesForTheNextRun) {
  with_game();
  node.add_game("Bootes", "bootes");
  // The last letter of the header is wrong and its NUL missing, so the file is refused and must be
  // left as it is.
  node.write(game + "orders.data", "QVR100X");
  Inbound in;
  in.text = "join Foo\rinfo\r";
  int a = put(in);
  // The good game's message lies between two for the bad one, so the run has to go on after a
  // failure and leave the third unmarked like the first.
  in.subject = "Bootes";
  int b = put(in);
  in.subject = "Andromeda";
  int c = put(in);
  ASSERT_EQ(0, run_in());
  std::string dir = node.path(game);
  EXPECT_TRUE(logged("! Bad header in file " + dir + "orders.data"));
  for (int n : {a, c})
    EXPECT_TRUE(logged("! Message " + std::to_string(n) +
                       " undone, left for the next run"));
  EXPECT_FALSE(received(a));
  EXPECT_TRUE(received(b));
  EXPECT_FALSE(received(c));
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Reply to orders for game \"Bootes\"", r[0].subject);
  EXPECT_EQ("QVR100X", orders());
  EXPECT_EQ(kOrdersHeader + J(1, "Foo"), node.read("games/bootes/orders.data"));
  // The join itself was sound, but its request must not outlive the message that was undone.
  EXPECT_TRUE(joins().empty());

  // Mended, the next run takes what was left, and only that.
  node.write(game + "orders.data", kOrdersHeader);
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(received(a));
  EXPECT_TRUE(received(c));
  // Message a asks and is recorded; c asks again for the same sender and adds no record. Each gets
  // a reply, which makes three with the one from the first run.
  EXPECT_EQ(kOrdersHeader + J(1, "Foo"), orders());
  EXPECT_EQ(kOrdersHeader + J(1, "Foo"), node.read("games/bootes/orders.data"));
  EXPECT_EQ(3u, replies().size());
}

// A disk that fills up can only fail the commit now, which undoes the
// whole run: nothing changes, the run ends with 3, and the next run does
// it all, every order appended once and every reply posted.
struct CommitCase {
  const char* what;
  std::function<void(TurninTest&)> setup;
  std::function<std::size_t(TurninTest&)> limit;  // file size for the run
  std::function<void(TurninTest&)> check;         // after the run that works
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.what; }

class TurninCommit : public TurninTest,
                     public ::testing::WithParamInterface<CommitCase> {};

TEST_P(TurninCommit, ThatFailsChangesNothingAndTheNextRunDoesItAll) {
  const CommitCase& c = GetParam();
  // The limit is asked for after the setup, because one case takes it from the size of the
  // user.data that the setup made.
  c.setup(*this);
  const auto before = node.files();
  EXPECT_EQ(3, run_limited(c.limit(*this)));
  EXPECT_TRUE(
      logged("! Run undone, nothing changed: the commit failed (code 3)"))
      << node.log();
  EXPECT_EQ("", file_differences(before, node.files(), true));
  // Now without a limit, on the very files the failed run left. The single message has number 1,
  // as the area was empty before it.
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(received(1));
  c.check(*this);
}

// Real records, added until the size reaches 20000. With the limit set to this size the file can
// still be read, but not one byte can be added to it. kOrdersHeader is defined above in the same
// file, so it is ready when this initializer runs.
const std::string kFullOrders = [] {
  std::string full = kOrdersHeader;
  while (full.size() < 20000) full += P("Filler");
  return full;
}();

const std::string kInfo =
    "Settings for game \"Andromeda\"\r"
    "Planets:             121\r"
    "Galaxy size:         -20,-20..20,20\r"
    "Max travel distance: 40\r"
    "Ship speed:          4\r\r";

// A line that is no order, and its answer: a reply that grows by lines.
const std::string kBogus = "bogus " + std::string(90, 'x');
const std::string kBogusAnswer =
    " > " + kBogus + "\r\rCannot understand this order\r\r";

INSTANTIATE_TEST_SUITE_P(
    Cases, TurninCommit,
    ::testing::Values(
        CommitCase{"orders that cannot be appended",
                   [](TurninTest& t) {
                     t.ann_plays();
                     t.node.write(t.game + "orders.data", kFullOrders);
                     t.put("fleets\rxyzzy\r");
                   },
                   [](TurninTest&) { return kFullOrders.size(); },
                   [](TurninTest& t) {
                     EXPECT_EQ(kFullOrders + F("Ann Empire"), t.orders());
                     auto r = t.replies();
                     ASSERT_EQ(1u, r.size());
                     EXPECT_EQ(" > xyzzy\r\rCannot understand this order\r\r",
                               body(r[0]));
                   }},
        CommitCase{"a join whose order cannot be appended",
                   [](TurninTest& t) {
                     t.with_game();
                     t.node.write(t.game + "orders.data", kFullOrders);
                     t.put("join Phoenix\r");
                   },
                   [](TurninTest&) { return kFullOrders.size(); },
                   [](TurninTest& t) {
                     // The undone run gave its number back.
                     EXPECT_EQ(kFullOrders + J(1, "Phoenix"), t.orders());
                     auto j = t.joins();
                     ASSERT_EQ(1u, j.size());
                     EXPECT_EQ(1, j[0].trans);
                   }},
        CommitCase{"a resignation whose order cannot be appended",
                   [](TurninTest& t) {
                     t.ann_plays();
                     t.add_fleet(10, 1, "Sol", "Vega", 5);
                     t.node.write(t.game + "orders.data", kFullOrders);
                     t.put("resign\rfleets\r");
                   },
                   [](TurninTest&) { return kFullOrders.size(); },
                   [](TurninTest& t) {
                     EXPECT_EQ(kFullOrders + R("Ann Empire"), t.orders());
                     EXPECT_TRUE(t.players().empty());  // purged
                     EXPECT_TRUE(t.fleets().empty());
                   }},
        CommitCase{"a reply that cannot be written",
                   [](TurninTest& t) {
                     t.with_game();
                     std::string text;
                     for (int i = 0; i < 80; ++i) text += kBogus + "\r";
                     t.put(text);
                   },
                   [](TurninTest&) { return 80 * kBogusAnswer.size() - 100; },
                   [](TurninTest& t) {
                     auto r = t.replies();
                     ASSERT_EQ(1u, r.size());
                     std::string all;
                     for (int i = 0; i < 80; ++i) all += kBogusAnswer;
                     EXPECT_EQ(all, body(r[0]));
                   }},
        CommitCase{
            "a newcomer who cannot be stored",
            [](TurninTest& t) {
              t.with_game();
              for (int i = 1; i <= 90; ++i)
                t.add_user(i, "User " + std::to_string(i), {2, 250, 3, 0});
              t.put("join Foo\r", "Newcomer");
            },
            [](TurninTest& t) { return t.node.read("user.data").size(); },
            [](TurninTest& t) {
              auto u = t.users();
              ASSERT_EQ(91u, u.size());
              EXPECT_EQ(91, u[90].number);
              EXPECT_EQ("Newcomer", u[90].name);
              EXPECT_EQ(kOrdersHeader + J(1, "Foo"), t.orders());
            }}),
    [](const ::testing::TestParamInfo<CommitCase>& info) {
      std::string n;
      for (const char* p = info.param.what; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

// A run of `count` messages in this process, through the program's own
// entry: the syncs it made. Players' orders with a reply, newcomers'
// joins, a resignation: every kind of change a message makes.
long syncs_of_a_run(int count) {
  TempNode node;
  node.standard();
  std::string game = node.add_game("Andromeda", "andro");
  // The first half of the senders play already, the second half are newcomers. All write from
  // 250/5; only the names tell them apart.
  for (int i = 1; i <= count / 2; ++i) {
    node.add_user(i, "Player " + std::to_string(i), {2, 250, 5, 0});
    node.add_player(game, i, "Empire " + std::to_string(i));
  }
  for (int i = 1; i <= count; ++i) {
    MsgFile m;
    bool player = i <= count / 2;
    m.from = (player ? "Player " : "Newcomer ") + std::to_string(i);
    m.to = "Velmorant";
    m.subject = "Andromeda";
    m.orig_net = 250;
    m.orig_node = 5;
    m.dest_net = 250;
    m.dest_node = 1;
    // Player 1 resigns, the other players give one order and ask for info, and newcomers join.
    // With 10 messages that is one resignation, four orders with info and five joins.
    m.text = !player  ? "join Realm " + std::to_string(i) + "\r"
             : i == 1 ? "resign\r"
                      : "planets\rinfo\r";
    node.write("netmail/" + std::to_string(i + 1) + ".msg", make_msg(m));
  }
  std::string base = node.base();
  char arg0[] = "velmora", arg1[] = "in", arg2[] = "-path";
  char* argv[] = {arg0, arg1, arg2, base.data(), nullptr};
  // fio_syncs counts in this process, which is why the program is called directly here and not
  // started as a binary. Only the difference matters, since earlier calls may have synced too.
  long before = fio_syncs;
  int rc;
  {
    // The capture ends with this block, so failures reported below are printed as usual.
    StdoutCapture quiet;
    rc = velmora_main(4, argv);
  }
  long syncs = fio_syncs - before;
  EXPECT_EQ(0, rc);
  for (int i = 1; i <= count; ++i) {
    MsgFile m =
        parse_msg(node.read("netmail/" + std::to_string(i + 1) + ".msg"));
    EXPECT_EQ(0x0004, m.attr & 0x0004) << i;
  }
  // A reply to each player but the one who resigned, who is told too.
  int replies = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(node.path("netmail")))
    replies +=
        parse_msg(node.read("netmail/" + e.path().filename().string())).from ==
        kPid;
  // Joins are answered with nothing, so half the messages get a reply: 5 of 10.
  EXPECT_EQ(count / 2, replies);
  return syncs;
}

TEST(TurninSyncs, ARunSyncsAsOftenWhateverTheNumberOfMessages) {
  long ten = syncs_of_a_run(10);
  long hundred = syncs_of_a_run(100);
  // Equal counts mean that the syncs belong to the run and not to single messages. The lower bound
  // below guards against a counter that never moves, for which equality would hold as well.
  EXPECT_EQ(ten, hundred);
  EXPECT_GT(ten, 0);
  EXPECT_LE(ten, 8) << ten;
}

// A message file that is a symbolic link is never taken, and never
// written through: whatever it points at stays as it was.
TEST_F(TurninTest, AMessageThatIsASymbolicLinkIsPassedOver) {
  ann_plays();
  int n = put("fleets\r");
  // A real order moves out of the area and its old name becomes a link to it, so the order would
  // be carried out if the link were followed.
  node.write("elsewhere.msg",
             node.read("netmail/" + std::to_string(n) + ".msg"));
  node.remove("netmail/" + std::to_string(n) + ".msg");
  std::filesystem::create_symlink(
      node.path("elsewhere.msg"),
      node.path("netmail/" + std::to_string(n) + ".msg"));
  // Takes the next number, as put sees the link's name too. It shows that the run goes on after
  // the link.
  int m = put("planets\r");
  const std::string target = node.read("elsewhere.msg");
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  std::string line = "? Message " + node.base() + "netmail/" +
                     std::to_string(n) + ".msg is a symbolic link: passed over";
  EXPECT_TRUE(logged(line)) << node.log();
  EXPECT_NE(std::string::npos, out.find(line + "\n"));
  EXPECT_EQ(target, node.read("elsewhere.msg"));
  EXPECT_TRUE(received(m));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire"), orders());
}

// A link within the area to a message there, numbered below or above it,
// is named on its own and hides nothing: the message is taken once, under
// its own name.
TEST_F(TurninTest, ALinkToAMessageOfTheAreaIsNamedAndHidesNothing) {
  ann_plays();
  put("planets\r");  // the links get the numbers below and above
  int n = put("fleets\r");
  node.remove("netmail/" + std::to_string(n - 1) + ".msg");
  const std::string real = node.path("netmail/" + std::to_string(n) + ".msg");
  for (int link : {n - 1, n + 1})
    std::filesystem::create_symlink(
        real, node.path("netmail/" + std::to_string(link) + ".msg"));
  ASSERT_EQ(0, run_in());
  for (int link : {n - 1, n + 1})
    EXPECT_TRUE(logged("? Message " + node.base() + "netmail/" +
                       std::to_string(link) +
                       ".msg is a symbolic link: passed over"))
        << link << "\n"
        << node.log();
  EXPECT_TRUE(received(n));
  EXPECT_EQ(kOrdersHeader + F("Ann Empire"), orders());
}

// However the area lists a message, it is taken once in a run: a number
// listed twice (a copy under 05.msg, a 5.msg.bak beside 5.msg, each
// opening 5.msg) and one file under two names (a hard link).
TEST_F(TurninTest, AMessageIsTakenOnceHoweverTheAreaListsIt) {
  ann_plays();
  struct Listing {
    const char* what;
    std::function<void(const std::string& file, int n)> add;
  };
  const Listing listings[] = {
      {"a copy with a leading zero",
       [&](const std::string& file, int n) {
         node.write("netmail/0" + std::to_string(n) + ".msg", node.read(file));
       }},
      {"a backup beside it",
       [&](const std::string& file, int n) {
         node.write("netmail/" + std::to_string(n) + ".msg.bak",
                    node.read(file));
       }},
      {"a hard link under a higher number",
       [&](const std::string& file, int n) {
         std::filesystem::create_hard_link(
             node.path(file),
             node.path("netmail/" + std::to_string(n + 50) + ".msg"));
       }},
  };
  std::vector<int> numbers;
  std::string want = kOrdersHeader;
  for (const Listing& l : listings) {
    int n = put("planets\rinfo\r");
    l.add("netmail/" + std::to_string(n) + ".msg", n);
    numbers.push_back(n);
    want += P("Ann Empire");
  }
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(want, orders());
  EXPECT_EQ(numbers.size(), replies().size());
  auto l = log_lines();
  EXPECT_EQ(static_cast<long>(numbers.size()),
            std::count(l.begin(), l.end(),
                       "* Processing netmail from Ann Smith, 2:250/5.0"))
      << node.log();
  for (int n : numbers) EXPECT_TRUE(received(n)) << n;
}

// A message to our name at an address of no node of ours is not answered,
// and the log says why, once per run however often the area lists it.
TEST_F(TurninTest, AnOrderToAnAddressNotOursIsNamedOncePerRun) {
  node.standard("address 21:1/100.0\n");
  with_game();
  Inbound in;
  in.to_net = 1;  // no INTL: taken in the primary zone, as 2:1/100
  in.to_node = 100;
  in.text = "join Foo\r";
  int n = put(in);
  const std::string file = "netmail/" + std::to_string(n) + ".msg";
  node.write("netmail/0" + std::to_string(n) + ".msg", node.read(file));
  const std::string before = node.read(file);
  const std::string said = "? Message " + node.base() + file +
                           " is to 2:1/100.0, no address of this node: "
                           "passed over";
  for (long run = 1; run <= 2; ++run) {
    std::string out;
    ASSERT_EQ(0, run_in(&out));
    auto l = log_lines();
    EXPECT_EQ(run, std::count(l.begin(), l.end(), said)) << node.log();
    EXPECT_NE(std::string::npos, out.find(said + "\n")) << out;
  }
  EXPECT_EQ(before, node.read(file));
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(users().empty());
}

// Messages that can never be handled say so on every run, once each, and
// the scan goes on past them: one too short to hold the attribute word
// that marks it received ('!'), one that cannot be read ('?').
TEST_F(TurninTest, MessagesThatCannotBeHandledAreNamedOnEveryRun) {
  ann_plays();
  int shortone = put("planets\r");
  const std::string shortfile = "netmail/" + std::to_string(shortone) + ".msg";
  node.write(shortfile, node.read(shortfile).substr(0, msgfile::kAttrAt));
  node.write("netmail/0" + std::to_string(shortone) + ".msg", "");
  int unreadable = put("planets\r");
  const std::string unreadablefile =
      "netmail/" + std::to_string(unreadable) + ".msg";
  node.remove(unreadablefile);
  node.mkdir(unreadablefile);
  int good = put("fleets\rinfo\r");
  const std::string dir = node.base() + "netmail/";
  const std::vector<std::string> said = {
      "! Message " + dir + std::to_string(shortone) +
          ".msg is too short to be marked received: passed over",
      "? Message " + dir + std::to_string(unreadable) +
          ".msg cannot be read: passed over",
  };
  for (long run = 1; run <= 2; ++run) {
    ASSERT_EQ(0, run_in());
    auto l = log_lines();
    for (const std::string& line : said)
      EXPECT_EQ(run, std::count(l.begin(), l.end(), line)) << node.log();
  }
  EXPECT_TRUE(received(good));
  EXPECT_EQ(kOrdersHeader + F("Ann Empire"), orders());
  EXPECT_EQ(1u, replies().size());
}

// A message file with the highest number there is leaves no number for
// any reply: every run says so, and the orders wait unanswered.
TEST_F(TurninTest, AnAreaWithNoNumberLeftSaysSoOnEveryRun) {
  ann_plays();
  int n = put("planets\rinfo\r");
  MsgFile last;
  last.to = "Somebody Else";
  node.write("netmail/2147483647.msg", make_msg(last));
  const std::string said = "! Message " + node.base() +
                           "netmail/2147483647.msg takes the last number: "
                           "no reply can be posted";
  for (long run = 1; run <= 2; ++run) {
    ASSERT_EQ(0, run_in());
    auto l = log_lines();
    EXPECT_EQ(run, std::count(l.begin(), l.end(), said)) << node.log();
  }
  // A reply that could not go out is never said to be posted.
  EXPECT_EQ(std::string::npos, node.log().find("Reply posted")) << node.log();
  EXPECT_FALSE(received(n));
  EXPECT_EQ("", orders());  // taken back with the message
}

// Each game's files are opened once in a run, however many of its
// messages the run takes.
TEST_F(TurninTest, AGamesFilesAreOpenedOncePerRun) {
  ann_plays();
  for (int i = 0; i < 5; ++i) put("planets\r");
  ASSERT_EQ(0, run_in());
  std::string dir = node.path(game);
  auto l = log_lines();
  // Five messages for one game, but each open is logged once: the files stay open between
  // messages.
  for (const char* file :
       {"player.data", "pfleet.data", "joinrq.data", "orders.data"})
    EXPECT_EQ(1, std::count(l.begin(), l.end(),
                            "- File " + dir + file + " opened successfully"))
        << file;
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + P("Ann Empire") +
                P("Ann Empire") + P("Ann Empire") + P("Ann Empire"),
            orders());
}

// What ends a reply in place of the answers that would pass 64 KiB.
const std::string kCutNote =
    "(The rest of this reply was left out: the message held too many "
    "orders.)\r\r";

TEST_F(TurninTest, GarbageAmongGoodMessages) {
  ann_plays();
  std::string ctl;
  for (int c = 1; c < 32; ++c)
    if (c != '\r' && c != '\n') ctl += static_cast<char>(c);
  std::string junk = std::string(100000, 'x') + "\r" + ctl + "\r" +
                     ctl.substr(1) + "\r" + std::string("\x7f\x80\xff", 3) +
                     "\r" + "send 99999999999999999999 " +
                     std::string(5000, 'y') + " " + std::string(300, 'z') +
                     "\rmap planets from\rscout\r";
  for (int i = 0; i < 3000; ++i) junk += "sendx " + std::to_string(i) + "\r";
  junk += "write";  // a write order as the last line, without a line end

  int a = put("planets\r");
  Inbound stranger;
  stranger.from = std::string(35, 'N');
  stranger.node = 44;
  stranger.subject = std::string(71, 'S');
  stranger.text = junk;
  int b = put(stranger);
  stranger.subject = "Andromeda";
  stranger.text = "join " + std::string(5000, 'j') + "\r" + junk;
  int c = put(stranger);
  int d = put("fleets\r");
  // A message file cut short inside its header.
  node.write("netmail/" + std::to_string(d + 1) + ".msg",
             make_msg(MsgFile{}).substr(0, 100));
  int e = put(junk);  // the same junk from a player
  int f = put("list fleets\r");
  // The ends of the junk, which its replies leave out.
  stranger.text = "write";
  int g = put(stranger);
  int h = put("sendx 2999\rwrite");
  ASSERT_EQ(0, run_in());

  for (int n : {a, b, c, d, e, f, g, h}) EXPECT_TRUE(received(n)) << n;
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + J(1, std::string(15, 'j')) +
                F("Ann Empire") +
                S("Ann Empire", std::string(15, 'y'), std::string(15, 'z'),
                  INT32_MAX) +
                M("Ann Empire", "") + F("Ann Empire"),
            orders());
  auto j = joins();
  ASSERT_EQ(1u, j.size());
  EXPECT_EQ(2, j[0].user);
  auto r = replies();
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ("Game not found", r[0].subject);
  EXPECT_EQ(std::string(35, 'N'), r[0].to);
  // The answer to the 100000-byte line alone passes what a reply holds.
  EXPECT_EQ(kCutNote, body(r[1]));
  EXPECT_EQ(kCutNote, body(r[2]));
  EXPECT_EQ(" > write\r\rOrder not valid until player accepted\r\r",
            body(r[3]));
  EXPECT_EQ(
      " > sendx 2999\r\rError in send.\r\r > write\r\rError in write "
      "order.\r\r",
      body(r[4]));
}

// Header fields filled to their last byte, with no NUL: the name and the
// game are cut to what their fields hold, and the next message is handled.
TEST_F(TurninTest, HeaderFieldsWithoutANulAreCut) {
  with_game();
  Inbound in;
  in.text = "join Foo\r";
  std::string bytes = [&] {
    MsgFile m;
    m.to = "Velmorant";
    m.orig_net = 250;
    m.orig_node = 44;
    m.dest_net = 250;
    m.dest_node = 1;
    m.text = "join Foo\r";
    return make_msg(m);
  }();
  // The fields are overwritten in the finished bytes: 36 for the sender at offset 0, 72 for the
  // subject at offset 72. One character of each gives way to the NUL when they are read, which
  // leaves 35 and 71.
  bytes.replace(0, 36, std::string(36, 'N'));
  bytes.replace(72, 72, std::string(72, 'S'));
  node.write("netmail/1.msg", bytes);
  int b = put("fleets\r", "Bob");
  ASSERT_EQ(0, run_in());
  EXPECT_TRUE(received(1));
  EXPECT_TRUE(received(b));
  auto u = users();
  ASSERT_EQ(2u, u.size());
  EXPECT_EQ(std::string(35, 'N'), u[0].name);
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("Game not found", r[0].subject);
  EXPECT_EQ(std::string(35, 'N'), r[0].to);
  EXPECT_EQ(0u, body(r[0]).find("Sorry, the game \"" + std::string(71, 'S') +
                                "\" is not one"));
  EXPECT_EQ(" > fleets\r\rOrder not valid until player accepted\r\r",
            body(r[1]));
}

// ---------------------------------------------------- help and resend

const std::string kPlayerHelp =
    "Orders for game \"Andromeda\":\r"
    "send <ships> [ships] [from] <origin> [to] <destination> - launch a fleet\r"
    "scout <destination> [from] <origin> - send one ship to look at a planet\r"
    "list planets - list your planets\r"
    "list fleets - list your fleets under way\r"
    "map [planets] [from] <planet> - map the planets around one of yours\r"
    "write to <empire>|all|system - a message: the lines after it, up to an "
    "empty line\r"
    "resign - leave the game\r"
    "info - show the game's settings\r"
    "direct - send the answers direct from now on\r"
    "routed - send the answers routed from now on\r"
    "help - show this list\r"
    "resend - send your last report again\r"
    "password <password> - set or change your password; once it is set, "
    "every message must begin with this line\r"
    "\r";

const std::string kNewcomerHelp =
    "Orders for game \"Andromeda\":\r"
    "join [as] <empire> - ask to join the game under that name\r"
    "info - show the game's settings\r"
    "direct - send the answers direct from now on\r"
    "routed - send the answers routed from now on\r"
    "help - show this list\r"
    "password <password> - set or change your password; once it is set, "
    "every message must begin with this line\r"
    "\r";

TEST_F(TurninTest, HelpListsTheOrdersThisSenderMayGive) {
  ann_plays();
  put("HELP me\r");
  put("help\rjoin Newbie\rhelp\r", "Bob Brown");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(kPlayerHelp, body(r[0]));
  EXPECT_EQ(kNewcomerHelp, body(r[1]));  // the second help adds nothing
  auto l = log_lines();
  EXPECT_EQ(3, std::count(l.begin(), l.end(), "- Processing \"help\" order"));
  for (const std::string& line : l)
    EXPECT_EQ(std::string::npos, line.find("Rejecting")) << line;
  EXPECT_EQ(kOrdersHeader + J(1, "Newbie"), orders());
}

// The `out` run of a turn that tells each empire of a victory.
void turn_out(TurninTest& t,
              const std::vector<std::pair<std::string, std::string>>& news) {
  // Writes a new report.data with one victory record per pair and lets the out run turn it into
  // netmail. The old file goes first, so each call reports only its own news. An ASSERT in here
  // leaves just this helper; the caller goes on.
  std::string dir = t.node.path(t.game);
  t.node.remove(t.game + "report.data");
  ASSERT_EQ(RC_OK, report_create(dir.c_str()));
  ASSERT_EQ(RC_OK, report_open(dir.c_str()));
  report* r = report_new();
  for (const auto& [empire, victor] : news) {
    report_settype(r, 'V');
    report_setempire(r, empire.c_str());
    report_setvictor(r, victor.c_str());
    EXPECT_EQ(RC_OK, report_write(r));
  }
  report_old(r);
  report_close();
  std::string out;
  ASSERT_EQ(0, t.node.run("out -game Andromeda", &out)) << out;
}

// The netmails posted since the first `skip`.
std::vector<MsgFile> since(const std::vector<MsgFile>& all, std::size_t skip) {
  // A skip beyond the size gives an empty result instead of an iterator past the end.
  return std::vector<MsgFile>(
      all.begin() + static_cast<long>(std::min(skip, all.size())), all.end());
}

TEST_F(TurninTest, ResendPostsTheNewestReportAgainOncePerMessage) {
  node.standard("address 2:250/9.0\n");
  with_game();
  add_user(1, "Ann Smith", {2, 250, 5, 0}, true);
  add_player(1, "Ann Empire");
  const std::string gone = "There is no report to send again yet.\r\r";
  const std::string again = "Your last report has been sent again.\r\r";
  const std::string copy_subject = "Report for game \"Andromeda\" (copy)";

  // Before any report.
  put("resend\r");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(gone, body(r[0]));

  std::string last;  // the body of the newest report
  // Two turns with different victors: after the second, resend must give the newer report. The
  // ASSERT_NE makes sure that the two bodies differ, without which the comparison could not tell
  // them apart.
  for (const char* victor : {"Lyra", "Vega"}) {
    SCOPED_TRACE(victor);
    turn_out(*this, {{"Ann Empire", victor}});
    r = replies();
    ASSERT_EQ("Report for game \"Andromeda\"", r.back().subject);
    ASSERT_NE(last, body(r.back()));
    last = body(r.back());
    // Counted after the out run, so that since() returns just what the resend brings: the reply
    // first, then the copy.
    const std::size_t before = r.size();

    Inbound in;
    in.to_node = 9;
    in.text = "resend\r";
    put(in);
    ASSERT_EQ(0, run_in());
    auto now = since(replies(), before);
    ASSERT_EQ(2u, now.size());
    EXPECT_EQ(again, body(now[0]));
    const MsgFile& c = now[1];
    EXPECT_EQ(copy_subject, c.subject);
    EXPECT_EQ(last, body(c));  // byte for byte the report out posted
    EXPECT_EQ("Ann Smith", c.to);
    EXPECT_EQ(9, c.orig_node);  // from the address the order came to
    EXPECT_EQ(5, c.dest_node);
    EXPECT_EQ(now[0].attr, c.attr);  // as the reply: Ann's choice, direct
    EXPECT_TRUE(sent_direct(c));
    EXPECT_TRUE(logged("+ Report copy posted to Ann Smith, 2:250/5.0"));
  }

  // A second resend in one message sends nothing more and says nothing.
  const std::size_t before = replies().size();
  const std::string orders_before = orders();
  put("resend\rRESEND\rinfo\r");
  ASSERT_EQ(0, run_in());
  auto now = since(replies(), before);
  ASSERT_EQ(2u, now.size());
  EXPECT_EQ(again + kInfo, body(now[0]));
  EXPECT_EQ(copy_subject, now[1].subject);
  EXPECT_EQ(last, body(now[1]));
  EXPECT_EQ(orders_before, orders());  // nothing goes to the engine
}

// A player who resigns takes their copy along, and a resend from someone
// who is not a player is a bad order as ever; other players keep theirs.
TEST_F(TurninTest, ResignationTakesTheCopyAlong) {
  ann_plays();
  add_user(2, "Bob Brown", {2, 250, 6, 0});
  add_player(2, "Bob Empire");
  turn_out(*this, {{"Ann Empire", "Lyra"}, {"Bob Empire", "Lyra"}});
  // Reads the copy file in this process while the program changes it from another, so the module
  // is closed before the read as well as after, and nothing left open by an earlier call is used.
  auto kept = [&](int32_t user) {
    repcopy_close();
    char* text = nullptr;
    int64_t date = 0;
    int rc = repcopy_read(node.path(game).c_str(), user, &text, &date);
    std::free(text);
    repcopy_close();
    return rc == RC_OK;
  };
  ASSERT_TRUE(kept(1));
  ASSERT_TRUE(kept(2));

  put("resign\r");
  ASSERT_EQ(0, run_in());
  EXPECT_FALSE(kept(1));
  EXPECT_TRUE(kept(2));

  const std::size_t before = replies().size();
  put("resend\r");
  ASSERT_EQ(0, run_in());
  auto now = since(replies(), before);
  ASSERT_EQ(1u, now.size());
  EXPECT_EQ(" > resend\r\rCannot understand this order\r\r", body(now[0]));
  EXPECT_TRUE(logged("+ Rejecting bad order in line 1 of message"));
}

// A damaged copy file gives no copy and a '?' line, once per run.
TEST_F(TurninTest, DamagedCopyFileIsSaidOnceAndGivesNoCopy) {
  ann_plays();
  node.write(game + "reports.copy", "garbage");
  put("resend\r");
  put("resend\r");
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  for (const MsgFile& m : r)
    EXPECT_EQ("There is no report to send again yet.\r\r", body(m));
  const std::string said = "? Damaged file " + node.path(game) +
                           "reports.copy ignored: the next report rebuilds it";
  auto l = log_lines();
  EXPECT_EQ(1, std::count(l.begin(), l.end(), said)) << node.log();
  EXPECT_EQ("garbage", node.read(game + "reports.copy"));
}

// ------------------------------------------------- help forms, one reply

// Every order a help line stands for: each [part] taken and left out,
// each a|b alternative, and each <word> put in as its sample.
std::vector<std::string> help_forms(const std::string& form) {
  static const std::map<std::string, std::string> sample = {
      {"ships", "12"},        {"origin", "Kalordor"}, {"destination", "Belvin"},
      {"planet", "Kalordor"}, {"empire", "Orion"},    {"password", "Sesame42"}};
  std::size_t open = form.find('[');
  if (open != std::string::npos) {
    std::size_t close = form.find(']', open);
    if (close == std::string::npos) {
      ADD_FAILURE() << "no ] in " << form;
      return {};
    }
    auto out = help_forms(form.substr(0, open) +
                          form.substr(open + 1, close - open - 1) +
                          form.substr(close + 1));
    for (const std::string& f :
         help_forms(form.substr(0, open) + form.substr(close + 1)))
      out.push_back(f);
    return out;
  }
  std::vector<std::string> out = {""};
  std::istringstream words(form);
  std::string word;
  while (words >> word) {
    std::vector<std::string> grown;
    std::istringstream alts(word);
    std::string alt;
    while (std::getline(alts, alt, '|')) {
      if (alt.size() > 2 && alt.front() == '<' && alt.back() == '>') {
        auto it = sample.find(alt.substr(1, alt.size() - 2));
        if (it == sample.end()) {
          ADD_FAILURE() << "no sample for " << alt << " in " << form;
          return {};
        }
        alt = it->second;
      }
      for (const std::string& o : out)
        grown.push_back(o.empty() ? alt : o + " " + alt);
    }
    out = grown;
  }
  return out;
}

// What each order does when given as the help shows it: the orders
// record it appends and the reply it gets ("" for none). Ann plays as
// "Ann Empire"; the newcomers are not players yet.
struct Taken {
  std::string begins;
  std::string record;
  std::string reply;
};

TEST_F(TurninTest, EveryHelpFormIsTakenAsItStands) {
  ann_plays();
  put("help\r");
  put("help\r", "Newcomer 0");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(2u, r.size());
  const std::string help[] = {body(r[0]), body(r[1])};  // player, newcomer

  const std::string e = "Ann Empire";
  const std::vector<Taken> common = {
      {"info", "", kInfo},
      {"direct", "", "All responses now sent directly.\r\r"},
      {"routed", "", "All responses now sent routed.\r\r"},
      {"password ", "",
       "Your password is set.  From now on, begin each message with the "
       "line \"password <your password>\".\r\r"}};
  std::vector<Taken> player = {
      {"send ", S(e, "Kalordor", "Belvin", 12), ""},
      {"scout ", S(e, "Kalordor", "Belvin", 1), ""},
      {"list planets", P(e), ""},
      {"list fleets", F(e), ""},
      {"map ", M(e, "Kalordor"), ""},
      {"write to Orion", W(e, "Orion", "Hello\r"), ""},
      {"write to all", W(e, "*", "Hello\r"), ""},
      {"write to system", W(e, "", "Hello\r"), ""},
      {"resign", R(e),
       " > resign\r\rYou have been removed from this game.\r\r"},
      {"help", "", help[0]},
      {"resend", "", "There is no report to send again yet.\r\r"}};
  std::vector<Taken> newcomer = {{"join ", "", ""}, {"help", "", help[1]}};
  player.insert(player.end(), common.begin(), common.end());
  newcomer.insert(newcomer.end(), common.begin(), common.end());

  int newcomers = 0, joins = 0, tried = 0;
  auto feed = [&](bool is_player, const std::string& line) {
    SCOPED_TRACE(line);
    const auto& table = is_player ? player : newcomer;
    auto t = std::find_if(table.begin(), table.end(), [&](const Taken& t) {
      return line.rfind(t.begins, 0) == 0;
    });
    if (t == table.end()) {
      ADD_FAILURE() << "no order known for this help line";
      return;
    }
    // A join is answered by the engine, under its transaction number.
    std::string record = t->begins == "join " ? J(++joins, "Orion") : t->record;
    const std::string orders_before = orders();
    const std::size_t replies_before = replies().size();
    const std::size_t log_before = log_lines().size();
    std::string text = line + "\r";
    if (line.rfind("write", 0) == 0) text += "Hello\r\r";
    put(text,
        is_player ? "Ann Smith" : "Newcomer " + std::to_string(++newcomers));
    ASSERT_EQ(0, run_in());
    ++tried;
    EXPECT_EQ(orders_before + record, orders());
    auto now = since(replies(), replies_before);
    if (t->reply.empty()) {
      EXPECT_TRUE(now.empty()) << body(now[0]);
    } else {
      ASSERT_EQ(1u, now.size());
      EXPECT_EQ(t->reply, body(now[0]));
    }
    auto l = log_lines();
    for (std::size_t i = log_before; i < l.size(); ++i)
      EXPECT_EQ(std::string::npos, l[i].find("Rejecting")) << l[i];
  };

  std::vector<std::string> last;  // a resignation ends Ann's play
  for (int who = 0; who < 2; ++who) {
    std::istringstream lines(help[who]);
    std::string line;
    std::getline(lines, line, '\r');  // the heading
    while (std::getline(lines, line, '\r')) {
      if (line.empty()) continue;
      std::size_t dash = line.find(" - ");
      ASSERT_NE(std::string::npos, dash) << line;
      for (const std::string& form : help_forms(line.substr(0, dash))) {
        // After a password Ann's messages must begin with it.
        if (who == 0 &&
            (form.rfind("resign", 0) == 0 || form.rfind("password", 0) == 0))
          last.push_back(form);
        else
          feed(who == 0, form);
      }
    }
  }
  for (const std::string& form : last) feed(true, form);
  EXPECT_GE(tried, 20);  // the bracketed parts were all expanded
}

// However many help and info lines a message holds, each is answered
// once: a stranger's 65 KB of help lines get one help.
TEST_F(TurninTest, RepeatedHelpAndInfoAreAnsweredOnce) {
  ann_plays();
  std::string many;
  while (many.size() < 65000) many += "help\r";
  const struct {
    const char* from;
    std::string text;
    std::string reply;
  } cases[] = {
      {"Stranger 1", "help\rinfo\rHELP\rinfo\r", kNewcomerHelp + kInfo},
      {"Stranger 2", "info\rhelp me\rInfo please\rhelp\r",
       kInfo + kNewcomerHelp},
      {"Stranger 3", many, kNewcomerHelp},
      {"Ann Smith", "info\rhelp\rinfo\rhelp\rfleets\r", kInfo + kPlayerHelp},
  };
  for (const auto& c : cases) put(c.text, c.from);
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(std::size(cases), r.size());
  for (std::size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(cases[i].reply, body(r[i])) << cases[i].from;
  EXPECT_EQ(kOrdersHeader + F("Ann Empire"), orders());
}

std::string not_understood(const std::string& line) {
  return " > " + line + "\r\rCannot understand this order\r\r";
}

// A reply holds at most 64 KiB: whole answers while they fit, then the
// note in place of the rest, which is still carried out.
TEST_F(TurninTest, AReplyHoldsAtMost64KiBOfWholeAnswers) {
  ann_plays();
  const std::string x(989, 'x');  // answered in 1024 bytes
  auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string big(65430, 'z');  // answered in 65465 bytes
  const struct {
    const char* what;
    std::string text;
    std::string reply;
  } cases[] = {
      {"64 KiB exactly goes out whole", times(64, x + "\r"),
       times(64, not_understood(x))},
      {"a byte more cuts before the answer that passes",
       times(63, x + "\r") + x + "y\r",
       times(63, not_understood(x)) + kCutNote},
      {"an answer that leaves no room for the note is cut too",
       "q\r" + big + "\ra\rb\r", not_understood("q") + kCutNote},
      {"a first answer that passes alone leaves the note alone",
       std::string(70000, 'w') + "\rinfo\r", kCutNote},
      {"orders past the cut are carried out",
       times(100, x + "\r") + "planets\rfleets\r",
       times(63, not_understood(x)) + kCutNote},
  };
  for (const auto& c : cases) put(c.text);
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(std::size(cases), r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].reply.size(), body(r[i]).size());
    EXPECT_EQ(cases[i].reply, body(r[i]));
    EXPECT_LE(body(r[i]).size(), 65536u);
  }
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + F("Ann Empire"), orders());
  EXPECT_TRUE(logged("+ Rejecting bad order in line 100 of message"));
}

// Blanks that a mail editor leaves at the end of a subject are no part of
// the game's name.
TEST_F(TurninTest, TrailingBlanksOfASubjectAreNoPartOfTheGame) {
  ann_plays();
  for (const char* subject :
       {"Andromeda ", "Andromeda\t", "andromeda \t  ", "Nowhere  "}) {
    Inbound in;
    in.subject = subject;
    in.text = "planets\r";
    put(in);
  }
  ASSERT_EQ(0, run_in());
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + P("Ann Empire") + P("Ann Empire"),
            orders());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Game not found", r[0].subject);
  EXPECT_EQ(0u, body(r[0]).rfind("Sorry, the game \"Nowhere\" is not one", 0))
      << body(r[0]);
}

// What the player's guide says a newcomer's orders get is what they get:
// an order it names gets the answer it quotes next, every other one the
// answer it quotes for "any other order".
TEST_F(TurninTest, TheGuideSaysWhatANewcomersOrdersGet) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/docs/PLAYERS.md");
  std::string guide((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  std::size_t from = guide.find("Until the game has");
  ASSERT_NE(std::string::npos, from);
  std::string said = guide.substr(from, guide.find("\n\n", from) - from);
  std::replace(said.begin(), said.end(), '\n', ' ');
  // The first text in double quotes after `mark`, "" when there is none.
  auto quoted_after = [&](const std::string& mark) -> std::string {
    std::size_t at = said.find(mark);
    std::size_t open = at == std::string::npos ? at : said.find('"', at);
    std::size_t close =
        open == std::string::npos ? open : said.find('"', open + 1);
    if (close == std::string::npos) return "";
    return said.substr(open + 1, close - open - 1);
  };

  with_game();
  const char* orders[] = {"resend", "resign", "send 5 Sol Vega", "planets",
                          "write to all"};
  for (const char* o : orders) put(std::string(o) + "\r", "Newcomer");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(std::size(orders), r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::string line = orders[i];
    const std::string echo = " > " + line + "\r\r";
    ASSERT_EQ(0u, body(r[i]).rfind(echo, 0)) << body(r[i]);
    std::string answer = body(r[i]).substr(echo.size());
    answer = answer.substr(0, answer.find('\r'));
    std::string word = "`" + line.substr(0, line.find(' ')) + "`";
    std::string told = said.find(word) != std::string::npos
                           ? quoted_after(word)
                           : quoted_after("other order");
    EXPECT_EQ(told, answer) << line << "; the guide: " << said;
  }
}

// ------------------------------------------------- classification table

TEST(TurninInterpret, FirstFittingRowDecides) {
  const std::pair<const char*, turnin_class> cases[] = {
      {"", TURNIN_NOORDER},
      {";x", TURNIN_NOORDER},
      {"\x01MSGID", TURNIN_NOORDER},
      {"---", TURNIN_END},
      {"--- tear", TURNIN_END},
      {"----", TURNIN_UNKNOWN},
      {"--", TURNIN_UNKNOWN},
      {"Join", TURNIN_JOIN},
      {"JOINING", TURNIN_JOIN},
      {"send", TURNIN_SEND},
      {"SENDING", TURNIN_SEND},
      {"scout", TURNIN_SCOUT},
      {"list planets", TURNIN_PLANETS},
      {"planets", TURNIN_PLANETS},
      {"list fleets", TURNIN_FLEETS},
      {"Fleets", TURNIN_FLEETS},
      {"list", TURNIN_UNKNOWN},
      {"mapping", TURNIN_MAP},
      {"write", TURNIN_WRITE},
      {"info", TURNIN_INFO},
      {"routed", TURNIN_ROUTED},
      {"direct", TURNIN_DIRECT},
      {"resign", TURNIN_RESIGN},
      {"help", TURNIN_HELP},
      {"HELPING", TURNIN_HELP},
      {"resend", TURNIN_RESEND},
      {"ReSend it", TURNIN_RESEND},
      {"PASSWORD x", TURNIN_PASSWORD},
      {"pass", TURNIN_UNKNOWN},
      {"res", TURNIN_UNKNOWN},
      {" help", TURNIN_UNKNOWN},
      {" send", TURNIN_UNKNOWN},
      {"   ", TURNIN_UNKNOWN},
      {"sen", TURNIN_UNKNOWN},
  };
  for (const auto& [line, cls] : cases)
    EXPECT_EQ(cls, turnin_interpretorder(line)) << '"' << line << '"';
}

// ------------------------------------------------------------ passwords

const std::string kPwSet =
    "Your password is set.  From now on, begin each message with the line "
    "\"password <your password>\".\r\r";
const std::string kPwChanged = "Your password is changed.\r\r";
const std::string kPwRefused =
    "This message did not begin with your password, so none of its orders "
    "were taken.\r\r";
const std::string kPwError =
    " > password ********\r\rError in password order.\r\r";

// Ann plays and has the password "Sesame42".
class PasswordTest : public TurninTest {
 public:
  void SetUp() override {
    TurninTest::SetUp();
    ann_plays();
    node.set_password(1, "Sesame42");
  }

  // The node's files but the netmail area's, which every message changes
  // (its received mark, the reply).
  std::map<std::string, std::string> kept() const {
    auto files = node.files();
    std::erase_if(
        files, [](const auto& f) { return f.first.rfind("netmail/", 0) == 0; });
    return files;
  }

  // Runs in on one message from Ann at her address; its replies.
  std::vector<MsgFile> ann_says(const std::string& text) {
    std::size_t before = replies().size();
    int n = put(text);
    EXPECT_EQ(0, run_in());
    EXPECT_TRUE(received(n));
    return since(replies(), before);
  }
};

TEST_F(TurninTest, APasswordIsSetUsedAndChanged) {
  ann_plays();
  put("password Sesame42\rplanets\r");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(kPwSet, body(r[0]));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire"), orders());
  // Only the owner may read the hashes.
  struct stat st;
  ASSERT_EQ(0, ::stat(node.path("passwd.data").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, node.read("passwd.data").rfind("1 $y$", 0));

  // Right, then changed within the message: the new one counts from the
  // next message on.
  put("; my orders\r\rpassword Sesame42\rfleets\rpassword Other#77\r");
  put("password Sesame42\rmap Sol\r");
  put("PASSWORD Other#77\rmap Vega\r");
  ASSERT_EQ(0, run_in());
  r = since(replies(), 1);
  ASSERT_EQ(2u, r.size());  // the last message's orders say nothing
  EXPECT_EQ(kPwChanged, body(r[0]));
  EXPECT_EQ(kPwRefused, body(r[1]));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + F("Ann Empire") +
                M("Ann Empire", "Vega"),
            orders());
}

// The right message, that is answered as it always was, needs no reply.
TEST_F(PasswordTest, AMessageThatBeginsWithThePasswordIsHandledAsBefore) {
  EXPECT_TRUE(ann_says("password Sesame42\rplanets\r").empty());
  EXPECT_EQ(kOrdersHeader + P("Ann Empire"), orders());
  auto r = ann_says("password Sesame42   \rinfo\rsend 5 Sol\r");
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(" > send 5 Sol\r\rError in send.\r\r",
            body(r[0]).substr(body(r[0]).find(" > send")));
}

// A forger who knows Ann's name and address: nothing of the message is
// taken, nothing of the node changes, and Ann hears of it.
TEST_F(PasswordTest, AForgedMessageChangesNothingAndIsAnsweredToThePlayer) {
  add_fleet(7, 1, "Sol", "Vega", 3);
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"resign\r", "No password"},
      {"send 12 Sol Vega\r", "No password"},
      {"password Sesame43\rresign\r", "Wrong password"},
      {"password Sesame43\rsend 12 Sol Vega\r", "Wrong password"},
      {"password sesame42\rresign\r", "Wrong password"},  // case counts
      {"password\rresign\r", "Wrong password"},
      {"password Sesame42 x\rresign\r", "Wrong password"},
      {"direct\rpassword Sesame42\rresign\r", "No password"},
      {"password Sesame42x\rrouted\r", "Wrong password"},
      {"--- tear\r", "No password"},
      {"", "No password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto before = kept();
    auto r = ann_says(c.text);
    EXPECT_EQ("", file_differences(before, kept()));
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("Ann Smith", r[0].to);
    EXPECT_EQ(5, r[0].dest_node);
    EXPECT_EQ("Reply to orders for game \"Andromeda\"", r[0].subject);
    EXPECT_EQ(kPwRefused, body(r[0]));
    EXPECT_TRUE(logged(std::string("! ") + c.logged +
                       " for \"Ann Smith\" from 2:250/5.0"));
  }
  // Not a line of them in the log.
  for (const std::string& line : log_lines())
    EXPECT_EQ(std::string::npos, line.find("Processing \"")) << line;
  EXPECT_EQ(1u, players().size());
  EXPECT_EQ(1u, fleets().size());
}

TEST_F(TurninTest, ANewcomerSetsAPasswordInTheFirstMessage) {
  with_game();
  put("password Newbie99\rjoin Newbie\r", "Bob Brown");
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(kPwSet, body(r[0]));
  ASSERT_EQ(1u, users().size());
  EXPECT_EQ(0u, node.read("passwd.data").rfind("1 $y$", 0));
  put("info\r", "Bob Brown");
  put("password Newbie99\rdirect\r", "Bob Brown");
  ASSERT_EQ(0, run_in());
  r = since(replies(), 1);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(kPwRefused, body(r[0]));
  EXPECT_EQ("All responses now sent directly.\r\r", body(r[1]));
  EXPECT_EQ(kOrdersHeader + J(1, "Newbie"), orders());
}

// A password belongs to the user: set in one game, it guards every game.
TEST_F(PasswordTest, APasswordCountsInEveryGame) {
  std::string bootes = node.add_game("Bootes", "bootes");
  node.add_player(bootes, 1, "Ann Bootes");
  Inbound in;
  in.subject = "Bootes";
  in.text = "planets\r";
  put(in);
  in.text = "password Sesame42\rplanets\r";
  put(in);
  in.subject = "Nowhere";
  in.text = "fleets\r";
  put(in);
  in.text = "password Sesame42\rfleets\r";
  put(in);
  ASSERT_EQ(0, run_in());
  auto r = replies();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ("Reply to orders for game \"Bootes\"", r[0].subject);
  EXPECT_EQ(kPwRefused, body(r[0]));
  EXPECT_EQ("Reply to orders for game \"Nowhere\"", r[1].subject);
  EXPECT_EQ(kPwRefused, body(r[1]));
  EXPECT_EQ("Game not found", r[2].subject);
  EXPECT_EQ(kOrdersHeader + P("Ann Bootes"), node.read(bootes + "orders.data"));
  EXPECT_FALSE(node.exists(game + "orders.data"));
}

TEST_F(PasswordTest, ThePasswordMovesAPlayerToANewAddress) {
  // Without it, or with a wrong one, the name stays taken as before.
  const struct {
    uint16_t node;
    const char* text;
    bool wrong;
  } refused[] = {{77, "planets\r", false},
                 {78, "password Sesame4\rplanets\r", true},
                 {79, "password Sesame41\rplanets\r", true}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto before = kept();
    Inbound in;
    in.node = c.node;
    in.text = c.text;
    std::size_t seen = replies().size();
    put(in);
    ASSERT_EQ(0, run_in());
    EXPECT_EQ("", file_differences(before, kept()));
    auto r = since(replies(), seen);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("Duplicate name", r[0].subject);
    EXPECT_EQ(c.node, r[0].dest_node);
    EXPECT_EQ(c.wrong, logged("! Wrong password for \"Ann Smith\" from 2:250/" +
                              std::to_string(c.node) + ".0"));
  }

  Inbound in;
  in.node = 88;
  in.from = "ANN SMITH";
  in.text = "password Sesame42\rplanets\r";
  std::size_t seen = replies().size();
  put(in);
  ASSERT_EQ(0, run_in());
  auto u = users();
  ASSERT_EQ(1u, u.size());
  EXPECT_EQ("2:250/88.0", str(u[0].addr));
  EXPECT_EQ("Ann Smith", u[0].name);
  auto r = since(replies(), seen);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("Address changed", r[0].subject);
  EXPECT_EQ(5, r[0].dest_node);
  EXPECT_EQ("Your address at this system was changed to 2:250/88.0.",
            body(r[0]));
  EXPECT_EQ(88, r[1].dest_node);
  EXPECT_EQ("Your address is now 2:250/88.0.\r\r", body(r[1]));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire"), orders());
  EXPECT_TRUE(logged("* Address of \"Ann Smith\" is now 2:250/88.0"));

  // Back to the old address, and on again to the new one with a message
  // that names no game on offer: the notice says the address first.
  seen = replies().size();
  put("password Sesame42\rfleets\r");
  in.subject = "Nowhere";
  put(in);
  ASSERT_EQ(0, run_in());
  r = since(replies(), seen);
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ("Address changed", r[0].subject);
  EXPECT_EQ(88, r[0].dest_node);
  EXPECT_EQ(5, r[1].dest_node);
  EXPECT_EQ("Your address is now 2:250/5.0.\r\r", body(r[1]));
  EXPECT_EQ("Address changed", r[2].subject);
  EXPECT_EQ(5, r[2].dest_node);
  EXPECT_EQ("Game not found", r[3].subject);
  EXPECT_EQ(88, r[3].dest_node);
  EXPECT_EQ(0u, body(r[3]).rfind("Your address is now 2:250/88.0.\r\rSorry"))
      << body(r[3]);
  EXPECT_EQ("2:250/88.0", str(users()[0].addr));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + F("Ann Empire"), orders());
}

// A player who forgot the password asks the sysop, who clears it.
TEST_F(PasswordTest, TheSysopClearsAForgottenPassword) {
  EXPECT_EQ(kPwRefused, body(ann_says("planets\r").at(0)));
  std::string out;
  ASSERT_EQ(0, run_shell(std::string(VELMORADM_BIN) + " password clear " +
                             shell_quote("Ann Smith") + " -path " +
                             shell_quote(node.base()) + " 2>&1",
                         &out))
      << out;
  EXPECT_TRUE(ann_says("planets\r").empty());
  EXPECT_EQ(kPwSet, body(ann_says("password Remember1\rfleets\r").at(0)));
  EXPECT_EQ(kOrdersHeader + P("Ann Empire") + F("Ann Empire"), orders());
}

// The secret is in no file but the inbound messages that carried it (not
// even in the hash file), nor on the console.
TEST_F(TurninTest, TheSecretIsNeverInTheClear) {
  ann_plays();
  // The short one, too short to be taken, is no hex digits: a MSGID
  // serial cannot hold it by chance.
  const char* secrets[] = {"Sesame42", "Other#77", "Tried123", "Qz!"};
  std::set<std::string> inbound;
  auto mine = [&](const std::string& text) {
    inbound.insert("netmail/" + std::to_string(put(text)) + ".msg");
  };
  mine("password Sesame42\rpassword Qz!\rpassword\r");
  mine("password Sesame42\rpassword Other#77\rpassword Tried123 more\r");
  mine("password Tried123\rresign\r");
  Inbound in;
  in.node = 99;
  in.text = "password Tried123\rplanets\r";
  inbound.insert("netmail/" + std::to_string(put(in)) + ".msg");
  std::string out;
  ASSERT_EQ(0, run_in(&out));
  auto r = replies();
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(kPwSet + kPwError + kPwError, body(r[0]));
  EXPECT_EQ(kPwChanged + kPwError, body(r[1]));
  EXPECT_EQ(kPwRefused, body(r[2]));
  EXPECT_EQ("Duplicate name", r[3].subject);
  for (const char* secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(std::string::npos, out.find(secret));
    for (const auto& [name, bytes] : node.files()) {
      if (inbound.count(name)) continue;
      EXPECT_EQ(std::string::npos, bytes.find(secret)) << name;
    }
    EXPECT_EQ(std::string::npos, node.log().find(secret));
  }
}

// A password file that cannot be trusted stops the run before any order
// is taken; nothing is lost.
TEST_F(TurninTest, AnUntrustedPasswordFileStopsTheRun) {
  const struct {
    const char* what;
    std::function<void(TempNode&)> make;
  } cases[] = {
      {"readable by others",
       [](TempNode& n) {
         n.set_password(1, "Sesame42");
         ::chmod(n.path("passwd.data").c_str(), 0644);
       }},
      {"a garbage line",
       [](TempNode& n) {
         n.write("passwd.data", "1 $y$j7T$abc\nhello\n");
         ::chmod(n.path("passwd.data").c_str(), 0600);
       }},
      {"a directory", [](TempNode& n) { n.mkdir("passwd.data"); }},
  };
  ann_plays();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node.remove("passwd.data");
    c.make(node);
    int n = put("planets\r");
    auto before = node.files();
    std::string out;
    EXPECT_EQ(3, run_in(&out));
    EXPECT_EQ("", file_differences(before, node.files(), true));
    EXPECT_FALSE(received(n));
    EXPECT_NE(std::string::npos,
              out.find("! File " + node.base() + "passwd.data"))
        << out;
    node.remove("netmail/" + std::to_string(n) + ".msg");
  }
}

}  // namespace
