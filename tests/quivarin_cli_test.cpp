// The engine program from outside: init, turn, show and their statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "capture.h"
#include "common.h"
#include "engio.h"
#include "faultrun.h"
#include "galaxy.h"
#include "gstate.h"
#include "msgfile.h"
#include "quivarin_files.h"
#include "quivcli.h"
#include "tempnode.h"

namespace {

const std::string kOrdersHeader("QVR100O\0", 8);

// A game directory "g/" with a small galaxy's detail file.
class QuivarinCli : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.write("g/detail.data",
                "name Small\nplanets 12\nxmin 0\nxmax 9\nymin 0\nymax 9\n");
  }
  std::string dir() const { return node_.path("g/"); }
  std::string file(const std::string& name) const {
    return node_.read("g/" + name);
  }
  int engine(const std::string& args, std::string* out = nullptr) const {
    return run_quivarin(args, out);
  }
  int init(uint64_t seed = 5) const {
    return engine("init " + dir() + " -seed " + std::to_string(seed));
  }
  galaxy load() const {
    galaxy g;
    EXPECT_EQ(RC_OK, gstate_load(&g, dir()));
    return g;
  }
  // Everything in the game directory, to show that a refusal changed
  // nothing; but `skip`, which may be no file to read.
  std::string snapshot(const std::string& skip = "") const {
    std::string s;
    for (const char* n :
         {"quivarin.data", "orders.data", "report.data", "report.old",
          "report.old.tmp", "operator.log", "quivarin.sem", "quivarin.commit"})
      if (n != skip)
        s += std::string(n) +
             (node_.exists("g/" + std::string(n)) ? "=" + file(n) : "-") + "\n";
    s += node_.exists("g/quivarin.tmp") ? "work" : "";
    return s;
  }

  TempNode node_;
};

// Opens through the seam fail from the n-th on.
int g_fail_at = 0;
int g_opens = 0;
std::FILE* failing_open(const char* name, const char* mode) {
  if (++g_opens >= g_fail_at) return nullptr;
  return std::fopen(name, mode);
}

galorder order(char type, const std::string& empire) {
  galorder o;
  o.type = type;
  o.empire = empire;
  return o;
}

galorder join(int32_t trans, const std::string& empire) {
  galorder o = order('J', empire);
  o.trans = trans;
  return o;
}

}  // namespace

TEST_F(QuivarinCli, CommandLineErrorsAndHelp) {
  std::string out;
  EXPECT_EQ(0, engine("", &out));
  EXPECT_NE(std::string::npos, out.find("usage: quivarin"));
  // As for the front-end, a "?" anywhere asks for the help and runs nothing.
  for (const char* help :
       {"'?'", "'?' init g/", "'?' bogus", "init '?'", "turn g/ '?' -seed 3"}) {
    EXPECT_EQ(0, engine(help, &out)) << help;
    EXPECT_NE(std::string::npos, out.find("usage: quivarin")) << help << "\n"
                                                              << out;
  }
  EXPECT_FALSE(node_.exists("g/quivarin.data"));
  for (const char* bad :
       {"bogus g/", "init", "turn a b", "turn g/ -seed 3", "init g/ -seed x",
        "init g/ -seed", "turn g/ -path"}) {
    EXPECT_EQ(RC_BADLINE, engine(bad, &out)) << bad;
    EXPECT_NE(std::string::npos,
              out.find("! Command line error: type 'quivarin ?' for help"))
        << bad;
  }
}

