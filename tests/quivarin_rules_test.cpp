// The game's rules on galaxies built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "common.h"
#include "galaxy.h"

namespace {

// Four planets on a line and one far off:
//   Home (0,0)  Near (3,4) dist 5  Mid (10,0) dist 10  Edge (8,0)
//   Far (60,0) out of range of everything.
galaxy line_galaxy() {
  galaxy g;
  // A fixed generator state makes home world picks and battles repeat from run to run; tests that
  // want other draws overwrite it afterwards.
  g.rng.state = 42;
  g.xmin = -100;
  g.xmax = 100;
  g.ymin = -100;
  g.ymax = 100;
  auto add = [&](const char* n, int x, int y, int prod, int ships) {
    galplanet p;
    p.name = n;
    p.x = x;
    p.y = y;
    p.prod = prod;
    p.ships = ships;
    g.planets.push_back(p);
  };
  // The order here fixes the indices that tests use directly: Home is 0, Near 1, Mid 2, Edge 3 and
  // Far 4. No owner is set, so all five start neutral, with owner -1.
  add("Home", 0, 0, 10, 50);
  add("Near", 3, 4, 3, 7);
  add("Mid", 10, 0, 5, 20);
  add("Edge", 8, 0, 2, 4);
  add("Far", 60, 0, 1, 1);
  // Planets were pushed straight into the vector, so the index is built only after the last of
  // them and before names are looked up.
  galaxy_index(&g);
  return g;
}

// Gives empire `name` the planet `planet` directly, as a join would.
int own(galaxy* g, const char* name, const char* planet, int32_t ships) {
  // An empire already known is reused, so repeated calls can give it several planets. A new one
  // goes to the end of the list, which makes its index the order of first mention.
  int e = galaxy_findempire(*g, name);
  if (e < 0) {
    g->empires.push_back(galempire{name});
    // Counted as a real join would be; the join test expects 2 after one call of this helper and
    // one join order.
    ++g->joined;
    galaxy_index(g);
    e = galaxy_findempire(*g, name);
  }
  // `planet` must name a planet of the galaxy, since the result of the lookup is used as an index
  // unchecked.
  galplanet& p = g->planets[galaxy_findplanet(*g, planet)];
  p.owner = e;
  p.ships = ships;
  // The owner was written here without going through an order, so whatever owned_valid vouches for
  // has to be marked out of date.
  g->owned_valid = false;
  return e;
}

// The ship count is passed on as given, so tests can also order zero or a negative number.
galorder send(const char* empire, const char* from, const char* to,
              int32_t ships) {
  galorder o;
  o.type = 'S';
  o.empire = empire;
  o.origin = from;
  o.dest = to;
  o.ships = ships;
  return o;
}

// Enough for the orders F, P and R; for M and W the caller fills in the centre, or the recipient
// and text, afterwards.
galorder simple(char type, const char* empire) {
  galorder o;
  o.type = type;
  o.empire = empire;
  return o;
}

// The transaction number comes back in the answering event, whether the join succeeds or is
// refused.
galorder join(int32_t trans, const char* empire) {
  galorder o;
  o.type = 'J';
  o.trans = trans;
  o.empire = empire;
  return o;
}

// Strings the event letters together in order, so one comparison checks number, order and success:
// "Ss" is a launch followed by a refused one. Notes and ignored orders do not show up here.
std::string types(const galturn& t) {
  std::string s;
  for (const galevent& e : t.events) s += e.type;
  return s;
}

const galrules kRules;  // maxdist 40, speed 4, everything on

}  // namespace

// Distances are taken from the origin. (1,1) gives 1.41, so 2, and (7,7) gives 9.9, so 10. In the
// last case the squares add up to 2147418113, just under the 32-bit signed limit, and the root of
// 46340.2 becomes 46341.
TEST(QuivarinRules, DistanceIsTheStraightLineRoundedUp) {
  struct {
    int x, y;
    int32_t d;
  } cases[] = {{0, 0, 0},
               {3, 4, 5},
               {1, 1, 2},
               {-6, 8, 10},
               {7, 7, 10},
               {40, 0, 40},
               {-32768, 32767, 46341}};
  // Left at its default coordinates, which have to be (0,0) for the expected distances to hold.
  galplanet o;
  for (auto c : cases) {
    galplanet p;
    p.x = c.x;
    p.y = c.y;
    EXPECT_EQ(c.d, galaxy_distance(o, p)) << c.x << "," << c.y;
  }
}

TEST(QuivarinRules, MakeLaysOutUniqueNamesAndPlacesWithinBounds) {
  // The second case has nine planets for the nine places of a 3 by 3 square, so each place must be
  // used; the third puts 200 planets on 11 by 19, or 209, places.
  struct {
    int32_t planets, xmin, xmax, ymin, ymax;
  } cases[] = {{121, -20, 20, -20, 20},
               {9, 0, 2, 0, 2},
               {200, -5, 5, -9, 9},
               {5000, -100, 100, -100, 100}};
  for (auto c : cases) {
    galaxy g;
    std::string why;
    galmake m{c.planets, c.xmin, c.xmax, c.ymin, c.ymax, 7};
    ASSERT_EQ(RC_OK, galaxy_make(&g, m, &why)) << why;
    ASSERT_EQ(static_cast<std::size_t>(c.planets), g.planets.size());
    std::set<std::string> names;
    std::set<std::pair<int, int>> places;
    for (const galplanet& p : g.planets) {
      // Names are folded before the comparison, so two that differ only in case count as
      // duplicates; insert then reports false.
      EXPECT_TRUE(names.insert(galaxy_fold(p.name)).second) << p.name;
      EXPECT_TRUE(places.emplace(p.x, p.y).second);
      EXPECT_GE(p.x, c.xmin);
      EXPECT_LE(p.x, c.xmax);
      EXPECT_GE(p.y, c.ymin);
      EXPECT_LE(p.y, c.ymax);
      EXPECT_GE(p.name.size(), 1u);
      EXPECT_LE(p.name.size(), 15u);
      // The cast matters because isalnum is undefined for negative values, which a plain char
      // above 127 may have.
      for (char ch : p.name)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << p.name;
      EXPECT_GE(p.prod, 1);
      EXPECT_LE(p.prod, 10);
      // The starting garrison is one to three turns' production: a planet producing 10 holds
      // between 10 and 30 ships.
      EXPECT_GE(p.ships, p.prod);
      EXPECT_LE(p.ships, 3 * p.prod);
      EXPECT_EQ(-1, p.owner);
    }
  }
}

