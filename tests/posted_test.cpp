// The posted stamp: its exact line, its CRC-32, when a stamp counts as
// the one stored, and how the run's commit stores it.
#include "posted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "tempnode.h"

namespace {

class PostedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fio_hook = nullptr;
    journal_abort();
  }
  // report.data holding `bytes`, modified at the given time.
  void report(const std::string& bytes, time_t sec, long nsec) {
    node.write("report.data", bytes);
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, node.path("report.data").c_str(), t, 0));
  }
  const char* dir() const { return node.base().c_str(); }
  TempNode node;
};

TEST_F(PostedTest, Crc32IsTheStandardOnePieceByPiece) {
  const auto* p = reinterpret_cast<const unsigned char*>("123456789");
  EXPECT_EQ(0xCBF43926u, posted_crc32(0, p, 9));
  EXPECT_EQ(0u, posted_crc32(0, p, 0));
  for (std::size_t cut = 0; cut <= 9; ++cut)
    EXPECT_EQ(0xCBF43926u,
              posted_crc32(posted_crc32(0, p, cut), p + cut, 9 - cut))
        << cut;
}

TEST_F(PostedTest, StampIsLengthTimeAndCrcInFixedWidths) {
  report("123456789", 1700000000, 123456789);
  EXPECT_EQ("00000000000000000009 00000000001700000000.123456789 cbf43926\n",
            posted_stamp(dir()));
  // A report file longer than one read: the CRC runs over all of it.
  std::string big(200000, 'q');
  big[150000] = 'x';
  report(big, 5, 7);
  const auto* b = reinterpret_cast<const unsigned char*>(big.data());
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", posted_crc32(0, b, big.size()));
  EXPECT_EQ("00000000000000200000 00000000000000000005.000000007 " +
                std::string(crc) + "\n",
            posted_stamp(dir()));
  EXPECT_EQ(kPostedStampLen, posted_stamp(dir()).size());
}

TEST_F(PostedTest, NoStampWithoutAReportFileOfItsOwn) {
  EXPECT_EQ("", posted_stamp(dir()));
  node.write("elsewhere", "123456789");
  ASSERT_EQ(0, ::symlink(node.path("elsewhere").c_str(),
                         node.path("report.data").c_str()));
  EXPECT_EQ("", posted_stamp(dir()));
  node.remove("report.data");
  node.mkdir("report.data");
  EXPECT_EQ("", posted_stamp(dir()));
}

TEST_F(PostedTest, OnlyTheWholeStampStoredCountsAsPosted) {
  report("123456789", 1700000000, 1);
  const std::string stamp = posted_stamp(dir());
  const struct {
    const char* what;
    std::string stored;  // "<none>": no report.posted
    bool posted;
  } cases[] = {
      {"none", "<none>", false},
      {"the stamp", stamp, true},
      {"the stamp and more", stamp + "tail", true},
      {"cut short", stamp.substr(0, kPostedStampLen - 1), false},
      {"empty", "", false},
      {"another time", std::string(stamp).replace(30, 1, "9"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node.remove(kPostedName);
    if (c.stored != "<none>") node.write(kPostedName, c.stored);
    EXPECT_EQ(c.posted, posted_already(dir(), stamp));
  }
  // A stamp that is no stamp never matches, not even a cut one.
  node.write(kPostedName, stamp);
  EXPECT_FALSE(posted_already(dir(), stamp.substr(0, 10)));
  // Never through a symbolic link.
  node.remove(kPostedName);
  node.write("elsewhere", stamp);
  ASSERT_EQ(0, ::symlink(node.path("elsewhere").c_str(),
                         node.path(kPostedName).c_str()));
  EXPECT_FALSE(posted_already(dir(), stamp));
}

// The first write, create or link of report.posted fails; the undo that
// follows works.
bool g_failed = false;
int fail_posted_once(fio_kind kind, const char* path) {
  if (g_failed || kind == FIO_SYNC || kind == FIO_UNLINK ||
      kind == FIO_TRUNCATE || !std::strstr(path, kPostedName))
    return 0;
  g_failed = true;
  return EIO;
}

// The commit puts the stamp at the start of report.posted: a new file, or
// over the old stamp in place, whatever the file held before; a commit
// that fails leaves the file as it was. Outside a run the stamp is a run
// of its own.
TEST_F(PostedTest, TheCommitStoresTheStampInPlaceOrAllOrNothing) {
  report("123456789", 1700000000, 1);
  const std::string stamp = posted_stamp(dir());
  const std::string older(kPostedStampLen, '0');
  const struct {
    const char* what;
    std::string before;  // "<none>": no report.posted
    std::string after;
  } cases[] = {
      {"none", "<none>", stamp},
      {"an older stamp", older, stamp},
      {"a longer file", older + "tail", stamp + "tail"},
      {"a short file", "abc", stamp},
      {"an empty file", "", stamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool fail : {true, false}) {
      node.remove(kPostedName);
      if (c.before != "<none>") node.write(kPostedName, c.before);
      ASSERT_EQ(RC_OK, journal_begin(dir(), nullptr));
      EXPECT_EQ(RC_OK, posted_record(dir(), stamp));
      g_failed = false;
      fio_hook = fail ? fail_posted_once : nullptr;
      EXPECT_EQ(fail, journal_commit() != RC_OK);
      fio_hook = nullptr;
      const std::string& want = fail ? c.before : c.after;
      if (want == "<none>")
        EXPECT_FALSE(node.exists(kPostedName));
      else
        EXPECT_EQ(want, node.read(kPostedName));
      EXPECT_EQ(!fail, posted_already(dir(), stamp));
    }
    node.remove(kPostedName);
    if (c.before != "<none>") node.write(kPostedName, c.before);
    EXPECT_EQ(RC_OK, posted_record(dir(), stamp));
    EXPECT_EQ(c.after, node.read(kPostedName));
    EXPECT_FALSE(node.exists(kJournalName));
  }
}

}  // namespace