TEST_F(QuivarinCli, InitMakesTheGalaxyOnceFromTheDetailFile) {
  std::string out;
  ASSERT_EQ(0, engine("init " + dir() + " -seed 77", &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("* Galaxy of 12 planets made for game Small (seed 77)"));
  galaxy g = load();
  EXPECT_EQ(12u, g.planets.size());
  EXPECT_EQ(0, g.xmin);
  EXPECT_EQ(9, g.ymax);
  EXPECT_FALSE(node_.exists("g/quivarin.sem"));
  // The same seed makes the same galaxy elsewhere; a second init refuses.
  node_.write("h/detail.data", file("detail.data"));
  ASSERT_EQ(
      0, engine("init " + node_.path("h") + " -seed 77"));  // no slash: added
  EXPECT_EQ(file("quivarin.data"), node_.read("h/quivarin.data"));
  std::string before = snapshot();
  EXPECT_EQ(RC_EXISTS, engine("init " + dir() + " -seed 78", &out));
  EXPECT_NE(std::string::npos, out.find("! Galaxy exists already"));
  EXPECT_EQ(before, snapshot());
}

TEST_F(QuivarinCli, InitRefusesDetailItCannotUse) {
  struct {
    const char* detail;
    int status;
    const char* text;
  } cases[] = {
      {nullptr, RC_NOFILE, "! Cannot open detail file"},
      {"planets 12\n", RC_BADLINE, "! Bad command in detail file"},
      {"name Small\nplanets 200\nxmin 0\nxmax 9\nymin 0\nymax 9\n", RC_BADLINE,
       "! Cannot make the galaxy"},
      {"name Small\nspeed -2\n", RC_BADLINE, "! Bad settings in detail file"},
  };
  for (const auto& c : cases) {
    if (c.detail)
      node_.write("g/detail.data", c.detail);
    else
      node_.remove("g/detail.data");
    std::string out;
    EXPECT_EQ(c.status, init()) << c.text;
    engine("init " + dir(), &out);
    EXPECT_NE(std::string::npos, out.find(c.text)) << out;
    EXPECT_FALSE(node_.exists("g/quivarin.data"));
    EXPECT_FALSE(node_.exists("g/quivarin.sem"));
  }
}

TEST_F(QuivarinCli, TurnAnswersOrdersAndLeavesOnlyTheHeader) {
  ASSERT_EQ(0, init());
  append_orders(dir(),
                {join(41, "Orion"), join(42, "orion"), order('P', "Orion")});
  std::string out;
  ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("* Turn 1 of game Small run: 3 orders, 3 reports"));
  EXPECT_EQ(kOrdersHeader, file("orders.data"));
  std::vector<galevent> r = read_report(dir());
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ('J', r[0].type);
  EXPECT_EQ(41, r[0].trans);
  EXPECT_EQ('j', r[1].type);
  EXPECT_EQ(42, r[1].trans);
  EXPECT_EQ('D', r[1].error);
  ASSERT_EQ('P', r[2].type);
  ASSERT_EQ(1u, r[2].entries.size());
  EXPECT_EQ(r[0].homewld, r[2].entries[0].name);
  EXPECT_EQ(kHomeShips, r[2].entries[0].ships);
  galaxy g = load();
  EXPECT_EQ(1, g.turn);
  EXPECT_EQ(kHomeShips + kHomeProd,
            g.planets[galaxy_findplanet(g, r[0].homewld)].ships);
  EXPECT_FALSE(node_.exists("g/quivarin.tmp"));
  EXPECT_FALSE(node_.exists("g/quivarin.sem"));
  // The next turn keeps the report it replaces.
  std::string first = file("report.data");
  ASSERT_EQ(0, engine("turn " + dir()));
  EXPECT_EQ(first, file("report.old"));
  EXPECT_EQ(std::string("QVR100R\0", 8), file("report.data"));
  EXPECT_EQ(kOrdersHeader, file("orders.data"));
}

// A FIFO or a link to a device in place of a file the engine reads is
// refused as a directory there is, without a read that blocks; the stand-
// in stays, and so does the game as it was.
TEST_F(QuivarinCli, FilesThatAreNoFilesAreRefusedAndNeverBlock) {
  const struct {
    const char* file;
    const char* command;
  } cases[] = {
      {"detail.data", "init"},
      {"quivarin.data", "turn"},
      {"orders.data", "turn"},
      {"quivarin.data", "show"},
  };
  for (const auto& c : cases) {
    int refused = -1;  // the status with a directory in the file's place
    for (const char* kind : {"directory", "FIFO", "link to /dev/zero"}) {
      SCOPED_TRACE(std::string(c.file) + " as a " + kind);
      node_.remove("g");
      SetUp();
      if (std::string(c.command) != "init") {
        ASSERT_EQ(0, init());
        append_orders(dir(), {join(41, "Orion")});
      }
      std::string at = node_.path("g/") + c.file;
      node_.remove(std::string("g/") + c.file);
      if (kind[0] == 'd')
        node_.mkdir(std::string("g/") + c.file);
      else if (kind[0] == 'F')
        ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
      else
        ASSERT_EQ(0, symlink("/dev/zero", at.c_str()));
      const std::string before = snapshot(c.file);
      std::string out;
      // timeout ends with 124 if the run blocks on the FIFO.
      int status = run_shell("timeout 20 " + std::string(QUIVARIN_BIN) + " " +
                                 c.command + " " + shell_quote(dir()) +
                                 " </dev/null 2>&1",
                             &out);
      EXPECT_NE(124, status) << out;
      EXPECT_NE(0, status) << out;
      if (refused < 0) refused = status;
      EXPECT_EQ(refused, status) << out;
      EXPECT_EQ(before, snapshot(c.file));
      struct stat st;
      ASSERT_EQ(0, lstat(at.c_str(), &st));
      EXPECT_TRUE(kind[0] == 'd'   ? S_ISDIR(st.st_mode)
                  : kind[0] == 'F' ? S_ISFIFO(st.st_mode)
                                   : S_ISLNK(st.st_mode));
    }
  }
}