TEST(QuivarinRules, MakeIsReproducibleFromTheSeed) {
  galmake m{50, -20, 20, -20, 20, 99};
  galaxy a, b, c;
  std::string why;
  ASSERT_EQ(RC_OK, galaxy_make(&a, m, &why));
  ASSERT_EQ(RC_OK, galaxy_make(&b, m, &why));
  // Only the seed changes, so any difference between a and c comes from it.
  m.seed = 100;
  ASSERT_EQ(RC_OK, galaxy_make(&c, m, &why));
  bool differs = false;
  for (std::size_t i = 0; i < a.planets.size(); ++i) {
    EXPECT_EQ(a.planets[i].name, b.planets[i].name);
    EXPECT_EQ(a.planets[i].x, b.planets[i].x);
    EXPECT_EQ(a.planets[i].ships, b.planets[i].ships);
    // One difference anywhere is enough, as single names or columns may coincide by chance under
    // two seeds.
    differs |= a.planets[i].name != c.planets[i].name ||
               a.planets[i].x != c.planets[i].x;
  }
  EXPECT_TRUE(differs);
  // Up to thirty planets, each has a map mark of its own.
  std::set<std::string> marks;
  for (const galplanet& p : a.planets)
    marks.insert(galaxy_fold(p.name.substr(0, 2)));
  // Fifty planets give exactly thirty different folded two-letter beginnings, so beyond thirty
  // planets the marks are shared.
  EXPECT_EQ(30u, marks.size());
}

TEST(QuivarinRules, MakeRefusesWhatCannotBeLaidOut) {
  galmake cases[] = {{0, -20, 20, -20, 20, 1},      // no planets
                     {-5, -20, 20, -20, 20, 1},     // negative count
                     {10, 0, 2, 0, 2, 1},           // 9 places only
                     {10, 20, -20, -20, 20, 1},     // bounds out of order
                     {10, -40000, 20, -20, 20, 1},  // beyond 16-bit coordinates
                     {kGalaxyMaxPlanets + 1, -32768, 32767, -32768, 32767, 1}};
  // The last case has the widest bounds that 16 bits allow, so it is the count that is refused
  // there and not a lack of room.
  for (const galmake& m : cases) {
    galaxy g;
    std::string why;
    EXPECT_EQ(RC_BADLINE, galaxy_make(&g, m, &why)) << m.planets;
    EXPECT_FALSE(why.empty());
  }
}

TEST(QuivarinRules, JoinGivesANeutralHomeWorldOrRefusesWithItsLetter) {
  galaxy g = line_galaxy();
  // One planet is taken by hand, which leaves four for joins.
  own(&g, "Orion", "Home", 50);
  galturn t;
  galaxy_order(&g, kRules, join(7, "Vega"), &t);
  ASSERT_EQ("J", types(t));
  EXPECT_EQ(7, t.events[0].trans);
  // The event names the home world; the index found from it leads to the planet's new owner,
  // production and garrison.
  int home = galaxy_findplanet(g, t.events[0].homewld);
  ASSERT_GE(home, 0);
  EXPECT_EQ(galaxy_findempire(g, "Vega"), g.planets[home].owner);
  // A home world is brought to fixed values whatever the planet had before, so all empires start
  // equal.
  EXPECT_EQ(kHomeProd, g.planets[home].prod);
  EXPECT_EQ(kHomeShips, g.planets[home].ships);
  EXPECT_EQ(2, g.joined);

  // Names are compared ignoring case, hence 'D' for both spellings. "*" cannot be a name because
  // it addresses all empires in a message.
  struct {
    const char* name;
    char letter;
  } refusals[] = {{"ORION", 'D'}, {"vega", 'D'}, {"", 'N'}, {"*", 'N'}};
  for (auto r : refusals) {
    // A turn of its own for each refusal keeps the answer at event 0.
    galturn u;
    galaxy_order(&g, kRules, join(8, r.name), &u);
    ASSERT_EQ("j", types(u)) << r.name;
    EXPECT_EQ(8, u.events[0].trans);
    EXPECT_EQ(r.letter, u.events[0].error);
  }
  // The other three planets go to three more empires; then the game is full.
  for (const char* n : {"7 Stars", "-Dash", " Blank"})
    galaxy_order(&g, kRules, join(9, n), &t);
  // t still holds Vega's join, so three more make four. A leading digit, dash or space is no
  // ground for refusal.
  EXPECT_EQ("JJJJ", types(t));
  galturn full;
  galaxy_order(&g, kRules, join(10, "Late"), &full);
  ASSERT_EQ("j", types(full));
  EXPECT_EQ('F', full.events[0].error);
  // A refused join must not leave an empire without a planet behind.
  EXPECT_EQ(-1, galaxy_findempire(g, "Late"));
}

