// The engine's state file: round trip, atomic replacement, damage.
#include <gtest/gtest.h>

#include <sstream>

#include "common.h"
#include "galaxy.h"
#include "gstate.h"
#include "tempnode.h"

namespace {

// A galaxy after a little play, with names that need escaping.
galaxy played() {
  galaxy g;
  std::string why;
  // The last case table relies on these numbers: with x bounded by -10 and 10, a planet at x 11
  // lies just outside.
  galmake m{30, -10, 10, -10, 10, 1234};
  EXPECT_EQ(RC_OK, galaxy_make(&g, m, &why));
  galrules r;
  galturn t;
  galorder j;
  j.type = 'J';
  // The order matters to later checks: the empires get indices 0, 1 and 2, so owner 3 is unknown.
  // The last two names carry a space, a percent sign, a byte above 0x7f and a carriage return, so
  // the encoder has to escape them.
  for (const char* name : {"Orion", "The 100% Club", "Caf\xe9 Noir\r"}) {
    j.empire = name;
    galaxy_order(&g, r, j, &t);
  }
  // If a join had been refused, the home world read from the first event below would mean nothing.
  for (const galevent& e : t.events) EXPECT_EQ('J', e.type);
  galorder s;
  s.type = 'S';
  s.empire = "Orion";
  s.origin = t.events[0].homewld;
  // Takes the second planet when the first is the origin, so the fleet really has somewhere to go.
  s.dest =
      g.planets[0].name == s.origin ? g.planets[1].name : g.planets[0].name;
  s.ships = 1;
  galaxy_order(&g, r, s, &t);
  s.ships = 20;
  galaxy_order(&g, r, s, &t);
  galaxy_advance(&g, r, &t);
  return g;
}

// The encoded texts alone are not enough: a field the encoder left out would be missing from both
// and still compare equal. The direct comparisons close that gap for the random state, the empire
// names and the fleet fields.
void expect_same(const galaxy& a, const galaxy& b) {
  EXPECT_EQ(gstate_encode(a), gstate_encode(b));
  EXPECT_EQ(a.rng.state, b.rng.state);
  // The sizes are asserted, not just expected, because the loop indexes b by the length of a.
  ASSERT_EQ(a.empires.size(), b.empires.size());
  for (std::size_t i = 0; i < a.empires.size(); ++i)
    EXPECT_EQ(a.empires[i].name, b.empires[i].name);
  ASSERT_EQ(a.fleets.size(), b.fleets.size());
  for (std::size_t i = 0; i < a.fleets.size(); ++i) {
    EXPECT_EQ(a.fleets[i].fleetno, b.fleets[i].fleetno);
    EXPECT_EQ(a.fleets[i].remaining, b.fleets[i].remaining);
    EXPECT_EQ(a.fleets[i].returning, b.fleets[i].returning);
  }
}

std::string replace_line(const std::string& text, const std::string& prefix,
                         const std::string& line) {
  // The search needs a newline before the prefix, so the very first line of a text can't be
  // matched. The header case below gets round this by putting "x\n" in front and cutting those two
  // characters off again.
  std::size_t at = text.find("\n" + prefix);
  EXPECT_NE(std::string::npos, at) << prefix;
  // The old line's own newline is kept, so the new line is passed without one.
  std::size_t end = text.find('\n', at + 1);
  return text.substr(0, at + 1) + line + text.substr(end);
}

// The text with its fleet section replaced by the given fleet lines.
std::string with_fleets(const std::string& text,
                        const std::vector<std::string>& lines) {
  std::string out = text.substr(0, text.find("\nfleets ") + 1);
  // The count is taken from the lines given, so a refusal comes from what a line says and not from
  // a wrong count.
  out += "fleets " + std::to_string(lines.size()) + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out + "end\n";
}

}  // namespace

TEST(QuivarinState, RoundTripKeepsEveryDetail) {
  galaxy g = played();
  std::string text = gstate_encode(g);
  // The trailing newline in the pattern shows that nothing follows the name on its line.
  EXPECT_NE(std::string::npos, text.find("=The%20100%25%20Club\n"));
  EXPECT_NE(std::string::npos, text.find("=Caf%E9%20Noir%0D\n"));
  galaxy back;
  ASSERT_EQ(RC_OK, gstate_decode(&back, text));
  expect_same(g, back);
  // Joined second, so index 1, and found although the case differs.
  EXPECT_EQ(1, galaxy_findempire(back, "the 100% club"));
  // The reloaded galaxy plays on exactly as the original does.
  galrules r;
  galturn ta, tb;
  for (int i = 0; i < 4; ++i) {
    galaxy_advance(&g, r, &ta);
    galaxy_advance(&back, r, &tb);
  }
  EXPECT_EQ(gstate_encode(g), gstate_encode(back));
  ASSERT_EQ(ta.events.size(), tb.events.size());
}

TEST(QuivarinState, SaveReplacesTheFileAndLeavesNoTemporary) {
  TempNode node;
  galaxy g = played();
  ASSERT_EQ(RC_OK, gstate_save(g, node.base()));
  // A changed turn lets the load below tell the second save from the first.
  g.turn = 77;
  ASSERT_EQ(RC_OK, gstate_save(g, node.base()));
  EXPECT_FALSE(node.exists("quivarin.data.tmp"));
  galaxy back;
  ASSERT_EQ(RC_OK, gstate_load(&back, node.base()));
  EXPECT_EQ(77, back.turn);
  EXPECT_TRUE(gstate_exists(node.base()));
}

