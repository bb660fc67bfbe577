// The `out` job against random and damaged input: nodes with random
// users, players, pending fleets and join requests, report files written
// with the report module and then mutated byte by byte, damaged record
// files, and several runs in a row on one node. After every run: exit 0,
// no sanitizer output, the report file untouched, well-formed netmails,
// at most one netmail per user, no temporary file left behind, record
// files that the admin check accepts, and nothing written elsewhere.
//
// The seed and the number of nodes are fixed; VELMORA_FUZZ_SEED and
// VELMORA_FUZZ_NODES override them for a longer campaign,
// VELMORA_FUZZ_DAMAGE sets the percentage of nodes with damaged record
// files, and VELMORA_FUZZ_STRACE=1 also traces every file changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "report.h"
#include "tempnode.h"
#include "user.h"

namespace {

namespace fs = std::filesystem;

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::string slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Paths that a traced run changed (opened for writing, created, renamed,
// removed): every quoted path of such a call.
std::vector<std::string> changed_paths(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  std::string line;
  static const std::set<std::string> changers = {
      "rename",   "renameat", "renameat2", "unlink",    "unlinkat",
      "mkdir",    "mkdirat",  "rmdir",     "truncate",  "creat",
      "link",     "linkat",   "symlink",   "symlinkat", "chmod",
      "fchmodat", "chown",    "fchownat",  "utimensat"};
  while (std::getline(in, line)) {
    // "PID call(args) = result"
    size_t from = line.find(' ');
    size_t paren = line.find('(');
    if (from == std::string::npos || paren == std::string::npos || paren < from)
      continue;
    from = line.find_first_not_of(' ', from);  // pids are padded
    std::string call = line.substr(from, paren - from);
    bool writes = changers.count(call) > 0;
    if (call == "open" || call == "openat" || call == "openat2")
      writes = line.find("O_WRONLY") != std::string::npos ||
               line.find("O_RDWR") != std::string::npos ||
               line.find("O_CREAT") != std::string::npos;
    if (!writes) continue;
    for (size_t at = line.find('"'); at != std::string::npos;) {
      size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      out.push_back(line.substr(at + 1, end - at - 1));
      at = line.find('"', end + 1);
    }
  }
  return out;
}

class Fuzzer {
 public:
  explicit Fuzzer(unsigned long seed) : rng_(seed) {}

  int pick(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  bool chance(int percent) { return pick(0, 99) < percent; }
  std::string bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(pick(0, 255));
    return s;
  }

  int32_t number() {
    static const int32_t extremes[] = {
        0, 1, -1, 2, 65535, 65536, -65536, 2147483647, -2147483647 - 1};
    if (chance(40)) return extremes[pick(0, 8)];
    if (chance(50)) return pick(-5, 100);
    return static_cast<int32_t>(rng_());
  }
  int32_t fleetno() { return chance(80) ? pick(1, 12) : number(); }
  int32_t trans() { return chance(80) ? pick(1, 10) : number(); }

  // Empire and planet names: known ones, 15 characters, case variants,
  // leading digits, random bytes, empty.
  std::string name() {
    static const char* pool[] = {"Orion",
                                 "orion",
                                 "Lyra",
                                 "LYRA",
                                 "Vega",
                                 "Sol",
                                 "12",
                                 "7Seas",
                                 "Andromeda-Galax",
                                 "ANDROMEDA-GALAX",
                                 "Deneb",
                                 "Rigel",
                                 "Nobody"};
    int k = pick(0, 19);
    if (k < 13) return pool[k];
    if (k < 15) return "";
    if (k < 17) {
      std::string s = bytes(pick(1, 15));
      for (char& c : s)
        if (c == '\0') c = 'x';
      return s;
    }
    return std::string(15, static_cast<char>('A' + pick(0, 25)));
  }
  char letter() {
    static const char errs[] = "DFMOSUCRxa";
    return chance(90) ? errs[pick(0, 9)] : static_cast<char>(pick(0, 255));
  }

  void fill(report* r) {
    static const char types[] = "JjSsPFMmWwVAIBD";
    char t = types[pick(0, 14)];
    report_settype(r, t);
    report_settrans(r, trans());
    report_sethomewld(r, name().c_str());
    report_setempire(r, name().c_str());
    report_setfleetno(r, fleetno());
    report_setorigin(r, name().c_str());
    report_setdest(r, name().c_str());
    report_setships(r, number());
    report_setcentre(r, name().c_str());
    report_setsender(r, name().c_str());
    report_setrecip(r, name().c_str());
    report_setvictor(r, name().c_str());
    report_setowner(r, name().c_str());
    report_setenemy(r, number());
    report_setprod(r, number());
    report_setplanet(r, name().c_str());
    report_seterror(r, letter());
    if (t == 'W') {
      std::string text = chance(50) ? "Hello\rthere" : bytes(pick(0, 300));
      if (chance(10)) text = std::string(pick(1000, 20000), 'w');
      report_settext(r, text.c_str());
    }
    if (t == 'P' || t == 'F' || t == 'M') {
      int n = chance(5) ? pick(200, 3000) : pick(0, 6);
      for (int i = 0; i < n; ++i) {
        if (report_addentry(r) != 0) break;
        report_setfleetno(r, chance(95) ? fleetno() : 1);
        std::string nm = name();
        if (!nm.empty() && nm[0] == ' ') nm[0] = 'x';
        if (nm.empty()) nm = "Sol";
        report_setname(r, nm.c_str());
        report_setorigin(r, name().c_str());
        report_setdest(r, name().c_str());
        report_setships(r, number());
        report_setprod(r, number());
        report_setdist(r, number());
        int16_t x = static_cast<int16_t>(chance(70) ? pick(-10, 10) : number());
        int16_t y = static_cast<int16_t>(chance(70) ? pick(-10, 10) : number());
        report_setpos(r, report_pos{x, y});
      }
      if (t == 'F' && report_firstentry(r) == 0) {
        // A zero fleet number would end the list early in the file.
        do {
          if (report_getfleetno(r) == 0) report_setfleetno(r, 3);
        } while (report_nextentry(r) == 0);
      }
    }
  }

  // Bytes that are not a well-formed record: a record cut short, a bad
  // letter, a list without its end, a text length past the end.
  std::string raw_tail() {
    switch (pick(0, 5)) {
      case 0:
        return std::string(1, "PFMW"[pick(0, 3)]) + bytes(pick(0, 60));
      case 1:
        return std::string(1, static_cast<char>(pick(0, 255))) +
               bytes(pick(0, 40));
      case 2:
        return "W" + std::string(32, 'Q') + "\xff\xff" + bytes(pick(0, 100));
      case 3:
        return "F" + std::string(16, 'O') + bytes(42 * pick(1, 3));
      case 4:
        return "P" + std::string(16, 'O') + bytes(26 * pick(1, 3));
      default:
        return bytes(pick(1, 200));
    }
  }

  // A name field as the engine might leave it: a name and zeros, all 16
  // bytes without a terminator, or a name with garbage after its zero.
  std::string raw_name() {
    std::string n = name().substr(0, 15);
    int k = pick(0, 9);
    if (k == 0) return bytes(16);
    if (k == 1) return (n + std::string(16, 'Z')).substr(0, 16);
    std::string f = n + '\0';
    f += k == 2 ? bytes(static_cast<int>(16 - f.size()))
                : std::string(16 - f.size(), '\0');
    return f;
  }
  std::string raw32(int32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
      s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
    return s;
  }
  std::string raw16(int v) {
    return std::string{static_cast<char>(v & 0xff),
                       static_cast<char>((v >> 8) & 0xff)};
  }

  // One complete record of a random type with every field raw.
  std::string raw_record() {
    static const char types[] = "JjSsPFMmWwVAIBD";
    char t = types[pick(0, 14)];
    std::string r(1, t);
    auto err = [&] { r += letter(); };
    switch (t) {
      case 'J':
        r += raw32(trans()) + raw_name();
        break;
      case 'j':
        r += raw32(trans());
        err();
        break;
      case 'S':
        r += raw_name() + raw32(fleetno()) + raw_name() + raw_name() +
             raw32(number());
        break;
      case 's':
        r += raw_name() + raw_name() + raw_name() + raw32(number());
        err();
        break;
      case 'P':
      case 'M':
      case 'F': {
        r += raw_name();
        if (t == 'M') r += raw_name();
        for (int i = chance(5) ? pick(100, 2000) : pick(0, 5); i > 0; --i) {
          if (t == 'F') {
            int32_t no = fleetno();
            r += raw32(no ? no : 1) + raw_name() + raw_name() +
                 raw32(number()) + raw16(number());
            continue;
          }
          std::string nm = raw_name();
          if (nm[0] == ' ') nm[0] = 'x';
          r += nm + raw16(chance(70) ? pick(-10, 10) : number()) +
               raw16(chance(70) ? pick(-10, 10) : number());
          if (t == 'P') r += raw16(number()) + raw32(number());
        }
        r += t == 'F' ? std::string(4, '\0') : std::string(" ");
        break;
      }
      case 'm':
        r += raw_name() + raw_name();
        err();
        break;
      case 'W': {
        std::string text = bytes(chance(5) ? pick(1000, 65535) : pick(0, 200));
        r += raw_name() + raw_name() + raw16(static_cast<int>(text.size())) +
             text;
        break;
      }
      case 'w':
        r += raw_name() + raw_name();
        err();
        break;
      case 'V':
        r += raw_name() + raw_name();
        break;
      case 'A':
        r += raw_name() + raw32(fleetno());
        break;
      case 'I':
        r += raw_name() + raw32(fleetno()) + raw_name() + raw16(number()) +
             raw32(number());
        break;
      case 'B':
        r += raw_name() + raw32(fleetno()) + raw_name() + raw32(number()) +
             raw32(number());
        break;
      default:  // 'D'
        r += raw_name() + raw_name() + raw_name() + raw32(number()) +
             raw32(number());
    }
    return r;
  }

 private:
  std::mt19937 rng_;
};

struct UserInfo {
  int32_t number;
  std::string name;
  fidoaddr addr;
};

class FuzzNode {
 public:
  FuzzNode() {
    node.standard();
    dir = node.add_game("Alpha", "alpha");
    gpath = node.path(dir);
    // Another game, which a run for Alpha must leave alone.
    other = node.add_game("Beta", "beta");
    node.write(other + "report.data", std::string("QVR100R\0", 8) + "V");
    node.write(other + "00000001.tmp", "Beta text. ");
    std::string tmpl =
        (fs::temp_directory_path() / "velmora-cwd-XXXXXX").string();
    if (mkdtemp(tmpl.data())) cwd = tmpl;
  }
  ~FuzzNode() {
    std::error_code ec;
    if (!cwd.empty()) fs::remove_all(cwd, ec);
  }

  // Mostly a known user's number, now and then one without a user.
  int32_t owner(Fuzzer& f) {
    if (users.empty() || f.chance(15)) return f.pick(1, 14);
    return users[static_cast<size_t>(
                     f.pick(0, static_cast<int>(users.size()) - 1))]
        .number;
  }

  void populate(Fuzzer& f) {
    std::string base = node.base();
    user_create(base.c_str());
    ASSERT_EQ(0, user_open(base.c_str()));
    int n = f.pick(1, 8);
    std::set<int32_t> taken;
    for (int i = 0; i < n; ++i) {
      static const int32_t odd[] = {0, -1, 2147483647, -2147483647 - 1, 65536};
      int32_t number = f.chance(90) ? f.pick(1, 12) : odd[f.pick(0, 4)];
      if (!taken.insert(number).second) continue;
      user* u = user_new();
      user_setnumber(u, number);
      std::string name = "User " + std::to_string(number);
      user_setname(u, name.c_str());
      fidoaddr addr{2, f.pick(0, 65535), f.pick(0, 65535), f.pick(0, 3)};
      user_setaddr(u, addr);
      user_setdirect(u, f.pick(0, 1));
      ASSERT_EQ(0, user_write(u));
      if (f.chance(10)) user_delete(u);
      users.push_back({number, name, addr});
      user_old(u);
    }
    user_close();

    player_create(gpath.c_str());
    ASSERT_EQ(0, player_open(gpath.c_str()));
    for (int i = f.pick(0, 10); i > 0; --i) {
      player* p = player_new();
      player_setnumber(p, owner(f));
      player_setempire(p, f.name().c_str());
      if (player_write(p) == 0 && f.chance(15)) player_delete(p);
      player_old(p);
    }
    player_close();

    pfleet_create(gpath.c_str());
    ASSERT_EQ(0, pfleet_open(gpath.c_str()));
    for (int i = f.pick(0, 10); i > 0; --i) {
      pfleet* p = pfleet_new();
      pfleet_setfleetno(p, f.fleetno());
      pfleet_setuser(p, owner(f));
      pfleet_setorigin(p, f.name().c_str());
      pfleet_setdest(p, f.name().c_str());
      pfleet_setships(p, f.number());
      if (pfleet_write(p) == 0 && f.chance(15)) pfleet_delete(p);
      pfleet_old(p);
    }
    pfleet_close();

    joinrq_create(gpath.c_str());
    ASSERT_EQ(0, joinrq_open(gpath.c_str()));
    for (int i = f.pick(0, 6); i > 0; --i) {
      joinrq* q = joinrq_new();
      joinrq_settrans(q, f.trans());
      joinrq_setuser(q, owner(f));
      joinrq_setempire(q, f.name().c_str());
      if (joinrq_write(q) == 0 && f.chance(15)) joinrq_delete(q);
      joinrq_old(q);
    }
    joinrq_close();

    // Left by earlier runs: spools (text, or garbage with zero bytes),
    // a check file, and messages already in the netmail area.
    if (f.chance(15))
      node.write(dir + "00000001.tmp",
                 f.chance(50) ? "Old text. " : f.bytes(f.pick(0, 50)));
    if (f.chance(5)) node.write(dir + "testfile.tmp", f.bytes(f.pick(0, 9)));
    if (f.chance(15)) {
      static const char* numbers[] = {
          "1", "7", "65535", "65536", "2147483646", "99999999999", "0"};
      for (int i = f.pick(1, 3); i > 0; --i)
        node.write(std::string("netmail/") + numbers[f.pick(0, 6)] + ".msg",
                   f.bytes(f.pick(0, 400)));
    }
  }

  void write_reports(Fuzzer& f, int count) {
    node.remove(dir + "report.data");
    ASSERT_EQ(0, report_create(gpath.c_str()));
    ASSERT_EQ(0, report_open(gpath.c_str()));
    report* r = report_new();
    for (int i = 0; i < count; ++i) {
      f.fill(r);
      report_write(r);
    }
    report_old(r);
    report_close();
    std::string bytes = node.read(dir + "report.data");
    int mode = f.pick(0, 9);
    if (mode == 0 && bytes.size() > 8) {  // cut anywhere
      bytes.resize(
          static_cast<size_t>(f.pick(8, static_cast<int>(bytes.size()))));
    } else if (mode == 1 && bytes.size() > 8) {  // flip a few bytes
      for (int i = f.pick(1, 4); i > 0; --i)
        bytes[static_cast<size_t>(
            f.pick(8, static_cast<int>(bytes.size()) - 1))] =
            static_cast<char>(f.pick(0, 255));
    } else if (mode == 2) {
      bytes += f.raw_tail();
    } else if (mode == 3) {  // a damaged header now and then
      bytes[static_cast<size_t>(f.pick(0, 7))] ^= 0x20;
    } else if (mode >= 7) {  // records of raw fields, in among the others
      std::string raw = bytes.substr(0, 8);
      for (int i = f.pick(1, count + 1); i > 0; --i) raw += f.raw_record();
      bytes = raw + bytes.substr(8);
      if (mode == 9) bytes += f.raw_tail();
    }
    node.write(dir + "report.data", bytes);
  }

  // Damages one file of one record set: cut short, wrong magic, or an
  // index whose entries are in reverse order.
  void damage(Fuzzer& f) {
    static const struct {
      const char* name;
      int entry;
    } files[] = {{"player.data", 21},   {"player1.index", 8},
                 {"player2.index", 20}, {"pfleet.data", 45},
                 {"pfleet.index", 8},   {"joinrq.data", 25},
                 {"joinrq.index", 8},   {"user.data", 50},
                 {"user1.index", 8},    {"user2.index", 40}};
    const auto& which = files[f.pick(0, 9)];
    std::string name =
        (std::string(which.name).rfind("user", 0) == 0 ? "" : dir) + which.name;
    std::string b = node.read(name);
    if (b.empty()) return;
    bool data = std::string(which.name).find(".data") != std::string::npos;
    switch (f.pick(0, 3)) {
      case 3:  // a record twice over in the data file
        if (data && b.size() >= 8 + static_cast<size_t>(which.entry)) {
          b += b.substr(b.size() - static_cast<size_t>(which.entry));
          break;
        }
        [[fallthrough]];
      case 0:
        b.resize(
            static_cast<size_t>(f.pick(0, static_cast<int>(b.size()) - 1)));
        break;
      case 1:
        b[static_cast<size_t>(
            f.pick(0, std::min<int>(7, static_cast<int>(b.size()) - 1)))] ^= 1;
        break;
      default: {
        size_t n = (b.size() - std::min<size_t>(8, b.size())) / which.entry;
        for (size_t i = 0; i < n / 2; ++i)
          for (int k = 0; k < which.entry; ++k)
            std::swap(b[8 + i * which.entry + k],
                      b[8 + (n - 1 - i) * which.entry + k]);
      }
    }
    node.write(name, b);
    damaged = true;
  }

  // Every file of a directory and its bytes.
  std::map<std::string, std::string> files_of(const std::string& d) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node.path(d), ec))
      out[e.path().filename().string()] =
          node.read(d + e.path().filename().string());
    return out;
  }

  // The files of the game that end in .tmp, and their bytes.
  std::map<std::string, std::string> spools() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(gpath, ec)) {
      std::string name = e.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
        out[name] = node.read(dir + name);
    }
    return out;
  }

  std::set<std::string> msg_files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node.path("netmail"), ec))
      out.insert(e.path().filename().string());
    return out;
  }

  // One `out` run and every check on what it left.
  void run_and_check(bool strace) {
    std::string report_before = node.read(dir + "report.data");
    std::set<std::string> before = msg_files();
    std::map<std::string, std::string> spools_before = spools();
    std::map<std::string, std::string> other_before = files_of(other);
    std::map<std::string, std::string> game_before = files_of(dir);
    std::string trace = cwd + "/trace";
    std::string cmd = "cd " + shell_quote(cwd) + " && env -u VELMORA ";
    if (strace)  // the leak check cannot work under ptrace
      cmd += "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -s 4096 -o " +
             shell_quote(trace) + " -e trace=%file ";
    cmd += std::string(VELMORA_BIN) + " out -game Alpha -path " +
           shell_quote(node.base()) + " </dev/null 2>&1";
    std::string out;
    int rc = run_shell(cmd, &out);
    // A run that cannot post (a damaged file, an area at the highest
    // message number, where the run is undone whole) ends with the status
    // of what stopped it, says why on a ! line and changes no file of the
    // game but an index it said it rebuilt (a repair stands).
    if (rc != 0) {
      EXPECT_TRUE(rc == 3 || rc == 4 || rc == 9) << rc << "\n" << out;
      EXPECT_NE(std::string::npos, out.find("\n! ")) << out;
      std::map<std::string, std::string> game_after = files_of(dir);
      for (auto* files : {&game_before, &game_after})
        for (auto it = files->begin(); it != files->end();)
          it = out.find(gpath + it->first + " rebuilt") != std::string::npos
                   ? files->erase(it)
                   : std::next(it);
      EXPECT_TRUE(game_before == game_after) << out;
      EXPECT_EQ(before, msg_files()) << out;
    }
    for (const char* bad : {"Sanitizer", "runtime error", "LeakSanitizer"})
      EXPECT_EQ(std::string::npos, out.find(bad)) << out;
    EXPECT_EQ(report_before, node.read(dir + "report.data"));
    EXPECT_TRUE(other_before == files_of(other));

    // Damage can cost users (a user file cut short loses its last
    // records): then the users are those that the file still holds.
    std::vector<UserInfo> known = users;
    if (damaged) {
      known.clear();
      std::string base = node.base();
      if (user_open(base.c_str()) == 0) {
        user* u = user_new();
        char name[36];
        for (int rc = user_first(u, 1); rc == 0; rc = user_next(u, 1))
          known.push_back(
              {user_getnumber(u), user_getname(name, u), user_getaddr(u)});
        user_old(u);
        user_close();
      }
    }
    // Netmails: well formed, to known users at their addresses, at most
    // one each.
    std::map<std::string, int> per_user;
    std::map<std::string, fidoaddr> names;
    for (const UserInfo& u : known) names[u.name] = u.addr;
    for (const std::string& f : msg_files()) {
      if (before.count(f)) continue;
      std::string bytes = node.read("netmail/" + f);
      MsgFile m = parse_msg(bytes);
      EXPECT_NE("<short>", m.from) << f;
      EXPECT_TRUE(m.nul_ended) << f;
      EXPECT_EQ(190 + m.text.size() + 1, bytes.size()) << f;
      EXPECT_EQ("Report for game \"Alpha\"", m.subject);
      ASSERT_EQ(1u, names.count(m.to)) << m.to;
      EXPECT_EQ(names[m.to].net, m.dest_net) << m.to;
      EXPECT_EQ(names[m.to].node, m.dest_node) << m.to;
      EXPECT_EQ(1, ++per_user[m.to]) << m.to;
      EXPECT_FALSE(m.text.empty());
      ++posted;
    }

    // The spool lives in memory: files that look like the spools of an
    // older version, and everything else ending in .tmp, are left as they
    // were, and a run adds none (no twin of its commit stays behind).
    EXPECT_TRUE(spools_before == spools()) << out;
    if (out.find("All reports have been processed") == std::string::npos) {
      EXPECT_EQ(before, msg_files()) << out;
    }
    EXPECT_FALSE(node.exists("velmora.sem"));

    // Nothing in the working directory, nothing outside the node.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cwd, ec))
      if (e.path().filename() != "trace")
        ADD_FAILURE() << "written in the working directory: " << e.path();
    if (strace) {
      std::string traced = slurp(trace);
      std::vector<std::string> changed = changed_paths(traced);
      EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(),
                                         node.base() + "velmora.log"))
          << traced.substr(0, 3000) << "\n"
          << out;
      for (const std::string& p : changed)
        if (p.rfind(node.base(), 0) != 0)
          ADD_FAILURE() << "changed outside the node: " << p;
      fs::remove(trace, ec);
    }

    if (!damaged) {
      std::string adm = VELMORADM_BIN;
      std::string text;
      run_shell(
          adm + " check -path " + shell_quote(node.base()) + " </dev/null 2>&1",
          &text);
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("error", 0) != 0) continue;
        for (const char* set : {"user", "player", "pfleet", "joinrq"})
          if (line.find(std::string("/") + set) != std::string::npos)
            ADD_FAILURE() << line << "\n" << text;
      }
    }
  }

  TempNode node;
  std::string dir, gpath, cwd, other;
  std::vector<UserInfo> users;
  bool damaged = false;
  long posted = 0;  // netmails checked
};

