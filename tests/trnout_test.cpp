// The `out` job from outside: report.data files written with the report
// module, record files set up with their modules, the real binary run on
// a temporary node, and the posted netmails read back byte by byte.
#include "trnout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "fileio.h"
#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "repcopy.h"
#include "report.h"
#include "scrlog.h"
#include "tempnode.h"
#include "user.h"

namespace {

namespace fs = std::filesystem;

using Rep = std::function<void(report*)>;

// ------------------------------------------------------- report builders

Rep rJ(int32_t trans, const char* homewld) {
  // The captures copy the pointers, not the characters, so a text given to a builder must live
  // until the report has been filled. String literals do; MapOfThousandsOfEntries, which builds
  // its names at run time, keeps them in a vector for that reason.
  return [=](report* r) {
    report_settype(r, 'J');
    report_settrans(r, trans);
    report_sethomewld(r, homewld);
  };
}
// A refused join carries the transaction number and no empire name, so the job can find whom to
// tell only through the join request with that number. With no such request the report has no
// recipient, as the rj(999, 'D') in UnknownAndDeletedEmpiresLeaveNoTrace shows.
Rep rj(int32_t trans, char error) {
  return [=](report* r) {
    report_settype(r, 'j');
    report_settrans(r, trans);
    report_seterror(r, error);
  };
}
Rep rS(const char* empire, int32_t fleetno, const char* origin,
       const char* dest, int32_t ships) {
  return [=](report* r) {
    report_settype(r, 'S');
    report_setempire(r, empire);
    report_setfleetno(r, fleetno);
    report_setorigin(r, origin);
    report_setdest(r, dest);
    report_setships(r, ships);
  };
}
Rep rs(const char* empire, const char* origin, const char* dest, int32_t ships,
       char error) {
  // Differs from a launch that worked in carrying no fleet number: the launch was refused, so
  // there is a reason letter instead. A letter outside the known ones is legal input here and
  // comes out as "reason unknown".
  return [=](report* r) {
    report_settype(r, 's');
    report_setempire(r, empire);
    report_setorigin(r, origin);
    report_setdest(r, dest);
    report_setships(r, ships);
    report_seterror(r, error);
  };
}
// One entry of a planet list. prod is wider than the record's 16 bits so that a test can give
// 65535 as a plain positive number; the position is signed 16 bits, -32768 to 32767.
struct Planet {
  const char* name;
  int16_t x, y;
  int32_t prod, ships;
};
Rep rP(const char* empire, std::vector<Planet> planets) {
  // The vector is captured by copy, so the builder can be stored in a TextCase or a list and run
  // later, after the caller's braces are gone.
  return [=](report* r) {
    report_settype(r, 'P');
    report_setempire(r, empire);
    // report_addentry must come before the setters of an entry, as they fill the entry it has just
    // added. With an empty vector the loop adds nothing and the record is a list with no entries,
    // which planets_none relies on.
    for (const Planet& p : planets) {
      report_addentry(r);
      report_setname(r, p.name);
      report_setpos(r, report_pos{p.x, p.y});
      report_setprod(r, p.prod);
      report_setships(r, p.ships);
    }
  };
}
// One entry of a fleet list. It has a distance but no owner, since the list belongs to the empire
// named once at the head of the record.
struct Fleet {
  int32_t fleetno;
  const char* origin;
  const char* dest;
  int32_t ships, dist;
};
Rep rF(const char* empire, std::vector<Fleet> fleets) {
  return [=](report* r) {
    report_settype(r, 'F');
    report_setempire(r, empire);
    for (const Fleet& f : fleets) {
      report_addentry(r);
      report_setfleetno(r, f.fleetno);
      report_setorigin(r, f.origin);
      report_setdest(r, f.dest);
      report_setships(r, f.ships);
      report_setdist(r, f.dist);
    }
  };
}
struct Spot {
  const char* name;
  int16_t x, y;
};
Rep rM(const char* empire, const char* centre, std::vector<Spot> spots) {
  // The centre is given by name and not by position. The job has to find it among the entries to
  // know where to put the grid, so a list that lacks the centre is a case of its own
  // (map_without_centre).
  return [=](report* r) {
    report_settype(r, 'M');
    report_setempire(r, empire);
    report_setcentre(r, centre);
    for (const Spot& s : spots) {
      report_addentry(r);
      report_setname(r, s.name);
      report_setpos(r, report_pos{s.x, s.y});
    }
  };
}
Rep rm(const char* empire, const char* centre, char error) {
  return [=](report* r) {
    report_settype(r, 'm');
    report_setempire(r, empire);
    report_setcentre(r, centre);
    report_seterror(r, error);
  };
}
Rep rW(const char* empire, const char* sender, const char* text) {
  // An empty sender stands for the system: write_system expects "Message from the system:". The
  // text may or may not end in a carriage return, and both forms must come out with one blank line
  // after them.
  return [=](report* r) {
    report_settype(r, 'W');
    report_setempire(r, empire);
    report_setsender(r, sender);
    report_settext(r, text);
  };
}
Rep rw(const char* empire, const char* recip, char error) {
  return [=](report* r) {
    report_settype(r, 'w');
    report_setempire(r, empire);
    report_setrecip(r, recip);
    report_seterror(r, error);
  };
}
Rep rV(const char* empire, const char* victor) {
  return [=](report* r) {
    report_settype(r, 'V');
    report_setempire(r, empire);
    report_setvictor(r, victor);
  };
}
Rep rA(const char* empire, int32_t fleetno) {
  // Holds just the number of the fleet. Ships and destination in the posted text come from the
  // pending fleet record, so a test that wants them filled has to add that fleet first; otherwise
  // the text reads "Fleet 99 of 0 ships has arrived at . ".
  return [=](report* r) {
    report_settype(r, 'A');
    report_setempire(r, empire);
    report_setfleetno(r, fleetno);
  };
}
Rep rI(const char* empire, int32_t fleetno, const char* owner, int32_t prod,
       int32_t ships) {
  // The place scouted is taken from the fleet's record too, not from the report. An empty owner is
  // printed as "(neutral)".
  return [=](report* r) {
    report_settype(r, 'I');
    report_setempire(r, empire);
    report_setfleetno(r, fleetno);
    report_setowner(r, owner);
    report_setprod(r, prod);
    report_setships(r, ships);
  };
}
Rep rB(const char* empire, int32_t fleetno, const char* owner, int32_t ships,
       int32_t enemy) {
  // The ships that remain on the reader's side decide the text: with ships 0 and enemy 9 the
  // invasion failed, with ships 5 and enemy 0 it was successful. The planet's name comes from the
  // fleet record, as this report has none.
  return [=](report* r) {
    report_settype(r, 'B');
    report_setempire(r, empire);
    report_setfleetno(r, fleetno);
    report_setowner(r, owner);
    report_setships(r, ships);
    report_setenemy(r, enemy);
  };
}
Rep rD(const char* empire, const char* planet, const char* owner, int32_t ships,
       int32_t enemy) {
  // The defender's side of a battle. Unlike the attacker's report it names the planet itself,
  // because the defender has no fleet record to look it up in; owner is here the invader.
  return [=](report* r) {
    report_settype(r, 'D');
    report_setempire(r, empire);
    report_setplanet(r, planet);
    report_setowner(r, owner);
    report_setships(r, ships);
    report_setenemy(r, enemy);
  };
}

// ------------------------------------------------------------ the node

struct PlayerRec {
  // The defaults are the answer for a record that was not found, so a test can read number or
  // empire without first checking found: it then compares 0 or an empty name.
  bool found = false;
  bool deleted = false;
  int32_t number = 0;
  std::string empire;
};

// Same contract as PlayerRec. A record that is found but marked deleted still has its other fields
// filled in.
struct FleetRec {
  bool found = false;
  bool deleted = false;
  int32_t user = 0, ships = 0;
  std::string origin, dest;
};

// A node with one game, Alpha, in games/alpha/, and helpers to fill its
// record files, write its report file, run `out` and read what it posted.
class OutNode {
 public:
  explicit OutNode(const std::string& config = "",
                   const std::string& address = "2:250/1.0",
                   const std::string& game = "Alpha") {
    node.standard(config, address);
    // dir is relative to the node's base and goes with the TempNode calls; gpath is the full path
    // and goes with the record modules and the expected messages. Both end in a slash, since file
    // names are appended to them directly.
    dir = node.add_game(game, "alpha");
    gpath = node.path(dir);
  }

  void add_user(int32_t number, const char* name, fidoaddr addr,
                bool direct = false) {
    node.add_user(number, name, addr, direct);
  }

  void add_player(int32_t number, const char* empire, bool deleted = false) {
    node.add_player(dir, number, empire, deleted);
  }

  void add_request(int32_t trans, int32_t user, const char* empire) {
    // Opens the set if it is there and makes it on the first call, so a test can add several
    // requests in a row. The ASSERT macros need a function returning void, and on failure they
    // leave this helper, not the test that called it.
    if (joinrq_open(gpath.c_str()) != 0) {
      ASSERT_EQ(0, joinrq_create(gpath.c_str()));
      ASSERT_EQ(0, joinrq_open(gpath.c_str()));
    }
    joinrq* q = joinrq_new();
    joinrq_settrans(q, trans);
    joinrq_setuser(q, user);
    joinrq_setempire(q, empire);
    EXPECT_EQ(0, joinrq_write(q));
    joinrq_old(q);
    // Closed after each record, so that the set is complete on disk and not held here when the job
    // opens it.
    joinrq_close();
  }

  void add_fleet(int32_t fleetno, int32_t user, const char* origin,
                 const char* dest, int32_t ships, bool deleted = false) {
    // Same open-or-create step as in add_request. A node to which no fleet was added has no
    // pending fleet set at all, and the job then makes it when it has something to post.
    if (pfleet_open(gpath.c_str()) != 0) {
      ASSERT_EQ(0, pfleet_create(gpath.c_str()));
      ASSERT_EQ(0, pfleet_open(gpath.c_str()));
    }
    pfleet* f = pfleet_new();
    pfleet_setfleetno(f, fleetno);
    pfleet_setuser(f, user);
    pfleet_setorigin(f, origin);
    pfleet_setdest(f, dest);
    pfleet_setships(f, ships);
    EXPECT_EQ(0, pfleet_write(f));
    // The record is written first and then marked, which leaves it in the file as a deleted record
    // waiting for a purge. That is what LaunchTakesOverAStaleFleetNumber needs; leaving the record
    // out would test a plain new fleet.
    if (deleted) {
      EXPECT_EQ(0, pfleet_delete(f));
    }
    pfleet_old(f);
    pfleet_close();
  }

  // report.data holding exactly these records, in this order.
  void reports(const std::vector<Rep>& reps) {
    // The old file goes first, so a second call within one test gives the next turn's report file
    // and does not add to the last one. An empty list leaves a file with its 8 byte header and
    // nothing else.
    node.remove(dir + "report.data");
    ASSERT_EQ(0, report_create(gpath.c_str()));
    ASSERT_EQ(0, report_open(gpath.c_str()));
    // One report object is filled again for each record. This works because every builder sets the
    // type first and then the fields that its letter uses.
    report* r = report_new();
    for (const Rep& rep : reps) {
      rep(r);
      EXPECT_EQ(0, report_write(r));
    }
    report_old(r);
    report_close();
  }

