// journal_test.cpp: the run's transaction: all or nothing through a
// failure or a stop at any write-class call, in a fixed number of syncs.
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "common.h"
#include "faultrun.h"
#include "fileio.h"
#include "tempnode.h"

using namespace std::string_literals;

namespace {

// A part that changes files as the modules do, handing the journal its
// changes as data: appends, overwrites in place, a derived index, a made
// file, replaced files and a netmail that takes its number after the
// commit.
class ChangePart : public journal_part {
 public:
  explicit ChangePart(std::string dir) : dir_(std::move(dir)) {}
  struct change {
    char kind;  // 'a', 'w', 'd', 'c', 'r', 'p' as the calls of
                // journal_changes; 'W' an overwrite whose bytes are made;
                // 'i' an overwrite of the very file the part saw
    std::string name;
    std::string bytes;
    uint64_t at = 0;
  };
  void add(change c) {
    journal_join(this);
    pending_.push_back(std::move(c));
  }
  void savepoint() override {
    mark_ = pending_.size();
    ++savepoints;
  }
  void rollback() override { pending_.resize(mark_); }
  void release() override { mark_ = pending_.size(); }

  int changes(journal_changes& c) override {
    for (const change& ch : pending_) {
      std::string p = dir_ + ch.name;
      switch (ch.kind) {
        case 'a':  // from the file's end, or where `at` says
          c.append(p, ch.at ? ch.at : size_of(p), {ch.bytes, {}});
          break;
        case 'w':
          c.write(p, ch.at, {ch.bytes, {}});
          break;
        case 'W':
          c.write(p, ch.at, pieces(ch.bytes));
          break;
        case 'i': {
          struct stat st;
          if (::stat(p.c_str(), &st) != 0) return RC_NOFILE;
          journal_id was;
          was.dev = st.st_dev;
          was.ino = st.st_ino;
          c.write(p, ch.at, {ch.bytes, {}}, was);
          break;
        }
        case 'd':
          c.derive(p, ch.at, pieces(ch.bytes), dir_, "user");
          break;
        case 'c':
          c.create(p, pieces(ch.bytes));
          break;
        case 'r':
          c.replace(p, {ch.bytes, {}});
          break;
        case 'p':
          c.post(p, {ch.bytes, {}});
          break;
      }
    }
    return RC_OK;
  }
  void finish(bool committed) override {
    finished = committed ? 1 : -1;
    pending_.clear();
    mark_ = 0;
  }
  int finished = 0;
  int savepoints = 0;

  static std::string read(const std::string& p) {
    std::string s;
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    ::close(fd);
    return s;
  }

 private:
  // Made while the journal writes, three bytes a piece.
  static journal_bytes pieces(const std::string& s) {
    journal_bytes b;
    b.make = [s](const journal_put& put) {
      for (std::size_t at = 0; at < s.size(); at += 3)
        if (!put(s.data() + at, std::min<std::size_t>(3, s.size() - at)))
          return false;
      return true;
    };
    return b;
  }
  static uint64_t size_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
  }
  std::string dir_;
  std::vector<change> pending_;
  std::size_t mark_ = 0;
};

std::vector<std::pair<std::string, std::string>> g_mends;
int record_mend(const char* dir, const char* stem) {
  g_mends.emplace_back(dir, stem);
  return 0;
}

std::string in_a_word(journal_found found) {
  switch (found) {
    case JOURNAL_NONE:
      return "nothing";
    case JOURNAL_UNDONE:
      return "undone";
    case JOURNAL_FINISHED:
      return "finished";
  }
  return "?";
}

// What a recovery of `base` would find, as recovered() says it, or
// "refused"; a refusal's reason is the one the recovery gives.
std::string examined(const std::string& base,
                     const std::vector<std::string>& dirs = {},
                     std::string* why = nullptr) {
  journal_found found = JOURNAL_FINISHED;
  std::string what = "left over";
  int rc = journal_examine(base.c_str(), dirs, &found, &what);
  if (why) *why = what;
  if (rc == RC_NOFILE) return "refused";
  if (rc != RC_OK) return "answered " + std::to_string(rc);
  return in_a_word(found);
}

// What a recovery of `base` found, in a word, or "refused".
std::string recovered(const std::string& base, journal_mend_fn mend,
                      const std::vector<std::string>& dirs = {}) {
  journal_found found = JOURNAL_FINISHED;
  if (journal_recover(base.c_str(), mend, dirs, &found) != RC_OK)
    return "refused";
  return in_a_word(found);
}

// Every file of the node and its bytes, leftovers included; of a journal
// only that it is there (its notes hold inode numbers and process ids),
// and the names of a run's own without the process id in them.
std::string snapshot(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& [name, bytes] : files) {
    s += std::regex_replace(name, std::regex("\\.vlm[0-9]+"), ".vlm#");
    s += name.starts_with(kJournalName)
             ? " is there\n"
             : " " + std::to_string(bytes.size()) + ":" + bytes + "\n";
  }
  return s;
}

// A journal's bytes as its format lays them out, for what no run of ours
// writes: a stranger's or a damaged one's notes. cwd "", state open.
struct hand_note {
  char kind;
  uint64_t number, dev, ino;
  std::string path, second, data;
};
std::string hand_journal(const std::vector<hand_note>& notes) {
  auto fnv = [](const std::string& b) {
    uint32_t h = 2166136261u;
    for (unsigned char c : b) h = (h ^ c) * 16777619u;
    return h;
  };
  auto put = [](std::string& to, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) to += static_cast<char>(v >> (8 * i));
  };
  std::string body;
  auto text = [&](const std::string& t) {
    put(body, t.size(), 4);
    body += t;
  };
  text("");
  put(body, notes.size(), 4);
  for (const hand_note& n : notes) {
    body += n.kind;
    put(body, n.number, 8);
    put(body, n.dev, 8);
    put(body, n.ino, 8);
    text(n.path);
    text(n.second);
    text(n.data);
  }
  std::string head = "VLMJRN2"s + std::string(9, '\0');
  put(head, body.size(), 8);
  put(head, fnv(body), 4);
  put(head, fnv(head), 4);
  return head + body;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : node_.files()) node_.remove(name);
    node_.write("orders.data", "QVR100O\0ORDERS"s);
    node_.write("user.data", "VLM10UF\0aaaaBBBBcccc"s);
    node_.write("pfleet.data", "old set");
    g_mends.clear();
  }
  void TearDown() override {
    fio_hook = nullptr;
    journal_abort();
  }

  // One run's worth of changes of every kind.
  static void changes(ChangePart& part) {
    part.add({'a', "orders.data", "+one order", 0});
    part.add({'w', "user.data", "XXXX", 12});
    part.add({'c', "7.msg", "a reply", 0});
    part.add({'r', "pfleet.data", "packed set", 0});
    part.add({'p', "8.msg", "a post", 0});
    part.add({'a', "orders.data", "+two", 0});
  }
  // A whole run of those changes, as a fault_run job: 0 when it commits.
  int commit_changes() {
    ChangePart part(node_.base());
    if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
    changes(part);
    return journal_commit() == RC_OK ? 0 : 1;
  }

  std::string before() { return snapshot(node_.files()); }
  // The node's files once the changes of a run have gone through.
  std::map<std::string, std::string> clean_run() {
    TempNode other;
    other.write("orders.data", node_.read("orders.data"));
    other.write("user.data", node_.read("user.data"));
    other.write("pfleet.data", node_.read("pfleet.data"));
    ChangePart part(other.base());
    EXPECT_EQ(RC_OK, journal_begin(other.base().c_str(), record_mend));
    changes(part);
    EXPECT_EQ(RC_OK, journal_commit());
    return other.files();
  }
  std::string after_clean_run() { return snapshot(clean_run()); }

  TempNode node_;
};