TEST_F(QuivarinCli, TurnIsReproducibleFromTheSavedGalaxy) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion"), join(2, "Vega")});
  ASSERT_EQ(0, engine("turn " + dir()));
  std::string state = file("quivarin.data");
  galaxy g = load();
  std::vector<galorder> next;
  for (const galplanet& p : g.planets) {
    if (p.owner < 0) continue;
    for (const galplanet& q : g.planets) {
      galorder s = order('S', g.empires[p.owner].name);
      s.origin = p.name;
      s.dest = q.name;
      s.ships = q.owner >= 0 ? 40 : 1;
      next.push_back(s);
    }
  }
  append_orders(dir(), next);
  std::string orders = file("orders.data");
  ASSERT_EQ(0, engine("turn " + dir()));
  std::string report = file("report.data");
  std::string after = file("quivarin.data");
  node_.write("g/quivarin.data", state);
  node_.write("g/orders.data", orders);
  ASSERT_EQ(0, engine("turn " + dir()));
  EXPECT_EQ(report, file("report.data"));
  EXPECT_EQ(after, file("quivarin.data"));
}

TEST_F(QuivarinCli, TurnRefusalsChangeNothing) {
  std::string out;
  // No galaxy yet.
  EXPECT_EQ(RC_NOFILE, engine("turn " + dir(), &out));
  EXPECT_NE(std::string::npos, out.find("run 'quivarin init' first"));
  EXPECT_FALSE(node_.exists("g/orders.data"));
  EXPECT_FALSE(node_.exists("g/report.data"));
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  append_orders(dir(), {order('P', "Orion")});
  std::string good_state = file("quivarin.data");
  std::string good_orders = file("orders.data");

  struct {
    const char* what;
    int status;
    const char* text;
  } cases[] = {
      {"damaged galaxy", RC_BADHEADER, "! Damaged galaxy file"},
      {"bad orders header", RC_BADHEADER, "! Bad orders file"},
      {"unknown order", RC_BADHEADER, "! Bad orders file"},
      {"engine lock held", RC_EXISTS, "! Quivarin already running"},
      {"node lock held", RC_EXISTS, "! Velmorant running"},
      {"bad detail", RC_BADLINE, "! Bad command in detail file"},
      {"work directory blocked", RC_NOFILE, "! Cannot write file"},
  };
  const std::string detail = file("detail.data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string what = c.what;
    node_.write("g/quivarin.data", good_state);
    node_.write("g/orders.data", good_orders);
    node_.write("g/detail.data", detail);
    node_.remove("g/quivarin.sem");
    node_.remove("velmora.sem");
    std::string args = "turn " + dir();
    if (what == "damaged galaxy")
      node_.write("g/quivarin.data", good_state.substr(0, 100));
    if (what == "bad orders header")
      node_.write("g/orders.data", "QVR100X" + good_orders.substr(7));
    if (what == "unknown order") node_.append("g/orders.data", "Z");
    if (what == "engine lock held") node_.hold("g/quivarin.sem");
    if (what == "node lock held") {
      node_.write("velmora.data", "");
      node_.hold("velmora.sem");
      args += " -path " + node_.base();
    }
    if (what == "bad detail") node_.write("g/detail.data", "nonsense here\n");
    if (what == "work directory blocked")
      node_.write("g/quivarin.tmp", "a file");
    std::string before = snapshot();
    EXPECT_EQ(c.status, engine(args, &out));
    EXPECT_NE(std::string::npos, out.find(c.text)) << out;
    EXPECT_EQ(before, snapshot());
  }
  node_.remove("velmora.sem");
  node_.remove("g/quivarin.sem");
  node_.remove("g/quivarin.tmp");
  node_.write("g/quivarin.data", good_state);
  node_.write("g/orders.data", good_orders);
  node_.write("g/detail.data", detail);
  // With the front-end's lock free, -path takes it and gives it back.
  EXPECT_EQ(0, engine("turn " + dir() + " -path " + node_.base()));
  EXPECT_FALSE(node_.exists("velmora.sem"));
}