  // Runs the real binary and returns its exit status. The printed text is added to output, which
  // grows over all runs of this node, while *out gets this run's text alone; a test that checks
  // the second of two runs has to use out.
  int run(const std::string& args = "-game Alpha", std::string* out = nullptr) {
    std::string text;
    int status = node.run("out " + args, &text);
    output += text;
    if (out) *out = text;
    return status;
  }

  // The posted netmails in the order of their numbers.
  std::vector<MsgFile> posted() const {
    std::vector<std::pair<long, std::string>> files;
    std::error_code ec;
    // The error_code form gives an empty walk when the directory is missing, where the plain form
    // would throw. The "no netmail" case of the status test removes that directory and still asks
    // for the posted messages.
    for (const auto& e : fs::directory_iterator(node.path("netmail"), ec)) {
      std::string name = e.path().filename().string();
      char* end = nullptr;
      long n = std::strtol(name.c_str(), &end, 10);
      // Accepts a name made of a number followed by exactly ".msg": strtol must have used at least
      // one character, and the rest must match. "12.msg" passes, ".msg" and "12.msg.tmp" do not.
      if (end != name.c_str() && std::string(end) == ".msg")
        files.emplace_back(n, name);
    }
    // Sorts by the number, as it comes first in the pair. Sorting by name would put 10.msg before
    // 9.msg and break the checks on the order of posting.
    std::sort(files.begin(), files.end());
    std::vector<MsgFile> out;
    for (const auto& f : files)
      out.push_back(parse_msg(node.read("netmail/" + f.second)));
    return out;
  }

  PlayerRec find_player(const char* key) const {
    PlayerRec rec;
    // A set that cannot be opened counts as not found. The early return comes before player_new,
    // so there is nothing to free on this path.
    if (player_open(gpath.c_str()) != 0) return rec;
    player* p = player_new();
    if (player_find(p, key) == 0) {
      // Room for the longest name, 15 characters, and its terminator.
      char empire[16];
      rec.found = true;
      rec.deleted = player_deleted(p) == 1;
      rec.number = player_getnumber(p);
      rec.empire = player_getempire(empire, p);
    }
    player_old(p);
    player_close();
    return rec;
  }

  FleetRec find_fleet(int32_t fleetno) const {
    FleetRec rec;
    if (pfleet_open(gpath.c_str()) != 0) return rec;
    pfleet* f = pfleet_new();
    if (pfleet_find(f, fleetno) == 0) {
      // One buffer serves both names. That is possible because each result is copied into its
      // std::string before the next getter writes over the buffer.
      char name[16];
      rec.found = true;
      rec.deleted = pfleet_deleted(f) == 1;
      rec.user = pfleet_getuser(f);
      rec.ships = pfleet_getships(f);
      rec.origin = pfleet_getorigin(name, f);
      rec.dest = pfleet_getdest(name, f);
    }
    pfleet_old(f);
    pfleet_close();
    return rec;
  }

  // 1 found live, 2 found marked deleted, 0 not there.
  int find_request(int32_t trans) const {
    if (joinrq_open(gpath.c_str()) != 0) return 0;
    joinrq* q = joinrq_new();
    int state = 0;
    // Telling 1 from 2 matters as much as telling either from 0: a request still in the file but
    // marked deleted would show that the run deleted it and did not purge the set.
    if (joinrq_find(q, trans) == 0) state = joinrq_deleted(q) == 1 ? 2 : 1;
    joinrq_old(q);
    joinrq_close();
    return state;
  }

  // Temporary files in the game directory: a run leaves none, not even
  // the twins its commit made new files from.
  std::vector<std::string> spool_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(gpath)) {
      std::string name = e.path().filename().string();
      // The size test keeps substr from being asked for a start before the name's beginning, which
      // would wrap around. It also passes over a file called just ".tmp".
      if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
        out.push_back(name);
    }
    return out;
  }

  std::string log() const { return node.log(); }

  TempNode node;
  std::string dir;
  std::string gpath;
  std::string output;  // everything printed by the runs so far
};

// The message body without the kludge lines that lead it.
std::string body(const MsgFile& m) {
  std::string t = m.text;
  // Takes off one line per turn while the text starts with the control byte: "\x01A: x\r\x01B:
  // y\rHello" becomes "Hello". It stops at the first other line, so a control byte further down
  // stays in the body. A kludge line with no carriage return takes the rest of the text with it.
  while (!t.empty() && t[0] == '\x01') {
    std::size_t cr = t.find('\r');
    t = cr == std::string::npos ? "" : t.substr(cr + 1);
  }
  return t;
}

// The value of a kludge line ("MSGID", "FLAGS"), or "" when absent.
std::string kludge(const MsgFile& m, const std::string& name) {
  // The value starts right after the name, so the separator is part of it: ": 2:250/9.0 ..." for
  // MSGID, " DIR" for FLAGS. Expected values in the tests have to begin with that colon or space.
  std::string key = "\x01" + name;
  std::size_t at = m.text.find(key);
  if (at == std::string::npos) return "";
  std::size_t cr = m.text.find('\r', at);
  // Without a closing carriage return the length works out far too large, and substr cuts it at
  // the end of the text, so the rest of the message is returned.
  return m.text.substr(at + key.size(), cr - at - key.size());
}

// Counts matches that do not overlap, as it goes on after the end of each one: "aa" is in "aaaa" 2
// times. The needle must not be empty, or the search would stand still.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Zone 2, network 250, node 10, point 0: the same network as the node's own default address
// 2:250/1.0. The log writes it as "2:250/10.0".
const fidoaddr kAnnAddr{2, 250, 10, 0};

// The map's scale and rows; rows are given from the top, y = top first.
std::string map_grid(int left, int top, const std::vector<std::string>& rows) {
  char buf[64];
  // Makes a line of 6+1+6+18+6 = 37 characters. The left number is flush left and the right one
  // flush right, so that they stand over the first and last of the 15 columns; for left 3 the
  // right number is 3+14 = 17.
  std::snprintf(buf, sizeof buf, "%6s|%-6d%18s%6d\r", "", left, "", left + 14);
  std::string t = buf;
  t += "------+------------------------------\r";
  // The rows count downwards, so the largest y is at the top: with top 27 and 15 rows the last
  // label is 13.
  int y = top;
  for (const std::string& row : rows) {
    std::snprintf(buf, sizeof buf, "%6d|", y--);
    t += buf + row + "\r";
  }
  return t;
}

// An empty row: 15 columns of two characters each.
const std::string kDots(30, '.');

// ============================================================ the texts

// One report for Ann's empire Orion (or her join request, transaction 40)
// and the exact text she is sent. Her pending fleets: 5 (1 ship, Sol to
// Vega) and 6 (12 ships, Sol to Rigel).
struct TextCase {
  // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* label;
  Rep rep;
  std::string text;
};

// GoogleTest finds this overload by the type of its argument and uses it to print the parameter.
// Without it a failing test would dump the bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class ReportText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReportText, ComesOutByteExact) {
  // The node is the same for every letter. The request feeds the join refusals and the two fleets
  // feed the arrival, scout and battle texts; the remaining cases do not need them, and their
  // presence must not change what they print.
  const TextCase& c = GetParam();
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.add_request(40, 1, "Newcomers");
  n.add_fleet(5, 1, "Sol", "Vega", 1);
  n.add_fleet(6, 1, "Sol", "Rigel", 12);
  n.reports({c.rep});
  // Kept to show below that the job leaves the report file as it was. Posting is recorded in a
  // separate file, report.posted, not in report.data.
  std::string before = n.node.read(n.dir + "report.data");
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  // The whole output is added to the failure message, since the reason for a missing netmail is
  // usually a line that the job printed.
  ASSERT_EQ(1u, msgs.size()) << n.output;
  EXPECT_EQ("Ann", msgs[0].to);
  EXPECT_EQ("Velmorant/LX 1.01", msgs[0].from);
  EXPECT_EQ("Report for game \"Alpha\"", msgs[0].subject);
  EXPECT_EQ(c.text, body(msgs[0]));
  EXPECT_TRUE(msgs[0].nul_ended);
  EXPECT_EQ(before, n.node.read(n.dir + "report.data"));
  EXPECT_TRUE(n.spool_files().empty());
  // Each letter's progress line, with the word the log names it by.
  static const std::map<char, std::string> kWord = {
      {'J', "join"},         {'j', "join error"}, {'S', "send"},
      {'s', "send error"},   {'P', "planets"},    {'F', "fleets"},
      {'M', "map"},          {'m', "map error"},  {'W', "write"},
      {'w', "write error"},  {'V', "victory"},    {'A', "arrival"},
      {'I', "intelligence"}, {'B', "battle"},     {'D', "defence"}};
  // Runs the builder once more on a report of its own, just to learn the letter. This keeps the
  // letter out of TextCase, where it could disagree with the record.
  report* r = report_new();
  c.rep(r);
  const char type = report_gettype(r);
  report_old(r);
  // Two counts are needed: this one shows that a single report was processed, the next that it was
  // named by the right word. The second alone would not notice an extra line for another type.
  EXPECT_EQ(1u, count(n.log(), "Processing \""));
  EXPECT_EQ(1u, count(n.log(), "Processing \"" + kWord.at(type) + "\" report"))
      << n.log();
}

// Four planets around Sol at (10,20): x runs 3 to 17 across, y 27 down
// to 13, each planet is its first two letters in its cell, and the key
// after the grid gives every planet's name and place.
const std::string kSolMap =
    "Map of planets around Sol:\r"
    "\r"
    "      |3                           17\r"
    "------+------------------------------\r"
    "    27|..........................De..\r"
    "    26|..............................\r"
    "    25|..............................\r"
    "    24|..............................\r"
    "    23|..............................\r"
    "    22|....................Ve........\r"
    "    21|..............................\r"
    "    20|..............So..............\r"
    "    19|..............................\r"
    "    18|..............................\r"
    "    17|..............................\r"
    "    16|..............................\r"
    "    15|..Ri..........................\r"
    "    14|..............................\r"
    "    13|..............................\r"
    "\r"
    "So=Sol (10,20). Ve=Vega (13,22). Ri=Rigel (4,15). De=Deneb (16,27). ";