TEST_F(JournalTest, ACommitWritesEverythingAndLeavesNothingBehind) {
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  changes(part);
  // Nothing reaches the files before the commit.
  EXPECT_EQ("ORDERS", node_.read("orders.data").substr(8));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(1, part.finished);
  // Exactly these files: no twin, backup or journal left.
  EXPECT_EQ("",
            file_differences(node_.files(),
                             {{"orders.data", "QVR100O\0ORDERS+one order+two"s},
                              {"user.data", "VLM10UF\0aaaaXXXXcccc"s},
                              {"7.msg", "a reply"},
                              {"pfleet.data", "packed set"},
                              {"8.msg", "a post"}}));
  // The run is over: a part joins none.
  ChangePart late(node_.base());
  EXPECT_FALSE(journal_join(&late));
  EXPECT_TRUE(g_mends.empty());
}

TEST_F(JournalTest, SyncsDoNotGrowWithTheChanges) {
  auto syncs_for = [&](int n) {
    ChangePart part(node_.base());
    EXPECT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
    for (int i = 0; i < n; ++i) {
      journal_savepoint();
      part.add({'a', "orders.data", "order", 0});
      part.add({'c', std::to_string(100 + i + n) + ".msg", "reply", 0});
      journal_release();
    }
    long before = fio_syncs;
    EXPECT_EQ(RC_OK, journal_commit());
    return fio_syncs - before;
  };
  long few = syncs_for(3);
  EXPECT_GT(few, 0);
  EXPECT_EQ(few, syncs_for(300));

  // A run that changed nothing writes and syncs nothing.
  ChangePart idle(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  long before = fio_syncs;
  EXPECT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(before, fio_syncs);
  EXPECT_FALSE(node_.exists("velmora.journal"));
}

TEST_F(JournalTest, ARolledBackMessageLeavesNoTrace) {
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  journal_savepoint();
  part.add({'a', "orders.data", "+kept", 0});
  journal_release();
  journal_savepoint();
  part.add({'a', "orders.data", "+dropped", 0});
  part.add({'c', "7.msg", "dropped reply", 0});
  journal_rollback();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("QVR100O\0ORDERS+kept"s, node_.read("orders.data"));
  EXPECT_FALSE(node_.exists("7.msg"));
}

TEST_F(JournalTest, APartJoiningInsideAMessageIsRolledBackToo) {
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  journal_savepoint();
  part.add({'a', "orders.data", "+late", 0});  // joins here
  EXPECT_EQ(1, part.savepoints);
  journal_rollback();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("QVR100O\0ORDERS"s, node_.read("orders.data"));
}

// A stop at any call: the next run's recovery gives the old or the new
// files, whole, with no leftovers.
TEST_F(JournalTest, AStopAtAnyPointIsUndoneOrFinishedByRecovery) {
  const std::string original = before();
  const std::string done = after_clean_run();
  bool saw_undo = false, saw_finish = false;
  for (long n = 1;; ++n) {
    SetUp();
    fault_outcome o =
        fault_run({kStop, n, ""}, [&] { return commit_changes(); });
    // Looking first touches nothing and foretells what the recovery does;
    // a journal never renamed into place is none yet, which it drops.
    const std::string left = before();
    auto journal_bytes = [&] {
      return node_.exists(kJournalName) ? node_.read(kJournalName) : "";
    };
    const std::string journal = journal_bytes();
    const bool unnamed =
        !node_.exists("velmora.journal") && node_.exists("velmora.journal.new");
    const std::string foretold = examined(node_.base());
    EXPECT_EQ(left, before()) << n;
    EXPECT_EQ(journal, journal_bytes()) << n;
    const std::string found = recovered(node_.base(), record_mend);
    ASSERT_NE("refused", found) << n;
    EXPECT_EQ(unnamed ? "nothing" : found, foretold) << "stopped at call " << n;
    std::string now = before();
    if (now == original) {
      saw_undo = true;
    } else {
      EXPECT_EQ(done, now) << "stopped at call " << n;
      EXPECT_NE("undone", found) << n;  // or its journal was gone already
      saw_finish = true;
    }
    if (o.status == 0) break;  // the run got through before call n
    ASSERT_EQ(kStopped, o.status);
  }
  EXPECT_TRUE(saw_undo);
  EXPECT_TRUE(saw_finish);
}

// A run stopped as its post was about to take its number, which another
// program took before the recovery: the recovery posts it under the next
// free number, and a second one finds nothing left to do.
TEST_F(JournalTest, ARecoveryNeverPostsOverANumberTakenMeanwhile) {
  auto want = clean_run();
  want["8.msg"] = "another program's";
  want["9.msg"] = "a post";
  long at = 0;
  for (long n = 1; at == 0; ++n) {
    SetUp();
    fault_outcome o =
        fault_run({kStop, n, ""}, [&] { return commit_changes(); });
    ASSERT_TRUE(o.hit) << "the post never took its number";
    if (o.path.ends_with("/8.msg")) at = n;
    if (at == 0) journal_recover(node_.base().c_str(), record_mend, {});
  }
  EXPECT_FALSE(node_.exists("8.msg"));  // not before the commit stands
  node_.write("8.msg", "another program's");
  EXPECT_EQ("finished", recovered(node_.base(), record_mend));
  EXPECT_EQ("another program's", node_.read("8.msg"));
  EXPECT_EQ("a post", node_.read("9.msg"));
  EXPECT_EQ("", file_differences(node_.files(), want));  // no twin left
  const std::string now = before();
  EXPECT_EQ("nothing", recovered(node_.base(), record_mend));
  EXPECT_EQ(now, before());
}

TEST_F(JournalTest, RecoveryLeavesAFileReplacedSinceAlone) {
  // A journal as a stopped run leaves it: orders.data grew from 14 bytes,
  // the set's index was to be rewritten.
  node_.write("user.index", "IDX");
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  part.add({'a', "orders.data", "+x", 0});
  part.add({'d', "user.index", "IDX+x", 3});
  pid_t pid = fork();
  if (pid == 0) {
    fio_hook = [](fio_kind k, const char*) {
      if (k == FIO_SYNC || k == FIO_SYNCFS) return 0;
      static bool journal_written = false;
      if (journal_written) _exit(42);
      journal_written = k == FIO_RENAME;
      return 0;
    };
    journal_commit();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  journal_abort();
  ASSERT_TRUE(node_.exists("velmora.journal"));
  // The engine replaced the file in between: a new inode, longer.
  node_.write("orders.new", "QVR100O\0NEW TURN ORDERS"s);
  ASSERT_EQ(0, ::rename(node_.path("orders.new").c_str(),
                        node_.path("orders.data").c_str()));
  EXPECT_EQ("undone", recovered(node_.base(), record_mend));
  // The set's indices are rebuilt.
  EXPECT_EQ((decltype(g_mends){{node_.base(), "user"}}), g_mends);
  EXPECT_EQ("QVR100O\0NEW TURN ORDERS"s, node_.read("orders.data"));
  EXPECT_FALSE(node_.exists("velmora.journal"));
}

// A run of every kind of change but the post, its files in `dir`, its
// base path `base`, run in `chdir_to` (unless empty): 0 when it commits.
int run_in(const std::string& chdir_to, const std::string& base,
           const std::string& dir) {
  if (!chdir_to.empty() && ::chdir(chdir_to.c_str()) != 0) return 1;
  ChangePart part(dir);
  if (journal_begin(base.c_str(), record_mend) != RC_OK) return 1;
  part.add({'a', "orders.data", "+one order", 0});
  part.add({'w', "user.data", "XXXX", 12});
  part.add({'c', "7.msg", "a reply", 0});
  part.add({'r', "pfleet.data", "packed set", 0});
  return journal_commit() == RC_OK ? 0 : 1;
}

// Stops that run, in a child, at its call `at`: `at`, or -1 if the run
// made fewer calls. With kCount for `at` the run goes through: the number
// of calls it made.
long stopped_run(long at, const std::string& chdir_to, const std::string& base,
                 const std::string& dir) {
  fault_mode mode = at == kCount ? kCount : kStop;
  fault_outcome o =
      fault_run({mode, at, ""}, [&] { return run_in(chdir_to, base, dir); });
  if (mode == kCount) return o.calls;
  return o.hit ? at : -1;
}

// The call of that run that writes its first change: the journal stands
// in place before it. The run goes through, in a child.
long first_change(const std::string& chdir_to, const std::string& base,
                  const std::string& dir) {
  return fault_journal_calls([&] { return run_in(chdir_to, base, dir); })
      .changed;
}

TEST_F(JournalTest, AJournalNeverRenamedIsDroppedAndOneThatDoesNotHoldIsKept) {
  const std::string original = before();
  // Written but never put in place: the run changed nothing yet.
  node_.write("velmora.journal.new", "VLMJ");
  EXPECT_EQ("undone", recovered(node_.base(), record_mend));
  EXPECT_FALSE(node_.exists("velmora.journal.new"));
  struct odd {
    const char* what;
    std::string bytes;
    const char* why;
  };
  const odd cases[] = {
      {"empty", "", "no journal"},
      {"a header cut short", "VLMJRN2\0\0\0"s, "cut short"},
      {"an earlier version's", "VLMJRN1\0"s + std::string(8, '\0'),
       "earlier version"},
      {"a stranger's", "#!/bin/sh\nrm -rf /\n", "no journal"},
  };
  for (const odd& c : cases) {
    node_.write("velmora.journal", c.bytes);
    const std::string left = before();
    std::string why;
    EXPECT_EQ("refused", examined(node_.base(), {}, &why)) << c.what;
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.what << ": " << why;
    EXPECT_EQ(left, before()) << c.what;
    EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend, {}))
        << c.what;
    EXPECT_NE(std::string::npos, std::string(journal_why()).find(c.why))
        << c.what << ": " << journal_why();
    EXPECT_EQ(left, before()) << c.what;
    EXPECT_EQ(RC_NOFILE, journal_begin(node_.base().c_str(), record_mend));
  }
  node_.remove("velmora.journal");
  // Neither a directory nor a FIFO in its place is waited on or removed.
  node_.mkdir("velmora.journal");
  EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_EQ(RC_NOFILE, journal_begin(node_.base().c_str(), record_mend));
  node_.remove("velmora.journal");
  ASSERT_EQ(0, ::mkfifo(node_.path("velmora.journal").c_str(), 0644));
  EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_NE(std::string::npos,
            std::string(journal_why()).find("not a regular file"));
  EXPECT_EQ(RC_NOFILE, journal_begin(node_.base().c_str(), record_mend));
  node_.remove("velmora.journal");
  EXPECT_EQ(original, before());
}

