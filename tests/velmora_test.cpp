// Run control: the argument rules, the run lock and the whole program
// seen from outside.
#include "velmora.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "msgfile.h"
#include "report.h"
#include "tempnode.h"
#include "user.h"

namespace {

struct Parsed {
  int code;
  std::string path;
  std::vector<std::string> args;  // the filled slots
  bool rest_null;
};

Parsed parse(std::vector<std::string> words, const char* env = nullptr) {
  if (env)
    setenv("VELMORA", env, 1);
  else
    unsetenv("VELMORA");
  std::vector<char*> argv{const_cast<char*>("velmora")};
  for (auto& w : words) argv.push_back(w.data());
  char path[kPathSize];
  char* slots[kArgSlots];
  for (auto& s : slots) s = reinterpret_cast<char*>(1);  // garbage
  Parsed p;
  p.code =
      velmora_args(path, slots, static_cast<int>(argv.size()), argv.data());
  p.path = path;
  int i = 0;
  for (; i < kArgSlots && slots[i]; ++i) p.args.push_back(slots[i]);
  p.rest_null = true;
  for (; i < kArgSlots; ++i) p.rest_null = p.rest_null && slots[i] == nullptr;
  unsetenv("VELMORA");
  return p;
}

TEST(Args, CommandCodes) {
  const struct {
    std::vector<std::string> words;
    int code;
  } cases[] = {
      {{}, VELMORA_NONE},
      {{"IN"}, VELMORA_IN},
      {{"Out"}, VELMORA_OUT},
      {{"in", "?"}, VELMORA_HELP},
      {{"?", "in"}, VELMORA_HELP},
      {{"-path"}, VELMORA_BADLINE},
      {{"-path", "x/", "?", "-PATH"}, VELMORA_BADLINE},
      {{"-path", "x/", "-path"}, VELMORA_BADLINE},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.words);
    EXPECT_EQ(c.code, p.code) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(p.rest_null);
  }
}

TEST(Args, FirstOfInAndOutDecidesTheRestArePassedOn) {
  Parsed p = parse({"in", "out", "-game", "Zeta"});
  EXPECT_EQ(VELMORA_IN, p.code);
  EXPECT_EQ((std::vector<std::string>{"out", "-game", "Zeta"}), p.args);
  EXPECT_TRUE(p.rest_null);
}

TEST(Args, TenFurtherArgumentsFitAndAnEleventhIsAnError) {
  std::vector<std::string> ten{"out"};
  for (int i = 0; i < 10; ++i) ten.push_back("a" + std::to_string(i));
  Parsed p = parse(ten);
  EXPECT_EQ(VELMORA_OUT, p.code);
  EXPECT_EQ(10u, p.args.size());
  ten.push_back("eleven");
  p = parse(ten);
  EXPECT_EQ(VELMORA_BADLINE, p.code);
  EXPECT_EQ(10u, p.args.size());
  EXPECT_EQ("a9", p.args.back());
}

TEST(Args, PathComesFromTheEnvironmentUnlessGivenAndIsKeptAsItStands) {
  EXPECT_EQ("", parse({"in"}).path);
  EXPECT_EQ("/env/", parse({"in"}, "/env/").path);
  EXPECT_EQ("/games", parse({"in", "-Path", "/games"}, "/env/").path);
}

TEST(Args, OverlongPathIsACommandLineError) {
  std::string fits(71, 'p'), over(72, 'p');
  Parsed p = parse({"in", "-path", fits});
  EXPECT_EQ(VELMORA_IN, p.code);
  EXPECT_EQ(fits, p.path);
  EXPECT_EQ(VELMORA_BADLINE, parse({"in", "-path", over}).code);
  EXPECT_EQ(VELMORA_BADLINE, parse({"in"}, over.c_str()).code);
  // A -path replaces the environment's value, so an overlong one there is
  // no longer the base path of the run; "?" still wins over the error.
  p = parse({"in", "-path", fits}, over.c_str());
  EXPECT_EQ(VELMORA_IN, p.code);
  EXPECT_EQ(fits, p.path);
  EXPECT_EQ(VELMORA_OUT, parse({"-path", "/n/", "out"}, over.c_str()).code);
  EXPECT_EQ(VELMORA_BADLINE, parse({"out", "-path", over}, "/env/").code);
  EXPECT_EQ(VELMORA_HELP, parse({"in", "?"}, over.c_str()).code);
}