// A map cell is two characters wide and starts at 2*(x-left): Vega at x 13 with left 3 starts
// after 20 dots. Cells that share a place show the last entry, so Cd covers Sol and Ab. A planet
// one step outside, x 18 or y 12 around (10,20), is missing from the grid but listed in the key.
// The centre is found without regard to case, while the heading keeps the report's spelling. If
// the centre is not in the list, the grid is laid around (0,0) and stays empty, even for Sol at
// (1,1).
INSTANTIATE_TEST_SUITE_P(
    EveryType, ReportText,
    ::testing::Values(
        TextCase{"send_one", rS("Orion", 7, "Sol", "Vega", 1),
                 "Fleet 7 of 1 ship launched from Sol to Vega. "},
        TextCase{"send_many", rS("ORION", 8, "Sol", "Deneb", 25),
                 "Fleet 8 of 25 ships launched from Sol to Deneb. "},
        TextCase{"senderror_U", rs("Orion", "Sol", "Vega", 1, 'U'),
                 "Cannot launch fleet of 1 ships from Sol to Vega (origin not "
                 "your planet). "},
        TextCase{"senderror_O", rs("Orion", "Sol", "Vega", 3, 'O'),
                 "Cannot launch fleet of 3 ships from Sol to Vega (origin "
                 "unknown). "},
        TextCase{"senderror_D", rs("Orion", "Sol", "Vega", 3, 'D'),
                 "Cannot launch fleet of 3 ships from Sol to Vega "
                 "(destination unknown). "},
        TextCase{"senderror_S", rs("Orion", "Sol", "Vega", 3, 'S'),
                 "Cannot launch fleet of 3 ships from Sol to Vega (you "
                 "haven't enough ships). "},
        TextCase{"senderror_M", rs("Orion", "Sol", "Vega", 3, 'M'),
                 "Cannot launch fleet of 3 ships from Sol to Vega "
                 "(destination out of range). "},
        TextCase{"senderror_other", rs("Orion", "Sol", "Vega", 3, 'Q'),
                 "Cannot launch fleet of 3 ships from Sol to Vega (reason "
                 "unknown). "},
        TextCase{"joinerror_D", rj(40, 'D'),
                 "Your application to join game \"Alpha\" of Quivarin was "
                 "unsuccessful (empire name in use). "},
        TextCase{"joinerror_F", rj(40, 'F'),
                 "Your application to join game \"Alpha\" of Quivarin was "
                 "unsuccessful (game full). "},
        TextCase{"joinerror_other", rj(40, 'Z'),
                 "Your application to join game \"Alpha\" of Quivarin was "
                 "unsuccessful (reason unknown). "},
        TextCase{"planets",
                 rP("Orion", {{"Sol", -3, 12, 7, 120},
                              {"Vega", 100, -200, 65535, 2000000000}}),
                 "Your planets are:\r\r"
                 "Name               position prodn      ships\r"
                 "--------------------------------------------\r"
                 "Sol                -3,   12     7        120\r"
                 "Vega              100, -200 65535 2000000000\r"
                 "\r"},
        TextCase{"planets_none", rP("Orion", {}),
                 "Your planets are:\r\r"
                 "Name               position prodn      ships\r"
                 "--------------------------------------------\r"
                 "\r"},
        TextCase{"fleets",
                 rF("Orion", {{5, "Sol", "Vega", 1, 3},
                              {123456, "Rigel", "Deneb", 40, 12}}),
                 "Your fleets are:\r\r"
                 "     Fleet origin          dest                 ships  "
                 "dist\r"
                 "-----------------------------------------------------------"
                 "\r"
                 "         5 Sol             Vega                     1     "
                 "3\r"
                 "    123456 Rigel           Deneb                   40    "
                 "12\r"
                 "\r"},
        TextCase{"map_around_sol",
                 rM("Orion", "Sol",
                    {{"Sol", 10, 20},
                     {"Vega", 13, 22},
                     {"Rigel", 4, 15},
                     {"Deneb", 16, 27}}),
                 kSolMap},
        TextCase{
            "map_one_cell",
            rM("Orion", "sol", {{"Sol", 0, 0}, {"Ab", 0, 0}, {"Cd", 0, 0}}),
            "Map of planets around sol:\r\r" +
                map_grid(-7, 7,
                         {kDots, kDots, kDots, kDots, kDots, kDots, kDots,
                          "..............Cd..............", kDots, kDots, kDots,
                          kDots, kDots, kDots, kDots}) +
                "\rSo=Sol (0,0). Ab=Ab (0,0). Cd=Cd (0,0). "},
        TextCase{"map_outside_and_short_name",
                 rM("Orion", "Sol",
                    {{"Far", 18, 20},
                     {"Sol", 10, 20},
                     {"X", 11, 20},
                     {"Low", 10, 12}}),
                 "Map of planets around Sol:\r\r" +
                     map_grid(3, 27,
                              {kDots, kDots, kDots, kDots, kDots, kDots, kDots,
                               "..............SoX............", kDots, kDots,
                               kDots, kDots, kDots, kDots, kDots}) +
                     "\rFa=Far (18,20). So=Sol (10,20). X=X (11,20). "
                     "Lo=Low (10,12). "},
        TextCase{"map_without_centre", rM("Orion", "Nowhere", {{"Sol", 1, 1}}),
                 "Map of planets around Nowhere:\r\r" +
                     map_grid(-7, 7, std::vector<std::string>(15, kDots)) +
                     "\rSo=Sol (1,1). "},
        TextCase{"maperror_U", rm("Orion", "Vega", 'U'),
                 "Cannot map planets around Vega (not your planet). "},
        TextCase{"maperror_C", rm("Orion", "Vega", 'C'),
                 "Cannot map planets around Vega (planet unknown). "},
        TextCase{"maperror_other", rm("Orion", "Vega", '?'),
                 "Cannot map planets around Vega (reason unknown). "},
        TextCase{"write_ended", rW("Orion", "Lyra", "Hello\rthere\r"),
                 "Message from Lyra:\r\rHello\rthere\r\r"},
        TextCase{"write_unended", rW("Orion", "Lyra", "Hello"),
                 "Message from Lyra:\r\rHello\r\r"},
        TextCase{"write_system", rW("Orion", "", "Turn 5 is late.\r"),
                 "Message from the system:\r\rTurn 5 is late.\r\r"},
        TextCase{"write_empty", rW("Orion", "Lyra", ""),
                 "Message from Lyra:\r\r\r\r"},
        TextCase{"writeerror_R", rw("Orion", "Lyra", 'R'),
                 "Message to Lyra bounced (recipient unknown). "},
        TextCase{"writeerror_other", rw("Orion", "Lyra", 'X'),
                 "Message to Lyra bounced (reason unknown). "},
        TextCase{"victory", rV("Orion", "Lyra"),
                 "IMPORTANT NEWS: Lyra HAS WON THE GAME! "},
        TextCase{"arrival_one_ship", rA("Orion", 5),
                 "Fleet 5 of 1 ship has arrived at Vega. "},
        TextCase{"arrival_many", rA("Orion", 6),
                 "Fleet 6 of 12 ships has arrived at Rigel. "},
        TextCase{"arrival_missing", rA("Orion", 99),
                 "Fleet 99 of 0 ships has arrived at . "},
        TextCase{"intelligence_neutral", rI("Orion", 6, "", 3, 40),
                 "Intelligence report from scout fleet 6 at Rigel:\r\r"
                 "Owner:      (neutral)\rProduction: 3\rShips:      40\r\r"},
        TextCase{"intelligence_owned", rI("Orion", 5, "Lyra", 65535, 0),
                 "Intelligence report from scout fleet 5 at Vega:\r\r"
                 "Owner:      Lyra\rProduction: 65535\rShips:      0\r\r"},
        TextCase{"intelligence_missing", rI("Orion", 77, "Lyra", 1, 2),
                 "Intelligence report from scout fleet 77 at :\r\r"
                 "Owner:      Lyra\rProduction: 1\rShips:      2\r\r"},
        TextCase{"battle_failed_neutral", rB("Orion", 6, "", 0, 9),
                 "Invasion of Rigel by fleet 6 failed. All of your ships have "
                 "been destroyed, with 9 ships of neutral owner remaining. "},
        TextCase{"battle_won", rB("Orion", 6, "Orion", 5, 0),
                 "Invasion of Rigel by fleet 6 successful.  All ships of Orion "
                 "destroyed, with 5 of your ships remaining. "},
        TextCase{"battle_missing", rB("Orion", 98, "Lyra", 2, 0),
                 "Invasion of  by fleet 98 successful.  All ships of Lyra "
                 "destroyed, with 2 of your ships remaining. "},
        TextCase{"defence_lost", rD("Orion", "Sol", "Lyra", 0, 14),
                 "Planet Sol invaded by Lyra. All of your ships have been "
                 "destroyed, with 14 ships of the enemy remaining after the "
                 "battle. "},
        TextCase{"defence_held", rD("Orion", "Sol", "Lyra", 7, 0),
                 "Invasion of Sol by Lyra attempted. 7 of your ships remain "
                 "in orbit. "}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
      // Names the tests by label instead of by index, so a failure reads send_one and not 0, and a
      // case can be picked out with a filter.
      return std::string(info.param.label);
    });

// ================================================ record file changes

TEST(TrnoutRecords, JoinMakesThePlayerAndASecondRunSkipsIt) {
  // The normal life of a join: the request gives the user and the empire name, the report gives
  // the transaction and the homeworld, and the job puts them together into a player and a message.
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  n.add_request(41, 3, "Lyra");
  n.reports({rJ(41, "Altair")});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  EXPECT_EQ("Cid", msgs[0].to);
  // The text of a successful join has single quotes and two spaces after each sentence, where the
  // refusals have double quotes and one space. The difference is part of the expected bytes.
  EXPECT_EQ(
      "Your application to join game 'Alpha' of Quivarin was successful.  "
      "Your empire name is 'Lyra' and your homeworld is 'Altair'.  ",
      body(msgs[0]));
  PlayerRec p = n.find_player("Lyra");
  EXPECT_TRUE(p.found);
  EXPECT_FALSE(p.deleted);
  // The player gets the number of the user who made the request, 3, which is how later reports for
  // Lyra find their way to Cid.
  EXPECT_EQ(3, p.number);
  EXPECT_EQ(0, n.find_request(41));  // deleted and purged
  EXPECT_NE(std::string::npos,
            n.log().find("File " + n.gpath + "joinrq.data purged"));

  // The same report file again: the request is gone, nothing happens.
  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  // Still the one message of the first run. The checks after it look at out, which holds the
  // second run alone; n.output would contain the first run's lines and fail them.
  EXPECT_EQ(1u, n.posted().size());
  EXPECT_EQ(std::string::npos, out.find("Processing \"join\" report"));
  EXPECT_EQ(std::string::npos, out.find("purged"));
}

TEST(TrnoutRecords, JoinRefusedDeletesTheRequest) {
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  n.add_request(41, 3, "Lyra");
  // A second request by the same user. It must survive, which shows that the job deletes by
  // transaction number and not by user.
  n.add_request(42, 3, "Other");
  n.reports({rj(41, 'F')});
  EXPECT_EQ(0, n.run());
  EXPECT_EQ(0, n.find_request(41));
  EXPECT_EQ(1, n.find_request(42));
  EXPECT_FALSE(n.find_player("Lyra").found);
}

TEST(TrnoutRecords, RepeatedJoinAnswerCountsOnce) {
  // A request deleted earlier in the run is not brought back by a second
  // answer with the same transaction number.
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  n.add_request(41, 3, "Lyra");
  // Two acceptances and a refusal for one transaction. The first deletes request 41, and the two
  // that follow must find no request and therefore no recipient, although the record is not purged
  // until the end of the run.
  n.reports({rJ(41, "Altair"), rJ(41, "Altair"), rj(41, 'D')});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(1u, count(body(msgs[0]), "Your application"));
  // The search text has no closing quote, so it counts "join" and "join error" lines together: the
  // refusal must not have been processed either.
  EXPECT_EQ(1u, count(n.log(), "Processing \"join"));
  EXPECT_EQ(0, n.find_request(41));
  EXPECT_TRUE(n.find_player("Lyra").found);
}

