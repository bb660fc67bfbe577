// galaxy.h: the game itself: planets, empires and fleets, the random
// generator that makes every turn reproducible, and the rules that turn
// players' orders and the passing of a turn into events for the players.
//
// Everything here is in memory; reading orders, writing reports and
// keeping the galaxy on disk live in other modules, so that the rules can
// be tried on a galaxy built by hand.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The random generator: a 64-bit counter stirred into each draw, so that
// the whole sequence follows from one number that the state file keeps.
struct galrng {
  uint64_t state;
};
uint64_t galrng_next(galrng* rng);
// A number in 0 .. n-1 (n >= 1).
uint64_t galrng_below(galrng* rng, uint64_t n);

struct galplanet {
  // Unique ignoring case, no blanks, 1 to kNameSize - 1 characters.
  std::string name;
  int x = 0;
  int y = 0;
  int prod = 0;       // ships added to the garrison each turn when owned
  int32_t ships = 0;  // garrison
  int owner = -1;     // index into galaxy::empires, -1 for neutral
};

struct galempire {
  std::string name;  // unique ignoring case
};

struct galfleet {
  int32_t fleetno = 0;  // never 0, never reused
  int owner = 0;        // index into galaxy::empires
  int origin = 0;       // planet indices; a returning scout has them
  int dest = 0;         //   swapped, as the front-end records it
  int32_t ships = 0;
  int32_t remaining = 0;   // distance still to cover
  bool returning = false;  // a scout on its way home
};

// Settings that come from the game's detail file on every turn, so that a
// sysop can change them between turns.
struct galrules {
  int32_t maxdist = 40;
  int32_t speed = 4;
  bool moves = true;
  bool prod = true;
  bool vict = true;
  bool orders = true;
};

struct galaxy {
  galrng rng{0};
  uint64_t seed = 0;      // the seed given at creation, shown to the sysop
  int32_t turn = 0;       // turns run so far
  int32_t nextfleet = 1;  // number of the next fleet launched
  int32_t joined = 0;     // empires that ever joined
  int xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  bool over = false;
  std::string victor;
  std::vector<galplanet> planets;  // fixed at creation, in creation order
  std::vector<galempire> empires;  // in order of joining
  std::vector<galfleet> fleets;    // in ascending fleet number

  // Lookups rebuilt by galaxy_index: names lower-cased, planets by map
  // cell, and (on demand) each empire's planets.
  std::unordered_map<std::string, int> planet_by_name;
  std::unordered_map<std::string, int> empire_by_name;
  std::unordered_map<int64_t, std::vector<int>> cells;
  std::vector<std::vector<int>> owned;
  bool owned_valid = false;
  // Each empire's fleets as indices into `fleets`, kept up by launches
  // and rebuilt after anything else changed the fleets or empires.
  std::vector<std::vector<int>> fleets_of;
  bool fleets_valid = false;
};

// An order of the orders file, as the engine carries it out.
struct galorder {
  char type = 0;  // J S P F M W R
  int32_t trans = 0;
  std::string empire;
  std::string origin, dest;  // S
  int32_t ships = 0;         // S
  std::string centre;        // M
  std::string recip;         // W: "*" all, "" the operator, else an empire
  std::string text;          // W
};

// One entry of a planets, fleets or map list.
struct galentry {
  std::string name;          // P, M
  int x = 0, y = 0;          // P, M
  int prod = 0;              // P
  int32_t ships = 0;         // P, F
  int32_t fleetno = 0;       // F
  std::string origin, dest;  // F
  int dist = 0;              // F
};

// One record of the report file: the fields of every report type, of
// which each type uses its own (named as in the report file).
struct galevent {
  char type = 0;
  int32_t trans = 0;
  std::string empire, homewld, origin, dest, centre, sender, recip, victor,
      owner, planet, text;
  int32_t fleetno = 0, ships = 0, enemy = 0, prod = 0;
  char error = 0;
  std::vector<galentry> entries;
};

// A message to the game's operator, kept apart from the report file.
struct galnote {
  std::string sender;
  std::string text;
};

struct galturn {
  std::vector<galevent> events;
  std::vector<galnote> notes;
  int ignored = 0;  // orders from empires that the galaxy does not know
};

// Limits of a galaxy that the exchange files can carry: coordinates are
// 16-bit, and the planet count is kept sane for lists and maps.
constexpr int kGalaxyMaxPlanets = 10000;
constexpr int kHomeProd = 10;
constexpr int32_t kHomeShips = 50;
constexpr int kMapReach = 7;

// Creation settings, from the detail file.
struct galmake {
  int32_t planets = 0;
  int32_t xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  uint64_t seed = 0;
};

// Makes a new galaxy. 0, or RC_BADLINE with `why` saying what does not fit
// (too many planets for the bounds, bounds beyond 16 bits, ...).
int galaxy_make(galaxy* g, const galmake& m, std::string* why);

// Rebuilds the name lookups after the planets or empires changed.
void galaxy_index(galaxy* g);
int galaxy_findplanet(const galaxy& g, const std::string& name);  // or -1
int galaxy_findempire(const galaxy& g, const std::string& name);  // or -1

// Distance as the game counts it: the straight line, rounded up.
int32_t galaxy_distance(const galplanet& a, const galplanet& b);

// Carries out one order; its answers go to `out`.
void galaxy_order(galaxy* g, const galrules& r, const galorder& o,
                  galturn* out);
// The passing of a turn: movement and arrivals, production, victory; then
// the turn counter goes up.
void galaxy_advance(galaxy* g, const galrules& r, galturn* out);
// A whole turn: every order in the order given, then galaxy_advance.
void galaxy_turn(galaxy* g, const galrules& r,
                 const std::vector<galorder>& orders, galturn* out);

// Lower-cased copy, for lookups that ignore letter case.
std::string galaxy_fold(const std::string& s);