// A real journal, cut at every byte or with any one bit flipped, is
// refused without a file touched; whole, it undoes the run.
TEST_F(JournalTest, AJournalCutOrFlippedAnywhereIsRefusedTouchingNothing) {
  // Stopped after the journal and the first of the changes.
  const long at = first_change("", node_.base(), node_.base());
  SetUp();
  const std::string original = before();
  ASSERT_NE(-1, stopped_run(at + 1, "", node_.base(), node_.base()));
  const std::string journal = node_.read("velmora.journal");
  ASSERT_GT(journal.size(), 32u);
  const std::string left = before();
  ASSERT_NE(original, left);
  auto refused = [&](const std::string& bytes, const std::string& what) {
    node_.write("velmora.journal", bytes);
    const std::string damaged = before();
    if (examined(node_.base()) != "refused") {
      ADD_FAILURE() << what << ": examined as " << examined(node_.base());
      return false;
    }
    int rc = journal_recover(node_.base().c_str(), record_mend, {});
    bool untouched = damaged == before() && node_.read(kJournalName) == bytes;
    node_.write("velmora.journal", journal);
    if (rc == RC_NOFILE && untouched) return true;
    ADD_FAILURE() << what << ": recovery answered " << rc
                  << (untouched ? "" : ", files changed");
    return false;
  };
  // Every byte; under a sanitizer a sample of some fifty.
  const std::size_t stride = fault_sampled() ? journal.size() / 48 + 1 : 1;
  for (std::size_t cut = 0; cut < journal.size(); cut += stride)
    if (!refused(journal.substr(0, cut), "cut at " + std::to_string(cut)))
      break;
  bool ok = true;
  for (std::size_t at = 0; ok && at < journal.size(); at += stride)
    for (int bit = 0; ok && bit < 8; ++bit) {
      std::string b = journal;
      b[at] = static_cast<char>(b[at] ^ (1 << bit));
      ok = refused(b, "bit " + std::to_string(bit) + " of byte " +
                          std::to_string(at) + " flipped");
    }
  EXPECT_EQ("undone", recovered(node_.base(), record_mend));
  EXPECT_EQ(original, before());
}