TEST(TrnoutRecords, JoinAlreadyMadeByAStoppedRunIsCompleted) {
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  // Sets up what a stopped run would leave: the player is there, but the request was not deleted.
  // The number 3 is the same as the request's user, so the existing record is the one this join
  // would have made.
  n.add_player(3, "Lyra");
  n.add_request(41, 3, "Lyra");
  n.reports({rJ(41, "Altair")});
  EXPECT_EQ(0, n.run());
  EXPECT_EQ(0, n.find_request(41));
  // Finding the player already there under the same user is not an error, and the job goes on to
  // delete the request and send the message.
  EXPECT_EQ(std::string::npos, n.log().find("Bad return code"));
  ASSERT_EQ(1u, n.posted().size());
}

TEST(TrnoutRecords, JoinWhosePlayerCannotBeMadeKeepsTheRequest) {
  // The empire is already someone else's: the player cannot be written,
  // so the request stays as the record of who asked for what.
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  // The number here is 5 while the request comes from user 3. That mismatch is all that separates
  // this case from the one before, in which the existing player is accepted.
  n.add_player(5, "Lyra");
  n.add_request(41, 3, "Lyra");
  n.reports({rJ(41, "Altair")});
  std::string out;
  // The status is 0 even so: one player that cannot be written does not end the run, and Cid still
  // gets his message below.
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  EXPECT_NE(std::string::npos,
            out.find("! Bad return code 8 from player_write\n"));
  EXPECT_EQ(1, n.find_request(41));
  EXPECT_EQ(5, n.find_player("Lyra").number);
  // The request was kept, so no record was deleted and there is no reason to purge.
  EXPECT_EQ(std::string::npos, out.find("purged"));
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("Cid", msgs[0].to);
}

TEST(TrnoutRecords, LaunchTakesOverAStaleFleetNumber) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  // Everything in the old record differs from the new launch: user 4, 70 ships, other names, and
  // the deleted mark. A field that the launch failed to overwrite would show in the checks that
  // follow.
  n.add_fleet(9, 4, "Old", "Older", 70, true);
  n.reports({rS("Orion", 9, "Sol", "Vega", 4)});
  EXPECT_EQ(0, n.run());
  FleetRec f = n.find_fleet(9);
  ASSERT_TRUE(f.found);
  EXPECT_FALSE(f.deleted);
  // The user comes from the player record of Orion, the empire named in the report; the report
  // itself holds no user number.
  EXPECT_EQ(1, f.user);
  EXPECT_EQ(4, f.ships);
  EXPECT_EQ("Sol", f.origin);
  EXPECT_EQ("Vega", f.dest);
}

TEST(TrnoutRecords, LaunchRecordsTheFleetAndScoutTurnsItBack) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  // The launch and the scout's report are in one file, so the second must see the fleet that the
  // first has just recorded. Their order in the file is the order of processing.
  n.reports({rS("Orion", 9, "Sol", "Vega", 4), rI("Orion", 9, "", 2, 3)});
  EXPECT_EQ(0, n.run());
  FleetRec f = n.find_fleet(9);
  ASSERT_TRUE(f.found);
  EXPECT_FALSE(f.deleted);
  EXPECT_EQ(1, f.user);
  EXPECT_EQ(4, f.ships);
  EXPECT_EQ("Vega", f.origin);  // swapped by the scout's report
  EXPECT_EQ("Sol", f.dest);
  // Nothing was deleted, so nothing is purged.
  EXPECT_EQ(std::string::npos, n.output.find("purged"));
}

// The message about a fleet without a record is still sent with an empty place, but turning back
// must not make a record out of nothing.
TEST(TrnoutRecords, ScoutOfAnUnknownFleetWritesNoFleet) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.reports({rI("Orion", 9, "", 2, 3)});
  EXPECT_EQ(0, n.run());
  EXPECT_FALSE(n.find_fleet(9).found);
}

TEST(TrnoutRecords, ArrivalAndBattleDeleteTheFleetAndPurge) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.add_fleet(5, 1, "Sol", "Vega", 1);
  n.add_fleet(6, 1, "Sol", "Rigel", 12);
  n.add_fleet(7, 1, "Sol", "Deneb", 2);
  // The battle leaves 3 of Ann's ships, so it was won, and the fleet is deleted all the same: once
  // a fleet has arrived or fought it is no longer pending. Fleet 7 is in no report and has to
  // stay.
  n.reports({rA("Orion", 5), rB("Orion", 6, "", 3, 0)});
  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  EXPECT_FALSE(n.find_fleet(5).found);
  EXPECT_FALSE(n.find_fleet(6).found);
  EXPECT_TRUE(n.find_fleet(7).found);
  std::string purged =
      "File " + n.gpath + "pfleet.data purged of deleted records";
  // The same event has two marks: "+ " on the screen and "* " in the log. In the log a time stands
  // between mark and text, so the two are searched for separately.
  EXPECT_NE(std::string::npos, out.find("+ " + purged + "\n")) << out;
  std::string log = n.log();
  std::size_t at = log.find(purged);
  ASSERT_NE(std::string::npos, at);
  // Steps back to the start of the line that holds the message and takes its first two characters.
  // Were it the first line, rfind would give npos, and adding 1 would make that 0, the right
  // start.
  EXPECT_EQ("* ", log.substr(log.rfind('\n', at) + 1, 2));
  // After every file is closed and the netmail posted, before the end.
  EXPECT_LT(log.find("Report posted to Ann"), at);
  EXPECT_GT(log.find("Finished!"), at);
  // The purge is done per set: this run deleted no request, so the join request set is not
  // touched.
  EXPECT_EQ(std::string::npos, out.find("joinrq.data purged"));
}

// The arrival deletes fleet 5, and the battle report after it in the same run no longer finds it.
// That is why the second sentence has an empty place and two spaces, "Invasion of  by".
TEST(TrnoutRecords, SecondArrivalOfOneFleetFindsItGone) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.add_fleet(5, 1, "Sol", "Vega", 3);
  n.reports({rA("Orion", 5), rB("Orion", 5, "Lyra", 0, 2)});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(
      "Fleet 5 of 3 ships has arrived at Vega. "
      "Invasion of  by fleet 5 failed. All of your ships have been "
      "destroyed, with 2 ships of Lyra remaining. ",
      body(msgs[0]));
  EXPECT_FALSE(n.find_fleet(5).found);
}

// =============================================== recipients and netmails

TEST(TrnoutRecipients, EmpireNamesAreNeverTakenForUserNumbers) {
  OutNode n;
  n.add_user(2, "Bob", {2, 250, 20, 0});
  n.add_user(7, "Gus", {2, 250, 70, 0});
  n.add_player(2, "7 Stars");
  n.add_player(7, "Vega");
  // If "7 stars" were read as the number 7 the news would go to Gus, and if "2" were read as a
  // user number Bob would get it twice. As names, the first is Bob's empire whatever its case, and
  // the second belongs to nobody.
  n.reports({rV("7 stars", "Lyra"), rV("2", "Lyra")});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  EXPECT_EQ("Bob", msgs[0].to);
  EXPECT_EQ("IMPORTANT NEWS: Lyra HAS WON THE GAME! ", body(msgs[0]));
}

TEST(TrnoutRecipients, JoinedEmpireWithANumberGetsItsLaterReports) {
  OutNode n;
  n.add_user(2, "Bob", {2, 250, 20, 0});
  n.add_user(9, "Ida", {2, 250, 90, 0});
  n.add_player(2, "9 Lives");
  n.add_request(50, 9, "12 Moons");
  // Three steps that depend on their order: Bob's empire starts with Ida's user number and must
  // still reach Bob; then the join makes "12 Moons"; then that new empire, written in another
  // case, must be found within the same run.
  n.reports({rV("9 Lives", "X"), rJ(50, "Home"), rV("12 moons", "Y")});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(2u, msgs.size()) << n.output;
  EXPECT_EQ("Bob", msgs[0].to);
  EXPECT_EQ("Ida", msgs[1].to);
  EXPECT_NE(std::string::npos, body(msgs[1]).find("Y HAS WON"));
}

TEST(TrnoutRecipients, UnknownAndDeletedEmpiresLeaveNoTrace) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_user(4, "Dan", {2, 250, 40, 0});
  n.add_player(1, "Orion");
  n.add_player(4, "Gone", true);  // resigned, pack not yet made
  n.add_fleet(5, 4, "Sol", "Vega", 1);
  // Four reports without a recipient stand before the one that has one: an unknown empire, two for
  // a deleted player and a refusal with an unknown transaction. Ann's message shows that the job
  // skips them and goes on.
  n.reports({rV("Nobody", "Lyra"), rA("Gone", 5), rS("Gone", 8, "a", "b", 1),
             rj(999, 'D'), rV("Orion", "Lyra")});
  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("Ann", msgs[0].to);
  EXPECT_EQ("IMPORTANT NEWS: Lyra HAS WON THE GAME! ", body(msgs[0]));
  // A skipped report gets no progress line, so the single one belongs to Ann's victory report.
  EXPECT_EQ(1u, count(n.log(), "Processing \""));
  // Skipping covers the records as well as the message: the arrival for the deleted empire did not
  // delete fleet 5, and its launch did not record fleet 8.
  EXPECT_TRUE(n.find_fleet(5).found);
  EXPECT_FALSE(n.find_fleet(8).found);
  EXPECT_EQ(std::string::npos, out.find("purged"));
}

TEST(TrnoutNetmail, OneMessagePerUserInNumberOrder) {
  OutNode n;
  // The users are added as 3, 1, 2, 4 and the reports also start with Cid, so neither the order of
  // the user file nor that of the reports can give the expected 1, 2, 3 by chance.
  n.add_user(3, "Cid", {2, 250, 30, 0});
  n.add_user(1, "Ann", kAnnAddr);
  n.add_user(2, "Bob", {2, 250, 20, 0});
  n.add_user(4, "Dan", {2, 250, 40, 0});
  n.add_player(3, "Cetus");
  n.add_player(1, "Orion");
  n.add_player(2, "Bootes");
  n.reports({rV("Cetus", "A"), rV("Bootes", "B"), rm("Orion", "Sol", 'U'),
             rV("Cetus", "C"), rV("Orion", "D")});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(3u, msgs.size());
  EXPECT_EQ("Ann", msgs[0].to);
  EXPECT_EQ("Bob", msgs[1].to);
  EXPECT_EQ("Cid", msgs[2].to);
  // A user's reports are joined in file order into one message, even when reports for others lie
  // between them.
  EXPECT_EQ(
      "Cannot map planets around Sol (not your planet). "
      "IMPORTANT NEWS: D HAS WON THE GAME! ",
      body(msgs[0]));
  EXPECT_EQ(
      "IMPORTANT NEWS: A HAS WON THE GAME! IMPORTANT NEWS: C HAS WON THE "
      "GAME! ",
      body(msgs[2]));
  EXPECT_EQ(20, msgs[1].dest_node);
  EXPECT_EQ(250, msgs[1].dest_net);
  EXPECT_TRUE(n.spool_files().empty());
  std::string log = n.log();
  EXPECT_LT(log.find("Report posted to Ann, 2:250/10.0"),
            log.find("Report posted to Bob, 2:250/20.0"));
  EXPECT_LT(log.find("Report posted to Bob, 2:250/20.0"),
            log.find("Report posted to Cid, 2:250/30.0"));
  // Dan is a user but has no empire in this game, and a user with nothing to read gets no message.
  EXPECT_EQ(std::string::npos, log.find("Report posted to Dan"));
}