TEST(TrnoutFuzz, RandomReportsAndDamagedFilesNeverHurtTheNode) {
  unsigned long seed = env_number("VELMORA_FUZZ_SEED", 20261222);
  unsigned long nodes = env_number("VELMORA_FUZZ_NODES", 16);
  bool strace = env_number("VELMORA_FUZZ_STRACE", 0) != 0;
  int damage = static_cast<int>(env_number("VELMORA_FUZZ_DAMAGE", 20));
  Fuzzer f(seed);
  long posted = 0, runs = 0;
  for (unsigned long i = 0; i < nodes && !HasFailure(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " node " + std::to_string(i));
    FuzzNode n;
    n.populate(f);
    if (HasFailure()) break;
    n.write_reports(f, f.pick(0, 40));
    if (f.chance(damage)) n.damage(f);
    if (f.chance(damage / 4)) n.damage(f);
    for (int run = f.pick(1, 3); run > 0 && !HasFailure(); --run, ++runs)
      n.run_and_check(strace);
    posted += n.posted;
    if (HasFailure() && std::getenv("VELMORA_FUZZ_KEEP")) {
      std::error_code ec;
      fs::copy(n.node.base(), std::getenv("VELMORA_FUZZ_KEEP"),
               fs::copy_options::recursive, ec);
    }
  }
  if (std::getenv("VELMORA_FUZZ_NODES"))
    std::printf("seed %lu: %lu nodes, %ld runs, %ld netmails\n", seed, nodes,
                runs, posted);
  // The random names must meet the players often enough to post (heavy
  // damage stops many runs before they post anything).
  if (damage <= 20) {
    EXPECT_GT(posted, static_cast<long>(nodes / 4));
  }
}

}  // namespace
