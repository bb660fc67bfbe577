// gstate.cpp: the galaxy as text.
//
//   QUIVARIN-GALAXY 1
//   seed <n>
//   rng <n>
//   turn <n>
//   nextfleet <n>
//   joined <n>
//   bounds <xmin> <xmax> <ymin> <ymax>
//   over <0|1> <victor>
//   planets <count>
//   <name> <x> <y> <prod> <ships> <owner: empire index or -1>   (count lines)
//   empires <count>
//   <name>                                                      (count lines)
//   fleets <count>
//   <fleetno> <owner> <origin> <dest> <ships> <remaining> <returning 0|1>
//   end
//
// Names are written as "=" and the name with every byte outside the
// printable ASCII range, and "%", as "%XX", so a name is always one
// non-empty word whatever bytes a player put into it.
#include "gstate.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "common.h"
#include "engio.h"
#include "fileio.h"

namespace {

constexpr const char* kMagic = "QUIVARIN-GALAXY 1";
// Bounds what gstate_load gathers in memory: 64 * 1024 * 1024 is 67108864 bytes, and a file of
// exactly that size still passes.
constexpr long kMaxStateBytes = 64L * 1024 * 1024;

// Blanks are escaped too, because the reader splits lines at them: "A b%" becomes "=A%20b%25", and
// an empty name is a bare "=". The bytes are taken as unsigned so that c >> 4 stays within 0 to 15
// for bytes from 0x80 up.
void put_name(std::string* out, const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '=';
  for (unsigned char c : name) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      *out += static_cast<char>(c);
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

// Takes numbers only; each is written with a blank before it, so "bounds" with 0, 9, 0, 9 gives
// "bounds 0 9 0 9".
template <typename... T>
void put_line(std::string* out, const char* key, T... values) {
  *out += key;
  ((*out += ' ', *out += std::to_string(values)), ...);
  *out += '\n';
}

// Splits the text into lines of words; a reader walks them in order.
class Reader {
 public:
  // The lines, and the words cut from them, are views into `text`, which must outlive the reader.
  // A final newline adds no empty line; text after the last newline is still kept as a line, but
  // marks the text as cut.
  explicit Reader(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        ends_cut_ = true;
        nl = text.size();
      }
      lines_.emplace_back(text.data() + pos, nl - pos);
      pos = nl + 1;
    }
  }
  bool cut() const { return ends_cut_; }
  std::size_t left() const { return lines_.size() - next_; }

  // The next line's words, or false at the end.
  bool line(std::vector<std::string_view>* words) {
    words->clear();
    if (next_ >= lines_.size()) return false;
    std::string_view l = lines_[next_++];
    std::size_t pos = 0;
    // The <= lets a blank at the end of a line yield one more, empty word: "a " gives "a" and "".
    // Stray or doubled blanks thus change the word count, and the caller's size check refuses the
    // line.
    while (pos <= l.size()) {
      std::size_t sp = l.find(' ', pos);
      if (sp == std::string_view::npos) sp = l.size();
      words->push_back(l.substr(pos, sp - pos));
      pos = sp + 1;
    }
    return true;
  }

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
  bool ends_cut_ = false;
};

// The whole word must be a number within lo..hi: "12x", "+5" and a value too large for T all fail,
// and *v then keeps its old value. An empty range, hi below lo, refuses everything; the fleet
// checks rely on that. T is deduced from v, lo and hi alike, so their types must agree.
template <typename T>
bool get_num(std::string_view w, T* v, T lo, T hi) {
  T n{};
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  if (ec != std::errc() || p != w.data() + w.size() || n < lo || n > hi)
    return false;
  *v = n;
  return true;
}