TEST(TrnoutNetmail, AttributesFollowTheUsersChoice) {
  // Two sets of attributes, one for users whose mail is routed and one for those who want it
  // direct. The last argument of add_user picks between them.
  OutNode n("attr routed hld\nattr direct cra dir\n");
  n.add_user(1, "Ann", kAnnAddr, false);
  n.add_user(2, "Bob", {1, 100, 5, 3}, true);
  n.add_player(1, "Orion");
  n.add_player(2, "Bootes");
  n.reports({rV("Orion", "A"), rV("Bootes", "B")});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(0x0200, msgs[0].attr);  // hold
  EXPECT_EQ("", kludge(msgs[0], "FLAGS"));
  EXPECT_EQ(0x0002, msgs[1].attr);  // crash; direct travels as a flag
  EXPECT_EQ(" DIR", kludge(msgs[1], "FLAGS"));
  // The point number does not fit in the message header's net and node fields, so it travels in
  // its own kludge line: Bob's address 1:100/5.3 gives " 3".
  EXPECT_EQ(" 3", kludge(msgs[1], "TOPT"));
}

TEST(TrnoutNetmail, FromAddressComesFromTheSwitchOrTheLastConfigured) {
  // The cases cover no switch at all, an address of zeros, which counts as no switch, switches and
  // game name in another case, and an address without its point.
  struct Case {
    const char* args;
    const char* msgid;
    uint16_t net, node;
  } cases[] = {
      {"-game Alpha", ": 2:250/2.0 ", 250, 2},
      {"-game Alpha -from 0:0/0.0", ": 2:250/2.0 ", 250, 2},
      {"-FROM 2:5/7.0 -GAME alpha", ": 2:5/7.0 ", 5, 7},
      {"-game Alpha -from 2:5/7", ": 2:5/7.0 ", 5, 7},  // point 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The node now has two addresses in zone 2, 2:250/1.0 from the standard setup and 2:250/2.0
    // after it. The later one is the default.
    OutNode n("address 2:250/2.0\n");
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    n.reports({rV("Orion", "A")});
    EXPECT_EQ(0, n.run(c.args));
    std::vector<MsgFile> msgs = n.posted();
    ASSERT_EQ(1u, msgs.size());
    // A result of 0 means that the value starts with the expected text; what follows the address
    // in a MSGID differs from message to message and is not compared.
    EXPECT_EQ(0u, kludge(msgs[0], "MSGID").find(c.msgid));
    EXPECT_EQ(c.net, msgs[0].orig_net);
    EXPECT_EQ(c.node, msgs[0].orig_node);
  }
}

// A node in two zones: without -from each player's report comes from the
// node's address in that player's zone, the zone's last address if it has
// several; a player in a zone the node is not in gets it from the node's
// last address in the same network (FidoNet's zones 1 to 6 are one), and
// only a player of another network from the address the file gives last.
TEST(TrnoutNetmail, WithoutFromEachZoneGetsTheNodesAddressThere) {
  // Together with the standard one the node has 2:250/1.0, 2:250/9.0 and 21:1/100.0, in this
  // order. The first must not appear in the results, as 2:250/9.0 is the last of its zone.
  OutNode n("address 2:250/9.0\naddress 21:1/100.0\n");
  n.add_user(1, "Ann", kAnnAddr);        // zone 2
  n.add_user(2, "Bob", {21, 1, 5, 0});   // the node's second zone
  n.add_user(3, "Cyd", {1, 100, 5, 0});  // FidoNet, a zone the node is not in
  n.add_user(4, "Dee", {22, 3, 4, 0});   // an othernet the node is not in
  n.add_player(1, "Orion");
  n.add_player(2, "Bootes");
  n.add_player(3, "Cetus");
  n.add_player(4, "Draco");
  n.reports({rV("Orion", "A"), rV("Bootes", "B"), rV("Cetus", "C"),
             rV("Draco", "D")});
  ASSERT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(4u, msgs.size());
  // In the order of the user numbers, which is the order of posting. Cyd in zone 1 gets the zone 2
  // address, and Dee in zone 22 the last one in the file.
  const struct {
    const char* msgid;
    uint16_t net, node;
  } want[] = {{": 2:250/9.0 ", 250, 9},
              {": 21:1/100.0 ", 1, 100},
              {": 2:250/9.0 ", 250, 9},
              {": 21:1/100.0 ", 1, 100}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(msgs[i].to);
    EXPECT_EQ(0u, kludge(msgs[i], "MSGID").find(want[i].msgid));
    EXPECT_EQ(want[i].net, msgs[i].orig_net);
    EXPECT_EQ(want[i].node, msgs[i].orig_node);
  }
  // The INTL line names the receiver first and the sender second, both without their points.
  EXPECT_EQ(" 21:1/5 21:1/100", kludge(msgs[1], "INTL"));
  EXPECT_EQ(" 1:100/5 2:250/9", kludge(msgs[2], "INTL"));
}

TEST(TrnoutNetmail, GameNameIsCutTo15AndKeptAsTyped) {
  // The name on offer is exactly 15 characters long. The switch below gives 20, of which the first
  // 15 match it when case is ignored.
  OutNode n("", "2:250/1.0", "Andromedagalaxy");
  n.add_user(3, "Cid", {2, 250, 30, 0});
  n.add_request(41, 3, "Lyra");
  n.reports({rJ(41, "Altair")});
  EXPECT_EQ(0, n.run("-game ANDROMEDAgalaxyXYZZY"));
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  // The spelling comes from the command line and not from the game list, in the subject as well as
  // in the text.
  EXPECT_EQ("Report for game \"ANDROMEDAgalaxy\"", msgs[0].subject);
  EXPECT_EQ(0u, body(msgs[0]).find(
                    "Your application to join game 'ANDROMEDAgalaxy' of"));
}

// ====================================================== kept copies

// A user's kept report copy as the next run reads it; "<none>" without.
std::string kept(const OutNode& n, int32_t user, int64_t* date = nullptr) {
  // Closed before and after reading, so the copy comes from the file as the last run left it, and
  // the job that runs next does not meet a file still open here.
  repcopy_close();
  char* text = nullptr;
  int64_t d = 0;
  std::string out = "<none>";
  // The text is allocated by repcopy_read and belongs to the caller, so it is copied and freed.
  // date is written just when a copy was found; otherwise the caller's value stays.
  if (repcopy_read(n.gpath.c_str(), user, &text, &d) == RC_OK) {
    out = text;
    std::free(text);
    if (date) *date = d;
  }
  repcopy_close();
  return out;
}

TEST(TrnoutCopies, EachReportPostedIsKeptForItsUserUntilTheNext) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_user(2, "Bob", {2, 250, 20, 0});
  n.add_user(3, "Cid", {2, 250, 30, 0});
  n.add_player(1, "Orion");
  n.add_player(2, "Bootes");
  n.reports({rV("Orion", "A"), rP("Bootes", {{"Sol", 1, -2, 5, 40}}),
             rm("Orion", "Vega", 'C')});
  // The clock is read on both sides of the run, as the exact second of posting cannot be known.
  // The kept date must lie between the two, ends included.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(0, n.run());
  const int64_t after = std::time(nullptr);
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(2u, msgs.size());
  int64_t date = 0;
  // The copy holds the text without the kludge lines, which is why it is compared with the body
  // and not with the whole message.
  EXPECT_EQ(body(msgs[0]), kept(n, 1, &date));
  EXPECT_LE(before, date);
  EXPECT_GE(after, date);
  EXPECT_EQ(body(msgs[1]), kept(n, 2));
  EXPECT_EQ("<none>", kept(n, 3));  // nothing was posted to Cid

  // The next turn's report replaces Bob's copy; Ann, who got nothing,
  // keeps hers.
  n.reports({rV("Bootes", "C")});
  ASSERT_EQ(0, n.run());
  // Two messages from the first turn and one from the second. msgs still holds the first turn, so
  // msgs[0] below is the report that Ann was sent then.
  ASSERT_EQ(3u, n.posted().size());
  EXPECT_EQ(body(msgs[0]), kept(n, 1));
  EXPECT_EQ("IMPORTANT NEWS: C HAS WON THE GAME! ", kept(n, 2));
  EXPECT_TRUE(n.spool_files().empty());
}

// A copy file that is damaged, or something that is no file in its
// place, never stops the reports: the first is said and rebuilt, the
// second said and left alone.
TEST(TrnoutCopies, ABadCopyFileIsSaidAndTheReportsGoOut) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "a directory");
    OutNode n;
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    n.reports({rV("Orion", "A")});
    // The damaged file is given with its length, 10, because a string made from the literal alone
    // would end at the first zero byte.
    if (damaged)
      n.node.write(n.dir + "reports.copy",
                   std::string("VLM10RC\0\x01\x00", 10));
    else
      n.node.mkdir(n.dir + "reports.copy");
    std::string out;
    ASSERT_EQ(0, n.run("-game Alpha", &out));
    ASSERT_EQ(1u, n.posted().size());
    // The two messages promise different things, and the checks below follow them: a damaged file
    // is replaced by a new one with Ann's report, while a directory stays a directory and no copy
    // is kept.
    const std::string said =
        damaged ? "? Damaged file " + n.gpath +
                      "reports.copy ignored: the next report rebuilds it"
                : "? Cannot read file " + n.gpath +
                      "reports.copy: its report copies are not used";
    EXPECT_NE(std::string::npos, out.find(said + "\n")) << out;
    // Without the leading "? ", because in the log the time comes between the mark and the text.
    EXPECT_NE(std::string::npos, n.log().find(said.substr(2)));
    EXPECT_EQ(damaged ? body(n.posted()[0]) : "<none>", kept(n, 1));
    EXPECT_EQ(!damaged, fs::is_directory(n.gpath + "reports.copy"));
  }
}

// Every netmail file the job tries to make fails; the rest works.
int refuse_netmail(fio_kind kind, const char* path) {
  // A hook answers 0 to let the file operation go on, or an errno value to make it fail with that
  // error. Checking the kind limits the failure to making files, so the directory can still be
  // read.
  return kind == FIO_CREATE && std::strstr(path, "/netmail/") ? ENOSPC : 0;
}
// The file that says the report file was posted cannot be made.
int refuse_posted(fio_kind kind, const char* path) {
  return kind == FIO_CREATE && std::strstr(path, "/report.posted") ? EIO : 0;
}
// The first write to the pending fleet set fails (its changes or its
// purge); the undo that follows works.
bool g_pfleet_failed = false;
int refuse_pfleet(fio_kind kind, const char* path) {
  // The search for "/pfleet" matches both the data and the index file. Sync calls are let through,
  // so the failure lands on another operation.
  if (g_pfleet_failed || kind == FIO_SYNC || !std::strstr(path, "/pfleet"))
    return 0;
  g_pfleet_failed = true;
  return EIO;
}

