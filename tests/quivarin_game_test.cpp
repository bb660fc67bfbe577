// A whole game through the real programs: players' netmails read by
// `velmora in`, turns run by `quivarin turn`, reports mailed by
// `velmora out`, until one empire has won.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "galaxy.h"
#include "gstate.h"
#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "quivarin_files.h"
#include "tempnode.h"

namespace {

const std::string kPid = "Velmorant/LX 1.01";

struct Pending {
  int32_t fleetno, ships;
  std::string origin, dest;
  bool operator==(const Pending& o) const {
    return fleetno == o.fleetno && ships == o.ships && origin == o.origin &&
           dest == o.dest;
  }
};

std::ostream& operator<<(std::ostream& os, const Pending& p) {
  return os << p.fleetno << ":" << p.origin << "->" << p.dest << "x" << p.ships;
}

class QuivarinGame : public ::testing::Test {
 protected:
  TempNode node;
  std::string game;                         // "games/duel/"
  std::map<std::string, uint16_t> address;  // player name -> node number
  std::set<std::string> seen;               // netmail files already looked at

  void SetUp() override {
    node.standard();
    game =
        node.add_game("Duel", "duel",
                      "name Duel\nplanets 3\nxmin 0\nxmax 12\nymin 0\nymax 4\n"
                      "maxdist 20\nspeed 4\nnoproduction\n");
    ASSERT_EQ(0, run_quivarin("init " + dir() + " -seed 2026"));
    // Three planets in a row, 6 apart; whichever stays neutral holds 200
    // ships, more than any empire can bring. Without production the
    // battles below are foregone conclusions.
    galaxy g;
    ASSERT_EQ(RC_OK, gstate_load(&g, dir()));
    const char* names[] = {"West", "Mid", "East"};
    for (int i = 0; i < 3; ++i) {
      g.planets[i].name = names[i];
      g.planets[i].x = 6 * i;
      g.planets[i].y = 2;
      g.planets[i].prod = 3;
      g.planets[i].ships = 200;
    }
    galaxy_index(&g);
    ASSERT_EQ(RC_OK, gstate_save(g, dir()));
  }

  std::string dir() const { return node.path(game); }

  // One netmail from a player to the front-end, its lines ended by "\r".
  void mail(const std::string& from, const std::vector<std::string>& lines) {
    if (!address.count(from))
      address[from] = static_cast<uint16_t>(10 + address.size());
    MsgFile m;
    m.from = from;
    m.to = "Velmorant";
    m.subject = "Duel";
    m.orig_net = 250;
    m.orig_node = address[from];
    m.dest_net = 250;
    m.dest_node = 1;
    for (const std::string& l : lines) m.text += l + "\r";
    int n = 1;
    for (const auto& e :
         std::filesystem::directory_iterator(node.path("netmail")))
      n = std::max(n, std::stoi(e.path().filename().string()) + 1);
    node.write("netmail/" + std::to_string(n) + ".msg", make_msg(m));
    seen.insert(std::to_string(n) + ".msg");
  }

  // A netmail's text without its control lines (MSGID, INTL, ...).
  static std::string body(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\r', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text[pos] != '\x01') out += text.substr(pos, end - pos);
      pos = end;
    }
    return out;
  }