// From Home, Near is 5, Edge 8 and Mid 10 away, all within the range of 40; Far at 60 is the only
// planet Orion cannot reach, so Vega must get it.
TEST(QuivarinRules, JoinPrefersAHomeWorldAwayFromOtherEmpires) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galturn t;
  galaxy_order(&g, kRules, join(1, "Vega"), &t);
  ASSERT_EQ("J", types(t));
  EXPECT_EQ("Far", t.events[0].homewld);
}

TEST(QuivarinRules, SendIsCheckedInOrderAndAnsweredWithItsLetter) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Mid", 20);
  // Each order breaks one rule, so its letter can stand for that rule alone. Mid belongs to Vega,
  // Far is 60 away against a maxdist of 40, and Home holds 50 ships, so 51, 0 and -3 are all bad
  // counts.
  struct {
    galorder o;
    char letter;
  } cases[] = {
      {send("Orion", "Nowhere", "Near", 5), 'O'},
      {send("Orion", "Mid", "Near", 5), 'U'},
      {send("Orion", "Home", "Nowhere", 5), 'D'},
      {send("Orion", "Home", "Far", 5), 'M'},
      {send("Orion", "Home", "Near", 51), 'S'},
      {send("Orion", "Home", "Near", 0), 'S'},
      {send("Orion", "Home", "Near", -3), 'S'},
  };
  for (const auto& c : cases) {
    galturn t;
    galaxy_order(&g, kRules, c.o, &t);
    ASSERT_EQ("s", types(t)) << c.letter;
    const galevent& e = t.events[0];
    EXPECT_EQ(c.letter, e.error);
    EXPECT_EQ("Orion", e.empire);
    // A refusal gives back the names and the count as they were ordered, even where they match
    // nothing in the galaxy.
    EXPECT_EQ(c.o.origin, e.origin);
    EXPECT_EQ(c.o.dest, e.dest);
    EXPECT_EQ(c.o.ships, e.ships);
  }
  // After seven refusals no fleet exists and Home still has all its ships, so the checks come
  // before anything is changed.
  EXPECT_TRUE(g.fleets.empty());
  EXPECT_EQ(50, g.planets[0].ships);
}

TEST(QuivarinRules, LaunchTakesShipsAndNeverReusesAFleetNumber) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galturn t;
  // Names in an order match ignoring case, and a garrison may be sent out to the last ship.
  galaxy_order(&g, kRules, send("Orion", "home", "NEAR", 50),
               &t);  // all of them
  // Home is empty by now, so even a single ship is one too many.
  galaxy_order(&g, kRules, send("Orion", "Home", "Near", 1), &t);
  ASSERT_EQ("Ss", types(t));
  const galevent& e = t.events[0];
  EXPECT_EQ(1, e.fleetno);
  EXPECT_EQ("Home", e.origin);  // the galaxy's spelling, for the front-end
  EXPECT_EQ("Near", e.dest);
  EXPECT_EQ(50, e.ships);
  EXPECT_EQ(0, g.planets[0].ships);
  // The fleet lands and vanishes; the next one still gets a new number.
  galaxy_advance(&g, kRules, &t);
  galaxy_advance(&g, kRules, &t);
  // Set by hand so that the next launch does not depend on what production has added meanwhile.
  g.planets[0].ships = 10;
  galturn u;
  galaxy_order(&g, kRules, send("Orion", "Home", "Edge", 2), &u);
  ASSERT_EQ("S", types(u));
  // The number is 2 and not 3, because the refused order in between used none up.
  EXPECT_EQ(2, u.events[0].fleetno);
}

TEST(QuivarinRules, FleetsCoverSpeedEachTurnAndArriveWhenDone) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  // Mid is made Orion's own so that the fleet lands there with an 'A' and does not have to fight.
  own(&g, "Orion", "Mid", 20);
  galturn t;
  galaxy_order(&g, kRules, send("Orion", "Home", "Mid", 30), &t);  // 10 away
  std::vector<int> seen;
  for (int turn = 0; turn < 3; ++turn) {
    galturn list;
    // The list is asked for before the turn is advanced, so it shows the distance left at the
    // start: 10, then 6, then 2. The third turn's 4 covers the last 2.
    galaxy_order(&g, kRules, simple('F', "Orion"), &list);
    ASSERT_EQ("F", types(list));
    if (turn < 3 && !list.events[0].entries.empty())
      seen.push_back(list.events[0].entries[0].dist);
    galturn step;
    galaxy_advance(&g, kRules, &step);
    EXPECT_EQ(turn == 2 ? "A" : "", types(step)) << turn;
  }
  EXPECT_EQ((std::vector<int>{10, 6, 2}), seen);
  // 20 there, 30 landed, and three turns of production of 5.
  EXPECT_EQ(65, g.planets[2].ships);
  EXPECT_TRUE(g.fleets.empty());
}

