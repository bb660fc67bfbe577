// Transaction counter: creation, advancing, odd counter files.
#include "transn.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "common.h"
#include "tempnode.h"

namespace {

class TransnTest : public ::testing::Test {
 protected:
  void TearDown() override { common_fopen = saved; }
  int32_t next() { return transn_read(node.path("g/").c_str()); }
  std::string bytes() { return node.read("g/transaction.data"); }

  TempNode node;
  common_fopen_fn saved = common_fopen;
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

std::FILE* open_readonly(const char* name, const char* mode) {
  return std::fopen(name, std::string(mode) == "r+b" ? "rb" : mode);
}

TEST_F(TransnTest, CounterThatCannotAdvanceGivesZero) {
  EXPECT_EQ(0, next());  // no directory: nothing can be created
  node.write("g/transaction.data", std::string("\x09\x00\x00\x00", 4));
  common_fopen = open_readonly;
  EXPECT_EQ(0, next());
  EXPECT_EQ(std::string("\x09\x00\x00\x00", 4), bytes());
}

// The counter file on a bad sector: every read fails; what is written is
// kept in the cookie.
ssize_t read_fails(void*, char*, size_t) {
  errno = EIO;
  return -1;
}
ssize_t write_keeps(void* cookie, const char* buf, size_t size) {
  static_cast<std::string*>(cookie)->append(buf, size);
  return static_cast<ssize_t>(size);
}
int seek_any(void*, off64_t* pos, int whence) {
  if (whence != SEEK_SET) *pos = 0;
  return 0;
}
std::string badsector_written;
std::FILE* open_badsector(const char*, const char* mode) {
  return fopencookie(&badsector_written, mode,
                     {read_fails, write_keeps, seek_any, nullptr});
}

TEST_F(TransnTest, ReadErrorHandsOutNothing) {
  // Taken for an empty file, it would start the count again at 1 and
  // hand out numbers that pending join requests already carry.
  node.write("g/transaction.data", std::string("\x09\x00\x00\x00", 4));
  badsector_written.clear();
  common_fopen = open_badsector;
  EXPECT_EQ(0, next());
  EXPECT_EQ("", badsector_written);
}

}  // namespace