TEST_F(QuivarinCli, NoOrdersSwitchLeavesTheOrdersFileAlone) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  node_.append("g/detail.data", "noorders\n");
  std::string orders = file("orders.data");
  std::string out;
  ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
  EXPECT_EQ(orders, file("orders.data"));
  EXPECT_TRUE(read_report(dir()).empty());
  EXPECT_EQ(1, load().turn);
  // Switched back on, the kept join is answered.
  node_.write("g/detail.data",
              file("detail.data").substr(0, file("detail.data").size() - 9));
  ASSERT_EQ(0, engine("turn " + dir()));
  ASSERT_EQ(1u, read_report(dir()).size());
  EXPECT_EQ('J', read_report(dir())[0].type);
}

TEST_F(QuivarinCli, ACutLastOrderIsDroppedWithAWarning) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  // A whole list order, then a send cut off after its empire, as a write
  // that ran out of disk would leave it; then a whole file for contrast.
  append_orders(dir(), {order('P', "Orion")});
  node_.append("g/orders.data",
               "S" + std::string("Orion\0\0\0\0\0\0\0\0\0\0\0", 16) + "Hom");
  std::string out;
  ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("? 20 bytes at the end of " + dir() +
                     "orders.data are no whole order: dropped"))
      << out;
  EXPECT_NE(std::string::npos, out.find("run: 1 orders, 1 reports"));
  EXPECT_EQ(kOrdersHeader, file("orders.data"));
  append_orders(dir(), {order('P', "Orion")});
  ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("no whole order")) << out;
}

TEST_F(QuivarinCli, HostileOrdersAreAnsweredOrDropped) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion"), join(2, "Vega")});
  ASSERT_EQ(0, engine("turn " + dir()));
  std::string home = read_report(dir())[0].homewld;
  galorder w = order('W', "Orion");
  w.recip = "*";
  w.text = std::string(65535, 'x');
  galorder low = order('S', "Orion");
  low.origin = home;
  low.dest = home;
  low.ships = INT32_MIN;
  galorder stranger = order('P', "Nobody");
  galorder nameless = order('F', "");
  append_orders(dir(), {w, low, stranger, nameless});
  std::string out;
  ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("? 2 orders from empires not in the game ignored"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("no whole order")) << out;
  std::vector<galevent> r = read_report(dir());
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ('W', r[0].type);
  EXPECT_EQ("Vega", r[0].empire);
  EXPECT_EQ(w.text, r[0].text);
  EXPECT_EQ('s', r[1].type);
  EXPECT_EQ(INT32_MIN, r[1].ships);
  EXPECT_EQ('S', r[1].error);
  EXPECT_EQ(kOrdersHeader, file("orders.data"));
  EXPECT_EQ(2u, load().empires.size());
}

TEST_F(QuivarinCli, DetailSwitchesStopMovementProductionAndVictory) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion"), join(2, "Vega")});
  ASSERT_EQ(0, engine("turn " + dir()));
  galaxy g = load();
  const int home = galaxy_findplanet(g, read_report(dir())[0].homewld);
  int far = home;
  for (std::size_t i = 0; i < g.planets.size(); ++i)
    if (galaxy_distance(g.planets[home], g.planets[i]) >
        galaxy_distance(g.planets[home], g.planets[far]))
      far = static_cast<int>(i);
  const int32_t dist = galaxy_distance(g.planets[home], g.planets[far]);
  ASSERT_GE(dist, 3);
  galorder s = order('S', "Orion");
  s.origin = g.planets[home].name;
  s.dest = g.planets[far].name;
  s.ships = 20;
  // Vega resigns, so Orion would win at the end of every turn.
  append_orders(dir(), {order('R', "Vega"), s});
  const std::string detail = file("detail.data") + "speed 1\n";
  // One switch at a time (victory kept off until the last), so that no
  // switch can stand in for another.
  struct {
    const char* switches;
    int32_t left, ships;
    bool over;
  } turns[] = {
      {"novictory\n", dist - 1, kHomeShips + 2 * kHomeProd - 20, false},
      {"nomovement\nnovictory\n", dist - 1, kHomeShips + 3 * kHomeProd - 20,
       false},
      {"noproduction\n", dist - 2, kHomeShips + 3 * kHomeProd - 20, true},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.switches);
    node_.write("g/detail.data", detail + t.switches);
    ASSERT_EQ(0, engine("turn " + dir()));
    g = load();
    ASSERT_EQ(1u, g.fleets.size());
    EXPECT_EQ(t.left, g.fleets[0].remaining);
    EXPECT_EQ(t.ships, g.planets[home].ships);
    EXPECT_EQ(t.over, g.over);
  }
  EXPECT_EQ('V', read_report(dir()).back().type);
}

TEST_F(QuivarinCli, MessagesToTheSystemGoToTheOperatorLog) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  galorder w = order('W', "Orion");
  w.text = "Please extend\rthe deadline.\r";
  append_orders(dir(), {w});
  ASSERT_EQ(0, engine("turn " + dir()));
  EXPECT_EQ("Turn 2, message from Orion:\nPlease extend\nthe deadline.\n\n",
            file("operator.log"));
  EXPECT_TRUE(read_report(dir()).empty());
}

