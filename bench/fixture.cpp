// fixture.cpp: direct writing of record sets and nodes.
#include "fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "user.h"

namespace bench {

namespace fs = std::filesystem;

// ------------------------------------------------------------ scratch

namespace {

struct scratch_root {
  std::string root;
  long serial = 0;
  scratch_root() {
    // An unset variable and an empty one both fall back to /tmp. The parent itself must exist,
    // since mkdtemp creates only the last directory.
    const char* parent = std::getenv("VELMORA_BENCH_DIR");
    std::string tmpl =
        std::string(parent && *parent ? parent : "/tmp") + "/vb-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
    root = tmpl + "/";
  }
  ~scratch_root() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

scratch_root& scratch() {
  static scratch_root s;
  return s;
}

}  // namespace

// Tag and serial are joined without a separator, which keeps node paths short: tag "check" as the
// first call gives check1/.
std::string scratch_dir(const std::string& tag) {
  scratch_root& s = scratch();
  std::string dir = s.root + tag + std::to_string(++s.serial) + "/";
  fs::create_directories(dir);
  return dir;
}

// Errors are dropped, and a directory that is already gone is not an error.
void remove_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Recursive, because a node holds its game and netmail in subdirectories. Files of the same name
// are overwritten, but extra files already in `to` stay.
void copy_tree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void write_file(const std::string& name, const std::string& bytes) {
  fs::create_directories(fs::path(name).parent_path());
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + name);
}

// When the open fails, nothing is copied and the result is "". A caller that must tell an absent
// file from an empty one has to check for it separately, as compare_trees does.
std::string read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// ------------------------------------------------------------ names

// i * 7919 modulo a prime: distinct for every i below the prime.
static long scatter(long i) { return (i * 7919L) % 10000019L; }

// For i = 1263 the number is 10001697 - 10000019 = 1678. The product needs a 64-bit long once i
// passes about 271000.
std::string user_name(long i) { return "Player " + std::to_string(scatter(i)); }
std::string empire_name(long i) { return "Emp" + std::to_string(scatter(i)); }
// Node numbers stop at 60000 so that they fit the 16-bit field put16 writes. User 59999 is
// 2:300/60000 and user 60000 is 2:301/1.
fidoaddr user_addr(long i) {
  return fidoaddr{2, static_cast<int>(300 + i / 60000),
                  static_cast<int>(i % 60000 + 1), 0};
}

// ------------------------------------------------------------ record sets

const set_format kUsers{{"user.data", "user1.index", "user2.index"},
                        {"VLM10UF", "VLM10U1", "VLM10U2"},
                        50,
                        kPersonSize};
// Each magic is seven characters, and its closing NUL is the eighth byte of the file header, so
// code may copy exactly 8 bytes from it. The record length must equal what the put_ function
// appends: here 1 flag byte, 4 for the number and 16 for the name give 21.
const set_format kPlayers{{"player.data", "player1.index", "player2.index"},
                          {"VLM10PF", "VLM10P1", "VLM10P2"},
                          21,
                          kNameSize};
// With key2len 0, indices() is 1, so the loops over the files stop before the null name and magic.
const set_format kPfleets{{"pfleet.data", "pfleet.index", nullptr},
                          {"VLM10FF", "VLM10F1", nullptr},
                          45,
                          0};
const set_format kJoinrqs{{"joinrq.data", "joinrq.index", nullptr},
                          {"VLM10JF", "VLM10J1", nullptr},
                          25,
                          0};

namespace {

// Encoded byte by byte through le_enc32, so the stored form is little-endian whatever the host.
void put32(std::string& b, int32_t v) {
  unsigned char p[4];
  le_enc32(p, static_cast<uint32_t>(v));
  b.append(reinterpret_cast<const char*>(p), 4);
}
void put16(std::string& b, int v) {
  unsigned char p[2];
  le_enc16(p, static_cast<uint16_t>(v));
  b.append(reinterpret_cast<const char*>(p), 2);
}
// A text field as the setters store it: cut, NUL-ended, zero to the end.
void putname(std::string& b, const std::string& s, std::size_t width) {
  // A width of 16 keeps at most 15 characters. The zero fill matters because the files are
  // compared byte for byte, including what follows the NUL.
  std::string f = s.substr(0, width - 1);
  f.resize(width, '\0');
  b += f;
}

}  // namespace

// Bytes are compared as unsigned and only A-Z is folded, so the locale has no influence. "Emp7"
// and "EMP7" give 0, while "Emp" against "Emp1" gives 0 - 49, below zero. Returning at the shared
// NUL keeps any bytes after it out of the order.
int name_order(const unsigned char* a, const unsigned char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    int ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

// The order of the appends is the record layout. The flag byte puts the number at offset 1 and the
// name at offset 5, where sorted_index picks up the keys. The total must stay kUsers.reclen: 1 + 4
// + 36 + 8 + 1 = 50, with a 36-byte name.
void put_user(records& r, int32_t number, const std::string& name,
              fidoaddr addr, bool deleted) {
  std::string& b = r.bytes;
  b += static_cast<char>(deleted ? 1 : 0);
  put32(b, number);
  putname(b, name, kPersonSize);
  put16(b, addr.zone);
  put16(b, addr.net);
  put16(b, addr.node);
  put16(b, addr.point);
  b += '\0';  // routed
}

void put_player(records& r, int32_t number, const std::string& empire,
                bool deleted) {
  r.bytes += static_cast<char>(deleted ? 1 : 0);
  put32(r.bytes, number);
  putname(r.bytes, empire, kNameSize);
}

// The user number lies at offset 5, where sets with two indices keep their name key. That is no
// conflict, as this set has only index 1.
void put_pfleet(records& r, int32_t fleetno, int32_t user,
                const std::string& origin, const std::string& dest,
                int32_t ships) {
  r.bytes += '\0';
  put32(r.bytes, fleetno);
  put32(r.bytes, user);
  putname(r.bytes, origin, kNameSize);
  putname(r.bytes, dest, kNameSize);
  put32(r.bytes, ships);
}

// The transaction number is key 1. The empire name comes after the user number and is not indexed.
void put_joinrq(records& r, int32_t trans, int32_t user,
                const std::string& empire) {
  r.bytes += '\0';
  put32(r.bytes, trans);
  put32(r.bytes, user);
  putname(r.bytes, empire, kNameSize);
}

namespace {

// Entries of EL bytes, sorted where they lie: a stable sort keeps the
// data order of equal keys, as the engine's sorting pass does.
template <std::size_t EL>
std::string sorted_index(const records& r, int k) {
  // A bare byte array has no padding and no alignment needs, so the vector is already the index
  // body and can be appended as one block of n * EL bytes.
  struct entry {
    unsigned char b[EL];
  };
  const set_format& f = *r.format;
  const auto* data = reinterpret_cast<const unsigned char*>(r.bytes.data());
  const std::size_t n = static_cast<std::size_t>(r.count());
  const std::size_t rl = static_cast<std::size_t>(f.reclen);
  std::vector<entry> es(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Positions count from the start of the data file, past its 8-byte header. With 50-byte
    // records, j = 2 gives 8 + 100 = 108.
    le_enc32(es[j].b, static_cast<uint32_t>(8 + j * rl));
    // EL - 4 is the key width, so the same copy takes the 4-byte number at offset 1 or the whole
    // name field at offset 5.
    std::memcpy(es[j].b + 4, data + j * rl + (k == 1 ? 1 : 5), EL - 4);
  }
  if (k == 1) {
    // Numbers are decoded before comparing, since the order of little-endian bytes is not numeric
    // order. The cast to signed puts negative numbers first.
    std::stable_sort(es.begin(), es.end(), [](const entry& a, const entry& b) {
      return static_cast<int32_t>(le_dec32(a.b + 4)) <
             static_cast<int32_t>(le_dec32(b.b + 4));
    });
  } else {
    std::stable_sort(es.begin(), es.end(), [](const entry& a, const entry& b) {
      return name_order(a.b + 4, b.b + 4, EL - 4) < 0;
    });
  }
  std::string ind(f.magic[k], 8);
  ind.append(reinterpret_cast<const char*>(es.data()), n * EL);
  return ind;
}

}  // namespace

// The entry length must be known at compile time for the sort to move whole entries, so the
// run-time length is mapped to one of three instances. A set with another name width needs its own
// case here, or it ends in the throw.
std::string index_bytes(const records& r, int k) {
  switch (r.format->entlen(k)) {
    case 8:
      return sorted_index<8>(r, k);
    case 4 + kNameSize:
      return sorted_index<4 + kNameSize>(r, k);
    case 4 + kPersonSize:
      return sorted_index<4 + kPersonSize>(r, k);
    default:
      throw std::logic_error("no such entry length");
  }
}

// The record positions in the indices assume that r.bytes follows directly after the 8-byte
// header, as it is written below.
void write_set(const std::string& dir, const records& r) {
  const set_format& f = *r.format;
  for (int k = 1; k <= f.indices(); ++k)
    write_file(dir + f.files[k], index_bytes(r, k));
  write_file(dir + f.files[0], std::string(f.magic[0], 8) + r.bytes);
}

// ------------------------------------------------------------ the check

namespace {

// Record j of the check sets: key 1 out of order, names of mixed case.
constexpr long kCheckCount = 300;
// 37 and 301 share no factor, so the 300 values of j give 300 different numbers within 1..301. j =
// 0, 1, 8, 9 give 1, 38, 297, 33, so the order keeps breaking and both builds have to place
// entries in the middle of the index.
int32_t check_number(long j) {
  return static_cast<int32_t>((j * 37) % 301 + 1);
}
// Every third name is in capitals: j = 0 gives "PLAYER 0", j = 1 "Player 7919". An index sorted
// with case taken into account would differ from the engine's.
std::string check_text(long j, bool empire) {
  std::string s = empire ? empire_name(j) : user_name(j);
  if (j % 3 == 0)
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return std::toupper(c); });
  return s;
}
// Marks j = 3, 10, 17 and so on up to 297, which is 43 of the 300 records.
bool check_deleted(long j) { return j % 7 == 3; }

// File 0 is the data file, so a wrong record shows up there before the indices built from it. Only
// the first difference is named.
std::string compare_sets(const std::string& a, const std::string& b,
                         const set_format& f) {
  for (int w = 0; w <= f.indices(); ++w)
    if (read_file(a + f.files[w]) != read_file(b + f.files[w]))
      return std::string(f.files[w]) + " differs from the engine's";
  return "";
}

// Turns a return code into an exception, which format_check catches and reports as its result.
void must(int rc, const char* what) {
  if (rc != RC_OK)
    throw std::runtime_error(std::string(what) + " gave " + std::to_string(rc));
}

// Each record goes through the engine into `theirs` and, with the same values, into r, which
// becomes `mine` at the end. A deleted record is only flagged on the direct side and keeps its
// index entries, so the comparison also tests that the engine leaves them there.
std::string check_users(const std::string& mine, const std::string& theirs) {
  records r(kUsers);
  must(user_create(theirs.c_str()), "user_create");
  must(user_open(theirs.c_str()), "user_open");
  user* u = user_new();
  for (long j = 0; j < kCheckCount; ++j) {
    user_clear(u);
    user_setnumber(u, check_number(j));
    user_setname(u, check_text(j, false).c_str());
    user_setaddr(u, user_addr(j));
    must(user_write(u), "user_write");
    if (check_deleted(j)) must(user_delete(u), "user_delete");
    put_user(r, check_number(j), check_text(j, false), user_addr(j),
             check_deleted(j));
  }
  user_old(u);
  // The engine's set is closed before compare_sets reads its files.
  user_close();
  write_set(mine, r);
  return compare_sets(mine, theirs, kUsers);
}

// Works like check_users, for the other set with a name index. The shorter name field makes this
// the test of the 4 + kNameSize entries.
std::string check_players(const std::string& mine, const std::string& theirs) {
  records r(kPlayers);
  must(player_create(theirs.c_str()), "player_create");
  must(player_open(theirs.c_str()), "player_open");
  player* p = player_new();
  for (long j = 0; j < kCheckCount; ++j) {
    player_clear(p);
    player_setnumber(p, check_number(j));
    player_setempire(p, check_text(j, true).c_str());
    must(player_write(p), "player_write");
    if (check_deleted(j)) must(player_delete(p), "player_delete");
    put_player(r, check_number(j), check_text(j, true), check_deleted(j));
  }
  player_old(p);
  player_close();
  write_set(mine, r);
  return compare_sets(mine, theirs, kPlayers);
}

// Owners repeat after 17 records and the destination varies, so the fields outside the index are
// compared with changing values too. No record is deleted here.
std::string check_pfleets(const std::string& mine, const std::string& theirs) {
  records r(kPfleets);
  must(pfleet_create(theirs.c_str()), "pfleet_create");
  must(pfleet_open(theirs.c_str()), "pfleet_open");
  pfleet* p = pfleet_new();
  for (long j = 0; j < kCheckCount; ++j) {
    pfleet_clear(p);
    pfleet_setfleetno(p, check_number(j));
    pfleet_setuser(p, static_cast<int32_t>(j % 17 + 1));
    pfleet_setorigin(p, "Alpha");
    pfleet_setdest(p, check_text(j, true).c_str());
    pfleet_setships(p, static_cast<int32_t>(j));
    must(pfleet_write(p), "pfleet_write");
    put_pfleet(r, check_number(j), static_cast<int32_t>(j % 17 + 1), "Alpha",
               check_text(j, true), static_cast<int32_t>(j));
  }
  pfleet_old(p);
  pfleet_close();
  write_set(mine, r);
  return compare_sets(mine, theirs, kPfleets);
}

// The users run 1..300 in data order while the transaction numbers are scattered, so mixing up the
// two number fields would show.
std::string check_joinrqs(const std::string& mine, const std::string& theirs) {
  records r(kJoinrqs);
  must(joinrq_create(theirs.c_str()), "joinrq_create");
  must(joinrq_open(theirs.c_str()), "joinrq_open");
  joinrq* q = joinrq_new();
  for (long j = 0; j < kCheckCount; ++j) {
    joinrq_clear(q);
    joinrq_settrans(q, check_number(j));
    joinrq_setuser(q, static_cast<int32_t>(j + 1));
    joinrq_setempire(q, check_text(j, true).c_str());
    must(joinrq_write(q), "joinrq_write");
    put_joinrq(r, check_number(j), static_cast<int32_t>(j + 1),
               check_text(j, true));
  }
  joinrq_old(q);
  joinrq_close();
  write_set(mine, r);
  return compare_sets(mine, theirs, kJoinrqs);
}

}  // namespace