TEST(Lock, DropIsExclusiveAndLiftRemoves) {
  TempNode node;
  EXPECT_EQ(RC_OK, velmora_drop(node.base().c_str()));
  EXPECT_TRUE(node.exists("velmora.sem"));
  EXPECT_EQ(RC_EXISTS, velmora_drop(node.base().c_str()));
  velmora_lift(node.base().c_str());
  EXPECT_FALSE(node.exists("velmora.sem"));
  EXPECT_EQ(RC_NOFILE, velmora_drop((node.base() + "missing/").c_str()));
}

// Where no unnamed file can be given a name (no O_TMPFILE, no /proc) the
// lock is made first and locked then; both ways must hold.
int no_unnamed(fio_kind kind, const char*) {
  return kind == FIO_LINK ? ENOENT : 0;
}
struct LockWay {
  const char* name;
  fio_hook_fn hook;
};
const LockWay kLockWays[] = {{"made unnamed", nullptr},
                             {"made, then locked", no_unnamed}};

// A lock file that no process holds is a stopped run's and is taken over;
// one that a run holds, or that is no file, is not; and a run lets go
// only its own file.
TEST(Lock, ALeftLockIsTakenOverAHeldOneIsNot) {
  for (const LockWay& way : kLockWays) {
    SCOPED_TRACE(way.name);
    fio_hook = way.hook;
    TempNode node;
    const std::string base = node.base();
    node.write("velmora.sem", "");
    ASSERT_EQ(RC_OK, velmora_drop(base.c_str()));
    EXPECT_TRUE(velmora_tookover());
    EXPECT_EQ(RC_EXISTS, velmora_drop(base.c_str()));  // held now
    velmora_lift(base.c_str());
    EXPECT_FALSE(node.exists("velmora.sem"));

    ASSERT_EQ(RC_OK, velmora_drop(base.c_str()));
    EXPECT_FALSE(velmora_tookover());
    EXPECT_TRUE(node.exists("velmora.sem"));
    EXPECT_EQ(RC_EXISTS, velmora_drop(base.c_str()));
    // The sysop removed it and another run made its own meanwhile.
    node.remove("velmora.sem");
    node.hold("velmora.sem");
    velmora_lift(base.c_str());
    EXPECT_TRUE(node.exists("velmora.sem"));
    EXPECT_EQ(RC_EXISTS, velmora_drop(base.c_str()));
    EXPECT_TRUE(node.exists("velmora.sem"));

    TempNode dir;
    dir.mkdir("velmora.sem");
    EXPECT_EQ(RC_EXISTS, velmora_drop(dir.base().c_str()));
    fio_hook = nullptr;
  }
}

// Runs that find the same left lock at once, or none at all: exactly one
// takes it, every other ends with 5.
TEST(Lock, OfRunsFindingOneLeftLockAtOnceExactlyOneTakesIt) {
  for (const LockWay& way : kLockWays) {
    SCOPED_TRACE(way.name);
    fio_hook = way.hook;
    TempNode node;
    const std::string name = node.path("velmora.sem");
    constexpr int kRuns = 6;
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 0) node.write("velmora.sem", "");  // else none there
      int go[2];
      ASSERT_EQ(0, pipe(go));
      std::vector<pid_t> runs;
      for (int i = 0; i < kRuns; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          close(go[1]);
          char c;
          if (read(go[0], &c, 1) != 0) _exit(90);  // all start together
          int fd = -1;
          bool stale = false;
          int rc = velmora_lockfile(name.c_str(), &fd, &stale);
          // The winner holds on until every other run has tried.
          if (rc == RC_OK) usleep(300 * 1000);
          _exit(rc);  // ends without letting go, as a kill would
        }
        runs.push_back(child);
      }
      close(go[0]);
      close(go[1]);
      int won = 0, refused = 0;
      for (pid_t r : runs) {
        int status = 0;
        ASSERT_EQ(r, waitpid(r, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        won += WEXITSTATUS(status) == RC_OK;
        refused += WEXITSTATUS(status) == RC_EXISTS;
      }
      EXPECT_EQ(1, won) << "round " << round;
      EXPECT_EQ(kRuns - 1, refused) << "round " << round;
      EXPECT_TRUE(node.exists("velmora.sem"));
      node.remove("velmora.sem");
    }
    fio_hook = nullptr;
  }
}