// Undoes put_name: "=A%20b" gives "A b". On failure *name may hold part of the name, so callers
// must drop it.
bool get_name(std::string_view w, std::string* name, bool may_be_empty) {
  if (w.empty() || w[0] != '=') return false;
  name->clear();
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 1; i < w.size(); ++i) {
    // A zero byte would be written back as "%00", which is refused.
    if (w[i] == '\0') return false;
    if (w[i] != '%') {
      *name += w[i];
      continue;
    }
    // Both hex digits must be there: in "=%4" i is 1 and the size 3, so 1 + 2 >= 3 refuses it,
    // while "=%41" has size 4 and passes.
    if (i + 2 >= w.size()) return false;
    int hi = hex(w[i + 1]), lo = hex(w[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *name += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  // The limit counts decoded bytes, not the longer escaped form.
  if (name->size() >= kNameSize) return false;
  return may_be_empty || !name->empty();
}

// One "key value..." line with exactly `n` values after the key.
bool keyed(Reader* r, const char* key, std::size_t n,
           std::vector<std::string_view>* w) {
  // A true answer means w[1] to w[n] exist, so callers may index them in the same condition, after
  // the || that tests this.
  return r->line(w) && w->size() == n + 1 && (*w)[0] == key;
}

}  // namespace

// gstate_decode expects exactly this order of lines and words, so the two change together. Planets
// and empires keep their vector order because owners, origins and destinations are stored as
// indices into them.
std::string gstate_encode(const galaxy& g) {
  std::string out;
  out += kMagic;
  out += '\n';
  put_line(&out, "seed", g.seed);
  put_line(&out, "rng", g.rng.state);
  put_line(&out, "turn", g.turn);
  put_line(&out, "nextfleet", g.nextfleet);
  put_line(&out, "joined", g.joined);
  put_line(&out, "bounds", g.xmin, g.xmax, g.ymin, g.ymax);
  out += "over ";
  out += g.over ? '1' : '0';
  out += ' ';
  put_name(&out, g.victor);
  out += '\n';
  put_line(&out, "planets", g.planets.size());
  for (const galplanet& p : g.planets) {
    put_name(&out, p.name);
    out += ' ' + std::to_string(p.x) + ' ' + std::to_string(p.y) + ' ' +
           std::to_string(p.prod) + ' ' + std::to_string(p.ships) + ' ' +
           std::to_string(p.owner) + '\n';
  }
  put_line(&out, "empires", g.empires.size());
  for (const galempire& e : g.empires) {
    put_name(&out, e.name);
    out += '\n';
  }
  put_line(&out, "fleets", g.fleets.size());
  for (const galfleet& f : g.fleets) {
    out += std::to_string(f.fleetno) + ' ' + std::to_string(f.owner) + ' ' +
           std::to_string(f.origin) + ' ' + std::to_string(f.dest) + ' ' +
           std::to_string(f.ships) + ' ' + std::to_string(f.remaining) + ' ' +
           (f.returning ? '1' : '0') + '\n';
  }
  out += "end\n";
  return out;
}

// Everything is read into a local galaxy, so *out is untouched unless the whole text passes.
int gstate_decode(galaxy* out, const std::string& text) {
  Reader r(text);
  if (r.cut()) return RC_BADHEADER;  // a save cut short never ends in "end\n"
  std::vector<std::string_view> w;
  // The two words of kMagic are spelled out here again; a new version number must change both
  // places.
  if (!r.line(&w) || w.size() != 2 || w[0] != "QUIVARIN-GALAXY" || w[1] != "1")
    return RC_BADHEADER;
  galaxy g;
  if (!keyed(&r, "seed", 1, &w) ||
      !get_num(w[1], &g.seed, uint64_t{0}, UINT64_MAX))
    return RC_BADHEADER;
  if (!keyed(&r, "rng", 1, &w) ||
      !get_num(w[1], &g.rng.state, uint64_t{0}, UINT64_MAX))
    return RC_BADHEADER;
  if (!keyed(&r, "turn", 1, &w) || !get_num(w[1], &g.turn, 0, INT32_MAX))
    return RC_BADHEADER;
  if (!keyed(&r, "nextfleet", 1, &w) ||
      !get_num(w[1], &g.nextfleet, 1, INT32_MAX))
    return RC_BADHEADER;
  if (!keyed(&r, "joined", 1, &w) || !get_num(w[1], &g.joined, 0, INT32_MAX))
    return RC_BADHEADER;
  // The 16-bit range matters because reports carry positions as int16_t.
  if (!keyed(&r, "bounds", 4, &w) ||
      !get_num(w[1], &g.xmin, INT16_MIN, INT16_MAX) ||
      !get_num(w[2], &g.xmax, INT16_MIN, INT16_MAX) ||
      !get_num(w[3], &g.ymin, INT16_MIN, INT16_MAX) ||
      !get_num(w[4], &g.ymax, INT16_MIN, INT16_MAX) || g.xmin >= g.xmax ||
      g.ymin >= g.ymax)
    return RC_BADHEADER;
  int over = 0;
  // The victor may be empty only while the game goes on; `over` is already read when get_name is
  // called.
  if (!keyed(&r, "over", 2, &w) || !get_num(w[1], &over, 0, 1) ||
      !get_name(w[2], &g.victor, over == 0))
    return RC_BADHEADER;
  g.over = over == 1;

  std::size_t count = 0;
  if (!keyed(&r, "planets", 1, &w) ||
      !get_num(w[1], &count, std::size_t{1}, std::size_t(kGalaxyMaxPlanets)) ||
      count > r.left())
    return RC_BADHEADER;
  std::unordered_set<std::string> names;
  std::unordered_set<int64_t> places;
  std::vector<int> owners;
  for (std::size_t i = 0; i < count; ++i) {
    galplanet p;
    int owner = 0;
    // The owner has no real upper limit yet, as the empires come later in the text; it is checked
    // against their number below.
    if (!r.line(&w) || w.size() != 6 || !get_name(w[0], &p.name, false) ||
        p.name[0] == ' ' || !get_num(w[1], &p.x, g.xmin, g.xmax) ||
        !get_num(w[2], &p.y, g.ymin, g.ymax) ||
        !get_num(w[3], &p.prod, 0, 65535) ||
        !get_num(w[4], &p.ships, 0, INT32_MAX) ||
        !get_num(w[5], &owner, -1, INT32_MAX))
      return RC_BADHEADER;
    // Folded names make "Sol" and "SOL" the same planet, as the lookups by name need.
    if (!names.insert(galaxy_fold(p.name)).second) return RC_BADHEADER;
    // Packs x into the high and y into the low 32 bits, one key for each position, so two planets
    // cannot share a place.
    if (!places.insert((int64_t{p.x} << 32) ^ static_cast<uint32_t>(p.y))
             .second)
      return RC_BADHEADER;
    p.owner = owner;
    g.planets.push_back(std::move(p));
  }
  if (!keyed(&r, "empires", 1, &w) ||
      !get_num(w[1], &count, std::size_t{0}, r.left()))
    return RC_BADHEADER;
  // Names need to be unique among empires only; an empire may be called the same as a planet.
  names.clear();
  for (std::size_t i = 0; i < count; ++i) {
    galempire e;
    if (!r.line(&w) || w.size() != 1 || !get_name(w[0], &e.name, false) ||
        !names.insert(galaxy_fold(e.name)).second)
      return RC_BADHEADER;
    g.empires.push_back(std::move(e));
  }
  const int empires = static_cast<int>(g.empires.size());
  const int planets = static_cast<int>(g.planets.size());
  for (const galplanet& p : g.planets)
    if (p.owner >= empires) return RC_BADHEADER;
  if (!keyed(&r, "fleets", 1, &w) ||
      !get_num(w[1], &count, std::size_t{0}, r.left()))
    return RC_BADHEADER;
  // These ranges let later code index planets and empires by a fleet's fields unchecked. Numbers
  // stay below nextfleet, so the next launch cannot repeat one: with nextfleet 1 the range is 1..0
  // and no fleet is accepted. Without empires the owner range is 0..-1, which refuses fleets too.
  for (std::size_t i = 0; i < count; ++i) {
    galfleet f;
    int returning = 0;
    if (!r.line(&w) || w.size() != 7 ||
        !get_num(w[0], &f.fleetno, 1, g.nextfleet - 1) ||
        !get_num(w[1], &f.owner, 0, empires - 1) ||
        !get_num(w[2], &f.origin, 0, planets - 1) ||
        !get_num(w[3], &f.dest, 0, planets - 1) ||
        !get_num(w[4], &f.ships, 1, INT32_MAX) ||
        !get_num(w[5], &f.remaining, 0, INT32_MAX) ||
        !get_num(w[6], &returning, 0, 1))
      return RC_BADHEADER;
    // Ascending numbers keep arrivals in a fixed order and rule out twins.
    if (!g.fleets.empty() && g.fleets.back().fleetno >= f.fleetno)
      return RC_BADHEADER;
    f.returning = returning == 1;
    g.fleets.push_back(f);
  }
  if (!r.line(&w) || w.size() != 1 || w[0] != "end" || r.left() != 0)
    return RC_BADHEADER;
  // The lookups are not in the file and must be rebuilt before the galaxy is used.
  galaxy_index(&g);
  *out = std::move(g);
  return RC_OK;
}

bool gstate_exists(const std::string& dir) {
  return ::access((dir + kStateFile).c_str(), F_OK) == 0;
}

int gstate_load(galaxy* g, const std::string& dir) {
  FilePtr f(common_fopenfile((dir + kStateFile).c_str(), "rb"));
  if (!f) return RC_NOFILE;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    // Checked after each block, so an oversized file is given up early rather than read whole.
    if (static_cast<long>(text.size()) > kMaxStateBytes) return RC_BADHEADER;
  }
  // fread answers 0 for an error as well as at the end; without this a failed read would be taken
  // for damaged contents.
  if (std::ferror(f.get())) return RC_NOFILE;
  return gstate_decode(g, text);
}

