// journal_test.cpp: the run's transaction: all or nothing through a
// failure or a stop at any write-class call, in a fixed number of syncs.
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "faultrun.h"
#include "fileio.h"
#include "tempnode.h"

using namespace std::string_literals;

namespace {

// A part that changes files as the modules do: appends, overwrites in
// place, makes a file through a twin, replaces one keeping a backup,
// posts a netmail that takes its number after the commit.
class FilePart : public journal_part {
 public:
  explicit FilePart(std::string dir) : dir_(std::move(dir)) {}

  struct change {
    char kind;  // 'a' append, 'o' overwrite, 'c' create, 'r' replace,
                // 'p' post
    std::string name;
    std::string bytes;
    long at = 0;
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

  int prepare() override {
    for (const change& c : pending_) {
      std::string p = dir_ + c.name;
      switch (c.kind) {
        case 'a':
          journal_note_grown(p, size_of(p));
          break;
        case 'o': {
          std::string old = read(p).substr(c.at, c.bytes.size());
          journal_note_overwritten(p, c.at, old.data(), old.size());
          break;
        }
        case 'c':
          journal_note_created(p, p + ".twin");
          break;
        case 'r':
          journal_note_created(p + ".new", "");
          journal_note_replaced(p, p + ".undo");
          break;
        case 'p':
          journal_note_posted(p, dir_ + kTwin + c.name);
          break;
      }
    }
    if (!pending_.empty()) journal_note_mend(dir_, "user");
    return RC_OK;
  }

