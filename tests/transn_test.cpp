// Transaction counter: creation, advancing, odd counter files.
#include "transn.h"

#include <gtest/gtest.h>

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

}  // namespace