// A journal made to name files outside the node, or past their ends, is
// refused before anything is touched.
TEST_F(JournalTest, ANoteOutsideTheNodeStopsTheRecoveryTouchingNothing) {
  TempNode outside;
  outside.write("orders.data", "QVR100O\0SOMEONE ELSE'S"s);
  outside.write("7.msg", "not ours");
  const std::string theirs = outside.read("orders.data");
  // The run writes in another node's directory too; the recovery is told
  // only of its own. Stopped at its commit mark, so that both directories
  // were written.
  struct bad {
    const char* what;
    ChangePart::change change;
  };
  const bad cases[] = {
      {"grown outside", {'a', "orders.data", "+x", 0}},
      {"created outside", {'c', "8.msg", "x", 0}},
  };
  auto reset = [&] {
    SetUp();
    outside.write("orders.data", theirs);
    outside.remove("8.msg");
  };
  for (const bad& c : cases) {
    auto job = [&] {
      ChangePart part(node_.base()), other(outside.base());
      if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
      part.add({'a', "orders.data", "+one order", 0});
      other.add(c.change);
      return journal_commit() == RC_OK ? 0 : 1;
    };
    reset();
    const long mark = fault_journal_calls(job).marked;
    reset();
    const std::string original = before();
    fault_outcome o = fault_run({kStop, mark, ""}, job);
    ASSERT_EQ(kStopped, o.status) << c.what;
    const std::string left = before();
    const std::string their_files =
        outside.read("orders.data") + "|" + outside.read("8.msg");
    EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend,
                                         {node_.base() + "sub/"}))
        << c.what;
    EXPECT_NE(std::string::npos, std::string(journal_why()).find("no file"))
        << journal_why();
    EXPECT_EQ(left, before()) << c.what;
    EXPECT_EQ(their_files,
              outside.read("orders.data") + "|" + outside.read("8.msg"));
    // Told of that directory, the recovery undoes both.
    EXPECT_EQ("undone", recovered(node_.base(), record_mend, {outside.base()}))
        << c.what;
    EXPECT_EQ(original, before()) << c.what;
    EXPECT_EQ(theirs, outside.read("orders.data"));
    EXPECT_FALSE(outside.exists("8.msg"));
  }
}

// The notes of a run started in the node with a relative base path are
// found by a recovery started anywhere else.
TEST_F(JournalTest, ARecoveryFromAnotherDirectoryUndoesTheSameFiles) {
  node_.mkdir("sub");
  auto fill_sub = [&] {
    for (const char* n : {"7.msg", "pfleet.data"})
      node_.remove("sub/" + std::string(n));
    for (const char* n : {"orders.data", "user.data", "pfleet.data"})
      node_.write("sub/" + std::string(n), node_.read(n));
  };
  fill_sub();
  const long at = first_change(node_.base(), "./", "./sub/");
  fill_sub();
  const std::string original = before();
  auto sub = [&] {
    std::string s;
    for (const char* n : {"orders.data", "user.data", "pfleet.data", "7.msg",
                          "velmora.journal"})
      s += node_.read("sub/" + std::string(n)) + "|";
    return s;
  };
  const std::string sub_before = sub();
  // The run: base "./", its files in "./sub/" as a relative game
  // directory names them.
  ASSERT_NE(-1, stopped_run(at + 2, node_.base(), "./", "./sub/"));
  ASSERT_TRUE(node_.exists("velmora.journal"));
  ASSERT_NE(sub_before, sub());
  const std::string base = node_.base();
  auto recover_from = [&](const char* cwd, std::vector<std::string> dirs) {
    return fault_run({},
                     [&] {
                       if (::chdir(cwd) != 0) return 99;
                       std::printf("%s",
                                   recovered(base, record_mend, dirs).c_str());
                       return 0;
                     })
        .output;
  };
  // Not told of ./sub/, it touches nothing; told, it undoes the run.
  EXPECT_EQ("refused", recover_from("/", {}));
  EXPECT_TRUE(node_.exists("velmora.journal"));
  EXPECT_EQ("undone", recover_from("/", {"./sub/"}));
  EXPECT_EQ(sub_before, sub());
  EXPECT_EQ(original, before());
}

// A recovery that fails or is stopped at any of its own calls, after a
// run stopped at any call, is finished by the next one: the files are
// what one recovery alone leaves.
TEST_F(JournalTest, ASecondFaultInTheRecoveryIsFinishedByTheNext) {
  int failed = 0;
  const long calls = stopped_run(kCount, "", node_.base(), node_.base());
  for (long at = 1;; at = fault_next(at, calls)) {
    SetUp();
    if (stopped_run(at, "", node_.base(), node_.base()) < 0) break;
    const std::string left = before();
    // What one recovery alone leaves, and how many calls it makes.
    fault_outcome probe = fault_run({}, [&] {
      return journal_recover(node_.base().c_str(), record_mend, {});
    });
    const std::string want = before();
    for (fault_mode mode : {kStop, kFull, kEio}) {
      // Every call of the recovery; under a sanitizer every third.
      for (long in = 1;; in += fault_sampled() ? 3 : 1) {
        SetUp();
        stopped_run(at, "", node_.base(), node_.base());
        ASSERT_EQ(left, before());
        fault_outcome o = fault_run({mode, in, ""}, [&] {
          return journal_recover(node_.base().c_str(), record_mend, {});
        });
        if (!o.hit) break;
        int rc = journal_recover(node_.base().c_str(), record_mend, {});
        std::string got = before();
        if ((rc == RC_NOFILE || got != want) && ++failed <= 3)
          ADD_FAILURE() << "run stopped at call " << at << ", recovery "
                        << (mode == kStop ? "stopped" : "failed")
                        << " at its call " << in << " (" << o.path
                        << "), the next answered " << rc << "; left:\n"
                        << got << "one recovery leaves:\n"
                        << want;
      }
    }
  }
  EXPECT_EQ(0, failed);
}

// Appends to a file it holds open from before the run's changes, as the
// orders and record sets do.
class OpenPart : public journal_part {
 public:
  OpenPart(const std::string& path, std::string bytes)
      : path_(path), bytes_(std::move(bytes)) {
    fd_ = fio_open(path.c_str(), O_RDWR);
    journal_join(this);
  }
  ~OpenPart() override {
    if (fd_ >= 0) fio_close(fd_);
  }
  int changes(journal_changes& c) override {
    off_t size = 0;
    if (fio_size(fd_, &size) != 0) return RC_NOFILE;
    c.append(path_, static_cast<uint64_t>(size), {bytes_, {}}, fd_);
    return RC_OK;
  }
  void finish(bool) override {}

 private:
  std::string path_, bytes_;
  int fd_ = -1;
};

