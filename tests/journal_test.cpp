// journal_test.cpp: the run's transaction: all or nothing through a
// failure or a stop at any write-class call, in a fixed number of syncs.
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
// place, makes a file through a twin, replaces one keeping a backup.
class FilePart : public journal_part {
 public:
  explicit FilePart(std::string dir) : dir_(std::move(dir)) {}

  struct change {
    char kind;  // 'a' append, 'o' overwrite, 'c' create, 'r' replace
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
  for (const char* n :
       {"orders.data", "user.data", "7.msg", "7.msg.twin", "pfleet.data",
        "pfleet.data.undo", "pfleet.data.new", "velmora.journal"}) {
    s += n;
    s += node.exists(n) ? "=" + node.read(n) : " absent";
    s += '\n';
  }
  return s;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"7.msg", "7.msg.twin", "pfleet.data.undo",
                          "pfleet.data.new", "velmora.journal"})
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
    part.add({'a', "orders.data", "+two", 0});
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
      int rec = journal_recover(node_.base().c_str(), record_mend);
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
    fault_outcome o = fault_run({kStop, n, ""}, [&] {
      FilePart part(node_.base());
      if (journal_begin(node_.base().c_str(), record_mend) != RC_OK) return 1;
      changes(part);
      return journal_commit() == RC_OK ? 0 : 1;
    });
    int rc = journal_recover(node_.base().c_str(), record_mend);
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

TEST_F(JournalTest, RecoveryLeavesAFileReplacedSinceAlone) {
  // A journal as a stopped run leaves it: orders.data grew from 14 bytes.
  FilePart part(node_.base());
  ASSERT_EQ(RC_OK, journal_begin(node_.base().c_str(), record_mend));
  part.add({'a', "orders.data", "+x", 0});
  pid_t pid = fork();
  if (pid == 0) {
    fio_hook = [](fio_kind k, const char*) {
      if (k == FIO_SYNC) return 0;
      static bool journal_written = false;
      if (journal_written) _exit(42);
      journal_written = k == FIO_WRITE;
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
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend));
  EXPECT_EQ(1u, g_mends.size());  // the set's indices are rebuilt
  EXPECT_EQ("QVR100O\0NEW TURN ORDERS"s, node_.read("orders.data"));
  EXPECT_FALSE(node_.exists("velmora.journal"));
}

TEST_F(JournalTest, ATornOrForeignJournalIsDropped) {
  // A header cut short: the run stopped before its first sync.
  node_.write("velmora.journal", "VLMJ");
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend));
  EXPECT_FALSE(node_.exists("velmora.journal"));
  // A torn note ends the list; the whole notes before it are played.
  std::string j = "VLMJRN1\0"s + std::string(8, '\0') + "\x30\0\0\0garbage"s;
  node_.write("velmora.journal", j);
  const std::string original = before();
  EXPECT_EQ(1, journal_recover(node_.base().c_str(), record_mend));
  EXPECT_EQ(original.substr(0, original.find("velmora.journal")),
            before().substr(0, before().find("velmora.journal")));
  EXPECT_FALSE(node_.exists("velmora.journal"));
  // A directory in its place is refused, and stays.
  node_.mkdir("velmora.journal");
  EXPECT_EQ(RC_NOFILE, journal_recover(node_.base().c_str(), record_mend));
  EXPECT_EQ(RC_NOFILE, journal_begin(node_.base().c_str(), record_mend));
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