TEST(QuivarinState, FailedSaveKeepsTheOldGalaxy) {
  TempNode node;
  galaxy g = played();
  ASSERT_EQ(RC_OK, gstate_save(g, node.base()));
  std::string before = node.read("quivarin.data");
  const common_fopen_fn saved = common_fopen;
  common_fopen = [](const char*, const char*) -> std::FILE* { return nullptr; };
  g.turn = 5;
  int rc = gstate_save(g, node.base());
  // The pointer is global, so it is put back before the checks; left in place, it would make later
  // opens in this process fail.
  common_fopen = saved;
  EXPECT_EQ(RC_NOFILE, rc);
  EXPECT_EQ(before, node.read("quivarin.data"));
  // A directory that cannot take the file at all.
  EXPECT_EQ(RC_NOFILE, gstate_save(g, node.base() + "missing/"));
}

TEST(QuivarinState, LoadTellsMissingFromDamaged) {
  TempNode node;
  galaxy g;
  EXPECT_EQ(RC_NOFILE, gstate_load(&g, node.base()));
  EXPECT_FALSE(gstate_exists(node.base()));
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  node.write("quivarin.data", std::string("\0\xff garbage", 10));
  EXPECT_EQ(RC_BADHEADER, gstate_load(&g, node.base()));
}

TEST(QuivarinState, DamagedContentsAreRefused) {
  galaxy g = played();
  const std::string good = gstate_encode(g);
  galaxy probe;
  // Without this, an encoder that wrote unreadable text would make all the refusals below pass for
  // the wrong reason.
  ASSERT_EQ(RC_OK, gstate_decode(&probe, good));
  const std::string planet0 = good.substr(good.find("\nplanets ") + 1);
  // Cuts out the line after the "planets" line, which is the first planet, without its newline.
  const std::string p0 = planet0.substr(
      planet0.find('\n') + 1,
      planet0.find('\n', planet0.find('\n') + 1) - planet0.find('\n') - 1);
  std::istringstream words(p0);
  std::string name;
  // Spaces in names are escaped, so one word is the whole encoded name, ready to serve as a line
  // prefix.
  words >> name;
  // Most cases spoil one thing in a good text. "cut short" loses just the final newline, while "no
  // end" loses the four characters of "end\n". The strings with a zero byte inside need explicit
  // lengths, 5 and 7, or they would stop at that byte.
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"other version",
       replace_line("x\n" + good, "QUIVARIN-GALAXY", "QUIVARIN-GALAXY 2")
           .substr(2)},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"no end", good.substr(0, good.size() - 4)},
      {"junk after end", good + "end\n"},
      {"bad number", replace_line(good, "turn ", "turn 1x")},
      {"negative turn", replace_line(good, "turn ", "turn -1")},
      {"bounds reversed",
       replace_line(good, "bounds ", "bounds 10 -10 -10 10")},
      {"over without victor", replace_line(good, "over ", "over 1 =")},
      {"planet outside", replace_line(good, name + " ", name + " 11 0 1 1 -1")},
      {"owner unknown", replace_line(good, name + " ", name + " 0 0 1 1 9")},
      {"name too long",
       replace_line(good, name + " ", "=Abcdefghijklmnop 0 0 1 1 -1")},
      {"bad escape", replace_line(good, name + " ", "=Ab%G1 0 0 1 1 -1")},
      {"escaped zero", replace_line(good, name + " ", "=Ab%00 0 0 1 1 -1")},
      // Written back it would be the escaped zero above.
      {"zero byte in a planet name",
       replace_line(good, name + " ",
                    std::string("=Ab\0c", 5) + " 0 0 1 1 -1")},
      {"zero byte in an empire name",
       replace_line(good, "=Orion\n", std::string("=Or\0ion", 7))},
      {"fleet number unused yet", with_fleets(good, {"99 0 0 1 5 3 0"})},
      {"fleet number zero", with_fleets(good, {"0 0 0 1 5 3 0"})},
      {"fleet planet unknown", with_fleets(good, {"1 0 0 31 5 3 0"})},
      {"fleet owner unknown", with_fleets(good, {"1 3 0 1 5 3 0"})},
      {"fleet without ships", with_fleets(good, {"1 0 0 1 0 3 0"})},
      {"fleets out of order",
       with_fleets(good, {"2 0 0 1 5 3 0", "1 0 0 1 5 3 0"})},
      {"fleet twice", with_fleets(good, {"2 0 0 1 5 3 0", "2 0 0 1 5 3 0"})},
      {"more planets than lines",
       replace_line(good, "planets ", "planets 9999")},
  };
  for (const auto& c : cases) {
    galaxy out;
    // A marker value: a decoder that filled in the caller's galaxy before finding the damage would
    // overwrite it.
    out.turn = 1234;
    EXPECT_EQ(RC_BADHEADER, gstate_decode(&out, c.text)) << c.what;
    EXPECT_EQ(1234, out.turn) << c.what;  // nothing handed out
  }
  // The counterpart of the refused fleet lines: the same layout with valid values must pass. The
  // second number is the owner, here 0 and 2, the lowest and highest of three empires; the fourth
  // is a planet and the fifth the ships.
  EXPECT_EQ(RC_OK, gstate_decode(&probe, with_fleets(good, {"1 0 0 1 5 3 0",
                                                            "2 2 1 0 5 0 1"})));
  // Two planets of one name, ignoring case.
  std::string twice = good;
  // Start of the line after the first planet, which is the second planet. Just its name is swapped
  // for the folded first name, so its other values stay valid and the clash is the one defect.
  std::size_t second = twice.find('\n', twice.find(p0)) + 1;
  std::size_t second_end = twice.find(' ', second);
  twice.replace(second, second_end - second, galaxy_fold(name));
  EXPECT_EQ(RC_BADHEADER, gstate_decode(&probe, twice));
}