// A file whose name is not the file the run writes (a link to it, or
// replaced since it was opened) is never noted: the commit fails, and
// nothing is written.
TEST_F(JournalTest, AFileNotItsNameIsNeverWrittenThroughTheJournal) {
  const struct {
    const char* what;
    const char* name;
    void (*swap)(const TempNode&);  // after the open, before the commit
  } cases[] = {
      {"a symbolic link", "link.data", [](const TempNode&) {}},
      {"replaced since it was opened", "orders.data",
       [](const TempNode& n) {
         n.write("orders.new", "QVR100O\0NEW"s);
         ASSERT_EQ(0, ::rename(n.path("orders.new").c_str(),
                               n.path("orders.data").c_str()));
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(0, ::symlink("user.data", node_.path("link.data").c_str()));
    ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
    OpenPart part(node_.path(c.name), "+order");
    c.swap(node_);
    const std::string was = before();
    EXPECT_EQ(RC_NOFILE, journal_commit()) << c.what;
    EXPECT_EQ(was, before()) << c.what;
    EXPECT_EQ("VLM10UF\0aaaaBBBBcccc"s, node_.read("user.data"));
  }
}

// A note whose range lies past any file's end (its offset near 2^64)
// stops the recovery before any other note is played; the same journal
// without it is played.
TEST_F(JournalTest, ARangePastAnyEndStopsTheRecoveryTouchingNothing) {
  const std::string original = before();
  // As a stopped run left it: orders.data grew by an order.
  node_.write("orders.data", node_.read("orders.data") + "+order");
  struct stat orders, user;
  ASSERT_EQ(0, ::stat(node_.path("orders.data").c_str(), &orders));
  ASSERT_EQ(0, ::stat(node_.path("user.data").c_str(), &user));
  const hand_note grown{'G', 14, orders.st_dev, orders.st_ino, "orders.data",
                        "",  ""};
  const hand_note far{
      'O', UINT64_MAX - 1, user.st_dev, user.st_ino, "user.data", "", "xx"};
  const struct {
    const char* what;
    std::vector<hand_note> notes;  // played backwards: `grown` first
    bool refused;
  } cases[] = {
      {"a range past any end", {far, grown}, true},
      {"the same journal without it", {grown}, false},
  };
  for (const auto& c : cases) {
    node_.write(kJournalName, hand_journal(c.notes));
    const std::string left = before();
    int rc = journal_recover(node_.base().c_str(), record_mend, {});
    if (c.refused) {
      EXPECT_EQ(RC_NOFILE, rc) << c.what;
      EXPECT_NE(std::string::npos, std::string(journal_why()).find("past"))
          << journal_why();
      EXPECT_EQ(left, before()) << c.what;
    } else {
      EXPECT_EQ(RC_OK, rc) << c.what << ": " << journal_why();
      EXPECT_EQ(original, before()) << c.what;
    }
  }
}

// A store of counters as the modules keep them: one value per name, an
// undo record per change.
struct Count {
  int value = 0;
};
struct CountUndo {
  Count* c;
  int value;
};
class CountStore : public journal_store<Count, CountUndo> {
 public:
  void set(const std::string& name, int value) {
    join();
    Count& c = held[name];
    keep({&c, c.value});
    c.value = value;
  }
  int get(const std::string& name) {
    auto it = held.find(name);
    return it == held.end() ? -1 : it->second.value;
  }
  // Counters are kept in memory only; handing over may run out of it.
  int changes(journal_changes&) override {
    if (out_of_memory) throw std::bad_alloc();
    return RC_OK;
  }
  bool out_of_memory = false;
  int drops = 0;

 protected:
  void revert(const CountUndo& u) override { u.c->value = u.value; }
  void drop(bool) override { ++drops; }
};

TEST_F(JournalTest, AStoreTakesBackOnlyTheRolledBackMessage) {
  CountStore store;
  store.set("a", 0);  // outside a run: it takes part in none, but the next
  EXPECT_FALSE(store.joined());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  store.set("a", 1);  // before any message: nothing to take back
  EXPECT_TRUE(store.joined());
  journal_savepoint();
  store.set("a", 2);
  journal_release();
  journal_savepoint();
  store.set("a", 3);
  store.set("a", 4);
  store.set("b", 5);
  journal_rollback();
  EXPECT_EQ(2, store.get("a"));
  EXPECT_EQ(0, store.get("b"));  // back to the state it was made with
  journal_savepoint();
  store.set("b", 6);
  journal_rollback();
  EXPECT_EQ(0, store.get("b"));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(1, store.drops);
  EXPECT_TRUE(store.held.empty());
  EXPECT_FALSE(store.joined());

  // The next run joins afresh; a part that runs out of memory handing
  // over its changes gives up the commit with 9, and the store forgets
  // what it held.
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  store.set("a", 7);
  EXPECT_TRUE(store.joined());
  store.out_of_memory = true;
  EXPECT_EQ(RC_NOMEMORY, journal_commit());
  EXPECT_EQ(2, store.drops);
  EXPECT_TRUE(store.held.empty());
}

// A part whose changes are appends to one text, with the engine's needs:
// a call that fails half-way takes back its own steps, and a rollback
// ends by making something again for the run (noted in `remade`).
class TextPart : public journal_undo<std::size_t> {
 public:
  std::string text;
  // Appends each piece; a piece "X" fails the call after those before it.
  bool add(const std::vector<std::string>& pieces) {
    join();
    std::size_t at = mark();
    for (const std::string& p : pieces) {
      if (p == "X") {
        undo_to(at);
        return false;
      }
      keep(text.size());
      text += p;
    }
    return true;
  }
  int changes(journal_changes&) override { return RC_OK; }
  std::string remade;
  bool kept_while_remaking = true;

 protected:
  void revert(const std::size_t& was) override { text.resize(was); }
  void rolled_back() override {
    kept_while_remaking = keeping();
    remade += "<" + text + ">";
    add({"+"});  // made again: not the message's, so it stands
  }
};

TEST_F(JournalTest,
       AFailedCallTakesBackItsOwnStepsAndARollbackEndsWithTheHook) {
  TextPart part;
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  ASSERT_TRUE(part.add({"a"}));
  journal_savepoint();
  EXPECT_TRUE(part.keeping());
  ASSERT_TRUE(part.add({"b"}));
  EXPECT_FALSE(part.add({"c", "d", "X", "e"}));  // back to "ab" at once
  EXPECT_EQ("ab", part.text);
  ASSERT_TRUE(part.add({"f"}));
  journal_rollback();
  // The hook sees everything taken back, and nothing it does is kept.
  EXPECT_EQ("<a>", part.remade);
  EXPECT_FALSE(part.kept_while_remaking);
  EXPECT_FALSE(part.keeping());
  EXPECT_EQ("a+", part.text);
  journal_savepoint();
  ASSERT_TRUE(part.add({"g"}));
  journal_release();
  journal_savepoint();
  ASSERT_TRUE(part.add({"h"}));
  journal_rollback();
  EXPECT_EQ("<a+g>", part.remade.substr(3));
  EXPECT_EQ("a+g+", part.text);
  // Outside a message a failed call has nothing to take back.
  EXPECT_FALSE(part.add({"i", "X"}));
  EXPECT_EQ("a+g+i", part.text);
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_FALSE(part.joined());
}

// ------------------------------------------------- changes handed over

// The set "user" of the tests: its index is "IDX:" and its data file's
// bytes, rebuilt from the data file as a mend does.
const char kIndex[] = "user.index";
int mend_index(const char* dir, const char* stem) {
  g_mends.emplace_back(dir, stem);
  std::string data = ChangePart::read(std::string(dir) + stem + ".data");
  std::string p = std::string(dir) + stem + ".index";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  std::string b = "IDX:" + data;
  bool ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  return ::close(fd) == 0 && ok ? 0 : 1;
}

// Where the filesystem has no unnamed files: the hook refuses them as
// open(O_TMPFILE) does there, on top of whatever hook is armed.
bool g_no_unnamed = false;
fio_hook_fn g_under = nullptr;
int no_unnamed(fio_kind k, const char* path) {
  int e = g_under ? g_under(k, path) : 0;
  if (e != 0 || k != FIO_CREATE || !g_no_unnamed) return e;
  std::string p = path;
  for (const char* made : {"/7.msg", "/pfleet.data", "/fresh.data"})
    if (p.ends_with(made)) return EOPNOTSUPP;
  return 0;
}
void arm_no_unnamed(bool on) {
  g_no_unnamed = on;
  g_under = fio_hook;
  fio_hook = no_unnamed;
}

// The same node with the index of its set "user", and runs that change
// files of every kind, made unnamed or as twins.
class ChangesTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    node_.write(kIndex, "IDX:VLM10UF\0aaaaBBBBcccc"s);
  }
  void TearDown() override {
    JournalTest::TearDown();
    g_no_unnamed = false;
  }

  // One run's worth of changes of every kind.
  static void changes(ChangePart& part) {
    part.add({'a', "orders.data", "+one order"});
    part.add({'w', "user.data", "XXXX", 12});
    part.add({'w', "user.data", "CCCCdd", 16});  // 2 bytes past the end
    part.add({'d', kIndex, "VLM10UF\0aaaaXXXXCCCCdd"s, 4});
    part.add({'c', "7.msg", "a reply"});
    part.add({'r', "pfleet.data", "packed set"});
    part.add({'r', "fresh.data", "a new set"});  // none before: made
    part.add({'p', "8.msg", "a post"});
    part.add({'a', "orders.data", "+two"});
  }
  // 0 when it commits; *finished: what the part was told at the end.
  int commit_changes(bool unnamed, int* finished = nullptr) {
    arm_no_unnamed(!unnamed);
    ChangePart part(node_.base());
    if (journal_begin(node_.base().c_str(), mend_index) != RC_OK) return 1;
    changes(part);
    int rc = journal_commit();
    if (finished) *finished = part.finished;
    if (rc != RC_OK) {
      EXPECT_EQ(RC_NOFILE, rc);  // never a partial commit
    }
    return rc == RC_OK ? 0 : 1;
  }
  std::map<std::string, std::string> original() const {
    return {{"orders.data", "QVR100O\0ORDERS"s},
            {"user.data", "VLM10UF\0aaaaBBBBcccc"s},
            {kIndex, "IDX:VLM10UF\0aaaaBBBBcccc"s},
            {"pfleet.data", "old set"}};
  }
  std::map<std::string, std::string> done() const {
    return {{"orders.data", "QVR100O\0ORDERS+one order+two"s},
            {"user.data", "VLM10UF\0aaaaXXXXCCCCdd"s},
            {kIndex, "IDX:VLM10UF\0aaaaXXXXCCCCdd"s},
            {"7.msg", "a reply"},
            {"pfleet.data", "packed set"},
            {"fresh.data", "a new set"},
            {"8.msg", "a post"}};
  }
  // "" when the node holds exactly `want`, no file more or less.
  std::string differs(const std::map<std::string, std::string>& want) const {
    return file_differences(node_.files(), want);
  }
};