// The turn of arrival is the first whose movement covers the distance:
// a distance that is a whole number of turns' speed takes just that many.
TEST(QuivarinRules, ArrivalComesInTheTurnTheDistanceIsCovered) {
  // The turns are the distance over the speed rounded up, but at least one: Edge at speed 3 is
  // 8/3, so 3; Near at speed 4 is 5/4, so 2; Home at distance 0 still takes 1.
  const struct {
    const char* dest;
    int32_t speed;
    int turns;
  } cases[] = {
      {"Edge", 4, 2},                                  // 8 away
      {"Edge", 8, 1}, {"Edge", 3, 3}, {"Near", 5, 1},  // 5 away
      {"Near", 4, 2}, {"Home", 4, 1},                  // sent to its own origin
  };
  for (const auto& c : cases) {
    galaxy g = line_galaxy();
    own(&g, "Orion", "Home", 50);
    // Owning the destination makes the arrival a landing and not a battle. For Home this resets
    // the garrison from 50 to 5, still enough for the 2 ships sent.
    own(&g, "Orion", c.dest, 5);
    galrules r = kRules;
    r.speed = c.speed;
    galturn t;
    galaxy_order(&g, r, send("Orion", "Home", c.dest, 2), &t);
    int arrived = 0;
    // Stops after four turns, one more than the longest case, so a fleet that fails to arrive
    // leaves arrived at 0 instead of hanging the test.
    for (int turn = 1; turn <= 4 && !arrived; ++turn) {
      galturn step;
      galaxy_advance(&g, r, &step);
      if (types(step) == "A") arrived = turn;
    }
    EXPECT_EQ(c.turns, arrived) << c.dest << " at speed " << c.speed;
  }
}

TEST(QuivarinRules, FleetListShowsOnlyTheEmpiresFleets) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Mid", 20);
  galturn t;
  galaxy_order(&g, kRules, send("Orion", "Home", "Near", 5), &t);
  // Fleet numbers run through the whole galaxy and not per empire: this one takes 2, so Orion's
  // fleets are 1 and 3.
  galaxy_order(&g, kRules, send("Vega", "Mid", "Edge", 3), &t);
  galaxy_order(&g, kRules, send("Orion", "Home", "Edge", 2), &t);
  galturn list;
  galaxy_order(&g, kRules, simple('F', "Orion"), &list);
  ASSERT_EQ(1u, list.events.size());
  const auto& en = list.events[0].entries;
  ASSERT_EQ(2u, en.size());
  EXPECT_EQ(1, en[0].fleetno);
  EXPECT_EQ("Home", en[0].origin);
  EXPECT_EQ("Near", en[0].dest);
  EXPECT_EQ(5, en[0].ships);
  // Nothing has moved yet, so the distance left is still the full one.
  EXPECT_EQ(5, en[0].dist);
  EXPECT_EQ(3, en[1].fleetno);
  EXPECT_EQ(8, en[1].dist);
}

TEST(QuivarinRules, FleetListsFollowLaunchesJoinsAndResignationsOfTheTurn) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Mid", 20);
  // Each call orders a new list, so it shows the state at that moment. The at() throws if no event
  // came back, as happens when the order was ignored.
  auto fleets_of = [&](const char* empire) {
    galturn list;
    galaxy_order(&g, kRules, simple('F', empire), &list);
    std::vector<int32_t> numbers;
    for (const galentry& e : list.events.at(0).entries)
      numbers.push_back(e.fleetno);
    return numbers;
  };
  galturn t;
  EXPECT_TRUE(fleets_of("Orion").empty());
  galaxy_order(&g, kRules, send("Orion", "Home", "Near", 5), &t);
  galaxy_order(&g, kRules, send("Vega", "Mid", "Edge", 3), &t);
  EXPECT_EQ((std::vector<int32_t>{1}), fleets_of("Orion"));
  // A join between two launches adds an empire to the list; the fleets already out must stay with
  // their owners.
  galaxy_order(&g, kRules, join(1, "Deneb"), &t);
  EXPECT_TRUE(fleets_of("Deneb").empty());
  galaxy_order(&g, kRules, send("Orion", "Home", "Mid", 2), &t);
  EXPECT_EQ((std::vector<int32_t>{1, 3}), fleets_of("Orion"));
  EXPECT_EQ((std::vector<int32_t>{2}), fleets_of("Vega"));
  // Vega goes; the empires after it move up in the list of empires.
  galaxy_order(&g, kRules, simple('R', "Vega"), &t);
  EXPECT_EQ((std::vector<int32_t>{1, 3}), fleets_of("Orion"));
  EXPECT_TRUE(fleets_of("Deneb").empty());
  // After the fleets moved, the list is still the empire's own.
  galaxy_advance(&g, kRules, &t);
  galaxy_advance(&g, kRules, &t);  // fleet 1 (5 away) has arrived, 3 not
  EXPECT_EQ((std::vector<int32_t>{3}), fleets_of("Orion"));
}

TEST(QuivarinRules, PlanetListShowsTheEmpiresPlanetsInGalaxyOrder) {
  galaxy g = line_galaxy();
  // Mid is given first and Home second, yet the list must start with Home: the order is that of
  // the planets in the galaxy and not of their capture.
  own(&g, "Orion", "Mid", 20);
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Near", 9);
  galturn t;
  galaxy_order(&g, kRules, simple('P', "orion"), &t);
  ASSERT_EQ("P", types(t));
  // The order said "orion"; the answer carries the name as the empire registered it.
  EXPECT_EQ("Orion", t.events[0].empire);
  const auto& en = t.events[0].entries;
  ASSERT_EQ(2u, en.size());
  EXPECT_EQ("Home", en[0].name);
  EXPECT_EQ("Mid", en[1].name);
  EXPECT_EQ(10, en[1].x);
  EXPECT_EQ(5, en[1].prod);
  EXPECT_EQ(20, en[1].ships);
  // A planet won in a join shows at once in the next list of the turn.
  galaxy_order(&g, kRules, join(1, "Deneb"), &t);
  galaxy_order(&g, kRules, simple('P', "Deneb"), &t);
  // t already holds the first list and the join, so the new list is the last event.
  EXPECT_EQ(1u, t.events.back().entries.size());
}

