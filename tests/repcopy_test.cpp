// The kept report copies: the file's bytes, damaged and odd files, and
// the run's transaction.
#include "repcopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "faultrun.h"
#include "fileio.h"
#include "golden.h"
#include "journal.h"
#include "tempnode.h"

namespace {

using golden::le32;

const std::string kHeader("VLM10RC\0", 8);

std::string entry(int32_t user, int64_t date, const std::string& text) {
  uint64_t d = static_cast<uint64_t>(date);
  return le32(static_cast<uint32_t>(user)) + le32(static_cast<uint32_t>(d)) +
         le32(static_cast<uint32_t>(d >> 32)) +
         le32(static_cast<uint32_t>(text.size())) + text;
}

class RepcopyTest : public ::testing::Test {
 protected:
  void SetUp() override { node.mkdir("g"); }
  void TearDown() override {
    fio_hook = nullptr;
    journal_abort();
    repcopy_close();
  }
  std::string dir() const { return node.path("g/"); }
  std::string bytes() const { return node.read("g/reports.copy"); }
  // The copy of a user, "<none>" without one.
  std::string copy(int32_t user, int64_t* date = nullptr) {
    char* text = nullptr;
    int64_t d = 0;
    int rc = repcopy_read(dir().c_str(), user, &text, &d);
    if (rc != RC_OK) {
      EXPECT_EQ(RC_NOTHING, rc);
      return "<none>";
    }
    std::string out = text;
    std::free(text);
    if (date) *date = d;
    return out;
  }
  // "user:date:length " for every copy, in the order listed.
  std::string listing() {
    std::string out;
    int32_t user = 0;
    int64_t date = 0;
    uint32_t len = 0;
    for (int rc = repcopy_first(dir().c_str(), &user, &date, &len); rc == RC_OK;
         rc = repcopy_next(dir().c_str(), &user, &date, &len))
      out += std::to_string(user) + ":" + std::to_string(date) + ":" +
             std::to_string(len) + " ";
    return out;
  }
  // Forgets what was read, as the next run would.
  void next_run() { repcopy_close(); }

  TempNode node;
};

TEST_F(RepcopyTest, FileHoldsOneEntryPerUserInNumberOrder) {
  const int64_t late = 0x123456789aLL;  // beyond 32 bits
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 7, late, "Seven\r"));
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), -3, -1, "Minus"));
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 2, 1000, "Two\rlines\r"));
  EXPECT_EQ(kHeader + entry(-3, -1, "Minus") + entry(2, 1000, "Two\rlines\r") +
                entry(7, late, "Seven\r"),
            bytes());
  // The bytes by hand once, apart from the helper above.
  EXPECT_EQ(std::string("\x07\x00\x00\x00\x9a\x78\x56\x34\x12\x00\x00\x00"
                        "\x06\x00\x00\x00Seven\r",
                        22),
            bytes().substr(bytes().size() - 22));

  next_run();
  int64_t date = 0;
  EXPECT_EQ("Seven\r", copy(7, &date));
  EXPECT_EQ(late, date);
  EXPECT_EQ("-3:-1:5 2:1000:10 7:" + std::to_string(late) + ":6 ", listing());
  EXPECT_EQ("<none>", copy(5));
}

TEST_F(RepcopyTest, ANewCopyReplacesTheOneBeforeAndADropRemovesIt) {
  repcopy_keep(dir().c_str(), 1, 10, "first");
  repcopy_keep(dir().c_str(), 2, 10, "other");
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 1, 20, "second"));
  EXPECT_EQ(kHeader + entry(1, 20, "second") + entry(2, 10, "other"), bytes());
  EXPECT_EQ(RC_OK, repcopy_drop(dir().c_str(), 1));
  EXPECT_EQ(RC_OK, repcopy_drop(dir().c_str(), 9));  // none: nothing to do
  EXPECT_EQ(kHeader + entry(2, 10, "other"), bytes());
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 2, 30, ""));  // empty: gone
  EXPECT_EQ(kHeader, bytes());
  next_run();
  EXPECT_EQ("", listing());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(node.path("g")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"reports.copy"}, names);  // no temporaries
}

