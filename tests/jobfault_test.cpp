// Whole jobs under faults: a node with every order type and every report
// letter; a run of `in` or `out` failed, stopped or cut off by a power
// loss at one write-class call, for every call the run makes; then the
// next run. That run must leave the node exactly as one clean run does,
// with nothing handled twice and nothing lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "faultrun.h"
#include "golden.h"
#include "joinrq.h"
#include "journal.h"
#include "msgfile.h"
#include "orders.h"
#include "pfleet.h"
#include "recfile.h"
#include "recsets.h"
#include "report.h"
#include "tempnode.h"

namespace {

// ------------------------------------------------------------ fixture

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("fixture: " + what);
}

void add_fleet(const std::string& dir, int32_t no, int32_t user,
               const char* origin, const char* dest, int32_t ships) {
  if (pfleet_open(dir.c_str()) != RC_OK) {
    must(pfleet_create(dir.c_str()) == RC_OK, "pfleet_create");
    must(pfleet_open(dir.c_str()) == RC_OK, "pfleet_open");
  }
  pfleet* f = pfleet_new();
  pfleet_setfleetno(f, no);
  pfleet_setuser(f, user);
  pfleet_setorigin(f, origin);
  pfleet_setdest(f, dest);
  pfleet_setships(f, ships);
  int rc = pfleet_write(f);
  pfleet_old(f);
  pfleet_close();
  must(rc == RC_OK, "pfleet_write");
}

void add_request(const std::string& dir, int32_t trans, int32_t user,
                 const char* empire) {
  if (joinrq_open(dir.c_str()) != RC_OK) {
    must(joinrq_create(dir.c_str()) == RC_OK, "joinrq_create");
    must(joinrq_open(dir.c_str()) == RC_OK, "joinrq_open");
  }
  joinrq* q = joinrq_new();
  joinrq_settrans(q, trans);
  joinrq_setuser(q, user);
  joinrq_setempire(q, empire);
  int rc = joinrq_write(q);
  joinrq_old(q);
  joinrq_close();
  must(rc == RC_OK, "joinrq_write");
}

struct Entry {  // one planet, fleet or map entry of a report
  const char* name;
  int32_t a, b, c, d;
};

// One report record: its letter, then its fields in the order the
// letter has them (see the setters below).
struct Rep {
  char type;
  std::vector<const char*> text;
  std::vector<int32_t> num;
  std::vector<Entry> list;
  char error = 0;
};

void put_report(report* r, const Rep& x) {
  report_settype(r, x.type);
  auto t = [&](std::size_t i) { return x.text.at(i); };
  auto n = [&](std::size_t i) { return x.num.at(i); };
  switch (x.type) {
    case 'J':
    case 'j':
      report_settrans(r, n(0));
      if (x.type == 'J') report_sethomewld(r, t(0));
      break;
    case 'S':
    case 's':
      report_setempire(r, t(0));
      report_setorigin(r, t(1));
      report_setdest(r, t(2));
      report_setships(r, n(0));
      if (x.type == 'S') report_setfleetno(r, n(1));
      break;
    case 'M':
    case 'm':
      report_setempire(r, t(0));
      report_setcentre(r, t(1));
      break;
    case 'W':
      report_setempire(r, t(0));
      report_setsender(r, t(1));
      report_settext(r, t(2));
      break;
    case 'w':
      report_setempire(r, t(0));
      report_setrecip(r, t(1));
      break;
    case 'V':
      report_setempire(r, t(0));
      report_setvictor(r, t(1));
      break;
    case 'A':
      report_setempire(r, t(0));
      report_setfleetno(r, n(0));
      break;
    case 'I':
    case 'B':
      report_setempire(r, t(0));
      report_setowner(r, t(1));
      report_setfleetno(r, n(0));
      report_setships(r, n(1));
      if (x.type == 'I') report_setprod(r, n(2));
      if (x.type == 'B') report_setenemy(r, n(2));
      break;
    case 'D':
      report_setempire(r, t(0));
      report_setplanet(r, t(1));
      report_setowner(r, t(2));
      report_setships(r, n(0));
      report_setenemy(r, n(1));
      break;
    default:  // P F
      report_setempire(r, t(0));
      break;
  }
  if (x.error) report_seterror(r, x.error);
  for (const Entry& e : x.list) {
    report_addentry(r);
    report_setname(r, e.name);
    if (x.type == 'F') {
      report_setfleetno(r, e.a);
      report_setorigin(r, e.name);
      report_setdest(r, "Sol");
      report_setships(r, e.b);
      report_setdist(r, e.c);
    } else {
      report_setpos(
          r, report_pos{static_cast<int16_t>(e.a), static_cast<int16_t>(e.b)});
      report_setprod(r, e.c);
      report_setships(r, e.d);
    }
  }
}

// Every letter the engine writes, for the players of Andromeda and for
// Cy, whose request 40 is accepted and 41 refused.
const std::vector<Rep> kReports = {
    {'J', {"Altair"}, {40}, {}},
    {'j', {}, {41}, {}, 'F'},
    {'P', {"Cy Empire"}, {}, {{"Altair", 3, 4, 5, 10}}},
    {'S', {"Ann Empire", "Sol", "Vega"}, {4, 20}, {}},
    {'s', {"Ann Empire", "Sol", "Vega"}, {3}, {}, 'S'},
    {'P', {"Ann Empire"}, {}, {{"Sol", 0, 0, 7, 120}, {"Vega", 4, 2, 3, 10}}},
    {'F', {"Bob Empire"}, {}, {{"Rigel", 11, 3, 2, 0}, {"Sol", 13, 2, 5, 0}}},
    {'M',
     {"Ann Empire", "Sol"},
     {},
     {{"Sol", 0, 0, 0, 0}, {"Vega", 4, 2, 0, 0}}},
    {'m', {"Bob Empire", "Vega"}, {}, {}, 'U'},
    {'W', {"Bob Empire", "Ann Empire", "Hello Bob\r"}, {}, {}},
    {'w', {"Ann Empire", "Zed"}, {}, {}, 'R'},
    {'A', {"Ann Empire"}, {10}, {}},
    {'I', {"Bob Empire", ""}, {13, 3, 2}, {}},
    {'B', {"Ann Empire", "Bob Empire"}, {12, 3, 0}, {}},
    {'D', {"Bob Empire", "Rigel", "Ann Empire"}, {0, 14}, {}},
    {'V', {"Bob Empire", "Ann Empire"}, {}, {}},
};