// A record file cut short under its map reads as a bad disk does: the
// lookup that meets it ends the process with 3, says so, and lifts the
// lock, so that the next run is not shut out by a lock left behind.
TEST(Lock, AReadErrorInAMappedFileEndsWithThreeAndLiftsTheLock) {
  TempNode node;
  node.add_user(1, "Ann", {2, 250, 5, 0});
  std::string out = node.base() + "out.txt";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(90);
    if (velmora_drop(node.base().c_str()) != RC_OK) _exit(91);
    velmora_guard(node.base().c_str());
    if (user_open(node.base().c_str()) != RC_OK) _exit(92);
    for (const char* f : {"user.data", "user1.index", "user2.index"})
      if (::truncate((node.base() + f).c_str(), 0) != 0) _exit(93);
    user* u = user_new();
    user_find(u, "Ann");
    _exit(94);  // the read came back: no error was met
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_FALSE(node.exists("velmora.sem"));
  EXPECT_NE(
      std::string::npos,
      node.read("out.txt").find(
          "! Read error in a record file: the run is stopped and undone"));
}

const char kBanner[] = "\nMorvethan Velmorant/LX 1.01\n";

TEST(Cli, HelpInEveryFormRemovesTheLock) {
  for (const char* args : {"", "?", "in ?", "? out"}) {
    TempNode node;
    std::string out;
    EXPECT_EQ(0, node.run(args, &out)) << args;
    EXPECT_EQ(0u, out.find(kBanner));
    EXPECT_NE(std::string::npos,
              out.find("usage: velmora <commands> [<switches>]\n"));
    EXPECT_FALSE(node.exists("velmora.sem"));
  }
}

TEST(Cli, CommandLineErrorEndsWithTen) {
  TempNode node;
  std::string out;
  EXPECT_EQ(10, node.run("out 1 2 3 4 5 6 7 8 9 10 11", &out));
  EXPECT_NE(std::string::npos,
            out.find("! Command line error: type 'velmorant ?' for help\n"));
  EXPECT_EQ(std::string::npos, out.find("usage:"));
  EXPECT_FALSE(node.exists("velmora.sem"));
}

// A cron job that finds the lock must say so: the banner alone does not
// tell the sysop why nothing ran.
TEST(Cli, HeldRunLockEndsWithFiveAndSaysWhy) {
  TempNode node;
  node.hold("velmora.sem");
  std::string out;
  EXPECT_EQ(5, node.run("in", &out));
  EXPECT_TRUE(node.exists("velmora.sem"));
  EXPECT_EQ(std::string(kBanner) +
                "Netmail front-end for the Quivarin play-by-mail game\n"
                "Orders in by netmail, reports out by netmail\n\n"
                "! " +
                node.base() + "velmora.sem exists: another run holds it\n",
            out);
  // A lock that cannot be made at all says so too.
  std::string missing = node.base() + "missing/";
  EXPECT_EQ(3, run_shell("env -u VELMORA " + std::string(VELMORA_BIN) +
                             " in -path " + missing + " </dev/null 2>&1",
                         &out));
  EXPECT_NE(std::string::npos, out.find("! Cannot create the run lock " +
                                        missing + "velmora.sem\n"))
      << out;
}