const bool kUnnamedOrTwin[] = {true, false};

TEST_F(ChangesTest, EveryKindIsWrittenInFourSyncsLeavingNoName) {
  for (bool unnamed : kUnnamedOrTwin) {
    SetUp();
    static std::vector<std::string> unlinked;
    unlinked.clear();
    fio_hook = [](fio_kind k, const char* path) {
      if (k == FIO_UNLINK) unlinked.push_back(path);
      return 0;
    };
    arm_no_unnamed(!unnamed);
    ChangePart part(node_.base());
    ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
    changes(part);
    EXPECT_EQ("", differs(original())) << "written before the commit";
    long syncs = fio_syncs;
    ASSERT_EQ(RC_OK, journal_commit());
    EXPECT_EQ(4, fio_syncs - syncs) << unnamed;
    EXPECT_EQ(1, part.finished);
    EXPECT_EQ("", differs(done())) << unnamed;
    EXPECT_TRUE(g_mends.empty());
    // Made unnamed, a file costs no removal: only the journal and the
    // replaced file's backup go. A twin is removed once linked.
    std::size_t twins = 0;
    for (const std::string& p : unlinked)
      twins += p.find(".tmp") != std::string::npos;
    EXPECT_EQ(unnamed ? 0u : 2u, twins) << unnamed;
    EXPECT_EQ(unnamed ? 2u : 4u, unlinked.size()) << unnamed;
  }
}

// A failed call anywhere in the commit: the run is undone (3) or stands
// (0), the parts are told which, and after the recovery the node holds the
// old files or the new, with no name of the run's own left. The full disk
// fails every write and create from the Nth call on.
TEST_F(ChangesTest, AFailedCallAnywhereUndoesTheRunOrLetsItStand) {
  static long left;
  static int error;
  static bool full;
  struct mode {
    int error;
    bool full;
  };
  for (bool unnamed : kUnnamedOrTwin)
    for (mode m : {mode{ENOSPC, false}, mode{EIO, false}, mode{ENOSPC, true}}) {
      bool saw_undo = false;
      for (long n = 1;; ++n) {
        SetUp();
        left = n;
        error = m.error;
        full = m.full;
        fio_hook = [](fio_kind k, const char*) {
          --left;
          bool space = k == FIO_WRITE || k == FIO_CREATE;
          return left == 0 || (full && left < 0 && space) ? error : 0;
        };
        int finished = 0;
        int rc = commit_changes(unnamed, &finished);
        fio_hook = nullptr;
        std::string trace = "call " + std::to_string(n) + " errno " +
                            std::to_string(m.error) + (m.full ? " full" : "") +
                            (unnamed ? " unnamed" : " twin");
        EXPECT_EQ(rc == 0 ? 1 : -1, finished) << trace;
        if (left > 0) {
          EXPECT_EQ(0, rc) << trace;
          EXPECT_EQ("", differs(done())) << trace;
          break;
        }
        EXPECT_NE(RC_NOFILE,
                  journal_recover(node_.base().c_str(), mend_index, {}))
            << trace;
        EXPECT_EQ("", differs(rc == 0 ? done() : original())) << trace;
        saw_undo = saw_undo || rc != 0;
      }
      EXPECT_TRUE(saw_undo);
    }
}