struct Inbound {
  const char* from;
  uint16_t node;  // the sender is 2:250/<node>
  const char* to;
  const char* subject;
  uint16_t attr;
  const char* text;
};

// 1-7 and 10-13 are for the program; 8 was taken before, 9 and 14 are for
// someone else. 10-13 are about passwords: Cy's, "Sesame42", changed to
// "Other#77" by 10, a forgery without it (11), a move to a new address
// with the new one (12), and a newcomer who sets one (13). 14 stays last,
// so that a run with messages moved away (clean_later) never posts under
// a number that one of them comes back to.
const Inbound kInbound[] = {
    {"Ann Smith", 5, "Velmorant", "Andromeda", 0,
     "send 12 ships from Sol to Vega\rscout Rigel from Sol\rlist planets\r"
     "list fleets\rmap Sol\rwrite to Bob Empire\rHello Bob\r\rinfo\rdirect\r"
     "xyzzy\r"},
    {"Bob Jones", 6, "Velmorant", "Andromeda", 0, "routed\rplanets\rresign\r"},
    {"Dee Newcomer", 8, "Velmorant", "Bootes", 0, "join as Dee Empire\rinfo\r"},
    {"ANN SMITH", 77, "Velmorant", "Andromeda", 0, "fleets\r"},
    {"Bob Jones", 6, "Velmorant", "Nowhere", 0, "fleets\r"},
    {"Eve Newcomer", 9, "Velmorant", "Andromeda", 0,
     "join Eve Empire\rfleets\r"},
    {"Bob Jones", 6, "Velmorant", "Bootes", 0,
     "fleets\rwrite to all\rHi all\r\rmap Vega\r"},
    {"Ann Smith", 5, "Velmorant", "Andromeda", 0x0004, "planets\r"},
    {"Ann Smith", 5, "Sysop", "Andromeda", 0, "planets\r"},
    {"Cy Wu", 7, "Velmorant", "Andromeda", 0,
     "password Sesame42\rinfo\rpassword Other#77\r"},
    {"Cy Wu", 7, "Velmorant", "Bootes", 0, "join as Cy Forged\r"},
    {"Cy Wu", 70, "Velmorant", "Bootes", 0,
     "password Other#77\rjoin as Cy Bootes\r"},
    {"Fay Newcomer", 11, "Velmorant", "Andromeda", 0,
     "password Fay#1234\rjoin Fay Empire\r"},
    {"Ann Smith", 5, "Sysop", "Andromeda", 0, "planets\r"},
};
const std::vector<int> kForUs = {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13};

void build_fixture(TempNode& node) {
  node.standard();
  std::string andro = node.add_game("Andromeda", "andro");
  std::string bootes = node.add_game("Bootes", "bootes");
  node.add_user(1, "Ann Smith", {2, 250, 5, 0});
  node.add_user(2, "Bob Jones", {2, 250, 6, 0}, true);
  node.add_user(3, "Cy Wu", {2, 250, 7, 0});
  node.set_password(3, "Sesame42");
  fault_secrets = {"Sesame42", "Other#77", "Fay#1234"};
  node.add_player(andro, 1, "Ann Empire");
  node.add_player(andro, 2, "Bob Empire");
  node.add_player(bootes, 2, "Bob Bootes");
  std::string a = node.path(andro), b = node.path(bootes);
  add_fleet(a, 10, 1, "Sol", "Vega", 5);
  add_fleet(a, 11, 2, "Rigel", "Sol", 3);
  add_fleet(a, 12, 1, "Sol", "Deneb", 7);
  add_fleet(a, 13, 2, "Sol", "Altair", 2);
  add_request(a, 40, 3, "Cy Empire");
  add_request(a, 41, 3, "Cy Other");
  node.write(andro + "transaction.data", golden::le32(42));

  // Bootes has orders waiting already: those of this run go after them.
  must(orders_create(b.c_str()) == RC_OK, "orders_create");
  must(orders_open(b.c_str()) == RC_OK, "orders_open");
  orders* o = orders_new();
  orders_settype(o, 'P');
  orders_setempire(o, "Bob Bootes");
  must(orders_write(o) == RC_OK, "orders_write");
  orders_old(o);
  orders_close();

  must(report_create(a.c_str()) == RC_OK, "report_create");
  must(report_open(a.c_str()) == RC_OK, "report_open");
  report* r = report_new();
  for (const Rep& x : kReports) {
    put_report(r, x);
    must(report_write(r) == RC_OK, std::string("report ") + x.type);
  }
  report_old(r);
  report_close();

  int n = 1;
  for (const Inbound& in : kInbound) {
    MsgFile m;
    m.from = in.from;
    m.to = in.to;
    m.subject = in.subject;
    m.orig_net = m.dest_net = 250;
    m.orig_node = in.node;
    m.dest_node = 1;
    m.attr = in.attr;
    m.text = in.text;
    node.write("netmail/" + std::to_string(n++) + ".msg", make_msg(m));
  }
}

