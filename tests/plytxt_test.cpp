// Reply spool: appending, reading back once, the users with text, and
// taking back what a rolled-back message spooled.
#include "plytxt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "tempnode.h"

namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string take(int32_t user) {
  Text t(plytxt_read(user));
  return t ? std::string(t.get()) : "<none>";
}

std::vector<int32_t> users() {
  std::vector<int32_t> out;
  int32_t u = 0;
  for (int rc = plytxt_firstuser(&u); rc == RC_OK; rc = plytxt_nextuser(&u))
    out.push_back(u);
  return out;
}

class PlytxtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.mkdir("g");
    ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  }
  void TearDown() override {
    fio_hook = nullptr;
    plytxt_setbound(0);
    journal_abort();
    plytxt_close();
  }

  TempNode node;
};

TEST_F(PlytxtTest, WritesAppendAndOneReadTakesAllWithoutAnyFile) {
  const std::string second("line two\r\n\x01\xFF end\r", 17);
  ASSERT_EQ(RC_OK, plytxt_write(1, "line one\r"));
  ASSERT_EQ(RC_OK, plytxt_write(1, second.c_str()));
  ASSERT_EQ(RC_OK, plytxt_write(26, "other"));
  ASSERT_EQ(RC_OK, plytxt_write(7, ""));
  // Nothing of the spool reaches the disk, not even a check file.
  EXPECT_TRUE(std::filesystem::is_empty(node.path("g")));
  EXPECT_EQ((std::vector<int32_t>{1, 7, 26}), users());
  EXPECT_EQ(1, plytxt_hastext(7));

  EXPECT_EQ("line one\r" + second, take(1));
  EXPECT_EQ("<none>", take(1));
  EXPECT_EQ("", take(7));  // an empty text is a text, not none
  EXPECT_EQ(0, plytxt_hastext(7));
  EXPECT_EQ("other", take(26));
  EXPECT_TRUE(users().empty());
}

TEST_F(PlytxtTest, UsersComeInAscendingOrderOverTheWholeRange) {
  std::string big(1 << 20, 'x');
  for (int32_t u : {5, -1, INT32_MAX, 0, INT32_MIN, 3})
    ASSERT_EQ(RC_OK, plytxt_write(u, u == -1 ? big.c_str() : "t"));
  EXPECT_EQ((std::vector<int32_t>{INT32_MIN, -1, 0, 3, 5, INT32_MAX}), users());
  EXPECT_EQ(big, take(-1));
}

TEST_F(PlytxtTest, EachDirectoryHasItsOwnSpool) {
  node.mkdir("h");
  ASSERT_EQ(RC_OK, plytxt_write(3, "game g"));
  ASSERT_EQ(RC_OK, plytxt_open(node.path("h/").c_str()));
  EXPECT_EQ("<none>", take(3));
  ASSERT_EQ(RC_OK, plytxt_write(3, "game h"));
  // A failed open leaves no spool at all, not the previous game's.
  EXPECT_EQ(RC_NOFILE,
            plytxt_open((node.base() + std::string(80, 'd') + "/").c_str()));
  EXPECT_EQ(RC_NOFILE, plytxt_write(3, "lost"));
  EXPECT_EQ(nullptr, Text(plytxt_read(3)));
  EXPECT_EQ(RC_NOTHING, [] {
    int32_t u;
    return plytxt_firstuser(&u);
  }());
  ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  EXPECT_EQ("game g", take(3));
  ASSERT_EQ(RC_OK, plytxt_open(node.path("h/").c_str()));
  EXPECT_EQ("game h", take(3));
  plytxt_close();
  EXPECT_EQ(RC_NOFILE, plytxt_write(3, "after close"));
}

TEST_F(PlytxtTest, ARolledBackMessageTakesBackItsTextsAndGivesBackItsReads) {
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  ASSERT_EQ(RC_OK, plytxt_write(1, "before. "));

  journal_savepoint();
  ASSERT_EQ(RC_OK, plytxt_write(1, "during. "));
  ASSERT_EQ(RC_OK, plytxt_write(2, "new user. "));
  EXPECT_EQ("before. during. ", take(1));
  ASSERT_EQ(RC_OK, plytxt_write(1, "again. "));
  journal_rollback();
  EXPECT_EQ((std::vector<int32_t>{1}), users());
  EXPECT_EQ("before. ", take(1));

  // A message that stands keeps what it did.
  journal_savepoint();
  ASSERT_EQ(RC_OK, plytxt_write(2, "kept. "));
  journal_release();
  journal_savepoint();
  journal_rollback();
  EXPECT_EQ("kept. ", take(2));
  EXPECT_EQ(RC_OK, journal_commit());
  EXPECT_TRUE(std::filesystem::is_empty(node.path("g")));
}

int no_create(fio_kind kind, const char*) {
  return kind == FIO_CREATE || kind == FIO_WRITE ? ENOSPC : 0;
}

// Above the bound on memory the texts go to a spill file, which has no
// name on the disk, and come back byte for byte, in their order.
TEST_F(PlytxtTest, TextsAboveTheBoundSpillAndComeBackWhole) {
  plytxt_setbound(100);
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  std::string a(60, 'a'), b(60, 'b'), c(10, 'c'), d(500, 'd');
  ASSERT_EQ(RC_OK, plytxt_write(1, a.c_str()));  // in memory
  ASSERT_EQ(RC_OK, plytxt_write(2, b.c_str()));  // spilled
  ASSERT_EQ(RC_OK, plytxt_write(1, c.c_str()));  // in memory again
  ASSERT_EQ(RC_OK, plytxt_write(1, d.c_str()));  // spilled

  journal_savepoint();
  ASSERT_EQ(RC_OK, plytxt_write(1, std::string(300, 'x').c_str()));
  ASSERT_EQ(RC_OK, plytxt_write(2, "y"));
  EXPECT_EQ(b + "y", take(2));
  journal_rollback();

  EXPECT_TRUE(std::filesystem::is_empty(node.path("g")));
  EXPECT_EQ(a + c + d, take(1));
  EXPECT_EQ(b, take(2));
  // Read out, the memory is free again for texts of its own: these need
  // no spill.
  ASSERT_EQ(RC_OK, plytxt_write(3, a.c_str()));
  fio_hook = no_create;
  ASSERT_EQ(RC_OK, plytxt_write(3, c.c_str()));
  fio_hook = nullptr;
  EXPECT_EQ(a + c, take(3));
  journal_abort();

  // A spill file that cannot be made fails the write and keeps nothing.
  ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  ASSERT_EQ(RC_OK, plytxt_write(4, a.c_str()));
  fio_hook = no_create;
  EXPECT_EQ(RC_NOFILE, plytxt_write(4, b.c_str()));
  EXPECT_EQ(RC_NOFILE, plytxt_write(5, b.c_str()));
  fio_hook = nullptr;
  EXPECT_EQ(0, plytxt_hastext(5));
  EXPECT_EQ(a, take(4));
}

}  // namespace