// A stop or a power loss at any call: the next run's recovery gives the
// old files or the new, whole; once the mark is durable, the new.
TEST_F(ChangesTest, AStopOrPowerLossAnywhereIsUndoneOrFinished) {
  for (bool unnamed : kUnnamedOrTwin) {
    SetUp();
    const fault_journal at =
        fault_journal_calls([&] { return commit_changes(unnamed); });
    ASSERT_GT(at.marked, at.changed);
    for (fault_mode mode : {kStop, kPowerSynced, kPowerNames}) {
      bool saw_undo = false, saw_finish = false;
      for (long n = 1;; n = fault_next(n, at.marked + 8)) {
        SetUp();
        fault_outcome o = fault_run({mode, n, node_.base()},
                                    [&] { return commit_changes(unnamed); });
        std::string trace = fault_where({mode, n, node_.base()}, o) +
                            (unnamed ? " unnamed" : " twin");
        ASSERT_NE(RC_NOFILE,
                  journal_recover(node_.base().c_str(), mend_index, {}))
            << trace << ": " << journal_why();
        // The mark stands once written, but with only the synced bytes kept,
        // once synced.
        const long durable = at.marked + (mode == kPowerSynced ? 2 : 1);
        const bool finished = n >= durable || !o.hit;
        EXPECT_EQ("", differs(finished ? done() : original())) << trace;
        (finished ? saw_finish : saw_undo) = true;
        if (!o.hit) break;
      }
      EXPECT_TRUE(saw_undo && saw_finish) << mode;
    }
  }
}

// A change the journal cannot note as asked gives up the commit before
// anything is written, whatever came before it in the run.
TEST_F(ChangesTest, AChangeThatCannotBeNotedGivesUpTheCommit) {
  const struct {
    const char* what;
    ChangePart::change change;
  } cases[] = {
      {"an append not at the end", {'a', "user.data", "x", 3}},
      {"a second append from elsewhere", {'a', "orders.data", "x", 2}},
      {"a create over a file", {'c', "pfleet.data", "x"}},
      {"an overwrite of made bytes", {'W', "user.data", "x", 2}},
      {"an append through a link", {'a', "link.data", "x"}},
      {"a replace of a directory", {'r', "games", "x"}},
      {"an index that is not there", {'d', "none.index", "x"}},
      {"a write to a FIFO", {'w', "fifo", "x"}},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(0, ::symlink("user.data", node_.path("link.data").c_str()));
    node_.mkdir("games");
    ASSERT_EQ(0, ::mkfifo(node_.path("fifo").c_str(), 0644));
    const auto was = node_.files();
    ChangePart part(node_.base());
    ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
    part.add({'a', "orders.data", "+one order"});
    part.add({'c', "7.msg", "a reply"});
    part.add(c.change);
    long syncs = fio_syncs;
    EXPECT_EQ(RC_NOFILE, journal_commit()) << c.what;
    EXPECT_EQ(-1, part.finished) << c.what;
    EXPECT_EQ(syncs, fio_syncs) << c.what;
    EXPECT_EQ("", file_differences(node_.files(), was)) << c.what;
    EXPECT_EQ("user.data",
              std::filesystem::read_symlink(node_.path("link.data")))
        << c.what;
    node_.remove("link.data");
    node_.remove("fifo");
  }
}

// A part that holds no descriptor of its own (a received message's mark)
// costs the commit no descriptor beyond a few, however many files it
// writes; a file that is no longer the one the part saw, when it is noted
// or when it is opened again to be written, gives up the commit.
TEST_F(ChangesTest, FilesWrittenByNameHoldFewDescriptorsAndMustStayTheSame) {
  static long open_now, most;
  auto fds = [] {
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      n += !e.path().empty();
    return n;
  };
  const int kFiles = 300;
  const struct {
    const char* what;
    int moved;  // the file moved away between the notes and the writes
    bool committed;
  } cases[] = {
      {"every file as it was", -1, true},
      {"one moved away after its note", 0, false},
  };
  for (const auto& c : cases) {
    SetUp();
    for (int i = 0; i < kFiles; ++i)
      node_.write(std::to_string(i) + ".msg", "attr00");
    const auto was = node_.files();
    ChangePart part(node_.base());
    ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
    for (int i = 0; i < kFiles; ++i)
      part.add({'i', std::to_string(i) + ".msg", "XY", 4});
    static std::string moved_from, moved_to;
    moved_from =
        c.moved < 0 ? "" : node_.path(std::to_string(c.moved) + ".msg");
    moved_to = node_.path("moved");
    open_now = fds();
    most = open_now;
    static long (*count)() = +fds;
    fio_hook = [](fio_kind k, const char*) {
      most = std::max(most, count());
      if (k == FIO_SYNCFS && !moved_from.empty()) {
        EXPECT_EQ(0, ::rename(moved_from.c_str(), moved_to.c_str()));
        moved_from.clear();
      }
      return 0;
    };
    int rc = journal_commit();
    fio_hook = nullptr;
    EXPECT_LE(most - open_now, 80) << c.what;
    if (c.committed) {
      EXPECT_EQ(RC_OK, rc) << c.what;
      for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ("attrXY", node_.read(std::to_string(i) + ".msg")) << i;
    } else {
      EXPECT_EQ(RC_NOFILE, rc) << c.what;
      auto want = was;
      want["moved"] = want["0.msg"];
      want.erase("0.msg");
      EXPECT_EQ("", differs(want)) << c.what;
    }
  }

  // Noted against another file than the one the part read: nothing is
  // written.
  SetUp();
  node_.write("a.msg", "attr00");
  node_.write("b.msg", "attr00");
  const auto was = node_.files();
  struct stat b;
  ASSERT_EQ(0, ::stat(node_.path("b.msg").c_str(), &b));
  class WrongFile : public journal_part {
   public:
    WrongFile(std::string p, journal_id id) : p_(std::move(p)), id_(id) {
      journal_join(this);
    }
    int changes(journal_changes& c) override {
      c.write(p_, 4, {"XY", {}}, id_);
      return RC_OK;
    }
    void finish(bool) override {}

   private:
    std::string p_;
    journal_id id_;
  };
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
  WrongFile part(node_.path("a.msg"), {static_cast<uint64_t>(b.st_dev),
                                       static_cast<uint64_t>(b.st_ino)});
  EXPECT_EQ(RC_NOFILE, journal_commit());
  EXPECT_EQ("", differs(was));
}