// Whatever the file holds, reading it stays inside its bytes and ends;
// a damaged one holds no copy, and the next copy kept rebuilds it.
TEST_F(RepcopyTest, DamagedFilesAreIgnoredAndRebuilt) {
  const std::string good = kHeader + entry(1, 5, "one") + entry(4, 6, "four");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", kHeader.substr(0, 5)},
      {"other magic", "VLM10RX" + std::string(1, '\0') + entry(1, 5, "one")},
      {"entry head cut", kHeader + entry(1, 5, "one").substr(0, 9)},
      {"text cut", good.substr(0, good.size() - 1)},
      {"length beyond the end",
       kHeader + le32(1) + le32(5) + le32(0) + le32(0xffffffffu) + "one"},
      {"numbers out of order",
       kHeader + entry(4, 6, "four") + entry(1, 5, "one")},
      {"a number twice", kHeader + entry(1, 5, "one") + entry(1, 6, "again")},
      {"empty text", kHeader + entry(1, 5, "")},
      {"NUL in a text", kHeader + entry(1, 5, std::string("o\0e", 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.write("g/reports.copy", c.bytes);
    next_run();
    int rc = repcopy_open(dir().c_str());
    EXPECT_TRUE(rc == RC_BADHEADER || rc == RC_BADENTRY) << rc;
    EXPECT_EQ(RC_OK, repcopy_open(dir().c_str()));  // said once
    EXPECT_EQ("<none>", copy(1));
    EXPECT_EQ("", listing());
    EXPECT_EQ(c.bytes, bytes());  // reading changes nothing
    EXPECT_EQ(RC_OK, repcopy_drop(dir().c_str(), 1));
    EXPECT_EQ(c.bytes, bytes());  // nor does dropping what is not there
    EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 9, 7, "new"));
    EXPECT_EQ(kHeader + entry(9, 7, "new"), bytes());
  }

  // Every cut of a good file, and random bytes after a good header.
  std::mt19937 rng(16);
  for (std::size_t n = 0; n <= good.size() + 40; ++n) {
    std::string b = good.substr(0, n);
    if (n > good.size())
      for (std::size_t i = good.size(); i < n; ++i)
        b += static_cast<char>(rng());
    node.write("g/reports.copy", b);
    next_run();
    int rc = repcopy_open(dir().c_str());
    // Whole: the header alone, or ending after an entry.
    bool whole = n == 8 || n == 8 + 19 || n == good.size();
    if (whole) {
      EXPECT_EQ(RC_OK, rc) << n;
    } else {
      EXPECT_TRUE(rc == RC_BADHEADER || rc == RC_BADENTRY) << n << ": " << rc;
    }
    EXPECT_EQ(whole && n > 8 ? "one" : "<none>", copy(1)) << n;
  }
}

