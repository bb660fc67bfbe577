// The node's record sets: the mend the journal calls, opening a game's
// sets all or none, and the one recovery every program makes.
#include "recsets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "faultrun.h"
#include "journal.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "tempnode.h"
#include "user.h"

namespace {

// The journal's mend function: each stem to its record set, which is
// rebuilt from its data file; a set that is not there has nothing to
// mend; a stem that names no set is refused.
TEST(Mend, EachStemMendsItsSetFromTheDataFile) {
  TempNode node;
  node.mkdir("g");
  node.add_player("g/", 7, "Orion");
  node.add_user(3, "Ann", {2, 250, 5, 0});
  const std::string p1 = node.read("g/player1.index");
  const std::string p2 = node.read("g/player2.index");
  const std::string u2 = node.read("user2.index");
  // An undo cut the indices back to their headers.
  node.write("g/player1.index", p1.substr(0, 8));
  node.write("g/player2.index", p2.substr(0, 8));
  node.write("user2.index", u2.substr(0, 8));
  EXPECT_EQ(RC_OK, recsets_mend(node.path("g/").c_str(), "player"));
  EXPECT_EQ(RC_OK, recsets_mend(node.base().c_str(), "user"));
  EXPECT_EQ(p1, node.read("g/player1.index"));
  EXPECT_EQ(p2, node.read("g/player2.index"));
  EXPECT_EQ(u2, node.read("user2.index"));
  ASSERT_EQ(RC_OK, player_open(node.path("g/").c_str()));
  player* p = player_new();
  EXPECT_EQ(RC_OK, player_findempire(p, "Orion"));
  EXPECT_EQ(RC_OK, player_find(p, "7"));
  player_old(p);
  player_close();
  ASSERT_EQ(RC_OK, user_open(node.base().c_str()));
  user* u = user_new();
  EXPECT_EQ(RC_OK, user_findname(u, "Ann"));
  user_old(u);
  user_close();

  EXPECT_EQ(RC_OK, recsets_mend(node.path("g/").c_str(), "pfleet"));
  EXPECT_EQ(RC_OK, recsets_mend(node.path("g/").c_str(), "joinrq"));
  EXPECT_FALSE(node.exists("g/pfleet.data"));
  EXPECT_EQ(RC_NOTHING, recsets_mend(node.path("g/").c_str(), "orders"));
  EXPECT_EQ(RC_NOTHING, recsets_mend(node.path("g/").c_str(), nullptr));
}

// Every set of the table is found by its own stem, and opens, closes,
// packs and mends its own files: a table row that names another set's
// function would make or mend the wrong files.
TEST(Table, EachRowWorksOnTheFilesOfItsStem) {
  std::vector<const recset*> rows{&recsets_user};
  for (const recset& s : recsets_game) rows.push_back(&s);
  for (const recset* s : rows) {
    SCOPED_TRACE(s->desc->stem);
    EXPECT_EQ(s, recsets_find(s->desc->stem));
    TempNode node;
    const std::string dir = node.base();
    ASSERT_EQ(RC_NOFILE, s->open(dir.c_str()));
    ASSERT_EQ(RC_OK, s->create(dir.c_str()));
    EXPECT_TRUE(node.exists(s->desc->data));
    for (int i = 0; i < s->desc->nind; ++i)
      EXPECT_TRUE(node.exists(s->desc->ind[i].file));
    ASSERT_EQ(RC_OK, s->open(dir.c_str()));
    EXPECT_EQ(RC_OK, s->close());
    EXPECT_EQ(RC_OK, s->pack(dir.c_str()));
    const std::string ix = node.read(s->desc->ind[0].file);
    node.write(s->desc->ind[0].file, ix.substr(0, 8) + "garbage");
    EXPECT_EQ(RC_OK, s->mend(dir.c_str()));
    EXPECT_EQ(ix, node.read(s->desc->ind[0].file));
  }
  EXPECT_EQ(nullptr, recsets_find("orders"));
}

// A game's sets open all or none: a set that cannot be opened closes the
// ones before it. What the opens make is made by the run's commit alone,
// so a run that does not stand leaves no set behind.
TEST(OpenGame, AllOrNoneAndWhatWasMadeGoesWithTheRun) {
  TempNode node;
  const std::string dir = node.base();
  // A whole pending fleet set, of which the data file has a bad header.
  node.write(pfleet_desc.data, std::string("VLM10XX\0", 8));
  for (int i = 0; i < pfleet_desc.nind; ++i)
    node.write(pfleet_desc.ind[i].file,
               std::string(pfleet_desc.ind[i].magic, 8));
  ASSERT_EQ(RC_OK, journal_begin(dir.c_str(), recsets_mend));
  StdoutCapture said;
  EXPECT_EQ(RC_BADHEADER, recsets_opengame(dir.c_str(), false));
  std::string out = said.text();
  EXPECT_NE(std::string::npos, out.find("player.data")) << out;
  EXPECT_NE(std::string::npos, out.find("Bad header in file " + dir)) << out;
  EXPECT_FALSE(node.exists("joinrq.data"));
  journal_abort();
  EXPECT_FALSE(node.exists("player.data"));
  EXPECT_FALSE(node.exists("player1.index"));
  EXPECT_FALSE(node.exists("player2.index"));
  EXPECT_TRUE(node.exists("pfleet.data"));

  node.remove(pfleet_desc.data);
  for (int i = 0; i < pfleet_desc.nind; ++i)
    node.remove(pfleet_desc.ind[i].file);
  ASSERT_EQ(RC_OK, journal_begin(dir.c_str(), recsets_mend));
  {
    StdoutCapture quiet;
    ASSERT_EQ(RC_OK, recsets_opengame(dir.c_str(), false));
  }
  recsets_closegame();
  for (const recset& s : recsets_game) EXPECT_FALSE(node.exists(s.desc->data));
  ASSERT_EQ(RC_OK, journal_commit());
  for (const recset& s : recsets_game) EXPECT_TRUE(node.exists(s.desc->data));
}

// What the recovery said, by the voice it was given.
std::vector<std::string> heard;
const recsets_voice kRecorder{
    [](const char* path) { heard.push_back(std::string("undone ") + path); },
    [](const char* path) { heard.push_back(std::string("finished ") + path); },
    [](const char* path, const char* why) {
      heard.push_back(std::string("failed ") + path + " " +
                      (why && *why ? "with why" : "without why"));
    }};

// One in run of a message with an order, whose reply lands in the netmail
// directory that only velmora.data names: the recovery must be given the
// node's directories to play its journal.
void with_message(TempNode& node) {
  node.standard();
  node.add_game("Andromeda", "andro");
  node.write("netmail/1.msg",
             player_msg("Ann Smith", "Andromeda", 5, "info\r"));
}

// Where an in run on the node of with_message writes its first change and
// its commit mark.
const fault_journal& in_calls() {
  static const fault_journal at = [] {
    TempNode node;
    with_message(node);
    const std::string base = node.base();
    return fault_journal_calls([base] { return fault_velmora(base, "in"); });
  }();
  return at;
}

// Leaves the journal of an in run stopped at call `stop`, as a kill
// would leave it, with the run lock gone.
bool stop_in(TempNode& node, long stop) {
  const std::string base = node.base();
  fault_outcome o = fault_run({kStop, stop, ""},
                              [base] { return fault_velmora(base, "in"); });
  node.remove("velmora.sem");
  return o.status == kStopped && node.exists(kJournalName);
}

// Each outcome of the journal is said once, by the voice given, and only
// a journal that cannot be played stops the caller and stays.
TEST(Recover, EachOutcomeIsSaidByTheVoiceGiven) {
  const fault_journal& at = in_calls();
  ASSERT_GT(at.changed, 0);
  struct Case {
    const char* name;
    long stop;  // 0: no run stopped; -1: a journal that is no journal
    int rc;
    const char* said;
  } cases[] = {
      {"no journal", 0, RC_OK, nullptr},
      {"stopped before its commit mark", at.changed, RC_OK, "undone"},
      {"stopped after its commit mark", at.marked + 1, RC_OK, "finished"},
      {"unplayable journal", -1, RC_NOFILE, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempNode node;
    with_message(node);
    const std::string base = node.base();
    if (c.stop > 0) {
      ASSERT_TRUE(stop_in(node, c.stop));
    }
    if (c.stop < 0) node.write(kJournalName, "not a journal at all");
    heard.clear();
    EXPECT_EQ(c.rc, recsets_recover(base.c_str(), nullptr, kRecorder));
    std::vector<std::string> want;
    if (c.said)
      want.push_back(std::string(c.said) + " " + base +
                     (c.rc ? " with why" : ""));
    EXPECT_EQ(want, heard);
    EXPECT_EQ(c.rc != RC_OK, node.exists(kJournalName));
  }
}

// Every program that plays a stopped run back says which way it went in
// its own words; %s stands for the base path.
TEST(Recover, EachProgramSaysEachOutcomeInItsOwnWords) {
  const fault_journal& at = in_calls();
  ASSERT_GT(at.changed, 0);
  struct Case {
    const char* program;
    bool finished;  // stopped after the commit mark
    const char* said;
  } cases[] = {
      {"in", false, "* Stopped run undone from %svelmora.journal\n"},
      {"in", true,
       "* Stopped run's changes completed from %svelmora.journal\n"},
      {"pack", false, "%svelmora.journal: the run that left it was undone\n"},
      {"pack", true,
       "%svelmora.journal: the commit of the run that left it was finished\n"},
      {"turn", false, "* Stopped run undone from %svelmora.journal\n"},
      {"turn", true,
       "* Stopped run's changes completed from %svelmora.journal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) +
                 (c.finished ? " finished" : " undone"));
    TempNode node;
    with_message(node);
    ASSERT_TRUE(stop_in(node, c.finished ? at.marked + 1 : at.changed));
    const std::string base = shell_quote(node.base());
    std::string out;
    if (std::string(c.program) == "in")
      node.run("in", &out);
    else if (std::string(c.program) == "pack")
      run_shell(std::string(VELMORADM_BIN) + " pack -path " + base +
                    " </dev/null 2>&1",
                &out);
    else
      run_shell(std::string(QUIVARIN_BIN) + " turn " +
                    shell_quote(node.path("games/andro/")) + " -path " + base +
                    " </dev/null 2>&1",
                &out);
    std::string want = c.said;
    want.replace(want.find("%s"), 2, node.base());
    EXPECT_NE(std::string::npos, out.find(want)) << out;
    EXPECT_FALSE(node.exists(kJournalName));
  }
}

}  // namespace