// `dir` must end with its separator, as the names are simply joined. The temporary file lies
// beside the final one, so the rename stays within one directory. engio_step comes before each
// step that changes the disk, to let a test stop there.
int gstate_replace(const std::string& dir, const std::string& name,
                   const std::string& bytes) {
  std::string final_name = dir + name;
  std::string temp_name = final_name + ".tmp";
  engio_step();
  std::FILE* raw = common_fopen(temp_name.c_str(), "wb");
  if (!raw) return RC_NOFILE;
  FilePtr f(raw);
  engio_step();
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // `ok` stands last so that the flush, sync and close run even after an earlier failure. The
  // flush must come before the sync, which sees only what has left the stdio buffer.
  ok = std::fflush(f.get()) == 0 && ok;
  // The data must be on disk before the rename makes it the only copy.
  engio_step();
  ok = fio_fsync(::fileno(f.get())) == 0 && ok;
  // Closed by hand because a write error may show only here; release keeps FilePtr from closing it
  // a second time.
  ok = std::fclose(f.release()) == 0 && ok;
  if (ok) engio_step();
  // After a failure the rename is not tried, and the old file stays as it was; only the temporary
  // one is removed.
  if (!ok || fio_rename(temp_name.c_str(), final_name.c_str()) != 0) {
    fio_unlink(temp_name.c_str());
    return RC_NOFILE;
  }
  return RC_OK;
}

// A turn passes the work directory here, so the game's own file changes only when the decided turn
// is put in place; init saves straight into the game's directory.
int gstate_save(const galaxy& g, const std::string& dir) {
  return gstate_replace(dir, kStateFile, gstate_encode(g));
}