TEST_F(QuivarinCli, AFinishedGameRunsNoMoreTurns) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion"), join(2, "Vega")});
  ASSERT_EQ(0, engine("turn " + dir()));
  append_orders(dir(), {order('R', "Vega")});
  std::string out;
  ASSERT_EQ(0, engine("turn " + dir(), &out));
  EXPECT_NE(std::string::npos, out.find("* Orion has won game Small"));
  std::vector<galevent> r = read_report(dir());
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ('V', r[0].type);
  EXPECT_EQ("Orion", r[0].victor);
  std::string before = snapshot();
  EXPECT_EQ(RC_NOTHING, engine("turn " + dir(), &out));
  EXPECT_NE(std::string::npos, out.find("is over: Orion has won"));
  EXPECT_EQ(before, snapshot());
}

TEST_F(QuivarinCli, ShowDumpsTheGalaxy) {
  std::string out;
  EXPECT_EQ(RC_NOFILE, engine("show " + dir(), &out));
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  galaxy g = load();
  ASSERT_EQ(0, engine("show " + dir(), &out));
  EXPECT_NE(std::string::npos, out.find("Game Small in " + dir()));
  EXPECT_NE(std::string::npos, out.find("Empires (1):"));
  EXPECT_NE(std::string::npos, out.find("Planets (12):"));
  for (const galplanet& p : g.planets)
    EXPECT_NE(std::string::npos, out.find(p.name)) << p.name;
  EXPECT_NE(std::string::npos, out.find("(neutral)"));
  node_.write("g/quivarin.data", "junk");
  EXPECT_EQ(RC_BADHEADER, engine("show " + dir(), &out));
}

TEST_F(QuivarinCli, AFailedOpenAnywhereInATurnChangesNothingOrIsCompleted) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  galorder w = order('W', "Orion");
  w.text = "Hi\r";
  append_orders(dir(), {order('P', "Orion"), w});
  const std::string state = file("quivarin.data");
  const std::string orders = file("orders.data");
  const std::string report = file("report.data");
  std::string arg0 = "quivarin", arg1 = "turn", arg2 = dir();
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  auto reset = [&] {
    node_.write("g/quivarin.data", state);
    node_.write("g/orders.data", orders);
    node_.write("g/report.data", report);
    node_.remove("g/report.old");
    node_.remove("g/operator.log");
  };
  reset();
  ASSERT_EQ(0, engine("turn " + dir()));
  const std::string done = snapshot();
  bool finished = false;
  int failures = 0, completed = 0;
  for (int n = 1; n < 40 && !finished; ++n) {
    reset();
    std::string before = snapshot();
    g_fail_at = n;
    g_opens = 0;
    const common_fopen_fn saved = common_fopen;
    common_fopen = failing_open;
    int rc;
    {
      StdoutCapture cap;
      rc = quivcli_main(3, argv);
      cap.text();
    }
    common_fopen = saved;
    if (g_opens < n) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(done, snapshot());
      finished = true;
    } else if (node_.exists("g/quivarin.commit")) {
      // Failed once the turn was decided: the next run completes it,
      // exactly as if nothing had failed, and runs no second turn.
      ++completed;
      EXPECT_NE(0, rc) << "open " << n;
      std::string out;
      EXPECT_EQ(0, engine("turn " + dir(), &out)) << "open " << n;
      EXPECT_NE(std::string::npos, out.find("no new turn run")) << out;
      EXPECT_EQ(done, snapshot()) << "open " << n;
    } else {
      ++failures;
      EXPECT_NE(0, rc) << "open " << n;
      EXPECT_EQ(before, snapshot()) << "open " << n;
    }
  }
  EXPECT_TRUE(finished);
  // detail, galaxy, the orders' end, the work report (create, open), the
  // work galaxy, the notes, the commit mark; then the notes read back and
  // the operator log. The orders file is opened through fileio, which
  // this seam does not reach.
  EXPECT_EQ(8, failures);
  EXPECT_EQ(2, completed);
  EXPECT_EQ(kOrdersHeader, file("orders.data"));
  EXPECT_EQ("Turn 2, message from Orion:\nHi\n\n", file("operator.log"));
}

// Stopped between two of the renames that put a turn in place: the next
// run completes that turn, keeps orders that arrived meanwhile, and runs
// no second turn.
int g_renames = 0;
int g_rename_fail_at = 0;
int failing_rename(const char* from, const char* to) {
  if (++g_renames >= g_rename_fail_at) return -1;
  return std::rename(from, to);
}