  int apply() override {
    for (const change& c : pending_) {
      std::string p = dir_ + c.name;
      bool ok = true;
      switch (c.kind) {
        case 'a':
          ok = write_at(p, c.bytes, size_of(p), O_WRONLY);
          break;
        case 'o':
          ok = write_at(p, c.bytes, c.at, O_WRONLY);
          break;
        case 'c':
          ok = write_at(p + ".twin", c.bytes, 0, O_WRONLY | O_CREAT | O_EXCL) &&
               fio_link((p + ".twin").c_str(), p.c_str()) == 0;
          break;
        case 'r':
          ok = write_at(p + ".new", c.bytes, 0, O_WRONLY | O_CREAT | O_TRUNC) &&
               fio_link(p.c_str(), (p + ".undo").c_str()) == 0 &&
               fio_rename((p + ".new").c_str(), p.c_str()) == 0;
          break;
        case 'p':
          ok = write_at(dir_ + kTwin + c.name, c.bytes, 0,
                        O_WRONLY | O_CREAT | O_EXCL);
          break;
      }
      if (!ok) return RC_NOFILE;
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
  static constexpr char kTwin[] = ".twin-";  // before a post's name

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
  static uint64_t size_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
  }
  static bool write_at(const std::string& p, const std::string& b, long at,
                       int flags) {
    int fd = fio_open(p.c_str(), flags);
    if (fd < 0) return false;
    bool ok = fio_pwrite(fd, b.data(), b.size(), at) == 0;
    fio_close(fd);
    return ok;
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

// The state of every file the part may touch, leftovers included.
std::string snapshot(const TempNode& node) {
  std::string s;
  for (const char* n : {"orders.data", "user.data", "7.msg", "7.msg.twin",
                        "pfleet.data", "pfleet.data.undo", "pfleet.data.new",
                        "8.msg", ".twin-8.msg", "9.msg", "velmora.journal"}) {
    s += n;
    s += node.exists(n) ? "=" + node.read(n) : " absent";
    s += '\n';
  }
  return s;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n :
         {"7.msg", "7.msg.twin", "pfleet.data.undo", "pfleet.data.new", "8.msg",
          ".twin-8.msg", "9.msg", "velmora.journal"})
      node_.remove(n);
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
  static void changes(FilePart& part) {
    part.add({'a', "orders.data", "+one order", 0});
    part.add({'o', "user.data", "XXXX", 12});
    part.add({'c', "7.msg", "a reply", 0});
    part.add({'r', "pfleet.data", "packed set", 0});
    part.add({'p', "8.msg", "a post", 0});
    part.add({'a', "orders.data", "+two", 0});
  }
  // A whole run of those changes, as a fault_run job: 0 when it commits.
  int commit_changes() {
    FilePart part(node_.base());
    if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
    changes(part);
    return journal_commit() == RC_OK ? 0 : 1;
  }

  std::string before() { return snapshot(node_); }
  std::string after_clean_run() {
    TempNode other;
    other.write("orders.data", node_.read("orders.data"));
    other.write("user.data", node_.read("user.data"));
    other.write("pfleet.data", node_.read("pfleet.data"));
    FilePart part(other.base());
    EXPECT_EQ(RC_OK, journal_begin(other.base().c_str(), record_mend));
    changes(part);
    EXPECT_EQ(RC_OK, journal_commit());
    std::string s = snapshot(other);
    return s;
  }

  TempNode node_;
};

TEST_F(JournalTest, ACommitWritesEverythingAndLeavesNothingBehind) {
  FilePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  changes(part);
  // Nothing reaches the files before the commit.
  EXPECT_EQ("ORDERS", node_.read("orders.data").substr(8));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(1, part.finished);
  EXPECT_EQ("QVR100O\0ORDERS+one order+two"s, node_.read("orders.data"));
  EXPECT_EQ("VLM10UF\0aaaaXXXXcccc"s, node_.read("user.data"));
  EXPECT_EQ("a reply", node_.read("7.msg"));
  EXPECT_EQ("packed set", node_.read("pfleet.data"));
  for (const char* left : {"7.msg.twin", "pfleet.data.undo", "velmora.journal"})
    EXPECT_FALSE(node_.exists(left)) << left;
  EXPECT_FALSE(journal_active());
  EXPECT_TRUE(g_mends.empty());
}

TEST_F(JournalTest, SyncsDoNotGrowWithTheChanges) {
  auto syncs_for = [&](int n) {
    FilePart part(node_.base());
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
  FilePart idle(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  long before = fio_syncs;
  EXPECT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(before, fio_syncs);
  EXPECT_FALSE(node_.exists("velmora.journal"));
}

TEST_F(JournalTest, ARolledBackMessageLeavesNoTrace) {
  FilePart part(node_.base());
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
  FilePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  journal_savepoint();
  part.add({'a', "orders.data", "+late", 0});  // joins here
  EXPECT_EQ(1, part.savepoints);
  journal_rollback();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("QVR100O\0ORDERS"s, node_.read("orders.data"));
}

// A failed call anywhere in a commit: the run is undone (3) or stands
// (0), and once the next run's recovery has been, nothing else is left.
// The full disk fails every write and create from the Nth call on.
TEST_F(JournalTest, AFailedCallAtAnyPointUndoesTheWholeRunOrLetsItStand) {
  const std::string original = before();
  const std::string done = after_clean_run();
  static long left;
  static int error;
  static bool full;
  struct mode {
    int error;
    bool full;
  };
  for (mode m : {mode{ENOSPC, false}, mode{EIO, false}, mode{ENOSPC, true}}) {
    bool saw_undo = false;
    for (long n = 1;; ++n) {
      SetUp();
      FilePart part(node_.base());
      ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
      changes(part);
      left = n;
      error = m.error;
      full = m.full;
      fio_hook = [](fio_kind k, const char*) {
        --left;
        bool space = k == FIO_WRITE || k == FIO_CREATE;
        return left == 0 || (full && left < 0 && space) ? error : 0;
      };
      int rc = journal_commit();
      fio_hook = nullptr;
      if (left > 0) {
        EXPECT_EQ(RC_OK, rc);  // fewer calls than n: the run went through
        break;
      }
      EXPECT_EQ(rc == RC_OK ? 1 : -1, part.finished) << n;
      int rec = journal_recover(node_.base().c_str(), record_mend, {});
      EXPECT_NE(RC_NOFILE, rec) << n;
      std::string trace = "call " + std::to_string(n) + " errno " +
                          std::to_string(m.error) + (m.full ? " full" : "");
      if (rc == RC_OK) {
        EXPECT_EQ(done, before()) << trace;
      } else {
        EXPECT_EQ(RC_NOFILE, rc) << trace;
        EXPECT_EQ(original, before()) << trace;
        saw_undo = true;
      }
    }
    EXPECT_TRUE(saw_undo);
  }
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
    int rc = journal_recover(node_.base().c_str(), record_mend, {});
    ASSERT_NE(RC_NOFILE, rc) << n;
    std::string now = before();
    if (now == original) {
      saw_undo = true;
    } else {
      EXPECT_EQ(done, now) << "stopped at call " << n;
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
  EXPECT_EQ(2, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_EQ("another program's", node_.read("8.msg"));
  EXPECT_EQ("a post", node_.read("9.msg"));
  EXPECT_FALSE(node_.exists(".twin-8.msg"));
  const std::string now = before();
  EXPECT_EQ(0, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_EQ(now, before());
}

TEST_F(JournalTest, RecoveryLeavesAFileReplacedSinceAlone) {
  // A journal as a stopped run leaves it: orders.data grew from 14 bytes.
  FilePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  part.add({'a', "orders.data", "+x", 0});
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
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_EQ(1u, g_mends.size());  // the set's indices are rebuilt
  EXPECT_EQ("QVR100O\0NEW TURN ORDERS"s, node_.read("orders.data"));
  EXPECT_FALSE(node_.exists("velmora.journal"));
}

// Stops a run of changes(), in a child, at its call `at`: `at`, or -1 if
// the run made fewer calls. With kCount for `at` the run goes through:
// the number of calls it made. `chdir_to`: the directory the run runs
// in, `base` its base path.
long stopped_run(long at, const std::string& chdir_to, const std::string& base,
                 const std::string& dir) {
  fault_mode mode = at == kCount ? kCount : kStop;
  fault_outcome o = fault_run({mode, at, ""}, [&] {
    if (!chdir_to.empty() && ::chdir(chdir_to.c_str()) != 0) return 1;
    FilePart part(dir);
    if (journal_begin(base.c_str(), record_mend) != RC_OK) return 1;
    part.add({'a', "orders.data", "+one order", 0});
    part.add({'o', "user.data", "XXXX", 12});
    part.add({'c', "7.msg", "a reply", 0});
    part.add({'r', "pfleet.data", "packed set", 0});
    return journal_commit() == RC_OK ? 0 : 1;
  });
  if (mode == kCount) return o.calls;
  return o.hit ? at : -1;
}

// The call of a run of changes() that writes its first change: the
// journal stands in place before it.
long first_change() {
  static long at = [] {
    TempNode probe;
    fault_outcome o = fault_run({kCount, 0, ""}, [&] {
      fio_hook = [](fio_kind k, const char* path) {
        static long n = 0;
        ++n;
        if (k != FIO_SYNC && k != FIO_SYNCFS &&
            !std::strstr(path, kJournalName))
          _exit(static_cast<int>(n));
        return 0;
      };
      FilePart part(probe.base());
      probe.write("orders.data", "QVR100O\0ORDERS"s);
      if (journal_begin(probe.base().c_str(), record_mend) != RC_OK) return 0;
      part.add({'a', "orders.data", "+one order", 0});
      journal_commit();
      return 0;
    });
    return static_cast<long>(o.status);
  }();
  return at;
}

TEST_F(JournalTest, AJournalNeverRenamedIsDroppedAndOneThatDoesNotHoldIsKept) {
  const std::string original = before();
  // Written but never put in place: the run changed nothing yet.
  node_.write("velmora.journal.new", "VLMJ");
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend, {}));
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
  const std::string original = before();
  // Stopped after the journal and two of the changes.
  ASSERT_NE(-1,
            stopped_run(first_change() + 1, "", node_.base(), node_.base()));
  const std::string journal = node_.read("velmora.journal");
  ASSERT_GT(journal.size(), 32u);
  const std::string left = before();
  ASSERT_NE(original, left);
  auto refused = [&](const std::string& bytes, const std::string& what) {
    node_.write("velmora.journal", bytes);
    const std::string damaged = before();
    int rc = journal_recover(node_.base().c_str(), record_mend, {});
    bool untouched = damaged == before();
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
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend, {}));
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
  // only of its own. `stop`: calls after the first change, so that both
  // directories were written.
  struct bad {
    const char* what;
    FilePart::change change;
    long stop;
  };
  const bad cases[] = {
      {"grown outside", {'a', "orders.data", "+x", 0}, 2},
      {"created outside", {'c', "8.msg", "x", 0}, 4},
  };
  for (const bad& c : cases) {
    SetUp();
    const std::string original = before();
    fault_outcome o = fault_run({kStop, first_change() + c.stop, ""}, [&] {
      FilePart part(node_.base()), other(outside.base());
      if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
      part.add({'a', "orders.data", "+one order", 0});
      other.add(c.change);
      return journal_commit() == RC_OK ? 0 : 1;
    });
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
    EXPECT_EQ(
        1, journal_recover(node_.base().c_str(), record_mend, {outside.base()}))
        << c.what;
    EXPECT_EQ(original, before()) << c.what;
    EXPECT_EQ(theirs, outside.read("orders.data"));
    EXPECT_FALSE(outside.exists("8.msg"));
  }
}

// The notes of a run started in the node with a relative base path are
// found by a recovery started anywhere else.
TEST_F(JournalTest, ARecoveryFromAnotherDirectoryUndoesTheSameFiles) {
  const std::string original = before();
  node_.mkdir("sub");
  for (const char* n : {"orders.data", "user.data", "pfleet.data"})
    node_.write("sub/" + std::string(n), node_.read(n));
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
  ASSERT_NE(-1, stopped_run(first_change() + 2, node_.base(), "./", "./sub/"));
  ASSERT_TRUE(node_.exists("velmora.journal"));
  ASSERT_NE(sub_before, sub());
  const std::string base = node_.base();
  auto recover_from = [&](const char* cwd, std::vector<std::string> dirs) {
    return fault_run({},
                     [&] {
                       if (::chdir(cwd) != 0) return 99;
                       return journal_recover(base.c_str(), record_mend, dirs);
                     })
        .status;
  };
  // Not told of ./sub/, it touches nothing; told, it undoes the run.
  EXPECT_EQ(RC_NOFILE, recover_from("/", {}));
  EXPECT_TRUE(node_.exists("velmora.journal"));
  EXPECT_EQ(1, recover_from("/", {"./sub/"}));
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
  int prepare() override {
    off_t size = 0;
    if (fio_size(fd_, &size) != 0) return RC_NOFILE;
    at_ = size;
    journal_note_grown(path_, static_cast<uint64_t>(size), fd_);
    return RC_OK;
  }
  int apply() override {
    return fio_pwrite(fd_, bytes_.data(), bytes_.size(), at_) == 0 ? RC_OK
                                                                   : RC_NOFILE;
  }
  void finish(bool) override {}

 private:
  std::string path_, bytes_;
  int fd_ = -1;
  off_t at_ = 0;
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
  ASSERT_EQ(0, ::symlink("user.data", node_.path("link.data").c_str()));
  for (const auto& c : cases) {
    SetUp();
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
// stops the recovery before any other note is played.
TEST_F(JournalTest, ARangePastAnyEndStopsTheRecoveryTouchingNothing) {
  const std::string original = before();
  class FarPart : public OpenPart {
   public:
    using OpenPart::OpenPart;
    int prepare() override {
      int rc = OpenPart::prepare();
      journal_note_overwritten(user, UINT64_MAX - 1, "xx", 2);
      return rc;
    }
    std::string user;
  };
  fault_outcome o = fault_run({kStop, first_change() + 1, ""}, [&] {
    if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
    FarPart part(node_.path("orders.data"), "+order");
    part.user = node_.path("user.data");
    return journal_commit() == RC_OK ? 0 : 1;
  });
  ASSERT_EQ(kStopped, o.status);
  const std::string left = before();
  ASSERT_NE(original, left);
  EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend, {}));
  EXPECT_NE(std::string::npos, std::string(journal_why()).find("past"))
      << journal_why();
  EXPECT_EQ(left, before());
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
  int apply() override { return RC_OK; }
  bool out_of_memory = false;
  int drops = 0;

 protected:
  void revert(const CountUndo& u) override { u.c->value = u.value; }
  int note() override {
    if (out_of_memory) throw std::bad_alloc();
    return RC_OK;
  }
  void drop(bool) override { ++drops; }
};

TEST_F(JournalTest, AStoreTakesBackOnlyTheRolledBackMessage) {
  CountStore store;
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  store.set("a", 1);  // before any message: nothing to take back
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

  // The next run joins afresh; a note that runs out of memory gives up
  // the commit with 9, and the store forgets what it held.
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  store.set("a", 7);
  EXPECT_TRUE(store.joined());
  store.out_of_memory = true;
  EXPECT_EQ(RC_NOMEMORY, journal_commit());
  EXPECT_EQ(2, store.drops);
  EXPECT_TRUE(store.held.empty());
}

}  // namespace