TEST(QuivarinRules, LandingAddsTheFleetToTheGarrison) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Orion", "Near", 7);
  galturn t;
  // A single ship scouts a planet that is not its empire's; sent to its own planet, it has to land
  // like any other fleet.
  galaxy_order(&g, kRules, send("Orion", "Home", "Near", 1),
               &t);  // one ship lands too
  galturn step;
  galrules r = kRules;
  // Without production the garrison is exactly 7 + 1 after the landing.
  r.prod = false;
  galaxy_advance(&g, r, &step);
  galaxy_advance(&g, r, &step);
  ASSERT_EQ("A", types(step));
  EXPECT_EQ("Orion", step.events[0].empire);
  EXPECT_EQ(1, step.events[0].fleetno);
  EXPECT_EQ(8, g.planets[1].ships);
}

TEST(QuivarinRules, AScoutReportsAndFliesBackToLand) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Mid", 20);
  galrules r = kRules;
  r.prod = false;
  galturn t;
  galaxy_order(&g, r, send("Orion", "Home", "Near", 1), &t);  // 5 away
  galaxy_order(&g, r, send("Orion", "Home", "Mid", 1), &t);   // 10 away
  // One record per turn, so the position in the vector tells when something happened. Fleet 1
  // needs two turns each way and reports in turn 2 and lands in turn 4; fleet 2 needs three each
  // way, so turns 3 and 6.
  std::vector<galturn> turns(6);
  for (galturn& step : turns) {
    galaxy_advance(&g, r, &step);
    // Checked inside the loop, since the fleet has left the galaxy by the time the loop ends.
    if (&step == &turns[1]) {
      // Fleet 1 is recorded going home, origin and destination swapped.
      ASSERT_EQ(2u, g.fleets.size());
      EXPECT_EQ(galaxy_findplanet(g, "Near"), g.fleets[0].origin);
      EXPECT_EQ(galaxy_findplanet(g, "Home"), g.fleets[0].dest);
      // The way back starts at the full distance; the 3 units of movement left over from the turn
      // of arrival are not carried on.
      EXPECT_EQ(5, g.fleets[0].remaining);
    }
  }
  std::vector<std::string> seen;
  for (const galturn& step : turns) seen.push_back(types(step));
  EXPECT_EQ((std::vector<std::string>{"", "I", "I", "A", "", "A"}), seen);
  const galevent& near = turns[1].events[0];
  EXPECT_EQ(1, near.fleetno);
  EXPECT_EQ("", near.owner);
  EXPECT_EQ(3, near.prod);
  EXPECT_EQ(7, near.ships);
  const galevent& mid = turns[2].events[0];
  EXPECT_EQ(2, mid.fleetno);
  EXPECT_EQ("Vega", mid.owner);
  EXPECT_EQ(20, mid.ships);
  EXPECT_EQ(1, turns[3].events[0].fleetno);
  EXPECT_EQ(2, turns[5].events[0].fleetno);
  EXPECT_EQ(7, g.planets[1].ships);  // scouting takes nothing
  // Both scouts have landed again: 50 - 2 + 2.
  EXPECT_EQ(50, g.planets[0].ships);
  EXPECT_TRUE(g.fleets.empty());
}

TEST(QuivarinRules, AScoutWhoseHomeFellFightsForIt) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Mid", 20);
  galrules r = kRules;
  r.prod = false;
  galturn t;
  galaxy_order(&g, r, send("Orion", "Home", "Near", 1), &t);
  galaxy_advance(&g, r, &t);
  galaxy_advance(&g, r, &t);  // scouted, on its way back
  // Home changes hands while the scout is in the air, so at its arrival the planet is an enemy's.
  own(&g, "Vega", "Home", 30);
  own(&g, "Orion", "Far", 1);  // so the game goes on
  galturn back;
  galaxy_advance(&g, r, &back);
  galaxy_advance(&g, r, &back);
  // 'B' tells the attacker and 'D' the defending empire. The lone ship is lost with its first lost
  // round, and against 30 ships it wins a round only once in 31.
  ASSERT_EQ("BD", types(back));
  EXPECT_EQ(0, back.events[0].ships);
  EXPECT_EQ("Vega", back.events[0].owner);
  EXPECT_TRUE(g.fleets.empty());
}

TEST(QuivarinRules, BattleWonTakesThePlanet) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 500);
  own(&g, "Vega", "Near", 3);
  // Were Near its only planet, Vega would be beaten with the battle and victory events would
  // follow the two expected here.
  own(&g, "Vega", "Far", 3);  // so the game goes on
  galrules r = kRules;
  r.prod = false;
  galturn t;
  galaxy_order(&g, r, send("Orion", "Home", "Near", 400), &t);
  galturn step;
  galaxy_advance(&g, r, &step);
  galaxy_advance(&g, r, &step);
  ASSERT_EQ("BD", types(step));
  const galevent& b = step.events[0];
  const galevent& d = step.events[1];
  EXPECT_EQ("Orion", b.empire);
  EXPECT_EQ(1, b.fleetno);
  EXPECT_EQ("Vega", b.owner);
  // Against 3 ships the stake is one ship a round and the attacker wins nearly all rounds, so
  // losing ten of the 400 first is out of reach in practice.
  EXPECT_GT(b.ships, 390);
  EXPECT_EQ(0, b.enemy);
  EXPECT_EQ("Vega", d.empire);
  EXPECT_EQ("Near", d.planet);
  EXPECT_EQ("Orion", d.owner);
  EXPECT_EQ(0, d.ships);
  // The two reports mirror each other: ships is what the reader's own side has left, enemy what
  // the other side has.
  EXPECT_EQ(b.ships, d.enemy);
  EXPECT_EQ(galaxy_findempire(g, "Orion"), g.planets[1].owner);
  // The survivors become the new garrison; with production off, nothing is added to them.
  EXPECT_EQ(b.ships, g.planets[1].ships);
}