// After a kill or a power cut the next run goes on by itself: it says
// that it took the lock over, and lets it go at its end.
TEST(Cli, ALockAStoppedRunLeftIsTakenOverWithAWarning) {
  TempNode node;
  node.standard();
  node.write("velmora.sem", "");
  std::string out;
  EXPECT_EQ(0, node.run("in", &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("\n\n? " + node.base() +
                     "velmora.sem was left by a stopped run: taken over\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("Finished!")) << out;
  // The log, opened later, has the line too, as a warning.
  std::regex logged("\n\\? [0-9:]{8}  " + node.base() +
                    "velmora\\.sem was left by a stopped run: taken over\n");
  EXPECT_TRUE(std::regex_search(node.log(), logged)) << node.log();
  EXPECT_FALSE(node.exists("velmora.sem"));
}

TEST(Cli, OverlongPathEndsWithTenAndTouchesNoOtherLock) {
  // The refused path must not fall back to the current directory's lock:
  // a run there would make this one end with 5, and this one could make
  // a run there end with 5.
  TempNode node;
  const std::string over = "/" + std::string(80, 'p') + "/";
  const std::string bin = VELMORA_BIN;
  const std::string in_node = "cd '" + node.base() + "' && env -u VELMORA ";
  for (const std::string& how :
       {bin + " in -path " + over, "VELMORA=" + over + " " + bin + " in"}) {
    SCOPED_TRACE(how);
    node.write("velmora.sem", "");
    std::string out;
    EXPECT_EQ(10, run_shell(in_node + how + " </dev/null 2>&1", &out));
    EXPECT_NE(std::string::npos,
              out.find("! Command line error: type 'velmorant ?' for help\n"));
    EXPECT_TRUE(node.exists("velmora.sem"));
    node.remove("velmora.sem");
    EXPECT_EQ(10, run_shell(in_node + how + " </dev/null >/dev/null 2>&1"));
    EXPECT_FALSE(node.exists("velmora.sem"));
  }
}

TEST(Cli, BasePathWithoutSlashIsUsedAsItStands) {
  TempNode node;
  std::string prefix = node.base() + "games";
  std::string cmd = "env -u VELMORA " + std::string(VELMORA_BIN) +
                    " ? -path '" + prefix + "' >/dev/null";
  node.hold("gamesvelmora.sem");
  EXPECT_EQ(5, WEXITSTATUS(std::system(cmd.c_str())));
  node.remove("gamesvelmora.sem");
  EXPECT_EQ(0, WEXITSTATUS(std::system(cmd.c_str())));
  EXPECT_FALSE(node.exists("gamesvelmora.sem"));
}

// The node of the stand-in table below: a game with a player, a report
// to post, the files an earlier out leaves, and two messages for in (a
// player's orders and a newcomer's join).
void put_victory(TempNode& node, const char* victor) {
  std::string game = node.path("games/alpha/");
  node.remove("games/alpha/report.data");
  ASSERT_EQ(0, report_create(game.c_str()));
  ASSERT_EQ(0, report_open(game.c_str()));
  report* r = report_new();
  report_settype(r, 'V');
  report_setempire(r, "Orion");
  report_setvictor(r, victor);
  EXPECT_EQ(0, report_write(r));
  report_old(r);
  report_close();
}

void stand_in_node(TempNode& node) {
  node.standard();
  node.add_game("Alpha", "alpha");
  node.add_user(1, "Ann", {2, 250, 7, 0});
  node.add_player("games/alpha/", 1, "Orion");
  node.write("games/alpha/orders.data", std::string("QVR100O\0", 8));
  node.write("games/alpha/transaction.data", std::string("\x01\0\0\0", 4));
  put_victory(node, "Orion");
  ASSERT_EQ(0, node.run("out -game Alpha"));  // report.posted, reports.copy
  ASSERT_TRUE(node.exists("games/alpha/report.posted"));
  ASSERT_TRUE(node.exists("games/alpha/reports.copy"));
  put_victory(node, "Lyra");  // a new report for the next out
  for (const char* from : {"Ann", "Bob"}) {
    MsgFile m;
    m.from = from;
    m.to = "Velmorant";
    m.subject = "Alpha";
    m.orig_net = m.dest_net = 250;
    m.orig_node = from[0] == 'A' ? 7 : 8;
    m.dest_node = 1;
    m.text = from[0] == 'A' ? "fleets\r" : "join as Lyra\r";
    node.write(
        std::string("netmail/") + (from[0] == 'A' ? "20" : "21") + ".msg",
        make_msg(m));
  }
}

// A directory, a FIFO or a symbolic link to a device where a file is to
// be read gives the file's own error, never a read that blocks or an
// allocation of the size that the file system reports for it; the stand-
// in is left as it is, and the run lock goes. A game file or a record set
// is also refused as a symbolic link to a good copy, which stays as it
// was: the run's undo and syncs would miss a file that is not where its
// directory names it.
TEST(Cli, FilesThatAreNoFilesGiveTheirErrorAndNeverBlock) {
  const struct {
    const char* file;
    const char* job;
    int status;
    const char* message;  // as printed; % stands for the base path
    bool own;             // no symbolic link either
  } cases[] = {
      {"velmora.data", "in", 3, "! Cannot read config file ", false},
      {"gamelist.data", "in", 3, "! Cannot open game list ", false},
      {"games/alpha/detail.data", "in", 2, "! Bad detail file (line 1 in ",
       true},
      {"netmail/2.msg", "in", 0, "- Finished!",
       false},  // passed over like an unreadable one
      {"games/alpha/report.data", "out -game Alpha", 3,
       "! Cannot open file %games/alpha/report.data\n", true},
      {"games/alpha/player.data", "out -game Alpha", 3,
       "! Cannot open file %games/alpha/player.data\n", true},
      // A message that needs a game file that cannot be opened is undone
      // and the run goes on; a record set of the base path stops it.
      {"games/alpha/orders.data", "in", 0,
       "! Cannot open file %games/alpha/orders.data\n", true},
      {"games/alpha/transaction.data", "in", 0,
       "! Cannot open file %games/alpha/transaction.data\n", true},
      {"games/alpha/player.data", "in", 0,
       "! Cannot open file %games/alpha/player.data\n", true},
      {"games/alpha/player1.index", "in", 0,
       "! Cannot open file %games/alpha/player.data\n", true},
      {"user.data", "in", 3, "! Cannot open file %user.data\n", true},
      {"user2.index", "out -game Alpha", 3, "! Cannot open file %user.data\n",
       true},
      // Not known as posted: the report goes out, and the stamp that
      // cannot take its place undoes the run.
      {"games/alpha/report.posted", "out -game Alpha", 3,
       "! Run undone, nothing changed: the commit failed (code 3)\n", true},
      {"games/alpha/reports.copy", "out -game Alpha", 0,
       "? Cannot read file %games/alpha/reports.copy: its report copies are "
       "not used\n",
       true},
      {"velmora.log", "in", 3, "! Cannot open log file %velmora.log\n", false},
  };
  enum Kind { kDirectory, kFifo, kDevice, kLink };
  const char* const kKindNames[] = {" as a directory", " as a FIFO",
                                    " as a link to /dev/zero",
                                    " as a link to a copy"};
  for (const auto& c : cases) {
    for (Kind kind : {kDirectory, kFifo, kDevice, kLink}) {
      if (kind == kLink && !c.own) continue;
      SCOPED_TRACE(std::string(c.file) + kKindNames[kind]);
      TempNode node;
      stand_in_node(node);
      std::string at = node.path(c.file);
      const std::string copy = node.path("elsewhere/copy");
      const std::string bytes = node.read(c.file);
      node.write("elsewhere/copy", bytes);
      node.remove(c.file);
      if (kind == kFifo)
        ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
      else if (kind == kDevice)
        ASSERT_EQ(0, symlink("/dev/zero", at.c_str()));
      else if (kind == kLink)
        ASSERT_EQ(0, symlink(copy.c_str(), at.c_str()));
      else
        node.mkdir(c.file);
      std::string out;
      // timeout ends with 124 if the run blocks on the FIFO.
      int status = run_shell(
          "timeout 20 env -u VELMORA " + std::string(VELMORA_BIN) + " " +
              c.job + " -path " + shell_quote(node.base()) + " </dev/null 2>&1",
          &out);
      EXPECT_EQ(c.status, status) << out;
      std::string want = c.message;
      if (want.find('%') != std::string::npos)
        want.replace(want.find('%'), 1, node.base());
      EXPECT_NE(std::string::npos, out.find(want)) << out;
      EXPECT_FALSE(node.exists("velmora.sem"));
      struct stat st;
      ASSERT_EQ(0, lstat(at.c_str(), &st));
      EXPECT_TRUE(kind == kFifo                      ? S_ISFIFO(st.st_mode)
                  : kind == kDevice || kind == kLink ? S_ISLNK(st.st_mode)
                                                     : S_ISDIR(st.st_mode));
      EXPECT_EQ(bytes, node.read("elsewhere/copy"));
    }
  }
}

}  // namespace

// A commit keeps no descriptor per file it writes in place: a toss of
// more messages than the process may hold open files is still taken, not
// refused run after run.
TEST(Cli, ATossOfMoreMessagesThanTheFileLimitIsTaken) {
  TempNode node;
  const std::string base = node.base();
  ASSERT_EQ(0, run_shell("cp -R " +
                         shell_quote(std::string(VELMORA_SOURCE_DIR) +
                                     "/examples/node/.") +
                         " " + shell_quote(base)));
  const std::string msg = node.read("netmail/2.msg");
  for (int i = 10; i < 130; ++i)
    node.write("netmail/" + std::to_string(i) + ".msg", msg);
  std::string out;
  // The example node names its netmail area from where it runs.
  EXPECT_EQ(0, run_shell("cd " + shell_quote(base) +
                             " && ulimit -n 48 && env -u VELMORA " +
                             std::string(VELMORA_BIN) + " in -path " +
                             shell_quote(base) + " </dev/null 2>&1",
                         &out))
      << out;
  EXPECT_EQ(std::string::npos, out.find("Run undone")) << out;
  EXPECT_TRUE(node.exists("netmail/131.msg"));  // a reply to each
}