// A run stopped once its made file had its name, that name then given to
// another file: the undo leaves the other file alone.
TEST_F(ChangesTest, AnUndoLeavesAMadeNameThatIsAnotherFileNow) {
  for (bool unnamed : kUnnamedOrTwin) {
    long linked = 0;
    for (long n = 1; linked == 0; ++n) {
      SetUp();
      fault_outcome o =
          fault_run({kStop, n, ""}, [&] { return commit_changes(unnamed); });
      ASSERT_TRUE(o.hit) << "7.msg never got its name";
      if (o.kind == FIO_LINK && o.path.ends_with("/7.msg")) linked = n;
      journal_recover(node_.base().c_str(), mend_index, {});
    }
    SetUp();
    fault_outcome o = fault_run({kStop, linked + 1, ""},
                                [&] { return commit_changes(unnamed); });
    ASSERT_EQ(kStopped, o.status);
    ASSERT_EQ("a reply", node_.read("7.msg"));
    node_.write("7.new", "another program's");
    ASSERT_EQ(
        0, ::rename(node_.path("7.new").c_str(), node_.path("7.msg").c_str()));
    EXPECT_EQ("undone", recovered(node_.base(), mend_index)) << unnamed;
    auto want = original();
    want["7.msg"] = "another program's";
    EXPECT_EQ("", differs(want)) << unnamed;
  }
}

// Until the commit mark the replaced file's bytes stand under a name;
// once the run stands, they are gone.
TEST_F(ChangesTest, AReplacedFileIsKeptUntilTheMark) {
  static std::string dir;
  static bool marked, lost;
  dir = node_.base();
  marked = lost = false;
  fio_hook = [](fio_kind k, const char* path) {
    static int journal_writes = 0;
    if (k == FIO_WRITE && std::strstr(path, kJournalName))
      marked = ++journal_writes == 2;
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      kept = kept || ChangePart::read(e.path().string()) == "old set";
    if (!kept && !marked) lost = true;
    return 0;
  };
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
  part.add({'r', "pfleet.data", "packed set"});
  ASSERT_EQ(RC_OK, journal_commit());
  fio_hook = nullptr;
  EXPECT_TRUE(marked);
  EXPECT_FALSE(lost);
  EXPECT_EQ("", differs({{"orders.data", "QVR100O\0ORDERS"s},
                         {"user.data", "VLM10UF\0aaaaBBBBcccc"s},
                         {kIndex, "IDX:VLM10UF\0aaaaBBBBcccc"s},
                         {"pfleet.data", "packed set"}}));
}

// A derived index keeps no old bytes in the journal and is mended from
// its data file after an undo; an overwrite of the same bytes keeps them.
TEST_F(ChangesTest, ADerivedIndexIsMendedNotKept) {
  const struct {
    char kind;
    bool old_kept;
    std::size_t mends;
  } cases[] = {{'d', false, 1}, {'w', true, 0}};
  for (const auto& c : cases) {
    SetUp();
    auto job = [&] {
      ChangePart part(node_.base());
      if (journal_begin(node_.base().c_str(), mend_index) != RC_OK) return 1;
      part.add({'a', "user.data", "ddddEEEE"});
      part.add({c.kind, kIndex, "VLM10UF\0aaaaBBBBccccddddEEEE"s, 4});
      return journal_commit() == RC_OK ? 0 : 1;
    };
    const fault_journal at = fault_journal_calls(job);
    SetUp();
    fault_outcome o = fault_run({kStop, at.marked, ""}, job);
    ASSERT_EQ(kStopped, o.status) << c.kind;
    EXPECT_EQ("IDX:VLM10UF\0aaaaBBBBccccddddEEEE"s, node_.read(kIndex));
    const std::string journal = node_.read(kJournalName);
    EXPECT_EQ(c.old_kept,
              journal.find("VLM10UF\0aaaaBBBBcccc"s) != std::string::npos)
        << c.kind;
    ASSERT_EQ("undone", recovered(node_.base(), mend_index));
    EXPECT_EQ(c.mends, g_mends.size()) << c.kind;
    if (c.mends) {
      EXPECT_EQ("user", g_mends[0].second);
    }
    EXPECT_EQ("", differs(original())) << c.kind;
  }
}

// Outside a run, a call is a run of its own: all or nothing at a stop or
// a power loss at any call, and durable once it returned. Inside a run it
// is the run's.
TEST_F(ChangesTest, AChangeOutsideARunIsItsOwnRun) {
  const std::map<std::string, std::string> was = original();
  std::map<std::string, std::string> now = was;
  now["orders.data"] += "+auto";
  now["7.msg"] = "a reply";
  auto job = [&] {
    ChangePart part(node_.base());
    journal_auto tx(node_.base(), mend_index);
    part.add({'a', "orders.data", "+auto"});
    part.add({'c', "7.msg", "a reply"});
    return tx.done(RC_OK);
  };
  const fault_journal at = fault_journal_calls(job);
  ASSERT_GT(at.marked, 0);
  for (fault_mode mode : {kStop, kPowerSynced}) {
    for (long n = 1;; ++n) {
      SetUp();
      fault_outcome o = fault_run({mode, n, node_.base()}, job);
      std::string trace = fault_where({mode, n, node_.base()}, o);
      ASSERT_NE(RC_NOFILE,
                journal_recover(node_.base().c_str(), mend_index, {}))
          << trace;
      if (!o.hit) {
        EXPECT_EQ(RC_OK, o.status) << trace;
        EXPECT_EQ("", differs(now)) << trace;
        break;
      }
      const long durable = at.marked + (mode == kPowerSynced ? 2 : 1);
      EXPECT_EQ("", differs(n >= durable ? now : was)) << trace;
    }
  }

  // A call that fails leaves nothing; inside a run nothing is written
  // before the run's commit; with a journal left behind nothing is.
  SetUp();
  {
    ChangePart part(node_.base());
    journal_auto tx(node_.base(), mend_index);
    part.add({'a', "orders.data", "+auto"});
    EXPECT_EQ(RC_BADLINE, tx.done(RC_BADLINE));
    EXPECT_EQ(-1, part.finished);
  }
  EXPECT_EQ("", differs(was));
  ChangePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), mend_index));
  {
    journal_auto tx(node_.base(), mend_index);
    part.add({'a', "orders.data", "+auto"});
    EXPECT_EQ(RC_OK, tx.done(RC_OK));
  }
  EXPECT_EQ("", differs(was));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("QVR100O\0ORDERS+auto"s, node_.read("orders.data"));
  node_.write(kJournalName, "left by a stopped run");
  {
    journal_auto tx(node_.base(), mend_index);
    EXPECT_EQ(RC_NOFILE, tx.done(RC_OK));
  }
  EXPECT_EQ("left by a stopped run", node_.read(kJournalName));
}

}  // namespace
