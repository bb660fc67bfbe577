// Transaction counter: creation, advancing, odd counter files.
#include "transn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "tempnode.h"

namespace {

class TransnTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fio_hook = nullptr;
    journal_abort();
  }
  int32_t next() { return transn_read(node.path("g/").c_str()); }
  std::string bytes() { return node.read("g/transaction.data"); }

  TempNode node;
};

TEST_F(TransnTest, NewCounterHandsOutOneThenTwo) {
  node.mkdir("g");
  EXPECT_EQ(1, next());
  EXPECT_EQ(std::string("\x02\x00\x00\x00", 4), bytes());
  EXPECT_EQ(2, next());
  EXPECT_EQ(std::string("\x03\x00\x00\x00", 4), bytes());
}

TEST_F(TransnTest, StoredValuesAndTheirSuccessors) {
  struct Case {
    std::string before;
    int32_t got;
    std::string after;
  } cases[] = {
      {std::string("\xFF\x00\x00\x00", 4), 255,
       std::string("\x00\x01\x00\x00", 4)},
      {std::string("\x05", 1), 5, std::string("\x06\x00\x00\x00", 4)},
      {std::string("\x00\x01", 2), 256, std::string("\x01\x01\x00\x00", 4)},
      {"", 1, std::string("\x02\x00\x00\x00", 4)},
      {std::string("\x00\x00\x00\x00", 4), 1,
       std::string("\x02\x00\x00\x00", 4)},
      {std::string("\xFF\xFF\xFF\x7F", 4), INT32_MAX,
       std::string("\x01\x00\x00\x00", 4)},
      {std::string("\x00\x00\x00\x80", 4), 1,
       std::string("\x02\x00\x00\x00", 4)},
      {std::string("\x07\x00\x00\x00junk", 8), 7,
       std::string("\x08\x00\x00\x00junk", 8)},
  };
  for (const Case& c : cases) {
    node.write("g/transaction.data", c.before);
    EXPECT_EQ(c.got, next()) << c.got;
    EXPECT_EQ(c.after, bytes()) << c.got;
  }
}

int fail_counter_writes(fio_kind kind, const char* path) {
  return kind == FIO_WRITE && std::strstr(path, "transaction.data") ? EIO : 0;
}

TEST_F(TransnTest, CounterThatCannotAdvanceGivesZero) {
  EXPECT_EQ(0, next());  // no directory: nothing can be created
  node.write("g/transaction.data", std::string("\x09\x00\x00\x00", 4));
  fio_hook = fail_counter_writes;
  EXPECT_EQ(0, next());
  fio_hook = nullptr;
  EXPECT_EQ(std::string("\x09\x00\x00\x00", 4), bytes());
}

// Anything but a regular file in the counter's place hands out nothing,
// with a transaction or without. Taken for an empty file, it would start
// the count again at 1 and hand out numbers that pending join requests
// already carry; a device reads as nothing or as any number, and a FIFO
// could hold the run up.
TEST_F(TransnTest, NoRegularFileInItsPlaceHandsOutNothing) {
  const std::string file = node.path("g/transaction.data");
  const struct {
    const char* what;
    const char* device;  // linked to; nullptr: a FIFO or a directory
    bool fifo;
  } cases[] = {
      {"a FIFO", nullptr, true},
      {"a directory", nullptr, false},
      {"a link to /dev/null", "/dev/null", false},
      {"a link to /dev/zero", "/dev/zero", false},
  };
  node.mkdir("g");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.device)
      ASSERT_EQ(0, ::symlink(c.device, file.c_str()));
    else if (c.fifo)
      ASSERT_EQ(0, ::mkfifo(file.c_str(), 0644));
    else
      node.mkdir("g/transaction.data");
    EXPECT_EQ(0, next());
    ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
    EXPECT_EQ(0, next());
    EXPECT_EQ(RC_OK, journal_commit());
    EXPECT_EQ(0, next());  // nothing took its place
    node.remove("g/transaction.data");
  }
}

TEST_F(TransnTest, InARunTheCounterIsWrittenOnceAtTheCommit) {
  node.write("g/transaction.data", std::string("\x05\x00", 2));
  node.mkdir("h");
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  EXPECT_EQ(5, next());
  EXPECT_EQ(1, transn_read(node.path("h/").c_str()));  // a new counter
  journal_savepoint();
  EXPECT_EQ(6, next());
  EXPECT_EQ(2, transn_read(node.path("h/").c_str()));
  journal_rollback();  // the message gives its numbers back
  journal_savepoint();
  EXPECT_EQ(6, next());
  journal_release();
  // Nothing reaches the files before the commit.
  EXPECT_EQ(std::string("\x05\x00", 2), bytes());
  EXPECT_FALSE(node.exists("h/transaction.data"));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(std::string("\x07\x00\x00\x00", 4), bytes());
  EXPECT_EQ(std::string("\x02\x00\x00\x00", 4),
            node.read("h/transaction.data"));
  EXPECT_EQ(7, next());  // and the next run goes on from there
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(node.path("h")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"transaction.data"}, names);
}

TEST_F(TransnTest, AFailedCommitLeavesTheCountersAsTheyWere) {
  node.write("g/transaction.data", std::string("\x05\x00", 2));
  node.mkdir("h");
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  EXPECT_EQ(1, transn_read(node.path("h/").c_str()));
  EXPECT_EQ(5, next());
  fio_hook = fail_counter_writes;
  EXPECT_NE(RC_OK, journal_commit());
  fio_hook = nullptr;
  EXPECT_EQ(std::string("\x05\x00", 2), bytes());
  EXPECT_FALSE(node.exists("h/transaction.data"));
  EXPECT_EQ(5, next());
}

}  // namespace