TEST_F(QuivarinCli, ATurnStoppedBetweenRenamesIsCompletedOnce) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  ASSERT_EQ(0, engine("turn " + dir()));
  append_orders(dir(), {order('P', "Orion")});
  const std::string state = file("quivarin.data");
  const std::string orders = file("orders.data");
  const std::string report = file("report.data");
  std::string arg0 = "quivarin", arg1 = "turn", arg2 = dir();
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  ASSERT_EQ(0, engine("turn " + dir()));
  const std::string done_state = file("quivarin.data");
  const std::string done_report = file("report.data");
  for (int n = 1; n <= 3; ++n) {
    node_.write("g/quivarin.data", state);
    node_.write("g/orders.data", orders);
    node_.write("g/report.data", report);
    g_renames = 0;
    g_rename_fail_at = n;
    quivcli_rename = failing_rename;
    int rc;
    {
      StdoutCapture cap;
      rc = quivcli_main(3, argv);
      cap.text();
    }
    quivcli_rename = [](const char* from, const char* to) {
      return std::rename(from, to);
    };
    EXPECT_NE(0, rc) << "rename " << n;
    // An order that the front-end appends before the next run.
    append_orders(dir(), {order('F', "Orion")});
    std::string out;
    ASSERT_EQ(0, engine("turn " + dir(), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("no new turn run")) << out;
    EXPECT_EQ(done_state, file("quivarin.data")) << "rename " << n;
    EXPECT_EQ(done_report, file("report.data")) << "rename " << n;
    EXPECT_FALSE(node_.exists("g/quivarin.tmp")) << "rename " << n;
    // Only the late order is left for the next turn.
    EXPECT_EQ(kOrdersHeader + std::string("FOrion") + std::string(11, '\0'),
              file("orders.data"))
        << "rename " << n;
  }
}

// -path must be the front-end's base path as velmora takes it, or the
// lock the engine holds is one no velmora run looks at.
TEST_F(QuivarinCli, APathThatIsNoBasePathIsRefusedBeforeAnything) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Orion")});
  node_.write("nodes/a/velmora.data", "");
  node_.mkdir("nodes/empty");
  const std::string base = node_.path("nodes/a");  // no final /
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {base, "does not end with /"},
      {node_.path("nodes/empty/"), "holds no velmora.data"},
      {"/" + std::string(70, 'p') + "/", "is longer than 71 characters"},
      {"", "holds no velmora.data"},  // the current directory, here the test's
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"turn", "init", "show"}) {
      SCOPED_TRACE(c.path + " " + cmd);
      std::string before = snapshot();
      std::string out;
      EXPECT_EQ(RC_BADLINE, engine(std::string(cmd) + " " + dir() + " -path '" +
                                       c.path + "'",
                                   &out));
      EXPECT_NE(std::string::npos, out.find("! Command line error: -path "))
          << out;
      EXPECT_NE(std::string::npos, out.find(c.text)) << out;
      EXPECT_EQ(before, snapshot());
      EXPECT_FALSE(node_.exists("nodes/avelmora.sem"));
    }
  }
  // The same base path with its slash is the node's.
  EXPECT_EQ(0, engine("turn " + dir() + " -path " + base + "/"));
  EXPECT_FALSE(node_.exists("nodes/a/velmora.sem"));
}

// Empire names come from players' netmail; show prints their control
// bytes as velmoradm does, never to the terminal as they are.
TEST_F(QuivarinCli, ShowEscapesControlBytesInNames) {
  ASSERT_EQ(0, init());
  append_orders(dir(), {join(1, "Red\x1b[2J"), join(2,
                                                    "Blue\x9b"
                                                    "1m")});
  ASSERT_EQ(0, engine("turn " + dir()));
  std::string out;
  ASSERT_EQ(0, engine("show " + dir(), &out));
  EXPECT_NE(std::string::npos, out.find("Red^[[2J")) << out;
  EXPECT_NE(std::string::npos, out.find("Blue\\x9b1m")) << out;
  EXPECT_EQ(std::string::npos, out.find('\x1b'));
  EXPECT_EQ(std::string::npos, out.find('\x9b'));
}

// ---- stops at every write-class step of a turn ----

int g_steps_left = 0;
void stop_here() {
  if (--g_steps_left == 0) _exit(42);  // as a kill would: nothing cleaned
}