class TrnoutCommitFailure : public ::testing::Test {
 protected:
  // The hook is a global of this process. Clearing it here as well as in run_with keeps an early
  // exit from a test from breaking the file operations of the tests after it.
  void TearDown() override { fio_hook = nullptr; }
  // Runs the job in this process with the hook armed: its answer.
  int run_with(fio_hook_fn hook) {
    // Arrays rather than literals, because the job takes its arguments as char*, to which a
    // literal does not convert.
    char sw[] = "-game";
    char name[] = "Alpha";
    // The slots after the two given ones are filled with null pointers by the initializer, and the
    // first of these marks the end of the list.
    char* args[10] = {sw, name};
    // Armed at the last moment, so that the fixture's own file operations are not refused. The job
    // must run in this process, since a separate binary would not see the hook.
    fio_hook = hook;
    int rc;
    {
      // Swallows what the job prints until the end of the block, which keeps it out of the test's
      // own output. The checks use the log instead.
      StdoutCapture quiet;
      rc = trnout_main(n.node.base().c_str(), args);
      // The process lives on after the job, so the log has to be closed here before a test reads
      // it or starts another run.
      scrlog_close();
    }
    fio_hook = nullptr;
    return rc;
  }
  void SetUp() override {
    n.add_user(1, "Ann", kAnnAddr);
    n.add_user(2, "Bob", {2, 250, 20, 0});
    n.add_player(1, "Orion");
    n.add_player(2, "Bootes");
    n.add_request(40, 1, "Newcomers");
    n.add_fleet(5, 1, "Sol", "Vega", 2);
    n.add_fleet(6, 2, "Sol", "Rigel", 1);
    // The turn is chosen to change every kind of record: the arrival deletes a fleet, the refusal
    // deletes a request, and the scout turns fleet 6 round. An undo that forgets one of the sets
    // shows up as a difference.
    n.reports({rA("Orion", 5), rj(40, 'F'), rI("Bootes", 6, "", 2, 3),
               rV("Bootes", "B")});
    // Ann's copy of the turn before: a failed run leaves it, the next
    // run replaces it.
    ASSERT_EQ(RC_OK, repcopy_keep(n.gpath.c_str(), 1, 5, "Old news. "));
    // Lets go of the copy file, so that the run under test opens it anew.
    repcopy_close();
  }
  OutNode n;
};

// The run is one transaction: a commit that fails anywhere takes back
// every post and every change, the job ends with 3, and the next run
// does the whole turn.
TEST_F(TrnoutCommitFailure, UndoesTheWholeRunAndTheNextRunDoesIt) {
  // The three failures hit different parts of the commit. All passes use the same node, so each
  // one starts from what the undo before it left behind.
  for (fio_hook_fn hook : {&refuse_netmail, &refuse_posted, &refuse_pfleet}) {
    SCOPED_TRACE(hook == &refuse_netmail  ? "netmail"
                 : hook == &refuse_posted ? "report.posted"
                                          : "pfleet");
    const auto before = n.node.files();
    // Has to be reset for the pass that uses it; see refuse_pfleet.
    g_pfleet_failed = false;
    EXPECT_EQ(3, run_with(hook));
    EXPECT_NE(
        std::string::npos,
        n.log().find("Run undone, nothing changed: the commit failed (code 3)"))
        << n.log();
    // Compares the node's files with the state before the run. The log is not counted: it has
    // grown by the line checked just above.
    EXPECT_EQ("", file_differences(before, n.node.files()));
  }
  // Run by the real binary, where no hook is set. After three failed attempts the turn must be
  // posted once, not four times.
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(
      "Fleet 5 of 2 ships has arrived at Vega. Your application to join "
      "game \"Alpha\" of Quivarin was unsuccessful (game full). ",
      body(msgs[0]));
  EXPECT_EQ(body(msgs[0]), kept(n, 1));
  EXPECT_EQ(body(msgs[1]), kept(n, 2));
  EXPECT_FALSE(n.find_fleet(5).found);
  EXPECT_EQ(0, n.find_request(40));
  FleetRec f = n.find_fleet(6);
  EXPECT_EQ("Rigel", f.origin);  // turned back once
  EXPECT_TRUE(n.spool_files().empty());
}

// A set that the run's open made because it was missing goes with a
// commit that fails: the node is left as the run found it.
TEST_F(TrnoutCommitFailure, ASetMadeByTheRunGoesWithIt) {
  // Removes both files of the set, so that the run has to make it anew. The refusal for
  // transaction 40 then finds no request, but the other reports still give the run something to
  // commit.
  for (const char* f : {"joinrq.data", "joinrq.index"})
    n.node.remove(n.dir + f);
  const auto before = n.node.files();
  EXPECT_EQ(3, run_with(&refuse_posted));
  // Shows that the set really was made during the run. Without this, the comparison below would
  // also pass if the run had ended before it got that far.
  EXPECT_NE(std::string::npos,
            n.log().find("File " + n.gpath + "joinrq.data created"));
  EXPECT_EQ("", file_differences(before, n.node.files()));
}

// One report file is posted once: the commit records it, and a second
// run over it posts nothing and changes nothing (a scout is not sent back
// a second time); with the record removed, the sysop posts it again.
TEST_F(TrnoutCommitFailure, AReportFileIsPostedOnce) {
  EXPECT_EQ(0, n.run());
  ASSERT_EQ(2u, n.posted().size());
  EXPECT_TRUE(n.node.exists(n.dir + "report.posted"));
  // The scout has turned fleet 6 round once, from Sol to Rigel into Rigel to Sol. A second turn
  // would give "Sol" again, which makes this field a good witness for a report file handled twice.
  EXPECT_EQ("Rigel", n.find_fleet(6).origin);
  const auto after = n.node.files();

  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  std::string said =
      "? Report file " + n.gpath + "report.data posted already: nothing done";
  EXPECT_NE(std::string::npos, out.find(said + "\n")) << out;
  EXPECT_NE(std::string::npos, n.log().find(said.substr(2)));
  EXPECT_EQ(std::string::npos, out.find("Processing"));
  // Compares the complete state, so a netmail, a kept copy or a record changed by the second run
  // would be noticed.
  EXPECT_TRUE(after == n.node.files());
  EXPECT_EQ("Rigel", n.find_fleet(6).origin);

  // The engine's next report file is posted as usual.
  n.reports({rV("Bootes", "C")});
  // report.posted still exists from the first file. The new report file goes out even so, which
  // shows that the record stands for one particular file and does not block the game.
  EXPECT_EQ(0, n.run());
  EXPECT_EQ(3u, n.posted().size());

  // Without the record the job cannot know that the file was posted, and the same report C goes
  // out again: the count rises from 3 to 4.
  n.node.remove(n.dir + "report.posted");
  EXPECT_EQ(0, n.run());
  EXPECT_EQ(4u, n.posted().size());
}

// ================================================ switches and failures

// Every command line error says what is wrong and ends with 10, as the
// program's own do, so that a cron chain does not take it for a run.
TEST(TrnoutSwitches, BadSwitchesEndTheJobWithTenBeforeOpeningAnything) {
  // The general message for an unknown switch, a switch without its value and a spare word. A bad
  // address and a missing game name have messages of their own.
  const std::string generic =
      "! Command line error: type 'velmorant ?' for help\n";
  struct Case {
    const char* args;
    std::string message;
  } cases[] = {
      {"-game Alpha -from 2:5",
       "! Command line error: -from \"2:5\" is not an address"},
      {"-from x -game Alpha",
       "! Command line error: -from \"x\" is not an address"},
      {"-game Alpha -from 2:5/7.0x", "-from \"2:5/7.0x\" is not an address"},
      {"-game Alpha -bogus", generic},
      {"-game Alpha -from", generic},
      {"-game", generic},
      {"-game Alpha Alpha", generic},
      {"", "! Command line error: out needs -game <name>"},
      {"-from 2:5/7.0", "! Command line error: out needs -game <name>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    OutNode n;
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    // There is a report waiting, so a run that went ahead in spite of the error would be seen by
    // its netmail.
    n.reports({rV("Orion", "A")});
    std::string out;
    EXPECT_EQ(10, n.run(c.args, &out));
    EXPECT_EQ(1u, count(out, c.message)) << out;
    // Exactly one error line: an error must not set off a second one.
    EXPECT_EQ(1u, count(out, "! ")) << out;
    EXPECT_EQ(std::string::npos, out.find("Running turn output module"));
    // The command line is checked before the log is opened, so the message goes to the screen and
    // no log is made.
    EXPECT_FALSE(n.node.exists("velmora.log"));
    EXPECT_TRUE(n.posted().empty());
  }
}

TEST(TrnoutFailures, MissingReportFileIsReportedAndNotCreated) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  std::string out;
  EXPECT_EQ(3, n.run("-game Alpha", &out));
  EXPECT_NE(std::string::npos,
            out.find("! Cannot open file " + n.gpath + "report.data\n"));
  // Opening must not create the report file: an empty new one would hide the fact that the engine
  // delivered nothing.
  EXPECT_FALSE(n.node.exists(n.dir + "report.data"));
  EXPECT_TRUE(n.posted().empty());
  EXPECT_EQ(std::string::npos, out.find("Finished!"));
  // Nothing to post, so no record set of the game was made for it.
  for (const char* f : {"player.data", "pfleet.data", "joinrq.data"})
    EXPECT_FALSE(n.node.exists(n.dir + f)) << f;
}

TEST(TrnoutFailures, BadReportHeaderIsReported) {
  // A wrong magic, a file shorter than its header, and an empty file.
  for (const std::string& bytes :
       {std::string("QVR100X\0", 8), std::string("QVR"), std::string()}) {
    OutNode n;
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    // The sizes are 8, 3 and 0 bytes. The first is as long as a real header but has other
    // contents; the other two end before a header is complete.
    n.node.write(n.dir + "report.data", bytes);
    std::string out;
    EXPECT_EQ(4, n.run("-game Alpha", &out));
    EXPECT_NE(std::string::npos,
              out.find("! Bad header in file " + n.gpath + "report.data\n"))
        << out;
    EXPECT_TRUE(n.posted().empty());
    // A file that is not understood is left byte for byte as it was, so the sysop can look at it.
    EXPECT_EQ(bytes, n.node.read(n.dir + "report.data"));
  }
}

// A stopped run whose journal cannot be played keeps every job off the
// node: the run ends with 3, as one that cannot commit does.
TEST(TrnoutFailures, AnUnplayableJournalStopsTheRunWithThree) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.reports({rV("Orion", "A")});
  // A directory in the journal's place exists, so the job takes it for a journal left by a stopped
  // run, but it cannot be read as one.
  n.node.mkdir("velmora.journal");
  std::string out;
  EXPECT_EQ(3, n.run("-game Alpha", &out));
  std::string said = "! Cannot play back " + n.node.base() + "velmora.journal";
  EXPECT_NE(std::string::npos, out.find(said + "\n")) << out;
  EXPECT_TRUE(n.posted().empty());
  EXPECT_EQ(std::string::npos, out.find("Finished!"));
}

// A typo in a crontab line fails every night: it must not look like a
// run that had nothing to do.
TEST(TrnoutFailures, GameNotFoundIsAnError) {
  OutNode n;
  n.reports({rV("Orion", "A")});
  std::string out;
  EXPECT_EQ(2, n.run("-game Beta", &out));
  EXPECT_NE(std::string::npos, out.find("! Game \"Beta\" not found\n")) << out;
  // "! HH:MM:SS  Game ...", as a grep '^!' of the log finds it.
  std::string log = n.log();
  std::size_t at = log.find("  Game \"Beta\" not found\n");
  ASSERT_NE(std::string::npos, at) << log;
  // Takes the line break before the message's line and the two characters after it. This checks
  // that the mark stands at the very start of the line.
  EXPECT_EQ("\n! ", log.substr(log.rfind('\n', at), 3)) << log;
  EXPECT_FALSE(n.node.exists(n.dir + "player.data"));
  // The test adds no user, so the node has no user file to begin with, and an unknown game must
  // not lead to one being made.
  EXPECT_FALSE(n.node.exists("user.data"));
}