TEST(QuivarinRules, BattleLostLeavesThePlanetToItsOwner) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galrules r = kRules;
  r.prod = false;
  galturn t;
  // Two ships are the smallest fleet that fights, as one alone would scout.
  galaxy_order(&g, r, send("Orion", "Home", "Mid", 2), &t);  // Mid: 20, neutral
  galturn step;
  // Mid is 10 away, so at speed 4 the battle falls in the third turn.
  for (int i = 0; i < 3; ++i) galaxy_advance(&g, r, &step);
  ASSERT_EQ("B", types(step));  // no defender empire to tell
  EXPECT_EQ(0, step.events[0].ships);
  EXPECT_EQ("", step.events[0].owner);
  EXPECT_GT(step.events[0].enemy, 0);
  EXPECT_EQ(-1, g.planets[2].owner);
  // The neutral garrison keeps its losses: what the battle left is what the planet now holds.
  EXPECT_EQ(step.events[0].enemy, g.planets[2].ships);
}

TEST(QuivarinRules, BattleOutcomeFollowsTheSeed) {
  // Builds the whole galaxy anew for each call, so the seed is the only thing that differs between
  // two fights.
  auto fight = [](uint64_t seed) {
    galaxy g = line_galaxy();
    g.rng.state = seed;
    own(&g, "Orion", "Home", 100);
    own(&g, "Vega", "Near", 60);
    galrules r = kRules;
    r.prod = false;
    galturn t;
    galaxy_order(&g, r, send("Orion", "Home", "Near", 60), &t);
    galaxy_advance(&g, r, &t);
    galaxy_advance(&g, r, &t);
    return std::make_pair(t.events.back().ships, t.events.back().enemy);
  };
  std::set<std::pair<int32_t, int32_t>> outcomes;
  for (uint64_t s = 1; s <= 20; ++s) {
    // Equal results from one seed show that the draws depend on nothing but rng.state.
    EXPECT_EQ(fight(s), fight(s));
    outcomes.insert(fight(s));
  }
  EXPECT_GT(outcomes.size(), 3u);  // an even fight really is drawn
}

// The battle rule as the rules give it, worked out exactly: the chance of
// each way a battle of a against d ships can end. Many battles fought by
// the engine, each from its own seed, must come out in those proportions.
TEST(QuivarinRules, BattlesFollowTheDocumentedOdds) {
  // The outer key is the strength at the start of a round, the inner key the strengths at the end,
  // with the chance of that end. A std::map keeps its elements in place when others are inserted,
  // so the references that `ends` returns stay valid during the recursion.
  std::map<std::pair<int, int>, std::map<std::pair<int, int>, double>> memo;
  // A std::function, because the lambda has to call itself by name. The return type is spelled out
  // on both sides so that a reference into memo comes back and not one to a copy.
  std::function<const std::map<std::pair<int, int>, double>&(int, int)> ends =
      [&](int a, int d) -> const std::map<std::pair<int, int>, double>& {
    auto it = memo.find({a, d});
    if (it != memo.end()) return it->second;
    std::map<std::pair<int, int>, double> out;
    // With one side gone the battle is over, and this end is certain.
    if (a == 0 || d == 0) {
      out[{a, d}] = 1.0;
    } else {
      // A tenth of the smaller side (at least one ship) is at stake; the
      // attacker wins the round with its share of all the ships.
      int k = std::max(1, std::min(a, d) / 10);
      // For 40 against 30 the stake is 3 and p is 40/70, about 0.57: the battle goes on as 40
      // against 27 with that chance, and as 37 against 30 otherwise.
      double p = double(a) / (a + d);
      // Chances are added up because different courses of the battle can lead to the same end.
      // Each call lowers one side by at least one ship, so the recursion comes to a stop.
      for (const auto& [end, q] : ends(a, d - std::min(k, d)))
        out[end] += p * q;
      for (const auto& [end, q] : ends(a - std::min(k, a), d))
        out[end] += (1 - p) * q;
    }
    return memo[{a, d}] = out;
  };
  const int kAttack = 40, kGarrison = 30, kBattles = 3000;
  // win is the chance that attackers are left; left is the mean number of them, with a lost battle
  // counting as 0.
  double win = 0, left = 0;
  for (const auto& [end, q] : ends(kAttack, kGarrison)) {
    win += end.first > 0 ? q : 0;
    left += end.first * q;
  }
  int won = 0;
  long survivors = 0;
  for (uint64_t seed = 1; seed <= kBattles; ++seed) {
    galaxy g = line_galaxy();
    g.rng.state = seed;
    // The whole garrison is sent, so the strength in battle is exactly kAttack.
    own(&g, "Orion", "Home", kAttack);
    own(&g, "Vega", "Near", kGarrison);
    own(&g, "Vega", "Far", 1);  // so the game goes on
    galrules r = kRules;
    // Near must still hold kGarrison ships when the fleet arrives in the second turn.
    r.prod = false;
    galturn t;
    galaxy_order(&g, r, send("Orion", "Home", "Near", kAttack), &t);
    galaxy_advance(&g, r, &t);
    galaxy_advance(&g, r, &t);
    // An assertion, since the next lines rely on the battle report being event 1, right after the
    // launch.
    ASSERT_EQ("SBD", types(t)) << seed;
    const galevent& b = t.events[1];
    // A battle is fought to the end: exactly one side must be down to nothing.
    ASSERT_TRUE((b.ships == 0) != (b.enemy == 0)) << seed;
    won += b.ships > 0;
    survivors += b.ships;
  }
  // Margins of over three standard errors. A stake of one ship, a tenth
  // of the larger side, or even odds put the attacker's chance of winning
  // twice the margin or more away.
  EXPECT_NEAR(win, double(won) / kBattles, 0.02);
  EXPECT_NEAR(left, double(survivors) / kBattles, 0.6);
}