class QuivarinStop : public QuivarinCli {
 protected:
  // A turn in a child that stops at its k-th write-class step: 42 when
  // it stopped there, else the turn's own status.
  int turn_stopped_at(int k) {
    std::string arg0 = "quivarin", arg1 = "turn", arg2 = dir();
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      g_steps_left = k;
      engio_stephook = stop_here;
      _exit(quivcli_main(3, argv));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Two turns run: a report.old to keep, players, and orders of every
  // kind waiting, a message to the system among them.
  void play() {
    ASSERT_EQ(0, init());
    append_orders(dir(), {join(1, "Orion"), join(2, "Vega")});
    ASSERT_EQ(0, engine("turn " + dir()));
    append_orders(dir(), {order('P', "Orion")});
    ASSERT_EQ(0, engine("turn " + dir()));
    galorder w = order('W', "Orion");  // no recipient: the system
    w.text = "Hello\r";
    append_orders(dir(), {order('F', "Vega"), w, order('P', "Orion")});
    for (const char* n : {"quivarin.data", "orders.data", "report.data",
                          "report.old", "operator.log"})
      if (node_.exists("g/" + std::string(n))) saved_[n] = file(n);
  }
  void restore() {
    for (const char* n : {"quivarin.data", "orders.data", "report.data",
                          "report.old", "report.old.tmp", "operator.log",
                          "quivarin.sem", "quivarin.tmp", "quivarin.commit"})
      node_.remove("g/" + std::string(n));
    for (const auto& [n, bytes] : saved_) node_.write("g/" + n, bytes);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(QuivarinStop, AStopAtAnyStepIsMadeGoodByTheNextTurn) {
  play();
  restore();
  ASSERT_EQ(0, engine("turn " + dir()));
  const std::string done = snapshot();
  ASSERT_NE(std::string::npos,
            done.find("operator.log=Turn 3, message from Orion"));
  int stops = 0, completed = 0;
  for (int k = 1; k < 500; ++k) {
    restore();
    int rc = turn_stopped_at(k);
    if (rc != 42) {
      EXPECT_EQ(0, rc) << "step " << k;
      EXPECT_EQ(done, snapshot()) << "step " << k;
      break;
    }
    ++stops;
    const bool decided = node_.exists("g/quivarin.commit");
    // After a kill the sysop removes the lock it left, then runs on.
    ASSERT_TRUE(node_.exists("g/quivarin.sem")) << "step " << k;
    node_.remove("g/quivarin.sem");
    std::string out;
    EXPECT_EQ(0, engine("turn " + dir(), &out)) << "step " << k << "\n" << out;
    if (decided) {
      ++completed;
      EXPECT_NE(std::string::npos, out.find("no new turn run")) << "step " << k;
    }
    EXPECT_EQ(done, snapshot()) << "step " << k << "\n" << out;
  }
  // Every step of the work files, the mark, the report kept, the notes
  // and the renames: both before and after the turn was decided.
  EXPECT_GT(stops, 20);
  EXPECT_GT(completed, 8);
}

// An earlier version, stopped while it wrote the mark, left it empty in
// the work directory, and every later turn ended with "Damaged commit
// mark" for good. Such a mark with every work file there is undone; a
// damaged one beside a turn that was partly put in place lets the rest
// go in.
TEST_F(QuivarinStop, ADamagedCommitMarkNeverStopsTheGame) {
  play();
  restore();
  ASSERT_EQ(0, engine("turn " + dir()));
  const std::string done = snapshot();
  bool undone = false, finished = false;
  for (int k = 1; k < 500 && !(undone && finished); ++k) {
    restore();
    if (turn_stopped_at(k) != 42) break;
    // Two states to damage: the mark about to be renamed into place, with
    // every work file there (where the old version stopped), and a
    // decided turn whose report is in place already.
    const bool report_left = node_.exists("g/quivarin.tmp/report.data");
    const bool marked = node_.exists("g/quivarin.commit");
    const bool writing = node_.exists("g/quivarin.tmp/commit.tmp") && !marked;
    const bool placing =
        marked && !report_left && node_.exists("g/quivarin.tmp/quivarin.data");
    if (!(writing && report_left) && !placing) continue;
    SCOPED_TRACE(k);
    node_.remove("g/quivarin.sem");
    node_.remove("g/quivarin.tmp/commit.tmp");
    if (placing)
      node_.write("g/quivarin.commit", "garbage");
    else
      node_.write("g/quivarin.tmp/commit",
                  "");  // where the old version kept it
    std::string out;
    EXPECT_EQ(0, engine("turn " + dir(), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("? Damaged commit mark")) << out;
    EXPECT_EQ(done, snapshot()) << out;
    (placing ? finished : undone) = true;
  }
  EXPECT_TRUE(undone);
  EXPECT_TRUE(finished);
}

namespace {

// A node of the front-end with one game and a galaxy, and a newcomer's
// join waiting in the netmail area.
class QuivarinNode : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.standard();
    node_.add_game("Small", "small",
                   "name Small\nplanets 12\nxmin 0\nxmax 9\nymin 0\nymax 9\n");
    ASSERT_EQ(0, run_quivarin("init " + node_.path(kGame) + " -seed 5"));
    node_.write("netmail/1.msg", player_msg("Dee Newcomer", "Small", 8,
                                            "join as Dee Empire\rinfo\r"));
  }
  static int turn(const TempNode& n, std::string* out = nullptr) {
    return run_quivarin("turn " + n.path(kGame) + " -path " + n.base(), out);
  }
  static constexpr const char* kGame = "games/small/";
  TempNode node_;
};

// Left locks, the engine's own and the front-end's, are taken over with a
// warning each and let go at the end.
TEST_F(QuivarinNode, LocksAStoppedRunLeftAreTakenOver) {
  node_.write(std::string(kGame) + "quivarin.sem", "");
  node_.write("velmora.sem", "");
  std::string out;
  EXPECT_EQ(0, turn(node_, &out)) << out;
  for (const std::string& lock :
       {node_.base() + "velmora.sem", node_.path(kGame) + "quivarin.sem"})
    EXPECT_NE(
        std::string::npos,
        out.find("? " + lock + " was left by a stopped run: taken over\n"))
        << out;
  EXPECT_NE(std::string::npos, out.find("* Turn 1 of game Small run")) << out;
  EXPECT_FALSE(node_.exists("velmora.sem"));
  EXPECT_FALSE(node_.exists(std::string(kGame) + "quivarin.sem"));
}

// A journal the engine cannot play back stops it before it reads a file.
TEST_F(QuivarinNode, AJournalThatCannotBePlayedBackStopsTheTurn) {
  node_.mkdir("velmora.journal");
  std::string before = node_.read(std::string(kGame) + "quivarin.data");
  std::string out;
  EXPECT_EQ(RC_NOFILE, turn(node_, &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("! Cannot play back " + node_.base() + "velmora.journal"))
      << out;
  EXPECT_EQ(before, node_.read(std::string(kGame) + "quivarin.data"));
  EXPECT_FALSE(node_.exists("velmora.sem"));
}

// velmora in stopped at any call, then a turn before any other run, then
// the next scheduled in: the turn plays the stopped run's journal back
// first, so the node ends as if the stopped run had never been (turn,
// in) or had stood (in, turn), with the join carried out once.
TEST_F(QuivarinNode, ATurnAfterAStoppedInLeavesWhatCleanRunsLeave) {
  auto in = [](const TempNode& n) {
    std::string base = n.base();
    return [base] { return fault_velmora(base, "in"); };
  };
  auto after = [&](bool in_first) {
    TempNode n;
    copy_node(node_.base(), n.base());
    if (in_first) {
      EXPECT_EQ(0, fault_run({}, in(n)).status);
    }
    EXPECT_EQ(0, turn(n));
    if (!in_first) {
      EXPECT_EQ(0, fault_run({}, in(n)).status);
    }
    return view_node(n.base());
  };
  const node_view undone = after(false), stood = after(true);
  ASSERT_NE("", diff_nodes(undone, stood));
  int failed = 0;
  long n = 1;
  TempNode counted;
  copy_node(node_.base(), counted.base());
  const long total = fault_run({}, in(counted)).calls;
  for (; n <= total; n = fault_next(n, total)) {
    TempNode node;
    copy_node(node_.base(), node.base());
    fault_plan plan{kStop, n, node.base()};
    fault_outcome first = fault_run(plan, in(node));
    if (!first.hit) break;
    std::string said;
    std::string problems;
    if (int rc = turn(node, &said); rc != 0)
      problems += "  the turn ended with " + std::to_string(rc) + "\n";
    fault_outcome next = fault_run({}, in(node));
    if (next.status != 0)
      problems +=
          "  the next in ended with " + std::to_string(next.status) + "\n";
    node_view got = view_node(node.base());
    std::string d1 = diff_nodes(got, undone), d2 = diff_nodes(got, stood);
    if (!d1.empty() && !d2.empty())
      problems += "  neither undone:\n" + d1 + "  nor stood:\n" + d2;
    if (!problems.empty() && ++failed <= 3)
      ADD_FAILURE() << fault_where(plan, first) << ":\n"
                    << problems << "--- the turn printed:\n"
                    << said << "--- the next in printed:\n"
                    << next.output;
  }
  EXPECT_GT(n, 1);
  EXPECT_EQ(0, failed) << "calls that went wrong, of " << n - 1;
}

}  // namespace