  // The netmails the front-end posted since the last look, per addressee.
  std::map<std::string, std::string> posted(const std::string& subject) {
    std::map<std::string, std::string> out;
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(node.path("netmail")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) {
                return std::stoi(a) < std::stoi(b);
              });
    for (const std::string& n : names) {
      if (!seen.insert(n).second) continue;
      MsgFile m = parse_msg(node.read("netmail/" + n));
      if (m.from != kPid) continue;
      EXPECT_EQ(subject, m.subject) << m.text;
      EXPECT_EQ(address[m.to], m.dest_node) << m.to;
      out[m.to] += body(m.text);
    }
    return out;
  }

  // One round: orders in, a turn, reports out. Gives the reports' texts.
  std::map<std::string, std::string> round() {
    std::string out;
    EXPECT_EQ(0, node.run("in", &out)) << out;
    std::map<std::string, std::string> replies =
        posted("Reply to orders for game \"Duel\"");
    for (const auto& r : replies)
      ADD_FAILURE() << "reply to " << r.first << ": " << r.second;
    EXPECT_EQ(0, run_quivarin("turn " + dir() + " -path " + node.base(), &out))
        << out;
    EXPECT_EQ(0, node.run("out -game Duel", &out)) << out;
    return posted("Report for game \"Duel\"");
  }

  galaxy state() const {
    galaxy g;
    EXPECT_EQ(RC_OK, gstate_load(&g, dir()));
    return g;
  }

  // The front-end's pending fleets must be the engine's fleets under way.
  void expect_fleets_in_step() {
    std::vector<Pending> front, engine;
    std::string d = dir();
    ASSERT_EQ(RC_OK, pfleet_open(d.c_str()));
    pfleet* f = pfleet_new();
    for (int rc = pfleet_first(f, 1); rc == RC_OK; rc = pfleet_next(f, 1)) {
      if (pfleet_deleted(f) == 1) continue;
      char o[kNameSize], t[kNameSize];
      front.push_back({pfleet_getfleetno(f), pfleet_getships(f),
                       pfleet_getorigin(o, f), pfleet_getdest(t, f)});
    }
    pfleet_old(f);
    pfleet_close();
    galaxy g = state();
    for (const galfleet& gf : g.fleets)
      engine.push_back({gf.fleetno, gf.ships, g.planets[gf.origin].name,
                        g.planets[gf.dest].name});
    EXPECT_EQ(engine, front);
  }

  // ... and its players the engine's empires, with no join left waiting.
  void expect_players_in_step() {
    std::string d = dir();
    std::set<std::string> front, engine;
    ASSERT_EQ(RC_OK, player_open(d.c_str()));
    player* p = player_new();
    for (int rc = player_first(p, 0); rc == RC_OK; rc = player_next(p, 0)) {
      char e[kNameSize];
      if (player_deleted(p) != 1) front.insert(player_getempire(e, p));
    }
    player_old(p);
    player_close();
    for (const galempire& e : state().empires) engine.insert(e.name);
    EXPECT_EQ(engine, front);
    ASSERT_EQ(RC_OK, joinrq_open(d.c_str()));
    joinrq* j = joinrq_new();
    int live = 0;
    for (int rc = joinrq_first(j, 0); rc == RC_OK; rc = joinrq_next(j, 0))
      live += joinrq_deleted(j) != 1;
    joinrq_old(j);
    joinrq_close();
    EXPECT_EQ(0, live);
  }

  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

}  // namespace