// The static is filled by the first call, and later calls return the same text. Exceptions are
// caught inside the lambda because one leaving it would keep the static unset, and the next call
// would run the whole check again.
const std::string& format_check() {
  static const std::string result = [] {
    std::string dir = scratch_dir("check");
    std::string out;
    try {
      using checker = std::string (*)(const std::string&, const std::string&);
      const std::pair<const char*, checker> all[] = {
          {"users", check_users},
          {"players", check_players},
          {"pfleets", check_pfleets},
          {"joinrqs", check_joinrqs}};
      // Each kind gets its own pair of directories, and the loop stops at the first disagreement.
      for (const auto& [tag, check] : all) {
        std::string mine = dir + tag + "-direct/",
                    theirs = dir + tag + "-engine/";
        fs::create_directories(mine);
        fs::create_directories(theirs);
        std::string why = check(mine, theirs);
        if (!why.empty()) {
          out = "fixture check: " + why;
          break;
        }
      }
    } catch (const std::exception& e) {
      out = std::string("fixture check: ") + e.what();
    }
    // Reached after a caught exception as well, so the check's files do not stay behind.
    remove_tree(dir);
    return out;
  }();
  return result;
}

const std::string& user_set(long n, bool half_deleted) {
  static std::map<std::pair<long, bool>, std::string> built;
  auto it = built.find({n, half_deleted});
  if (it != built.end()) return it->second;
  std::string dir = scratch_dir("users");
  records r(kUsers);
  // The size is known beforehand: a million users take 50 MB, reserved once instead of grown in
  // steps.
  r.bytes.reserve(static_cast<std::size_t>(n) * kUsers.reclen);
  for (long i = 0; i < n; ++i)
    put_user(r, static_cast<int32_t>(i + 1), user_name(i), user_addr(i),
             half_deleted && i % 2 == 1);
  write_set(dir, r);
  return built[{n, half_deleted}] = dir;
}