// Every way `out` can end, with the status a cron line sees: 0 only when
// it posted the report file, found it posted already, or found nothing in
// it to post; otherwise the status `in` gives for the same cause, with a
// ! line saying why. A run that does not post changes no file of the
// node (the log aside): it makes no record set, user file or index.
TEST(TrnoutStatus, EveryCauseEndsWithItsStatusAndChangesNoFile) {
  // Removes the user file with both of its indexes. Cases that use it prove that the run ends
  // before it would have made them again.
  auto no_users = [](OutNode& n) {
    for (const char* f : {"user.data", "user1.index", "user2.index"})
      n.node.remove(f);
  };
  struct Case {
    const char* label;
    // Runs after the common preparation in the loop below, so it has a complete, working node in
    // front of it and breaks one thing.
    std::function<void(OutNode&)> setup;
    const char* args;
    int status;
    std::string message;  // as printed; % stands for the base path
    bool posts;
  } cases[] = {
      {"posted", [](OutNode&) {}, "-game Alpha", 0,
       "* Report posted to Ann, 2:250/10.0\n", true},
      {"posted already", [](OutNode& n) { ASSERT_EQ(0, n.run()); },
       "-game Alpha", 0,
       "? Report file %games/alpha/report.data posted already: nothing done\n",
       false},
      {"nothing to post",
       [&](OutNode& n) {
         // A report file with a header and no records. The users and players are removed as well,
         // to show that an empty turn does not open, and so create, those sets.
         n.reports({});
         no_users(n);
         n.node.remove(n.dir + "player.data");
       },
       "-game Alpha", 0,
       "? Report file %games/alpha/report.data holds no reports: nothing "
       "done\n",
       false},
      {"game not on offer", no_users, "-game Beta", 2,
       "! Game \"Beta\" not found\n", false},
      {"no address",
       [](OutNode& n) {
         // Replaces the whole config file with one that names a netmail directory but gives no
         // address.
         n.node.write("velmora.data",
                      "netmail " + n.node.path("netmail") + "\n");
       },
       "-game Alpha", 2, "! No primary address given in %velmora.data\n",
       false},
      {"bad detail file",
       [](OutNode& n) { n.node.write(n.dir + "detail.data", "name \n"); },
       "-game Alpha", 2, "! Bad detail file (line 1 in %gamelist.data)\n",
       false},
      {"no config", [](OutNode& n) { n.node.remove("velmora.data"); },
       "-game Alpha", 3, "! Cannot read config file %velmora.data\n", false},
      {"no log",
       [](OutNode& n) { n.node.standard("logfile /nonexistent/x.log\n"); },
       "-game Alpha", 3, "! Cannot open log file /nonexistent/x.log\n", false},
      {"no netmail", [](OutNode& n) { n.node.remove("netmail"); },
       "-game Alpha", 3, "! Cannot open netmail directory %netmail\n", false},
      {"no game list", [](OutNode& n) { n.node.remove("gamelist.data"); },
       "-game Alpha", 3, "! Cannot open game list %gamelist.data\n", false},
      {"user file cannot be opened",
       [](OutNode& n) {
         // A missing user file alone would be made anew, so a directory is put in its place to
         // make the opening fail.
         n.node.remove("user.data");
         n.node.mkdir("user.data");
       },
       "-game Alpha", 3, "! Cannot open file %user.data\n", false},
      {"no report file",
       [&](OutNode& n) {
         no_users(n);
         n.node.remove(n.dir + "report.data");
       },
       "-game Alpha", 3, "! Cannot open file %games/alpha/report.data\n",
       false},
      {"join request set cannot be opened, the fleet set made before it",
       [](OutNode& n) { n.node.mkdir(n.dir + "joinrq.data"); }, "-game Alpha",
       3, "! Cannot open file %games/alpha/joinrq.data\n", false},
      {"bad header in user.data",
       [](OutNode& n) {
         n.node.write("user.data", std::string("VLM10UX\0", 8));
       },
       "-game Alpha", 4, "! Bad header in file %user.data\n", false},
      {"bad header in the pending fleet set",
       [](OutNode& n) {
         // The fleet is added so that the set exists, and then just the index is overwritten. The
         // data file stays good, and the message must name the index.
         n.add_fleet(1, 1, "a", "b", 1);
         n.node.write(n.dir + "pfleet.index", std::string("VLM10FX\0", 8));
       },
       "-game Alpha", 4, "! Bad header in file %games/alpha/pfleet.index\n",
       false},
      {"bad header in report.data",
       [](OutNode& n) {
         n.node.write(n.dir + "report.data", std::string("QVR100X\0", 8));
       },
       "-game Alpha", 4, "! Bad header in file %games/alpha/report.data\n",
       false},
      {"held run lock", [](OutNode& n) { n.node.hold("velmora.sem"); },
       "-game Alpha", 5, "velmora.sem exists", false},
      {"bad config line", [](OutNode& n) { n.node.standard("bogus\n"); },
       "-game Alpha", 10, "! Bad command in line 4 of %velmora.data", false},
      {"command line", [](OutNode&) {}, "-game Alpha -bogus", 10,
       "! Command line error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OutNode n;
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    n.reports({rV("Orion", "A")});
    c.setup(n);
    // Taken after setup, so the first run of "posted already" belongs to the starting state. The
    // count of messages on the next line is taken here for the same reason.
    const auto before = n.node.files();
    const std::size_t posted = n.posted().size();
    std::string out;
    EXPECT_EQ(c.status, n.run(c.args, &out)) << out;
    std::string want = c.message;
    // The base path differs from run to run, so it is put in here. One replacement is enough, as
    // no message has more than one %.
    if (want.find('%') != std::string::npos)
      want.replace(want.find('%'), 1, n.node.base());
    EXPECT_NE(std::string::npos, out.find(want)) << out;
    // Holds in both directions: a failing run must print an error line, and a run that ends with 0
    // must not. The two cases that end with 0 and post nothing use the "? " mark.
    EXPECT_EQ(c.status != 0, out.find("! ") != std::string::npos) << out;
    if (c.posts) {
      EXPECT_EQ(posted + 1, n.posted().size());
      EXPECT_TRUE(n.node.exists(n.dir + "report.posted"));
    } else {
      EXPECT_EQ(posted, n.posted().size());
      EXPECT_EQ("", file_differences(before, n.node.files()));
    }
  }
}

// A node whose user file is gone has a join report nobody can be told of:
// the run posts nothing, so it must fail and leave every file alone, not
// make user.data and mark the report file posted, which loses the answer.
TEST(TrnoutStatus, MissingUserFileWithAJoinToAnswerChangesNoFile) {
  OutNode n;
  n.add_user(3, "Cid", {2, 250, 30, 1});
  n.add_request(41, 3, "Lyra");
  n.reports({rJ(41, "Altair")});
  for (const char* f : {"user.data", "user1.index", "user2.index"})
    n.node.remove(f);
  const auto before = n.node.files();
  std::string out;
  // Checks that the run fails, without fixing the status. What matters is that the answer to the
  // join is still there to be sent once the user file is back.
  EXPECT_NE(0, n.run("-game Alpha", &out)) << out;
  EXPECT_TRUE(n.posted().empty()) << out;
  EXPECT_EQ("", file_differences(before, n.node.files()));
}

// An engine's turn with nothing to report: nothing is posted, and no
// record set is made for it.
TEST(TrnoutFailures, HeaderOnlyReportFileHasNothingToPost) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.reports({});
  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  for (const char* f : {"player.data", "pfleet.data", "joinrq.data"})
    EXPECT_FALSE(n.node.exists(n.dir + f)) << f;
  EXPECT_NE(std::string::npos, out.find("holds no reports: nothing done"));
  EXPECT_NE(std::string::npos, out.find("- Finished!"));
  EXPECT_EQ(std::string::npos, out.find("purged"));
  // An empty file is not marked as posted, since nothing was sent from it.
  EXPECT_FALSE(n.node.exists(n.dir + "report.posted"));
  EXPECT_TRUE(n.posted().empty());
  // The 8 bytes of the header are the whole file, and the run has not changed them.
  EXPECT_EQ(std::string("QVR100R\0", 8), n.node.read(n.dir + "report.data"));
}

TEST(TrnoutFailures, UnknownTypeLetterEndsTheLoopButPostsWhatCameBefore) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.add_fleet(5, 1, "Sol", "Vega", 1);
  // A well-formed record after the bad letter is never read.
  n.reports({rV("Orion", "Lyra")});
  // Makes the bytes of a real record by writing a file and cutting off its 8 byte header. The file
  // is then written anew with the arrival, and these bytes go after the bad letter.
  std::string tail = n.node.read(n.dir + "report.data").substr(8);
  n.reports({rA("Orion", 5)});
  n.node.append(n.dir + "report.data", "X" + tail);
  std::string out;
  EXPECT_EQ(0, n.run("-game Alpha", &out));
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("Fleet 5 of 1 ship has arrived at Vega. ", body(msgs[0]));
  // Work done before the bad letter counts in full: the arrival deleted fleet 5, and the set is
  // purged as after any other run.
  EXPECT_NE(std::string::npos, out.find("pfleet.data purged"));
  EXPECT_NE(std::string::npos, out.find("Finished!"));
}

// ================================================== damaged report files