TEST_F(QuivarinGame, TwoEmpiresPlayToVictory) {
  // Round 1: two joins and one refused for a name in use.
  mail("Ann Smith", {"join as Orion"});
  mail("Bob Jones", {"join as Vega"});
  mail("Cid Brown", {"join as ORION"});
  std::map<std::string, std::string> r = round();
  galaxy g = state();
  ASSERT_EQ(2u, g.empires.size());
  std::string home_a, home_b, neutral;
  for (const galplanet& p : g.planets) {
    if (p.owner < 0)
      neutral = p.name;
    else
      (g.empires[p.owner].name == "Orion" ? home_a : home_b) = p.name;
  }
  ASSERT_FALSE(home_a.empty());
  ASSERT_FALSE(home_b.empty());
  ASSERT_FALSE(neutral.empty());
  EXPECT_EQ(
      "Your application to join game 'Duel' of Quivarin was successful.  Your "
      "empire name "
      "is 'Orion' and your homeworld is '" +
          home_a + "'.  ",
      r["Ann Smith"]);
  EXPECT_EQ(
      "Your application to join game 'Duel' of Quivarin was successful.  Your "
      "empire name "
      "is 'Vega' and your homeworld is '" +
          home_b + "'.  ",
      r["Bob Jones"]);
  EXPECT_EQ(
      "Your application to join game \"Duel\" of Quivarin was unsuccessful "
      "(empire name in "
      "use). ",
      r["Cid Brown"]);
  expect_players_in_step();

  // Round 2: Orion scouts the neutral planet and maps its home; Vega
  // throws almost all its ships at the neutral planet and writes to Orion.
  mail("Ann Smith", {"scout " + neutral + " from " + home_a, "map " + home_a});
  mail("Bob Jones", {"send 49 " + home_b + " " + neutral, "list fleets",
                     "write to Orion", "Good luck.", ""});
  r = round();
  std::string ann = r["Ann Smith"], bob = r["Bob Jones"];
  EXPECT_TRUE(has(ann, "Fleet 1 of 1 ship launched from " + home_a + " to " +
                           neutral + ". "))
      << ann;
  EXPECT_TRUE(has(ann, "Map of planets around " + home_a + ":\r\r"));
  EXPECT_TRUE(has(ann, "Message from Vega:\r\rGood luck.\r\r"));
  EXPECT_TRUE(has(bob, "Fleet 2 of 49 ships launched from " + home_b + " to " +
                           neutral + ". "))
      << bob;
  EXPECT_TRUE(has(bob, "Your fleets are:\r"));
  EXPECT_FALSE(r.count("Cid Brown"));
  expect_fleets_in_step();

  // Rounds without orders until the scout is home.
  for (int turn = 3; turn <= 8 && !has(ann, "has arrived at"); ++turn) {
    r = round();
    ann += r["Ann Smith"];
    bob += r["Bob Jones"];
    expect_fleets_in_step();
  }
  EXPECT_TRUE(
      has(ann,
          "Intelligence report from scout fleet 1 at " + neutral +
              ":\r\rOwner:      (neutral)\rProduction: 3\rShips:      200\r\r"))
      << ann;
  // The front-end sent the scout back, so it arrives at its home.
  EXPECT_TRUE(has(ann, "Fleet 1 of 1 ship has arrived at " + home_a + ". "))
      << ann;
  EXPECT_TRUE(has(bob, "Invasion of " + neutral +
                           " by fleet 2 failed. All of your ships have "
                           "been destroyed, with "))
      << bob;
  EXPECT_FALSE(state().over);

  // Then Orion takes Vega's last planet, held by one ship.
  mail("Ann Smith",
       {"send 45 ships from " + home_a + " to " + home_b, "list planets"});
  r = round();
  ann = r["Ann Smith"];
  bob = r["Bob Jones"];
  EXPECT_TRUE(has(ann, "Fleet 3 of 45 ships launched from " + home_a + " to " +
                           home_b + ". "))
      << ann;
  EXPECT_TRUE(has(ann, "Your planets are:\r"));
  expect_fleets_in_step();
  for (int turn = 0; turn < 4 && !state().over; ++turn) {
    r = round();
    ann += r["Ann Smith"];
    bob += r["Bob Jones"];
    expect_fleets_in_step();
  }
  ASSERT_TRUE(state().over) << ann << "\n" << bob;
  EXPECT_TRUE(has(ann, "Invasion of " + home_b +
                           " by fleet 3 successful.  All ships of Vega "
                           "destroyed, with "))
      << ann;
  EXPECT_TRUE(has(bob, "Planet " + home_b +
                           " invaded by Orion. All of your ships have been "
                           "destroyed, with "))
      << bob;
  const std::string victory = "IMPORTANT NEWS: Orion HAS WON THE GAME! ";
  EXPECT_TRUE(has(ann, victory));
  EXPECT_TRUE(has(bob, victory));
  expect_players_in_step();
  EXPECT_TRUE(state().fleets.empty());
  // The game is over: the engine runs no more turns.
  EXPECT_EQ(RC_NOTHING, run_quivarin("turn " + dir()));
}

