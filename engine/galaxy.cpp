// galaxy.cpp: creation of a galaxy and the rules of a turn.
#include "galaxy.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common.h"

// This is the SplitMix64 generator. The state moves by a fixed step per draw and the rest only
// mixes a copy of it, so the state alone determines all later draws. Adding, dropping or
// reordering a draw anywhere changes everything that follows for the same seed.
uint64_t galrng_next(galrng* rng) {
  uint64_t z = (rng->state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Returns 0 to n - 1 by scaling the draw: with n = 10, a raw value of 2^63 is half the range and
// gives 5. For n = 0 the result is 0, which is no valid index into an empty list, so callers check
// for emptiness first.
uint64_t galrng_below(galrng* rng, uint64_t n) {
  // Multiply-high keeps the draw free of the modulo's bias towards small
  // numbers and needs no retry loop.
  return static_cast<uint64_t>(
      (static_cast<unsigned __int128>(galrng_next(rng)) * n) >> 64);
}

std::string galaxy_fold(const std::string& s) {
  std::string f(s);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // detour through unsigned char.
  for (char& c : f)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

namespace {

// Packs two coordinates into one map key, x in the upper 32 bits and y in the lower: (1, -1)
// becomes 0x1FFFFFFFF. Different pairs give different keys, so no check for collisions is needed.
int64_t key_of(int x, int y) {
  return (static_cast<int64_t>(x) << 32) ^ static_cast<uint32_t>(y);
}

// Map cells are as wide as a map, so one map touches at most four.
constexpr int kMapCell = 2 * kMapReach + 1;

// Division that rounds down, also below zero. Plain division rounds towards zero and would put -1
// in cell 0 along with 1, making that cell almost twice as wide. Here -1 to -kMapCell fall in cell
// -1, and -kMapCell - 1 falls in cell -2.
int64_t cell_of(int x, int y) {
  auto c = [](int v) {
    return v >= 0 ? v / kMapCell : -((-v + kMapCell - 1) / kMapCell);
  };
  return key_of(c(x), c(y));
}

}  // namespace

// Rebuilds everything that refers to planets and empires by position and marks the two list caches
// stale. It must run again whenever positions shift, as they do when do_resign erases an empire.
void galaxy_index(galaxy* g) {
  g->owned_valid = false;
  g->fleets_valid = false;
  g->cells.clear();
  for (std::size_t i = 0; i < g->planets.size(); ++i)
    g->cells[cell_of(g->planets[i].x, g->planets[i].y)].push_back(
        static_cast<int>(i));
  g->planet_by_name.clear();
  g->empire_by_name.clear();
  // emplace keeps the first entry if two names fold to the same key, so the lower index wins.
  for (std::size_t i = 0; i < g->planets.size(); ++i)
    g->planet_by_name.emplace(galaxy_fold(g->planets[i].name),
                              static_cast<int>(i));
  for (std::size_t i = 0; i < g->empires.size(); ++i)
    g->empire_by_name.emplace(galaxy_fold(g->empires[i].name),
                              static_cast<int>(i));
}

// Case doesn't matter, because the stored keys and the name asked for both go through galaxy_fold.
// Returns -1 for an unknown name, which callers must test before indexing.
int galaxy_findplanet(const galaxy& g, const std::string& name) {
  auto it = g.planet_by_name.find(galaxy_fold(name));
  return it == g.planet_by_name.end() ? -1 : it->second;
}

int galaxy_findempire(const galaxy& g, const std::string& name) {
  auto it = g.empire_by_name.find(galaxy_fold(name));
  return it == g.empire_by_name.end() ? -1 : it->second;
}

int32_t galaxy_distance(const galplanet& a, const galplanet& b) {
  int64_t dx = static_cast<int64_t>(a.x) - b.x;
  int64_t dy = static_cast<int64_t>(a.y) - b.y;
  int64_t sq = dx * dx + dy * dy;
  // Integer square root rounded up, so no floating point decides whether
  // a planet is in range.
  int64_t d = 0;
  // Builds the root bit by bit from 2^20 down, keeping a bit if the square still fits. With
  // coordinates in the int16_t range the largest root is below 92681, so this start is high
  // enough.
  int64_t step = int64_t{1} << 20;
  while (step > 0) {
    if ((d + step) * (d + step) <= sq) d += step;
    step >>= 1;
  }
  // Rounds up when the root is not exact: offsets 3 and 4 give 25 and exactly 5, while offsets 1
  // and 1 give 2, whose root 1 becomes 2.
  if (d * d < sq) ++d;
  return static_cast<int32_t>(d);
}

// ---------------------------------------------------------------- creation

namespace {

const char* const kFirst[] = {
    "Al",  "Bar", "Cor", "Del", "Esk", "Fen", "Gal",  "Hel", "Ir",  "Jor",
    "Kal", "Lum", "Mir", "Nor", "Or",  "Pel", "Quar", "Ros", "Sel", "Tor",
    "Ul",  "Vor", "Wen", "Xan", "Yr",  "Zan", "Ash",  "Bel", "Cyr", "Dar"};
const char* const kMiddle[] = {"",   "a",  "e",  "i",  "o",  "u",
                               "an", "en", "ar", "or", "is", "ul"};
const char* const kLast[] = {"dor", "nax", "tis", "mar", "ven", "lon", "rus",
                             "tha", "gon", "pia", "sek", "dra", "vin", "mos",
                             "kar", "lia", "zen", "bos", "rim", "th"};

template <std::size_t N>
const char* pick(galrng* rng, const char* const (&table)[N]) {
  return table[galrng_below(rng, N)];
}

// Names of a small galaxy start with letters of their own where they
// can, so that the two letters each planet gets on a map tell them apart.
std::string make_name(galrng* rng, std::unordered_set<std::string>* taken,
                      std::unordered_set<std::string>* starts) {
  for (int tries = 0; tries < 60; ++tries) {
    std::string n =
        std::string(pick(rng, kFirst)) + pick(rng, kMiddle) + pick(rng, kLast);
    std::string start = galaxy_fold(n.substr(0, 2));
    // The first 30 tries insist on unused starting letters. The rule drops out once as many starts
    // are in use as kFirst has entries, because each entry begins with a different pair. A name
    // rejected here has not been entered in taken, so it stays available.
    if (tries < 30 && starts->size() < std::size(kFirst) &&
        starts->count(start))
      continue;
    if (taken->insert(galaxy_fold(n)).second) {
      starts->insert(start);
      return n;
    }
  }
  // A crowded galaxy runs out of plain names; a number keeps them unique.
  for (uint64_t k = 2;; ++k) {
    std::string n =
        std::string(pick(rng, kFirst)) + pick(rng, kLast) + std::to_string(k);
    // The number grows until a name is both new and short enough; an overlong one is rejected
    // before it can be entered in taken.
    if (n.size() < kNameSize && taken->insert(galaxy_fold(n)).second) return n;
  }
}

}  // namespace

// Checks all of the request before touching *g, so a refused one leaves the old galaxy as it was
// and gives the reason in *why. The same seed, bounds and planet count lead to the same sequence
// of draws.
int galaxy_make(galaxy* g, const galmake& m, std::string* why) {
  if (m.planets < 1 || m.planets > kGalaxyMaxPlanets) {
    *why = "planets must be 1 to " + std::to_string(kGalaxyMaxPlanets);
    return RC_BADLINE;
  }
  if (m.xmin >= m.xmax || m.ymin >= m.ymax || m.xmin < INT16_MIN ||
      m.ymin < INT16_MIN || m.xmax > INT16_MAX || m.ymax > INT16_MAX) {
    *why = "bounds must be ordered and within -32768 to 32767";
    return RC_BADLINE;
  }
  // Both bounds are included, so -10 to 10 is 21 wide. The 64-bit type matters for the product:
  // the largest bounds give 65536 * 65536 places, too many for 32 bits.
  int64_t w = int64_t{m.xmax} - m.xmin + 1;
  int64_t h = int64_t{m.ymax} - m.ymin + 1;
  if (w * h < m.planets) {
    *why = "more planets than places within the bounds";
    return RC_BADLINE;
  }
  *g = galaxy{};
  g->seed = m.seed;
  g->rng.state = m.seed;
  g->xmin = m.xmin;
  g->xmax = m.xmax;
  g->ymin = m.ymin;
  g->ymax = m.ymax;
  std::unordered_set<std::string> names, starts;
  std::unordered_set<int64_t> places;
  // A crowded galaxy takes places from a shuffled list of all of them; a
  // sparse one draws and retries, which stays cheap because at least
  // half the places are free.
  std::vector<std::pair<int, int>> all;
  // With 100 places, 60 planets need the list (100 < 120), while 40 planets are placed by drawing
  // (100 >= 80).
  if (w * h < 2 * int64_t{m.planets}) {
    for (int64_t x = m.xmin; x <= m.xmax; ++x)
      for (int64_t y = m.ymin; y <= m.ymax; ++y)
        all.emplace_back(static_cast<int>(x), static_cast<int>(y));
  }
  for (int32_t i = 0; i < m.planets; ++i) {
    galplanet p;
    if (!all.empty()) {
      // One step of a Fisher-Yates shuffle: the pick comes from position i onwards and is swapped
      // to i, so places already given out stay in front and can't be drawn again. The earlier
      // check of places against planets keeps all.size() - i above zero.
      std::size_t j = i + galrng_below(&g->rng, all.size() - i);
      std::swap(all[i], all[j]);
      p.x = all[i].first;
      p.y = all[i].second;
    } else {
      do {
        p.x = static_cast<int>(m.xmin +
                               static_cast<int64_t>(galrng_below(&g->rng, w)));
        p.y = static_cast<int>(m.ymin +
                               static_cast<int64_t>(galrng_below(&g->rng, h)));
      } while (!places.insert(key_of(p.x, p.y)).second);
    }
    p.name = make_name(&g->rng, &names, &starts);
    p.prod = 1 + static_cast<int>(galrng_below(&g->rng, 10));
    // Starting ships lie between one and three times production: with prod = 4 the draw is 0 to 8
    // and the planet gets 4 to 12.
    p.ships =
        p.prod + static_cast<int32_t>(galrng_below(&g->rng, 2 * p.prod + 1));
    g->planets.push_back(std::move(p));
  }
  galaxy_index(g);
  return RC_OK;
}

// ------------------------------------------------------------------ orders

namespace {

galevent event_for(char type, const std::string& empire) {
  galevent e;
  e.type = type;
  e.empire = empire;
  return e;
}

// Adds in 64 bits and stops at INT32_MAX, so a planet that keeps producing stays full instead of
// wrapping round to a negative count.
int32_t add_ships(int32_t a, int64_t b) {
  int64_t s = int64_t{a} + b;
  return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

// The neutral planet farthest from every owned planet, among a few drawn
// at random: new empires start apart without a search over all pairs.
int choose_home(galaxy* g) {
  std::vector<int> neutral, owned;
  for (std::size_t i = 0; i < g->planets.size(); ++i)
    (g->planets[i].owner < 0 ? neutral : owned).push_back(static_cast<int>(i));
  if (neutral.empty()) return -1;
  int best = -1;
  int64_t best_gap = -1;
  // Always sixteen draws, repeats included, so the cost is bounded by sixteen passes over the
  // owned planets. Squared distances are enough, since only their order matters.
  for (int k = 0; k < 16; ++k) {
    int c = neutral[galrng_below(&g->rng, neutral.size())];
    // With no owned planet yet, every candidate keeps this value, and the tie rule below picks the
    // lowest index drawn.
    int64_t gap = INT64_MAX;
    for (int o : owned) {
      int64_t dx = int64_t{g->planets[c].x} - g->planets[o].x;
      int64_t dy = int64_t{g->planets[c].y} - g->planets[o].y;
      gap = std::min(gap, dx * dx + dy * dy);
    }
    if (gap > best_gap || (gap == best_gap && c < best)) {
      best = c;
      best_gap = gap;
    }
  }
  return best;
}

// A name no report could reach: empty, or the "*" of a message to all.
bool unusable_name(const std::string& name) {
  return name.empty() || name == "*";
}

// The event starts as a refusal 'j' and becomes 'J' only after a home has been assigned. It
// carries o.trans back in either case, as a refused applicant has no entry in g->empires.
void do_join(galaxy* g, const galorder& o, galturn* out) {
  galevent e;
  e.trans = o.trans;
  e.type = 'j';
  if (unusable_name(o.empire)) {
    e.error = 'N';  // the front-end says "reason unknown"
  } else if (galaxy_findempire(*g, o.empire) >= 0) {
    e.error = 'D';
  } else {
    int home = choose_home(g);
    if (home < 0) {
      e.error = 'F';
    } else {
      galempire emp;
      emp.name = o.empire.substr(0, kNameSize - 1);
      g->empires.push_back(emp);
      int idx = static_cast<int>(g->empires.size()) - 1;
      // Appending shifts no existing index, so one new map entry is enough and a full galaxy_index
      // is not needed.
      g->empire_by_name.emplace(galaxy_fold(emp.name), idx);
      // A fleet cache that is still valid needs an empty list for the newcomer, or do_send and
      // fleets_of would index past its end. The planet cache is instead marked stale by
      // galaxy_order.
      if (g->fleets_valid) g->fleets_of.emplace_back();
      galplanet& p = g->planets[home];
      p.owner = idx;
      p.prod = kHomeProd;
      p.ships = kHomeShips;
      // do_resign does not lower this count, so check_victory can still name a winner after rivals
      // have resigned.
      ++g->joined;
      e.type = 'J';
      e.homewld = p.name;
    }
  }
  out->events.push_back(std::move(e));
}

void do_send(galaxy* g, const galrules& r, int emp, const galorder& o,
             galturn* out) {
  galevent e = event_for('s', g->empires[emp].name);
  e.origin = o.origin;
  e.dest = o.dest;
  e.ships = o.ships;
  int from = galaxy_findplanet(*g, o.origin);
  int to = galaxy_findplanet(*g, o.dest);
  int32_t dist = 0;
  // The order of these tests matters: ownership can be looked up only once the origin is known,
  // and the distance only once both planets are. The first test that fails decides the error
  // letter, and nothing in the galaxy has changed by then.
  if (from < 0) {
    e.error = 'O';
  } else if (g->planets[from].owner != emp) {
    e.error = 'U';
  } else if (to < 0) {
    e.error = 'D';
  } else if ((dist = galaxy_distance(g->planets[from], g->planets[to])) >
             r.maxdist) {
    e.error = 'M';
  } else if (o.ships < 1 || o.ships > g->planets[from].ships) {
    e.error = 'S';
  } else if (g->nextfleet == INT32_MAX) {
    e.error = 'N';  // fleet numbers used up; never reuse one
  }
  if (e.error) {
    out->events.push_back(std::move(e));
    return;
  }
  galfleet f;
  f.fleetno = g->nextfleet++;
  f.owner = emp;
  f.origin = from;
  f.dest = to;
  f.ships = o.ships;
  f.remaining = dist;
  // The ships leave at once, so later orders of the same turn see only the rest: from a planet
  // with 10, sending 7 works and a following 5 is refused with 'S'.
  g->planets[from].ships -= o.ships;
  g->fleets.push_back(f);
  if (g->fleets_valid)
    g->fleets_of[emp].push_back(static_cast<int>(g->fleets.size()) - 1);
  e.type = 'S';
  e.fleetno = f.fleetno;
  // Replaces the player's spelling with the planet's own, since the lookup ignores case.
  e.origin = g->planets[from].name;
  e.dest = g->planets[to].name;
  out->events.push_back(std::move(e));
}

// Planet lists per empire, rebuilt only after ownership changed, so that
// many list orders in one turn do not each walk the whole galaxy.
const std::vector<int>& owned_by(galaxy* g, int emp) {
  // The returned reference lasts until the next rebuild, so it should not be kept across a change
  // of owner. Code that alters an owner must clear owned_valid, as battle and do_resign do.
  if (!g->owned_valid) {
    g->owned.assign(g->empires.size(), {});
    for (std::size_t i = 0; i < g->planets.size(); ++i)
      if (g->planets[i].owner >= 0)
        g->owned[g->planets[i].owner].push_back(static_cast<int>(i));
    g->owned_valid = true;
  }
  return g->owned[emp];
}

// Shows the galaxy as the turn's earlier orders left it, before fleets move and planets produce.
// An empire without planets still gets its event, with no entries.
void do_planets(galaxy* g, int emp, galturn* out) {
  galevent e = event_for('P', g->empires[emp].name);
  for (int i : owned_by(g, emp)) {
    const galplanet& p = g->planets[i];
    galentry en;
    en.name = p.name;
    en.x = p.x;
    en.y = p.y;
    en.prod = p.prod;
    en.ships = p.ships;
    e.entries.push_back(std::move(en));
  }
  out->events.push_back(std::move(e));
}

// Like owned_by: many fleet lists in one turn do not each walk every
// fleet of the galaxy.
const std::vector<int>& fleets_of(galaxy* g, int emp) {
  // The lists hold positions in g->fleets. do_send keeps them current by appending; anything that
  // removes or moves fleets has to clear fleets_valid.
  if (!g->fleets_valid) {
    g->fleets_of.assign(g->empires.size(), {});
    for (std::size_t i = 0; i < g->fleets.size(); ++i)
      g->fleets_of[g->fleets[i].owner].push_back(static_cast<int>(i));
    g->fleets_valid = true;
  }
  return g->fleets_of[emp];
}

void do_fleets(galaxy* g, int emp, galturn* out) {
  galevent e = event_for('F', g->empires[emp].name);
  for (int i : fleets_of(g, emp)) {
    const galfleet& f = g->fleets[i];
    galentry en;
    en.fleetno = f.fleetno;
    en.origin = g->planets[f.origin].name;
    en.dest = g->planets[f.dest].name;
    en.ships = f.ships;
    // Across the widest bounds a distance can reach 92681, so a fleet 70000 away is listed as
    // 65535.
    en.dist = std::clamp<int32_t>(f.remaining, 0, 65535);
    e.entries.push_back(std::move(en));
  }
  out->events.push_back(std::move(e));
}

void do_map(galaxy* g, int emp, const galorder& o, galturn* out) {
  int c = galaxy_findplanet(*g, o.centre);
  // A map is drawn only around a planet the empire owns. The error tells an unknown name ('C')
  // from a planet that is not its own ('U').
  if (c < 0 || g->planets[c].owner != emp) {
    galevent e = event_for('m', g->empires[emp].name);
    e.centre = o.centre;
    e.error = c < 0 ? 'C' : 'U';
    out->events.push_back(std::move(e));
    return;
  }
  const galplanet& cp = g->planets[c];
  std::vector<int> near;
  std::unordered_set<int64_t> seen;
  // Looking up the cells of the map's four corners is enough, because a cell is as wide as a map
  // and none can lie between two corners unseen.
  for (int x : {cp.x - kMapReach, cp.x + kMapReach}) {
    for (int y : {cp.y - kMapReach, cp.y + kMapReach}) {
      int64_t k = cell_of(x, y);
      // Corners often share a cell: for a centre at x = kMapReach both x values, 0 and 2 *
      // kMapReach, are in cell 0. Without this test its planets would be listed twice.
      if (!seen.insert(k).second) continue;
      auto it = g->cells.find(k);
      if (it == g->cells.end()) continue;
      for (int i : it->second) {
        const galplanet& p = g->planets[i];
        // A cell usually extends beyond the map's edge, so each planet is still checked. The
        // centre passes too and appears on its own map.
        if (std::abs(p.x - cp.x) <= kMapReach &&
            std::abs(p.y - cp.y) <= kMapReach)
          near.push_back(i);
      }
    }
  }
  // Puts the planets in index order, so the list does not depend on which cell was visited first.
  std::sort(near.begin(), near.end());
  galevent e = event_for('M', g->empires[emp].name);
  e.centre = cp.name;
  for (int i : near) {
    galentry en;
    en.name = g->planets[i].name;
    en.x = g->planets[i].x;
    en.y = g->planets[i].y;
    e.entries.push_back(std::move(en));
  }
  out->events.push_back(std::move(e));
}

void do_write(galaxy* g, int emp, const galorder& o, galturn* out) {
  const std::string& sender = g->empires[emp].name;
  // Text without a recipient goes to the turn's notes and produces no event.
  if (o.recip.empty()) {
    out->notes.push_back(galnote{sender, o.text});
    return;
  }
  auto deliver = [&](int to) {
    galevent e = event_for('W', g->empires[to].name);
    e.sender = sender;
    e.text = o.text;
    out->events.push_back(std::move(e));
  };
  if (o.recip == "*") {
    for (std::size_t i = 0; i < g->empires.size(); ++i)
      if (static_cast<int>(i) != emp) deliver(static_cast<int>(i));
    return;
  }
  int to = galaxy_findempire(*g, o.recip);
  if (to >= 0) {
    deliver(to);
    return;
  }
  // Only an unknown recipient is reported back to the sender; a delivered message gives the sender
  // no confirmation.
  galevent e = event_for('w', sender);
  e.recip = o.recip;
  e.error = 'R';
  out->events.push_back(std::move(e));
}

// Frees the empire's planets with their ships still on them, drops its fleets and closes the gap
// in the numbering. If empire 1 of 0 to 3 resigns, owner 1 becomes -1, 2 becomes 1 and 3 becomes
// 2. Planets, fleets and g->empires must all shift together, or ownership would pass to the wrong
// empire.
void do_resign(galaxy* g, int emp) {
  for (galplanet& p : g->planets) {
    if (p.owner == emp)
      p.owner = -1;
    else if (p.owner > emp)
      --p.owner;
  }
  std::vector<galfleet> kept;
  for (galfleet& f : g->fleets) {
    if (f.owner == emp) continue;
    if (f.owner > emp) --f.owner;
    kept.push_back(f);
  }
  g->fleets.swap(kept);
  g->empires.erase(g->empires.begin() + emp);
  g->owned_valid = false;
  // The indexes stored by name are out of date after the erase, and this also marks the fleet
  // lists stale.
  galaxy_index(g);
}

}  // namespace

void galaxy_order(galaxy* g, const galrules& r, const galorder& o,
                  galturn* out) {
  // Joining comes before the lookup because the empire does not exist yet; the lookup below would
  // count the order as ignored.
  if (o.type == 'J') {
    do_join(g, o, out);
    g->owned_valid = false;
    return;
  }
  int emp = galaxy_findempire(*g, o.empire);
  if (emp < 0) {
    ++out->ignored;  // resigned earlier, or never accepted: nobody to tell
    return;
  }
  switch (o.type) {
    case 'S':
      do_send(g, r, emp, o, out);
      break;
    case 'P':
      do_planets(g, emp, out);
      break;
    case 'F':
      do_fleets(g, emp, out);
      break;
    case 'M':
      do_map(g, emp, o, out);
      break;
    case 'W':
      do_write(g, emp, o, out);
      break;
    case 'R':
      do_resign(g, emp);
      break;
    default:
      ++out->ignored;
      break;
  }
}

// ------------------------------------------------------------- the turn

namespace {

// A fleet at a planet that is not its empire's: the battle is fought in
// rounds; in each the side that loses ships is drawn with odds in
// proportion to the other side's share of all ships, and a tenth of the
// smaller side (at least one ship) is lost.
void battle(galaxy* g, galfleet* f, galturn* out) {
  galplanet& p = g->planets[f->dest];
  int32_t a = f->ships;
  int32_t d = p.ships;
  // An undefended planet skips the loop and falls without loss. Each round removes at least one
  // ship from one side, so the loop ends with exactly one side at zero.
  while (a > 0 && d > 0) {
    // With 30 attackers against 20 defenders, 2 ships are at stake. The draw is 0 to 49, and 0 to
    // 29 costs the defender, a chance of 60 percent. Once the smaller side is under 20, rounds
    // cost one ship each.
    int32_t k = std::max<int32_t>(1, std::min(a, d) / 10);
    uint64_t r = galrng_below(&g->rng, uint64_t(a) + uint64_t(d));
    if (r < uint64_t(a))
      d -= std::min(k, d);
    else
      a -= std::min(k, a);
  }
  int defender = p.owner;
  galevent b = event_for('B', g->empires[f->owner].name);
  b.fleetno = f->fleetno;
  b.owner = defender >= 0 ? g->empires[defender].name : "";
  b.ships = a;
  b.enemy = d;
  out->events.push_back(std::move(b));
  if (defender >= 0) {
    // The defender's report mirrors the attacker's: ships is what the reader has left and enemy
    // what the other side has. A neutral planet has nobody to tell.
    galevent e = event_for('D', g->empires[defender].name);
    e.planet = p.name;
    e.owner = g->empires[f->owner].name;
    e.ships = d;
    e.enemy = a;
    out->events.push_back(std::move(e));
  }
  // f->ships is not updated, because arrive drops the fleet after any battle and the survivors
  // live on only as the planet's ships.
  if (a > 0) {
    p.owner = f->owner;
    p.ships = a;
    g->owned_valid = false;
  } else {
    p.ships = d;
  }
}

// Resolves one arrival; false when the fleet is gone afterwards.
bool arrive(galaxy* g, galfleet* f, galturn* out) {
  galplanet& p = g->planets[f->dest];
  // This test comes first, so a lone ship whose target was taken by its own empire on the way
  // joins the garrison, as does a scout that gets home.
  if (p.owner == f->owner) {
    p.ships = add_ships(p.ships, f->ships);
    galevent e = event_for('A', g->empires[f->owner].name);
    e.fleetno = f->fleetno;
    out->events.push_back(std::move(e));
    return false;
  }
  // A single ship on its outward trip reports owner, production and ships instead of fighting,
  // then turns back. Setting returning lets this happen only once per fleet.
  if (f->ships == 1 && !f->returning) {
    galevent e = event_for('I', g->empires[f->owner].name);
    e.fleetno = f->fleetno;
    e.owner = p.owner >= 0 ? g->empires[p.owner].name : "";
    e.prod = p.prod;
    e.ships = p.ships;
    out->events.push_back(std::move(e));
    std::swap(f->origin, f->dest);
    f->remaining = galaxy_distance(g->planets[f->origin], g->planets[f->dest]);
    f->returning = true;
    return true;
  }
  // A scout whose home fell while it was away has nowhere to land and
  // fights for it, rather than shuttling between two foreign planets.
  battle(g, f, out);
  return false;
}

void check_victory(galaxy* g, galturn* out) {
  // Without this, the first empire to join would own every occupied planet and win at once.
  if (g->joined < 2 || g->empires.empty()) return;
  int winner = -1;
  for (const galplanet& p : g->planets) {
    if (p.owner < 0) continue;
    if (winner >= 0 && p.owner != winner) return;
    winner = p.owner;
  }
  if (winner < 0) return;
  // A rival without planets can still take one while it has a fleet under way, so the game goes on
  // until those are gone too.
  for (const galfleet& f : g->fleets)
    if (f.owner != winner) return;
  g->over = true;
  g->victor = g->empires[winner].name;
  for (const galempire& e : g->empires) {
    galevent v = event_for('V', e.name);
    v.victor = g->victor;
    out->events.push_back(std::move(v));
  }
}

}  // namespace

// Runs the phases in a fixed order: movement, production, victory, turn count. A planet captured
// this turn therefore already produces for its new owner, and victory is judged on the result of
// the battles.
void galaxy_advance(galaxy* g, const galrules& r, galturn* out) {
  g->fleets_valid = false;
  if (r.moves) {
    std::vector<galfleet> kept;
    kept.reserve(g->fleets.size());
    for (galfleet& f : g->fleets) {
      int64_t left = int64_t{f.remaining} - r.speed;
      f.remaining =
          static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
      // arrive is called only when the distance has run out, and returns true only for a scout
      // turning back. Fleets are resolved in list order, so of two reaching the same planet the
      // earlier one meets the garrison first.
      if (f.remaining > 0 || arrive(g, &f, out)) kept.push_back(f);
    }
    g->fleets.swap(kept);
  }
  if (r.prod) {
    // Neutral planets do not grow.
    for (galplanet& p : g->planets)
      if (p.owner >= 0) p.ships = add_ships(p.ships, p.prod);
  }
  if (r.vict) check_victory(g, out);
  if (g->turn < INT32_MAX) ++g->turn;
}

void galaxy_turn(galaxy* g, const galrules& r,
                 const std::vector<galorder>& orders, galturn* out) {
  // Orders take effect in list order and before movement, so a fleet sent now already travels this
  // turn: at distance 5 and speed 5 it arrives at once.
  if (r.orders)
    for (const galorder& o : orders) galaxy_order(g, r, o, out);
  galaxy_advance(g, r, out);
}