const std::string& fixture() {
  static TempNode node;
  static bool built = false;
  if (!built) {
    build_fixture(node);
    built = true;
  }
  return node.base();
}

// --------------------------------------------------------------- jobs

struct Job {
  const char* name;
  const char* args;
};
const Job kIn{"in", "in"};
const Job kOut{"out", "out -game Andromeda"};

std::function<int()> job_of(const TempNode& node, const Job& job) {
  std::string base = node.base(), args = job.args;
  return [base, args] { return fault_velmora(base, args); };
}

int admcheck(const TempNode& node, std::string* out) {
  return run_shell(std::string(VELMORADM_BIN) + " check -path " +
                       shell_quote(node.base()) + " </dev/null 2>&1",
                   out);
}

struct Clean {
  node_view first;  // after the first of the runs
  node_view view;   // after all of them
  int check = -1;   // velmoradm check on the node
};

// The node after clean runs of `jobs`, one after the other, from the
// fixture; made once.
const Clean& clean(const std::vector<Job>& jobs) {
  static std::map<std::string, Clean> made;
  std::string key;
  for (const Job& j : jobs) key += std::string(j.name) + ";";
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  TempNode node;
  copy_node(fixture(), node.base());
  Clean c;
  for (const Job& j : jobs) {
    fault_outcome o = fault_run({}, job_of(node, j));
    EXPECT_EQ(0, o.status) << "clean " << j.name << ":\n" << o.output;
    if (&j == &jobs.front()) c.first = view_node(node.base());
  }
  c.view = view_node(node.base());
  std::string out;
  c.check = admcheck(node, &out);
  return made[key] = c;
}

uint16_t attr_of(const TempNode& node, int n) {
  std::string b = node.read("netmail/" + std::to_string(n) + ".msg");
  return b.size() < 190 ? 0xffff : msgfile::get16(b, msgfile::kAttrAt);
}

// The messages for the program that `node` holds unmarked.
std::vector<int> unmarked(const TempNode& node) {
  std::vector<int> out;
  for (int n : kForUs)
    if (!(attr_of(node, n) & 0x0004)) out.push_back(n);
  return out;
}

// The node after a clean in that did not see the messages `later`, and a
// second clean in after they came back; made once.
const Clean& clean_later(const std::vector<int>& later) {
  static std::map<std::vector<int>, Clean> made;
  auto it = made.find(later);
  if (it != made.end()) return it->second;
  TempNode node, away;
  copy_node(fixture(), node.base());
  auto move = [&](const TempNode& from, const TempNode& to) {
    for (int n : later) {
      std::string name = std::to_string(n) + ".msg";
      to.write("netmail/" + name, from.read("netmail/" + name));
      from.remove("netmail/" + name);
    }
  };
  Clean c;
  move(node, away);
  fault_outcome o = fault_run({}, job_of(node, kIn));
  EXPECT_EQ(0, o.status) << o.output;
  move(away, node);
  c.first = view_node(node.base());
  o = fault_run({}, job_of(node, kIn));
  EXPECT_EQ(0, o.status) << o.output;
  c.view = view_node(node.base());
  std::string out;
  c.check = admcheck(node, &out);
  return made[later] = c;
}