TEST_F(QuivarinGame, FleetsThatArriveInTheirLaunchTurnStayInStep) {
  // Fast enough that every fleet arrives in the turn it is sent.
  node.write(game + "detail.data",
             "name Duel\nplanets 3\nxmin 0\nxmax 12\nymin 0\nymax 4\nmaxdist "
             "20\nspeed 20\n"
             "noproduction\n");
  mail("Ann Smith", {"join as Orion"});
  mail("Bob Jones", {"join as Vega"});
  round();
  galaxy g = state();
  std::string home_a, home_b, neutral;
  for (const galplanet& p : g.planets) {
    if (p.owner < 0)
      neutral = p.name;
    else
      (g.empires[p.owner].name == "Orion" ? home_a : home_b) = p.name;
  }
  ASSERT_FALSE(neutral.empty());

  // A landing (origin and destination the same planet), a scout and an
  // attack, each launched and resolved in one turn.
  mail("Ann Smith", {"send 10 " + home_a + " " + home_a,
                     "scout " + neutral + " from " + home_a});
  mail("Bob Jones", {"send 5 " + home_b + " " + neutral});
  std::map<std::string, std::string> r = round();
  const std::string ann = r["Ann Smith"], bob = r["Bob Jones"];
  EXPECT_TRUE(has(ann, "Fleet 1 of 10 ships launched from " + home_a + " to " +
                           home_a + ". "))
      << ann;
  EXPECT_TRUE(has(ann, "Fleet 1 of 10 ships has arrived at " + home_a + ". "))
      << ann;
  EXPECT_TRUE(has(ann, "Fleet 2 of 1 ship launched from " + home_a + " to " +
                           neutral + ". "));
  EXPECT_TRUE(has(
      ann, "Intelligence report from scout fleet 2 at " + neutral + ":\r\r"))
      << ann;
  EXPECT_TRUE(has(bob, "Fleet 3 of 5 ships launched from " + home_b + " to " +
                           neutral + ". "));
  EXPECT_TRUE(has(bob, "Invasion of " + neutral + " by fleet 3 failed."))
      << bob;
  // Only the scout is left under way, going home on both sides.
  ASSERT_EQ(1u, state().fleets.size());
  expect_fleets_in_step();
  r = round();
  EXPECT_TRUE(
      has(r["Ann Smith"], "Fleet 2 of 1 ship has arrived at " + home_a + ". "))
      << r["Ann Smith"];
  EXPECT_TRUE(state().fleets.empty());
  expect_fleets_in_step();
  EXPECT_EQ(50, state().planets[galaxy_findplanet(state(), home_a)].ships);
}

// The kept report copies are the front-end's alone: a resend between two
// turns changes no file of the game but the copies, the copy's text is
// in no other file the engine could read, and the next turn runs as ever.
TEST_F(QuivarinGame, ResendsStayOutOfTheEnginesFiles) {
  mail("Ann Smith", {"join as Orion"});
  mail("Bob Jones", {"join as Vega"});
  const std::string report = round()["Ann Smith"];
  ASSERT_TRUE(has(report, "Your application to join game 'Duel'")) << report;

  // Every file of the game but the copies, by name.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      std::string name = e.path().filename().string();
      if (name != "reports.copy") out[name] = node.read(game + name);
    }
    return out;
  };
  auto expect_copy_nowhere_else = [&] {
    for (const auto& [name, bytes] : files())
      EXPECT_FALSE(has(bytes, "Your application to join")) << name;
  };
  const auto before = files();
  mail("Ann Smith", {"resend"});
  std::string out;
  ASSERT_EQ(0, node.run("in", &out)) << out;
  std::map<std::string, std::string> sent;  // subject -> body
  for (const auto& e :
       std::filesystem::directory_iterator(node.path("netmail"))) {
    std::string n = e.path().filename().string();
    if (!seen.insert(n).second) continue;
    MsgFile m = parse_msg(node.read("netmail/" + n));
    EXPECT_EQ("Ann Smith", m.to);
    sent[m.subject] = body(m.text);
  }
  EXPECT_EQ(report, sent["Report for game \"Duel\" (copy)"]);
  EXPECT_EQ("Your last report has been sent again.\r\r",
            sent["Reply to orders for game \"Duel\""]);
  EXPECT_EQ(2u, sent.size());
  EXPECT_TRUE(before == files());
  expect_copy_nowhere_else();

  mail("Bob Jones", {"list planets"});
  std::map<std::string, std::string> r = round();
  EXPECT_TRUE(has(r["Bob Jones"], "Your planets are:\r")) << r["Bob Jones"];
  expect_players_in_step();
  expect_copy_nowhere_else();
}