// Raw report bytes, for what the report module would never write.
std::string raw16(const std::string& name) {
  // Cuts to 16 bytes and pads with zeros: "Sol" becomes 3 letters and 13 zero bytes. A name of 16
  // characters fills the field and has no terminator.
  std::string f = name.substr(0, 16);
  f.resize(16, '\0');
  return f;
}
std::string raw32(int32_t v) {
  // Made unsigned first, so that shifting a negative number is well defined. The lowest byte comes
  // first: 5 gives 05 00 00 00.
  uint32_t u = static_cast<uint32_t>(v);
  std::string b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((u >> (8 * i)) & 0xff);
  return b;
}
std::string raw16bit(int v) {
  // Lowest byte first as well. The cast lets one function serve signed and unsigned fields: -1
  // gives ff ff, and 60000 gives 60 ea.
  uint16_t u = static_cast<uint16_t>(v);
  return std::string{static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
}

// A report file whose last record is cut short, or whose type byte is
// garbage, ends the run with what came before it posted and the record
// files as they were.
TEST(TrnoutDamage, CutRecordsAndBadLettersEndTheRunCleanly) {
  // A planet entry has 16+2+2+2+4 = 26 bytes, a fleet entry 4+16+16+4+2 = 42 and a map entry
  // 16+2+2 = 20. A cut after 11 bytes of a planet therefore falls within the name.
  std::string planet =
      raw16("Sol") + raw16bit(1) + raw16bit(2) + raw16bit(3) + raw32(4);
  std::string fleet =
      raw32(5) + raw16("Sol") + raw16("Vega") + raw32(1) + raw16bit(3);
  std::string spot = raw16("Sol") + raw16bit(1) + raw16bit(2);
  // Each tail follows one good record. The cases with a bad letter have a complete arrival of
  // fleet 5 behind it, so a reader that skipped the letter and went on would delete that fleet and
  // be caught.
  struct Case {
    const char* label;
    std::string tail;
  } cases[] = {
      {"planet list cut in an entry",
       "P" + raw16("Orion") + planet + planet.substr(0, 11)},
      {"planet list without its end", "P" + raw16("Orion") + planet},
      {"fleet list cut after a number",
       "F" + raw16("Orion") + fleet + raw32(6)},
      {"fleet list without its end mark", "F" + raw16("Orion") + fleet},
      {"map cut in the centre", "M" + raw16("Orion") + "So"},
      {"map list without its end", "M" + raw16("Orion") + raw16("Sol") + spot},
      {"text longer than the file",
       "W" + raw16("Orion") + raw16("Lyra") + raw16bit(60000) + "Hello"},
      {"text length cut", "W" + raw16("Orion") + raw16("Lyra") + "\x05"},
      {"launch cut", "S" + raw16("Orion") + raw32(9) + raw16("Sol")},
      {"arrival cut", "A" + raw16("Orion") + raw32(5).substr(0, 2)},
      {"join cut", "J" + raw32(40)},
      {"lone letter", "B"},
      {"zero letter", std::string(1, '\0') + "A" + raw16("Orion") + raw32(5)},
      {"high letter", "\xff" + std::string("A") + raw16("Orion") + raw32(5)},
      {"space letter", " A" + raw16("Orion") + raw32(5)},
      {"letter outside the fifteen", "aA" + raw16("Orion") + raw32(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OutNode n;
    n.add_user(1, "Ann", kAnnAddr);
    n.add_player(1, "Orion");
    n.add_request(40, 1, "Newcomers");
    n.add_fleet(5, 1, "Sol", "Vega", 1);
    n.reports({rV("Orion", "Lyra")});
    n.node.append(n.dir + "report.data", c.tail);
    // Read after the tail was added, as it is the damaged file that has to stay unchanged.
    std::string before = n.node.read(n.dir + "report.data");
    std::string out;
    EXPECT_EQ(0, n.run("-game Alpha", &out));
    std::vector<MsgFile> msgs = n.posted();
    ASSERT_EQ(1u, msgs.size()) << out;
    EXPECT_EQ("IMPORTANT NEWS: Lyra HAS WON THE GAME! ", body(msgs[0]));
    EXPECT_NE(std::string::npos, out.find("- Finished!"));
    EXPECT_EQ(std::string::npos, out.find("purged"));
    // The damaged record gets no progress line: it is not processed as far as it goes, it is
    // dropped as a whole.
    EXPECT_EQ(1u, count(out, "Processing \""));
    EXPECT_EQ(before, n.node.read(n.dir + "report.data"));
    FleetRec f = n.find_fleet(5);
    // Fleet 5 is named by the cut arrival, the complete arrivals behind bad letters and the fleet
    // lists; fleet 9 by the cut launch and request 40 by the cut join. None of them may have had
    // an effect.
    EXPECT_TRUE(f.found && !f.deleted);
    EXPECT_EQ("Vega", f.dest);
    EXPECT_FALSE(n.find_fleet(9).found);
    EXPECT_EQ(1, n.find_request(40));
    EXPECT_TRUE(n.spool_files().empty());
  }
}

// Name fields filled to all 16 bytes, with no terminator, read as their
// first 15 characters everywhere: lookup, texts and record files.
TEST(TrnoutDamage, FullWidthNamesReadAsFifteenCharacters) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "ABCDEFGHIJKLMNO");
  n.reports({});
  // One letter longer than the player's name. The lookup works just when the 16th byte is dropped,
  // so a message for Ann proves that part.
  std::string e = "ABCDEFGHIJKLMNOP";
  // Three records in a row: a launch, a planet list with one entry, and a victory. The single
  // space after the entry ends the list where the next name would start; without it the V would be
  // read as part of a planet.
  n.node.append(n.dir + "report.data",
                "S" + e + raw32(9) + "OOOOOOOOOOOOOOOO" + "DDDDDDDDDDDDDDDD" +
                    raw32(2) + "P" + e + "NNNNNNNNNNNNNNNN" + raw16bit(-1) +
                    raw16bit(2) + raw16bit(3) + raw32(4) + " " + "V" + e +
                    "VVVVVVVVVVVVVVVV");
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  EXPECT_EQ(
      "Fleet 9 of 2 ships launched from OOOOOOOOOOOOOOO to DDDDDDDDDDDDDDD. "
      "Your planets are:\r\r"
      "Name               position prodn      ships\r"
      "--------------------------------------------\r"
      "NNNNNNNNNNNNNNN    -1,    2     3          4\r"
      "\r"
      "IMPORTANT NEWS: VVVVVVVVVVVVVVV HAS WON THE GAME! ",
      body(msgs[0]));
  FleetRec f = n.find_fleet(9);
  ASSERT_TRUE(f.found);
  EXPECT_EQ("OOOOOOOOOOOOOOO", f.origin);
  EXPECT_EQ("DDDDDDDDDDDDDDD", f.dest);
}

// The extremes of every number field come out as the formats print them,
// and a map far out on the edge of the coordinates draws no cell outside
// its grid.
TEST(TrnoutDamage, ExtremeNumbersAndCoordinates) {
  const int32_t kMax = 2147483647;
  // Written as a difference because 2147483648 does not fit in an int, so the smallest value
  // cannot be written as a plain negative literal.
  const int32_t kMin = -2147483647 - 1;
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  n.add_fleet(kMax, 1, "Sol", "Vega", kMin);
  // The battle names the fleet with the largest number, recorded above, and removes it. The three
  // launches then use -1, 0 and the smallest number, which checks that no number has a special
  // meaning.
  n.reports({rP("Orion", {{"Edge", -32768, 32767, 65535, kMin}}),
             rF("Orion", {{kMin, "Sol", "Vega", kMax, 65535}}),
             rM("Orion", "Edge",
                {{"Edge", -32768, 32767},
                 {"Far", 32767, -32768},
                 {"In", -32761, 32760}}),
             rB("Orion", kMax, "Lyra", kMin, kMax),
             rS("Orion", -1, "Sol", "Vega", kMax),
             rD("Orion", "Sol", "Lyra", 0, kMin), rS("Orion", 0, "a", "b", 1),
             rS("Orion", kMin, "c", "d", 2)});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  // 14 cells of two characters, so 28 dots; with "In" the row is 30 wide. In is at x -32761, the
  // last column of a grid that starts at -32775, and at y 32760, its bottom row.
  std::string dots14(28, '.');
  // The parts follow the order of the reports. Numbers too wide for their column push the line out
  // and are not cut. The edges of the grid, -32775 and 32774, lie outside 16 bits, so they have to
  // be worked out in a wider type.
  std::string want =
      "Your planets are:\r\r"
      "Name               position prodn      ships\r"
      "--------------------------------------------\r"
      "Edge            -32768,32767 65535 -2147483648\r"
      "\r"
      "Your fleets are:\r\r"
      "     Fleet origin          dest                 ships  dist\r"
      "-----------------------------------------------------------\r"
      "-2147483648 Sol             Vega            2147483647 65535\r"
      "\r"
      "Map of planets around Edge:\r\r" +
      map_grid(-32775, 32774,
               {kDots, kDots, kDots, kDots, kDots, kDots, kDots,
                "..............Ed..............", kDots, kDots, kDots, kDots,
                kDots, kDots, dots14 + "In"}) +
      "\rEd=Edge (-32768,32767). Fa=Far (32767,-32768). "
      "In=In (-32761,32760). "
      "Invasion of Vega by fleet 2147483647 successful.  All ships of Lyra "
      "destroyed, with -2147483648 of your ships remaining. "
      "Fleet -1 of 2147483647 ships launched from Sol to Vega. "
      "Planet Sol invaded by Lyra. All of your ships have been destroyed, "
      "with -2147483648 ships of the enemy remaining after the battle. "
      "Fleet 0 of 1 ship launched from a to b. "
      "Fleet -2147483648 of 2 ships launched from c to d. ";
  EXPECT_EQ(want, body(msgs[0]));
  EXPECT_FALSE(n.find_fleet(kMax).found);
  FleetRec f = n.find_fleet(-1);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(kMax, f.ships);
  EXPECT_EQ("b", n.find_fleet(0).dest);
  EXPECT_EQ("d", n.find_fleet(kMin).dest);
  // The purged set still walks in number order.
  ASSERT_EQ(0, pfleet_open(n.gpath.c_str()));
  pfleet* w = pfleet_new();
  std::vector<int32_t> numbers;
  for (int rc = pfleet_first(w, 1); rc == 0; rc = pfleet_next(w, 1))
    numbers.push_back(pfleet_getfleetno(w));
  pfleet_old(w);
  pfleet_close();
  // The order is that of signed numbers: kMin first and 0 last. Neither the order of the launches,
  // which was -1, 0, kMin, nor an unsigned comparison, which would put 0 first, gives this result.
  EXPECT_EQ((std::vector<int32_t>{kMin, -1, 0}), numbers);
}

// A map list of thousands of entries is drawn and keyed in one pass.
TEST(TrnoutDamage, MapOfThousandsOfEntries) {
  OutNode n;
  n.add_user(1, "Ann", kAnnAddr);
  n.add_player(1, "Orion");
  std::vector<Spot> spots;
  std::vector<std::string> names;
  // All names are made before the first pointer to one is taken. Adding to the vector can move its
  // strings, and pointers taken earlier would then be left dangling.
  for (int i = 0; i < 5000; ++i) names.push_back("P" + std::to_string(i));
  spots.push_back({"Sol", 0, 0});
  // x runs from -20 to 19 and changes fastest, y goes up by one after each 40 entries and starts
  // again after 1600. Places therefore repeat, many lie outside the grid, and a cell can be drawn
  // several times.
  for (int i = 0; i < 5000; ++i)
    spots.push_back({names[i].c_str(), static_cast<int16_t>(i % 40 - 20),
                     static_cast<int16_t>(i / 40 % 40 - 20)});
  n.reports({rM("Orion", "Sol", spots)});
  EXPECT_EQ(0, n.run());
  std::vector<MsgFile> msgs = n.posted();
  ASSERT_EQ(1u, msgs.size()) << n.output;
  std::string t = body(msgs[0]);
  // Counts the end of each key entry: Sol and the 5000 others, those outside the grid included.
  EXPECT_EQ(5001u, count(t, "). "));
  EXPECT_EQ(0u, t.find("Map of planets around Sol:\r\r"));
  // The 15 grid rows and the scale line are each 37 characters wide.
  std::size_t at = t.find("------+");
  ASSERT_NE(std::string::npos, at);
  for (int row = 0; row < 15; ++row) {
    // Moves from the rule line to the start of the next row. The row's length is then the distance
    // to its own carriage return.
    at = t.find('\r', at) + 1;
    EXPECT_EQ(37u, t.find('\r', at) - at) << row;
  }
  // Entry 4999: x is 4999 % 40 - 20 = 19, and y is 124 % 40 - 20 = -16. Finding it at the very end
  // shows that the key was not cut off.
  const std::string last = "P4=P4999 (19,-16). ";
  // Checked first because the subtraction below would wrap around if the text were shorter than
  // the expected ending.
  ASSERT_GE(t.size(), last.size());
  EXPECT_EQ(last, t.substr(t.size() - last.size()));
}

}  // namespace