std::string tail(const std::string& s) {
  return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

// A "!" line on the console, after a line end or a progress line's return.
bool says_why(const std::string& output) {
  return output.rfind("! ", 0) == 0 ||
         output.find("\n! ") != std::string::npos ||
         output.find("\r! ") != std::string::npos;
}

// Runs the job once clean, counting its calls.
long calls_of(const Job& job) {
  TempNode node;
  copy_node(fixture(), node.base());
  return fault_run({}, job_of(node, job)).calls;
}

// ---------------------------------------------------- the fixture itself

// The sweeps below are only as good as the fixture: a clean run of each
// job must take every road it was built for.
TEST(JobFaultFixture, CleanRunsTakeEveryRoad) {
  std::map<std::string, int> subjects;
  for (const std::string& m : clean({kIn}).view.posted)
    ++subjects[parse_msg(m).subject];
  const std::map<std::string, int> in_replies = {
      // Ann, Bob, Eve, Cy's password change, Fay's new one
      {"Reply to orders for game \"Andromeda\"", 5},
      // Dee's info, the forgery refused, Cy's new address
      {"Reply to orders for game \"Bootes\"", 3},
      {"Duplicate name", 1},
      {"Game not found", 1},
      {"Address changed", 1},
  };
  EXPECT_EQ(in_replies, subjects);
  const auto& files = clean({kIn}).view.files;
  std::string andro = files.at("games/andro/orders.data");
  for (char letter : {'S', 'P', 'F', 'M', 'W'})
    EXPECT_NE(std::string::npos,
              andro.find(letter + golden::name16("Ann Empire")))
        << letter;
  EXPECT_NE(std::string::npos, andro.find("R" + golden::name16("Bob Empire")));
  EXPECT_NE(std::string::npos,
            andro.find("J####" + golden::name16("Eve Empire")));
  EXPECT_NE(
      std::string::npos,
      files.at("games/bootes/orders.data").find(golden::name16("Dee Empire")));
  EXPECT_EQ(1u,
            clean({kIn}).view.counters.count("games/bootes/transaction.data"));
  EXPECT_EQ("3 Other#77\n6 Fay#1234\nmode 0600\n", files.at("passwd.data"));
  EXPECT_EQ("3 Sesame42\nmode 0600\n", clean({}).view.files.at("passwd.data"));
  std::string bootes_orders = files.at("games/bootes/orders.data");
  EXPECT_NE(std::string::npos, bootes_orders.find(golden::name16("Cy Bootes")));
  EXPECT_EQ(std::string::npos, bootes_orders.find(golden::name16("Cy Forged")));

  TempNode node;
  copy_node(fixture(), node.base());
  ASSERT_EQ(0, fault_run({}, job_of(node, kIn)).status);
  for (int n : kForUs) EXPECT_TRUE(attr_of(node, n) & 0x0004) << n;
  EXPECT_FALSE(attr_of(node, 9) & 0x0004);
  EXPECT_FALSE(attr_of(node, 14) & 0x0004);

  std::map<std::string, int> to;
  for (const std::string& m : clean({kOut}).view.posted) {
    MsgFile p = parse_msg(m);
    EXPECT_EQ("Report for game \"Andromeda\"", p.subject);
    ++to[p.to];
  }
  const std::map<std::string, int> out_reports = {
      {"Ann Smith", 1}, {"Bob Jones", 1}, {"Cy Wu", 1}};
  EXPECT_EQ(out_reports, to);
  EXPECT_NE(clean({}).view.files.at("games/andro/pfleet.data"),
            clean({kOut}).view.files.at("games/andro/pfleet.data"));
  EXPECT_NE(clean({}).view.files.at("games/andro/player.data"),
            clean({kOut}).view.files.at("games/andro/player.data"));
  EXPECT_EQ(0, clean({kIn}).check);
  EXPECT_EQ(0, clean({kOut}).check);
}

// ------------------------------------------------ the power-loss model

// The model the power-loss sweeps stand on: what a sync made durable
// survives, and nothing else.
TEST(JobFaultModel, APowerLossKeepsWhatWasSyncedAndNothingElse) {
  const struct {
    fault_mode mode;
    bool syncfs;  // a syncfs before the power goes
    const char* old;
    const char* named;
  } cases[] = {
      {kPowerSynced, false, "AB345", ""},
      {kPowerNames, false, "CD345", "y"},
      {kPowerSynced, true, "CD345", "y"},
  };
  for (const auto& c : cases) {
    TempNode node;
    node.write("old", "12345");
    node.write("gone", "gone!");
    node.mkdir("d");
    const std::string b = node.base();
    auto job = [b, syncfs = c.syncfs] {
      int fd = fio_open((b + "old").c_str(), O_WRONLY);
      fio_pwrite(fd, "AB", 2, 0);
      fio_fsync(fd);
      fio_pwrite(fd, "CD", 2, 0);
      int made = fio_open((b + "d/made").c_str(), O_WRONLY | O_CREAT, 0644);
      fio_pwrite(made, "x", 1, 0);
      fio_fsync(made);  // its name is not durable: d/ is never synced
      int named = fio_open((b + "named").c_str(), O_WRONLY | O_CREAT, 0644);
      fio_pwrite(named, "y", 1, 0);
      fio_syncdir(b.c_str());  // the name "named" is durable, not its byte
      fio_unlink((b + "gone").c_str());
      fio_link((b + "old").c_str(), (b + "d/again").c_str());
      if (syncfs) fio_syncfs(fd);
      fio_unlink((b + "old").c_str());  // the power goes here
      return 0;
    };
    fault_outcome counted = fault_run({}, job);
    node.write("old", "12345");
    node.write("gone", "gone!");
    node.remove("named");
    node.remove("d");
    node.mkdir("d");
    struct stat before, after;
    ASSERT_EQ(0, stat(node.path("old").c_str(), &before));
    fault_outcome out = fault_run({c.mode, counted.calls, node.base()}, job);
    SCOPED_TRACE(std::to_string(c.mode) + (c.syncfs ? " with syncfs" : ""));
    ASSERT_TRUE(out.hit);
    EXPECT_EQ(FIO_UNLINK, out.kind);
    EXPECT_EQ(c.old, node.read("old"));
    // Put back in place: the journal knows files by their inode.
    ASSERT_EQ(0, stat(node.path("old").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(c.named, node.read("named"));
    EXPECT_TRUE(node.exists("named"));
    EXPECT_EQ(c.syncfs ? "x" : "", node.read("d/made"));
    EXPECT_EQ(c.syncfs, node.exists("d/made"));
    EXPECT_EQ(c.syncfs, node.exists("d/again"));
    EXPECT_EQ(c.syncfs ? "" : "gone!", node.read("gone"));
  }
}

// -------------------------------------------------------------- sweeps

struct Sweep {
  const char* label;
  Job job;
  fault_mode mode;
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.label; }

class JobFaultSweep : public ::testing::TestWithParam<Sweep> {};

// For every N: the job with its Nth write-class call failed, stopped or
// cut off by the power, then the job again, with nothing done in between
// (a lock the first left is taken over); the node must then be what one
// clean run leaves.
TEST_P(JobFaultSweep, TheRerunLeavesWhatOneCleanRunLeaves) {
  const Sweep& s = GetParam();
  const bool in = std::string(s.job.name) == "in";
  const bool power = s.mode == kPowerSynced || s.mode == kPowerNames;
  const bool stops = power || s.mode == kStop;
  const long total = calls_of(s.job);
  ASSERT_GT(total, 0) << s.job.name
                      << " changes its files without the I/O seam";
  int failed = 0;
  long n = 1;
  for (;; n = fault_next(n, total)) {
    if (n > 100 * total + 1000) {
      ADD_FAILURE() << "the runs never end";
      break;
    }
    TempNode node;
    copy_node(fixture(), node.base());
    fault_plan plan{s.mode, n, node.base()};
    fault_outcome first = fault_run(plan, job_of(node, s.job));
    if (!first.hit) {
      // Fewer than n calls: the run was a clean one.
      EXPECT_EQ(0, first.status) << first.output;
      EXPECT_EQ("", diff_nodes(view_node(node.base()), clean({s.job}).view));
      break;
    }
    // A failed message of in is left for the next run, which handles it
    // as if it had come after the others; out is all or nothing.
    std::vector<int> later = in && !stops ? unmarked(node) : std::vector<int>{};
    const Clean& want = later.empty() ? clean({s.job}) : clean_later(later);
    std::string problems;
    if (stops) {
      if (first.status != kStopped)
        problems += "  the run was not stopped there: status " +
                    std::to_string(first.status) + "\n";
    } else if (first.path.find("velmora.sem") == std::string::npos) {
      // (A lock that cannot be taken or lifted ends the run unsaid.)
      if (node.exists("velmora.sem"))
        problems += "  the failed run left its lock behind\n";
      if ((first.status != 0 || !later.empty()) && !says_why(first.output))
        problems += "  the failed run ended with " +
                    std::to_string(first.status) + " and no ! line\n";
      // What the failed run did stands, unless it could not even undo
      // and left that to the next run.
      const node_view& done =
          first.status == 0 || in ? want.first : clean({}).view;
      if (!node.exists(kJournalName)) {
        std::string d = diff_nodes(view_node(node.base()), done, true);
        if (!d.empty())
          problems += "  the failed run ended with " +
                      std::to_string(first.status) + ", and left:\n" + d;
      }
    }
    // A mail program may scan the area before the next run.
    if (power) problems += messages_whole(node.path("netmail"));
    fault_outcome again = fault_run({}, job_of(node, s.job));
    if (again.status != 0)
      problems +=
          "  the rerun ended with " + std::to_string(again.status) + "\n";
    problems += diff_nodes(view_node(node.base()), want.view);
    problems += joins_tied(node.base());
    if (power) {
      problems += messages_whole(node.path("netmail"));
      std::string out;
      int check = admcheck(node, &out);
      if (check != want.check)
        problems += "  velmoradm check ends with " + std::to_string(check) +
                    ":\n" + out;
    }
    if (!problems.empty() && ++failed <= 3)
      ADD_FAILURE() << fault_where(plan, first) << ":\n"
                    << problems << "--- the run printed:\n"
                    << tail(first.output) << "\n--- the rerun printed:\n"
                    << tail(again.output);
  }
  EXPECT_EQ(0, failed) << "calls that went wrong, of " << n - 1
                       << (fault_sampled() ? " (sampled)" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobFaultSweep,
    ::testing::Values(Sweep{"in_full_disk", kIn, kFull},
                      Sweep{"in_eio", kIn, kEio}, Sweep{"in_stop", kIn, kStop},
                      Sweep{"in_power_synced", kIn, kPowerSynced},
                      Sweep{"in_power_names", kIn, kPowerNames},
                      Sweep{"out_full_disk", kOut, kFull},
                      Sweep{"out_eio", kOut, kEio},
                      Sweep{"out_stop", kOut, kStop},
                      Sweep{"out_power_synced", kOut, kPowerSynced},
                      Sweep{"out_power_names", kOut, kPowerNames}),
    [](const ::testing::TestParamInfo<Sweep>& info) {
      return std::string(info.param.label);
    });

// ------------------------------------------------------------ a tosser

// The *.msg files of an area that are not among `old`, by name.
std::map<std::string, std::string> new_netmail(
    const std::string& dir, const std::set<std::string>& old) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".msg") || old.count(name)) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out[name].assign(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

void PrintTo(const Job& j, std::ostream* os) { *os << j.name; }

class JobTosser : public ::testing::TestWithParam<Job> {};

// A tosser scanning the area at any call of a run stopped there sends
// every netmail it finds. Recovered and run again, the node must hold
// each of them: a netmail of a run that was then undone would reach its
// player a second time, beside the rerun's.
TEST_P(JobTosser, SendsNothingThatTheRecoveryTakesBack) {
  const Job& job = GetParam();
  const long total = calls_of(job);
  ASSERT_GT(total, 0);
  std::set<std::string> old;
  for (const auto& [name, bytes] :
       new_netmail(fixture() + "netmail", std::set<std::string>{}))
    old.insert(name);
  int failed = 0;
  long n = 1;
  for (;; n = fault_next(n, total)) {
    TempNode node, spool;
    copy_node(fixture(), node.base());
    const std::string area = node.path("netmail");
    const std::string log = spool.path("sent");
    fault_plan plan{kStop, n, ""};
    // In the child: what it sees is written down for the parent.
    auto tosser = [area, log, old] {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      for (const auto& [name, bytes] : new_netmail(area, old))
        out << bytes.size() << ' ' << bytes;
    };
    fault_outcome first = fault_run(plan, job_of(node, job), tosser);
    if (!first.hit) break;
    fault_outcome again = fault_run({}, job_of(node, job));
    std::set<std::string> kept;
    for (const auto& [name, bytes] : new_netmail(area, old)) kept.insert(bytes);
    std::ifstream in(log, std::ios::binary);
    std::string problems;
    if (again.status != 0)
      problems += "  the rerun ended with " + std::to_string(again.status);
    for (std::size_t len; in >> len && in.get() == ' ';) {
      std::string bytes(len, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(len));
      if (!kept.count(bytes)) {
        problems += "  a netmail was sent that the node no longer holds\n";
        break;
      }
    }
    if (!problems.empty() && ++failed <= 3)
      ADD_FAILURE() << fault_where(plan, first) << ":\n" << problems;
  }
  EXPECT_EQ(0, failed) << "calls that went wrong, of " << n - 1;
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobTosser, ::testing::Values(kIn, kOut),
                         [](const ::testing::TestParamInfo<Job>& info) {
                           return std::string(info.param.name);
                         });

// What a finished run leaves unsynced (the links of its netmails, the
// removal of its journal) must not reach the disk apart under the next
// run: in, then out cut off by the power at any of its calls, then out
// again, must leave what the two clean runs leave.
TEST(JobPowerAfterARun, TheNextRunKeepsTheLastRunsNetmails) {
  const long before = calls_of(kIn);
  TempNode probe;
  copy_node(fixture(), probe.base());
  auto both = [](const std::string& base) {
    return [base] {
      int rc = fault_velmora(base, kIn.args);
      return rc ? rc : fault_velmora(base, kOut.args);
    };
  };
  const long total = fault_run({}, both(probe.base())).calls;
  ASSERT_GT(total, before);
  int failed = 0;
  for (fault_mode mode : {kPowerSynced, kPowerNames}) {
    for (long n = before + 1; n <= total; n = fault_next(n, total)) {
      TempNode node;
      copy_node(fixture(), node.base());
      fault_plan plan{mode, n, node.base()};
      fault_outcome first = fault_run(plan, both(node.base()));
      std::string problems = messages_whole(node.path("netmail"));
      fault_outcome again = fault_run({}, job_of(node, kOut));
      if (again.status != 0)
        problems +=
            "  the rerun ended with " + std::to_string(again.status) + "\n";
      problems += diff_nodes(view_node(node.base()), clean({kIn, kOut}).view);
      if (!problems.empty() && ++failed <= 3)
        ADD_FAILURE() << fault_where(plan, first) << ":\n"
                      << problems << "--- the rerun printed:\n"
                      << tail(again.output);
    }
  }
  EXPECT_EQ(0, failed);
}

// A run stopped anywhere is played back by the next run of the other job
// too: that run finds the node as before the stopped one, or as after it.
struct Pair {
  const char* label;
  Job stopped, next;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.label; }

class JobFaultOther : public ::testing::TestWithParam<Pair> {};

// The files of a record set that an open made because it was missing:
// an empty set, or what a creation stopped half-way leaves (temporaries,
// its commit mark). Only sets that `ref` lacks and that hold no record.
std::vector<std::string> created_sets(const node_view& v,
                                      const node_view& ref) {
  static const char* const kStems[] = {"player", "pfleet", "joinrq"};
  static const char* const kTails[] = {".data", ".index", "1.index", "2.index",
                                       ".temp", "1.temp", "2.temp",  ".commit"};
  std::vector<std::string> found;
  for (const auto& [name, bytes] : v.files) {
    std::size_t slash = name.rfind('/');
    std::string dir = name.substr(0, slash + 1), file = name.substr(slash + 1);
    for (const char* stem : kStems) {
      std::string data = dir + stem + ".data";
      if (ref.files.count(data)) continue;
      auto d = v.files.find(data);
      if (d != v.files.end() && d->second.size() > 8) continue;
      for (const char* tail : kTails)
        if (file == std::string(stem) + tail) found.push_back(name);
    }
  }
  return found;
}

TEST_P(JobFaultOther, TheOtherJobUndoesOrFinishesAStoppedRun) {
  const Job stopped = GetParam().stopped, next = GetParam().next;
  const node_view& undone = clean({next}).view;
  const node_view& finished = clean({stopped, next}).view;
  const long total = calls_of(stopped);
  ASSERT_GT(total, 0) << stopped.name
                      << " changes its files without the I/O seam";
  int failed = 0;
  long n = 1;
  for (;; n = fault_next(n, total)) {
    TempNode node;
    copy_node(fixture(), node.base());
    fault_plan plan{kStop, n, node.base()};
    fault_outcome first = fault_run(plan, job_of(node, stopped));
    if (!first.hit || n > 100 * total + 1000) break;
    fault_outcome again = fault_run({}, job_of(node, next));
    node_view got = view_node(node.base());
    // Making a missing empty set is no part of a run: a creation stopped
    // half-way leaves its temporaries in a game the other job never opens,
    // until the next open of that set removes them (checked below).
    std::vector<std::string> made = created_sets(got, undone);
    node_view trimmed = got;
    for (const std::string& t : made) trimmed.files.erase(t);
    std::string d1 = diff_nodes(trimmed, undone),
                d2 = diff_nodes(got, finished);
    std::string problems = joins_tied(node.base());
    if (!made.empty() && d1.empty()) {
      // The next open of those sets finishes or drops the creation.
      fault_run({}, job_of(node, stopped));
      for (const std::string& t : made) {
        bool temp = t.find(".temp") != std::string::npos ||
                    t.find(".commit") != std::string::npos;
        if (temp && node.exists(t))
          problems += "  " + t + " outlived the next open\n";
      }
    }
    if (again.status != 0)
      problems +=
          "  the other job ended with " + std::to_string(again.status) + "\n";
    if (!d1.empty() && !d2.empty())
      problems += "  neither undone:\n" + d1 + "  nor finished:\n" + d2;
    if (!problems.empty() && ++failed <= 3)
      ADD_FAILURE() << fault_where(plan, first) << ", then " << next.name
                    << ":\n"
                    << problems << "--- it printed:\n"
                    << tail(again.output);
  }
  EXPECT_EQ(0, failed) << "calls that went wrong, of " << n - 1
                       << (fault_sampled() ? " (sampled)" : "");
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobFaultOther,
                         ::testing::Values(Pair{"in_then_out", kIn, kOut},
                                           Pair{"out_then_in", kOut, kIn}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return std::string(info.param.label);
                         });

// ------------------------------------- the recovery, wherever and however

// The recovery alone, as a job makes it before its run: what it found
// (a journal_found), or RC_NOFILE when it refused.
int recover_node(const std::string& base) {
  char area[kConfigPathSize] = "";
  config_open(base.c_str());
  int line = 0;
  if (config_read(base.c_str(), &line) == RC_OK) config_getnetmail(area);
  config_close();
  journal_found found = JOURNAL_NONE;
  if (journal_recover(base.c_str(), recsets_mend,
                      recsets_nodedirs(base.c_str(), area), &found) != RC_OK)
    return RC_NOFILE;
  return found;
}

// A run stopped with its journal in place, then a recovery failed or
// stopped at any of its own calls, then the next
// recovery: the node is what one recovery alone leaves, and the next run
// leaves what one clean run does.
void double_fault_sweep(const Job& job, fault_mode mode) {
  {
    fault_journal at;
    {
      TempNode node;
      copy_node(fixture(), node.base());
      at = fault_journal_calls(job_of(node, job));
    }
    ASSERT_GT(at.marked, at.changed + 2);
    // Stopped before the mark the run is undone, after it finished.
    for (long stop : fault_journal_stops(at)) {
      SCOPED_TRACE("run stopped at call " + std::to_string(stop));
      TempNode node;
      auto stopped = [&] {
        std::filesystem::remove_all(node.base());
        std::filesystem::create_directory(node.base());
        copy_node(fixture(), node.base());
        fault_outcome o = fault_run({kStop, stop, ""}, job_of(node, job));
        node.remove("velmora.sem");
        return o.status == kStopped && node.exists(kJournalName);
      };
      ASSERT_TRUE(stopped());
      const std::string base = node.base();
      auto recover = [base] { return recover_node(base); };
      fault_outcome alone = fault_run({}, recover);
      ASSERT_TRUE(alone.status == JOURNAL_UNDONE ||
                  alone.status == JOURNAL_FINISHED)
          << alone.output;
      const node_view want = view_node(base);
      ASSERT_EQ(0, fault_run({}, job_of(node, job)).status);
      EXPECT_EQ("", diff_nodes(view_node(base), clean({job}).view));
      int failed = 0;
      {
        for (long m = 1; m <= alone.calls; m = fault_next(m, alone.calls)) {
          ASSERT_TRUE(stopped());
          fault_outcome second = fault_run({mode, m, base}, recover);
          fault_outcome next = fault_run({}, recover);
          std::string d = diff_nodes(view_node(base), want);
          if ((next.status == RC_NOFILE || !d.empty()) && ++failed <= 2)
            ADD_FAILURE() << "the recovery "
                          << (mode == kStop ? "stopped" : "failed")
                          << " at its call " << m << " (" << second.path
                          << "), the next answered " << next.status << ":\n"
                          << d;
        }
      }
      EXPECT_EQ(0, failed);
    }
  }
}

// One test a job and kind of second fault, so that the sweeps run side
// by side.
class JobDoubleFault
    : public ::testing::TestWithParam<std::tuple<bool, fault_mode>> {};

TEST_P(JobDoubleFault, ASecondFaultInTheRecoveryIsFinishedByTheNext) {
  double_fault_sweep(std::get<0>(GetParam()) ? kIn : kOut,
                     std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobDoubleFault,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(kStop, kFull, kEio)),
    [](const auto& info) {
      const fault_mode m = std::get<1>(info.param);
      return std::string(std::get<0>(info.param) ? "in_" : "out_") +
             (m == kStop   ? "stop"
              : m == kFull ? "full"
                           : "eio");
    });

// The journal of an in stopped before its commit mark, cut at any of its
// bytes or with any of its bits flipped: the next run stops
// with 3 and changes nothing; whole, it is played back and the run after
// leaves what one clean run leaves.
// The parameter: -1 cuts the journal, 0 to 7 flips that bit of each byte.
class JobJournalDamage : public ::testing::TestWithParam<int> {};

TEST_P(JobJournalDamage, ADamagedJournalStopsTheRunTouchingNothing) {
  fault_journal at;
  {
    TempNode probe;
    copy_node(fixture(), probe.base());
    at = fault_journal_calls(job_of(probe, kIn));
  }
  ASSERT_GT(at.marked, at.changed);
  TempNode node;
  copy_node(fixture(), node.base());
  ASSERT_EQ(kStopped,
            fault_run({kStop, at.marked, ""}, job_of(node, kIn)).status);
  node.remove("velmora.sem");
  const std::string journal = node.read(kJournalName);
  ASSERT_GT(journal.size(), 64u);
  // At every byte (a sample under a sanitizer).
  std::vector<std::pair<std::string, std::string>> damaged;
  const long size = static_cast<long>(journal.size());
  const int bit = GetParam();
  for (long at = 0; at < size; at = fault_next(at, size)) {
    std::string b = journal;
    if (bit < 0) {
      b.resize(static_cast<std::size_t>(at));
      damaged.emplace_back("cut at " + std::to_string(at), b);
    } else {
      b[at] = static_cast<char>(b[at] ^ (1 << bit));
      damaged.emplace_back("bit " + std::to_string(bit) + " of byte " +
                               std::to_string(at) + " flipped",
                           b);
    }
  }
  int failed = 0;
  for (const auto& [what, bytes] : damaged) {
    node.write(kJournalName, bytes);
    const node_view before = view_node(node.base());
    fault_outcome o = fault_run({}, job_of(node, kIn));
    std::string d = diff_nodes(view_node(node.base()), before);
    if ((o.status != 3 || !d.empty() || !says_why(o.output)) && ++failed <= 3)
      ADD_FAILURE() << what << ": the run ended with " << o.status << "\n"
                    << d << tail(o.output);
    node.remove("velmora.sem");
  }
  EXPECT_EQ(0, failed) << "of " << damaged.size();
  node.write(kJournalName, journal);
  fault_outcome o = fault_run({}, job_of(node, kIn));
  EXPECT_EQ(0, o.status) << o.output;
  EXPECT_EQ("", diff_nodes(view_node(node.base()), clean({kIn}).view));
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobJournalDamage, ::testing::Range(-1, 8),
                         [](const auto& info) {
                           return info.param < 0
                                      ? std::string("cut")
                                      : "bit" + std::to_string(info.param);
                         });

// The node's netmail area and games named relative to the directory the
// jobs run in, as the example node has them.
void relativize(const TempNode& node) {
  for (const char* file : {"velmora.data", "gamelist.data"}) {
    std::string text = node.read(file);
    for (std::size_t at = 0; (at = text.find(node.base(), at)) != text.npos;)
      if (text.compare(at, node.base().size() + 11,
                       node.base() + "velmora.log") == 0)
        at += node.base().size();
      else
        text.replace(at, node.base().size(), "./");
    node.write(file, text);
  }
}

std::function<int()> in_from(const std::string& cwd, const std::string& base) {
  return [cwd, base] {
    return ::chdir(cwd.c_str()) == 0 ? fault_velmora(base, "in") : 99;
  };
}

// A run started in the node and stopped, then a run started from / with
// the absolute base path (cron): its recovery plays back the files the
// stopped run wrote, though the rest of it cannot find the node's
// relative directories from there; the next run in the node then leaves
// what one clean run leaves.
TEST(JobFromElsewhere, ARecoveryFromAnotherDirectoryPlaysTheSameFilesBack) {
  TempNode clean_node;
  copy_node(fixture(), clean_node.base());
  relativize(clean_node);
  fault_journal at = fault_journal_calls(in_from(clean_node.base(), "./"));
  ASSERT_EQ(0, fault_run({}, in_from(clean_node.base(), "./")).status);
  const node_view want = view_node(clean_node.base());
  ASSERT_GT(at.marked, at.changed);
  for (long stop : {at.marked, at.marked + 2}) {
    SCOPED_TRACE("stopped at call " + std::to_string(stop));
    TempNode node;
    copy_node(fixture(), node.base());
    relativize(node);
    const std::string base = node.base();
    fault_outcome first = fault_run({kStop, stop, ""}, in_from(base, "./"));
    ASSERT_EQ(kStopped, first.status);
    ASSERT_TRUE(node.exists(kJournalName));
    node.remove("velmora.sem");
    fault_outcome cron = fault_run({}, in_from("/", base));
    EXPECT_FALSE(node.exists(kJournalName)) << cron.output;
    node.remove("velmora.sem");
    fault_outcome again = fault_run({}, in_from(base, "./"));
    EXPECT_EQ(0, again.status) << again.output;
    EXPECT_EQ("", diff_nodes(view_node(base), want)) << cron.output;
  }
}

// ------------------------------------------- an index that leads astray

// Every read past a file's header fails, as on a disk gone bad.
int unreadable(int fd, void* buf, std::size_t n, off_t off, std::size_t* got) {
  return off < 8 ? fio_pread(fd, buf, n, off, got) : EIO;
}

// One entry of a name index that points at another record: the job that
// reaches it rebuilds the index and says so; when the rebuild cannot read
// the index, the lookup is an error, never "not there": the message is
// left for the next run (in), or the run undone (out). Either way the
// next run leaves the node that a clean run leaves.
TEST(JobReadFault, AnEntryLeadingAstrayIsMendedOrFailsTheWork) {
  struct Case {
    Job job;
    const char* index;  // below the base
    long entry, other;  // the entry damaged, the one whose place it takes
    long el;
    const char* said;
  };
  const Case cases[] = {
      {kIn, "user2.index", 0, 1, 40, "user2.index"},
      {kOut, "games/andro/player2.index", 0, 1, 20,
       "games/andro/player2.index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.name);
    for (bool readable : {true, false}) {
      TempNode node;
      copy_node(fixture(), node.base());
      std::string x = node.read(c.index);
      ASSERT_GE(x.size(), 8u + 2 * c.el);
      x.replace(8 + c.entry * c.el, 4, x.substr(8 + c.other * c.el, 4));
      node.write(c.index, x);
      std::string said =
          "? Index of " + node.base() + c.said + " rebuilt from its data file";
      node_view before = view_node(node.base());
      std::function<int()> run = job_of(node, c.job);
      fault_outcome o = fault_run({}, [&] {
        if (!readable) recfile_pread = unreadable;
        return run();
      });
      if (readable) {
        EXPECT_EQ(0, o.status) << o.output;
        EXPECT_NE(std::string::npos, o.output.find(said)) << o.output;
        EXPECT_EQ("", diff_nodes(view_node(node.base()), clean({c.job}).view));
        continue;
      }
      EXPECT_TRUE(says_why(o.output)) << o.output;
      const node_view* want = &clean({c.job}).view;
      if (c.job.name == kIn.name) {
        // Ann's message could not learn who she is: it waits, unmarked.
        EXPECT_EQ(0, o.status) << o.output;
        EXPECT_NE(std::string::npos, o.output.find("Message 1 undone"))
            << o.output;
        std::vector<int> left = unmarked(node);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(1, left.front());
        want = &clean_later(left).view;
      } else {
        EXPECT_EQ(3, o.status) << o.output;
        EXPECT_EQ("", diff_nodes(view_node(node.base()), before));
      }
      fault_outcome again = fault_run({}, job_of(node, c.job));
      EXPECT_EQ(0, again.status) << again.output;
      EXPECT_NE(std::string::npos, again.output.find(said)) << again.output;
      EXPECT_EQ("", diff_nodes(view_node(node.base()), *want)) << again.output;
    }
  }
}

}  // namespace