TEST(QuivarinRules, ProductionFeedsOwnedPlanetsUnlessSwitchedOff) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galturn t;
  galaxy_advance(&g, kRules, &t);
  EXPECT_EQ(60, g.planets[0].ships);
  EXPECT_EQ(7, g.planets[1].ships);  // neutral planets do not grow
  galrules off = kRules;
  off.prod = false;
  galaxy_advance(&g, off, &t);
  EXPECT_EQ(60, g.planets[0].ships);
  // Adding Home's 10 would pass the largest int32_t, so the garrison has to stop at INT32_MAX
  // instead of wrapping round to a negative number.
  g.planets[0].ships = INT32_MAX - 3;
  galaxy_advance(&g, kRules, &t);
  EXPECT_EQ(INT32_MAX, g.planets[0].ships);
  // The turn without production counts as a turn like the others.
  EXPECT_EQ(3, g.turn);
}

TEST(QuivarinRules, NoMovementHoldsFleetsWhereTheyAre) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galrules r = kRules;
  r.moves = false;
  galturn t;
  galaxy_order(&g, r, send("Orion", "Home", "Near", 5), &t);
  // Five turns at speed 4 would cover the distance of 5 in the second; with moves off, no movement
  // is made up for later.
  for (int i = 0; i < 5; ++i) galaxy_advance(&g, r, &t);
  EXPECT_EQ("S", types(t));
  ASSERT_EQ(1u, g.fleets.size());
  EXPECT_EQ(5, g.fleets[0].remaining);
}

TEST(QuivarinRules, NoOrdersLeavesTheOrdersUndone) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galrules r = kRules;
  r.orders = false;
  galturn t;
  // Goes through galaxy_turn and not galaxy_order, since it is the whole turn that has to skip its
  // orders. The turn number still goes up.
  galaxy_turn(&g, r, {simple('P', "Orion"), join(1, "Vega")}, &t);
  EXPECT_EQ("", types(t));
  EXPECT_EQ(1u, g.empires.size());
  EXPECT_EQ(1, g.turn);
}

TEST(QuivarinRules, MapListsPlanetsWithinSevenOfTheEmpiresPlanet) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  galturn t;
  galorder m = simple('M', "Orion");
  m.centre = "home";
  galaxy_order(&g, kRules, m, &t);
  m.centre = "Mid";
  galaxy_order(&g, kRules, m, &t);
  m.centre = "Pluto";
  galaxy_order(&g, kRules, m, &t);
  ASSERT_EQ("Mmm", types(t));
  EXPECT_EQ("Home", t.events[0].centre);
  std::vector<std::string> names;
  for (const galentry& e : t.events[0].entries) names.push_back(e.name);
  // Mid at x 10 is 10 away in x; Edge at x 8 is beyond 7 as well.
  EXPECT_EQ((std::vector<std::string>{"Home", "Near"}), names);
  // A planet that exists but is not the empire's gives 'U', one that does not exist 'C'. Both
  // answers name the centre asked for.
  EXPECT_EQ('U', t.events[1].error);
  EXPECT_EQ("Mid", t.events[1].centre);
  EXPECT_EQ('C', t.events[2].error);
  EXPECT_EQ("Pluto", t.events[2].centre);
}

TEST(QuivarinRules, MapReachIsSevenInEachCoordinateAcrossCells) {
  galaxy g;
  // The grid reaches 9 in each direction, two beyond the map's 7, so a reach that is too wide
  // would show as well.
  for (int x = -9; x <= 9; ++x)
    for (int y = -9; y <= 9; ++y) {
      galplanet p;
      // The offset of 9 keeps minus signs out of the names, so the centre at (6,-1) is P9x9.
      p.name = "P" + std::to_string(x + 9) + "x" + std::to_string(y + 9);
      p.x = x + 6;  // the centre sits near a cell border
      p.y = y - 1;
      g.planets.push_back(p);
    }
  galaxy_index(&g);
  own(&g, "Orion", "P9x9", 1);
  galorder m = simple('M', "Orion");
  m.centre = "P9x9";
  galturn t;
  galaxy_order(&g, kRules, m, &t);
  ASSERT_EQ("M", types(t));
  // The corners at 7 and 7 are 9.9 away in a straight line and still belong to the map: the reach
  // counts per coordinate, giving 15 by 15 planets.
  EXPECT_EQ(15u * 15u, t.events[0].entries.size());
  for (const galentry& e : t.events[0].entries) {
    EXPECT_LE(std::abs(e.x - 6), 7);
    EXPECT_LE(std::abs(e.y + 1), 7);
  }
}

TEST(QuivarinRules, MessagesReachOneAllOrTheOperator) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Near", 5);
  own(&g, "Deneb", "Mid", 5);
  galorder w = simple('W', "Orion");
  w.text = "Hello\r";
  galturn t;
  w.recip = "vega";
  galaxy_order(&g, kRules, w, &t);
  // Sent to all, the message goes to Vega and Deneb but not back to Orion, so this order makes two
  // events.
  w.recip = "*";
  galaxy_order(&g, kRules, w, &t);
  w.recip = "Nobody";
  galaxy_order(&g, kRules, w, &t);
  w.recip = "";
  galaxy_order(&g, kRules, w, &t);
  ASSERT_EQ("WWWw", types(t));
  EXPECT_EQ("Vega", t.events[0].empire);
  EXPECT_EQ("Orion", t.events[0].sender);
  EXPECT_EQ("Hello\r", t.events[0].text);
  EXPECT_EQ("Vega", t.events[1].empire);
  EXPECT_EQ("Deneb", t.events[2].empire);
  // The refusal goes to the sender and keeps the name that was not found.
  EXPECT_EQ("Orion", t.events[3].empire);
  EXPECT_EQ("Nobody", t.events[3].recip);
  EXPECT_EQ('R', t.events[3].error);
  // The last order makes no event at all and appears only in the notes.
  ASSERT_EQ(1u, t.notes.size());
  EXPECT_EQ("Orion", t.notes[0].sender);
  EXPECT_EQ("Hello\r", t.notes[0].text);
}