// A directory, a FIFO or a symbolic link in the file's place is not ours:
// it is neither read (a FIFO would block) nor replaced.
TEST_F(RepcopyTest, SomethingElseInTheFilesPlaceIsLeftAlone) {
  node.write("elsewhere", kHeader + entry(1, 5, "one"));
  const struct {
    const char* what;
    int (*make)(const std::string& path, const std::string& target);
  } cases[] = {
      {"directory",
       [](const std::string& p, const std::string&) {
         return ::mkdir(p.c_str(), 0755);
       }},
      {"fifo", [](const std::string& p,
                  const std::string&) { return ::mkfifo(p.c_str(), 0644); }},
      {"symbolic link",
       [](const std::string& p, const std::string& t) {
         return ::symlink(t.c_str(), p.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = node.path("g/reports.copy");
    std::filesystem::remove_all(path);
    ASSERT_EQ(0, c.make(path, node.path("elsewhere")));
    next_run();
    EXPECT_EQ(RC_NOFILE, repcopy_open(dir().c_str()));
    EXPECT_EQ("<none>", copy(1));
    EXPECT_EQ(RC_NOFILE, repcopy_keep(dir().c_str(), 1, 9, "new"));
    EXPECT_EQ(RC_NOFILE, repcopy_drop(dir().c_str(), 1));
    ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
    EXPECT_EQ(RC_NOFILE, repcopy_keep(dir().c_str(), 1, 9, "new"));
    EXPECT_EQ(RC_OK, journal_commit());
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(kHeader + entry(1, 5, "one"), node.read("elsewhere"));
}

TEST_F(RepcopyTest, InARunTheFileIsWrittenOnceAtTheCommit) {
  node.write("g/reports.copy",
             kHeader + entry(1, 5, "old one") + entry(2, 5, "old two"));
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 1, 8, "new one"));
  EXPECT_EQ("new one", copy(1));  // seen at once
  journal_savepoint();
  EXPECT_EQ(RC_OK, repcopy_drop(dir().c_str(), 2));
  EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 3, 8, "three"));
  journal_rollback();  // the message takes both back
  EXPECT_EQ("old two", copy(2));
  EXPECT_EQ("<none>", copy(3));
  journal_savepoint();
  EXPECT_EQ(RC_OK, repcopy_drop(dir().c_str(), 2));
  journal_release();
  // Nothing reaches the file before the commit.
  EXPECT_EQ(kHeader + entry(1, 5, "old one") + entry(2, 5, "old two"), bytes());
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(kHeader + entry(1, 8, "new one"), bytes());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(node.path("g")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"reports.copy"}, names);

  // A run that changes nothing writes nothing.
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  EXPECT_EQ("new one", copy(1));
  long syncs = fio_syncs;
  EXPECT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(syncs, fio_syncs);
}

// The file cannot be put in place: neither renamed nor linked.
int fail_renames(fio_kind kind, const char* path) {
  return (kind == FIO_RENAME || kind == FIO_LINK) &&
                 std::strstr(path, "reports.copy")
             ? EIO
             : 0;
}

TEST_F(RepcopyTest, AFailedCommitLeavesTheFileAsItWas) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "replaced" : "new");
    node.remove("g/reports.copy");
    const std::string before = kHeader + entry(1, 5, "old");
    if (existed) node.write("g/reports.copy", before);
    ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
    EXPECT_EQ(RC_OK, repcopy_keep(dir().c_str(), 1, 8, "new"));
    fio_hook = fail_renames;
    EXPECT_NE(RC_OK, journal_commit());
    fio_hook = nullptr;
    EXPECT_EQ(existed, node.exists("g/reports.copy"));
    EXPECT_EQ(existed ? before : "", bytes());
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(node.path("g")))
      files += e.path().filename() != "reports.copy";
    EXPECT_EQ(0u, files);  // no temporary, no backup
    EXPECT_FALSE(node.exists(kJournalName));
    EXPECT_EQ(existed ? "old" : "<none>", copy(1));  // the run's change is gone
  }
}

// A run stopped at any write-class call of its commit leaves, once the
// next run has recovered, the file of before or the file of after, whole,
// and nothing beside it.
TEST_F(RepcopyTest, AStopAnywhereInTheCommitLeavesTheOldOrTheNewFile) {
  const std::string old = kHeader + entry(1, 5, "old one") + entry(2, 5, "two");
  const std::string now = kHeader + entry(1, 8, "new one") + entry(2, 5, "two");
  bool saw_old = false, saw_new = false;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    node.write("g/reports.copy", old);
    fault_outcome o = fault_run({kStop, n, ""}, [&] {
      if (journal_begin(node.base().c_str(), nullptr) != RC_OK ||
          repcopy_keep(dir().c_str(), 1, 8, "new one") != RC_OK)
        return 1;
      return journal_commit() == RC_OK ? 0 : 1;
    });
    ASSERT_TRUE(o.status == 0 || o.status == kStopped) << o.status;
    ASSERT_NE(RC_NOFILE,
              journal_recover(node.base().c_str(), nullptr, {dir()}));
    std::string b = bytes();
    if (b == old) {
      saw_old = true;
    } else {
      EXPECT_EQ(now, b);
      saw_new = true;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(node.path("g")))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"reports.copy"}, names);
    if (o.status == 0) break;  // the commit got through before call n
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