// ------------------------------------------------------------ nodes

void make_node(const std::string& dir) {
  // write_file creates the missing directories, so dir need not exist before this call.
  write_file(dir + "velmora.data",
             std::string("name ") + kProgram +
                 "\nnetmail netmail\naddress 2:250/1.0\n");
  write_file(dir + "gamelist.data", std::string(kGameDir) + "\n");
  write_file(dir + kGameDir + "detail.data",
             std::string("name ") + kGame + "\n");
  // The length is given because a string built from the literal alone would stop at the NUL,
  // leaving 7 bytes of the 8-byte header.
  write_file(dir + kGameDir + "orders.data", std::string("QVR100O\0", 8));
  fs::create_directories(dir + "netmail");
}

// The message goes to 250/1, the net and node make_node gives the program; the sender's net and
// node come from user_addr(i). An existing message with the same number is overwritten.
void put_message(const std::string& dir, long number, long i,
                 const std::string& text) {
  MsgFile m;
  fidoaddr a = user_addr(i);
  m.from = user_name(i);
  m.to = kProgram;
  m.subject = kGame;
  m.orig_net = static_cast<uint16_t>(a.net);
  m.orig_node = static_cast<uint16_t>(a.node);
  m.dest_net = 250;
  m.dest_node = 1;
  m.text = text;
  write_file(dir + "netmail/" + std::to_string(number) + ".msg", make_msg(m));
}

}  // namespace bench