TEST(QuivarinRules, ResignationFreesPlanetsFleetsAndTheName) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 50);
  own(&g, "Vega", "Near", 40);
  own(&g, "Deneb", "Mid", 30);
  galturn t;
  galaxy_order(&g, kRules, send("Vega", "Near", "Home", 10), &t);
  galaxy_order(&g, kRules, send("Deneb", "Mid", "Edge", 10), &t);
  galaxy_order(&g, kRules, simple('R', "Vega"), &t);
  galaxy_order(&g, kRules, send("Vega", "Near", "Home", 10), &t);  // too late
  // Neither the resignation nor the late order shows as an event; the late one comes from an
  // empire no longer known and is only counted as ignored.
  EXPECT_EQ("SS", types(t));
  EXPECT_EQ(1, t.ignored);
  EXPECT_EQ(-1, g.planets[1].owner);
  // Near had 40 ships and sent 10. The 30 at home stay as a neutral garrison, and the 10 in flight
  // are gone.
  EXPECT_EQ(30, g.planets[1].ships);
  ASSERT_EQ(1u, g.fleets.size());
  // Fleet 2 keeps its number although fleet 1 was removed; only the empires are renumbered.
  EXPECT_EQ(2, g.fleets[0].fleetno);
  // Deneb's fleet and planet still belong to Deneb after the renumbering.
  EXPECT_EQ(galaxy_findempire(g, "Deneb"), g.fleets[0].owner);
  EXPECT_EQ(galaxy_findempire(g, "Deneb"), g.planets[2].owner);
  galturn again;
  galaxy_order(&g, kRules, join(5, "VEGA"), &again);
  EXPECT_EQ("J", types(again));
}

TEST(QuivarinRules, VictoryWhenOneEmpireHoldsEveryOwnedPlanet) {
  galaxy g = line_galaxy();
  own(&g, "Orion", "Home", 500);
  own(&g, "Vega", "Near", 1);
  galrules r = kRules;
  galturn t;
  galaxy_advance(&g, r, &t);
  // Both empires still hold a planet after this turn.
  EXPECT_FALSE(g.over);
  galaxy_order(&g, r, send("Orion", "Home", "Near", 400), &t);
  galturn step;
  galaxy_advance(&g, r, &step);
  galaxy_advance(&g, r, &step);
  // The battle gives 'B' and 'D', then each empire gets a 'V', the beaten one too. Mid, Edge and
  // Far are still neutral and do not stand in the way of victory.
  ASSERT_EQ("BDVV", types(step));
  EXPECT_EQ("Orion", step.events[2].empire);
  EXPECT_EQ("Vega", step.events[3].empire);
  for (int i = 2; i < 4; ++i) EXPECT_EQ("Orion", step.events[i].victor);
  EXPECT_TRUE(g.over);
  EXPECT_EQ("Orion", g.victor);
}

TEST(QuivarinRules, NoVictoryAloneWhileRivalsFlyOrWhenSwitchedOff) {
  {
    galaxy g = line_galaxy();  // a single empire has nobody to beat
    own(&g, "Orion", "Home", 50);
    galturn t;
    galaxy_advance(&g, kRules, &t);
    EXPECT_FALSE(g.over);
  }
  {
    galaxy g = line_galaxy();  // Vega lost its planet but has a fleet out
    own(&g, "Orion", "Home", 50);
    own(&g, "Vega", "Mid", 50);
    galturn t;
    // Near is 9 away: the fleet is still under way when victory is
    // looked at, and then, once it has landed or fought, it is not.
    galaxy_order(&g, kRules, send("Vega", "Mid", "Near", 5), &t);
    // Taken away by hand after the launch, which leaves Vega with nothing but the fleet in flight.
    g.planets[2].owner = galaxy_findempire(g, "Orion");
    galaxy_advance(&g, kRules, &t);
    ASSERT_EQ(1u, g.fleets.size());
    EXPECT_FALSE(g.over);
    galaxy_advance(&g, kRules, &t);
    galaxy_advance(&g, kRules, &t);
    ASSERT_TRUE(g.fleets.empty());
    EXPECT_EQ(g.planets[1].owner < 0, g.over);  // Vega took Near, or lost all
  }
  {
    galaxy g = line_galaxy();
    own(&g, "Orion", "Home", 50);
    own(&g, "Vega", "Mid", 50);
    // Unlike the first block, two empires have joined this game, so Orion being alone is a win and
    // not a lack of rivals.
    galturn resign;
    galaxy_order(&g, kRules, simple('R', "Vega"), &resign);
    galrules r = kRules;
    r.vict = false;
    galturn t;
    galaxy_advance(&g, r, &t);
    EXPECT_FALSE(g.over);
    // The same position with victory switched on ends the game, so r.vict alone held it back the
    // turn before.
    galaxy_advance(&g, kRules, &t);
    EXPECT_TRUE(g.over);  // the last empire standing after a resignation
  }
}
