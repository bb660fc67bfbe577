// Reply spool: appending, reading back once, file names, failures.
#include "plytxt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common.h"
#include "tempnode.h"

namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

class PlytxtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.mkdir("g");
    ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  }
  void TearDown() override {
    plytxt_close();
    common_fopen = saved;
  }

  TempNode node;
  common_fopen_fn saved = common_fopen;
};

TEST_F(PlytxtTest, OpenLeavesNoTestFile) {
  EXPECT_FALSE(node.exists("g/testfile.tmp"));
}

TEST_F(PlytxtTest, WritesAppendAndOneReadTakesAll) {
  const std::string second("line two\r\n\x01\xFF end\r", 17);
  ASSERT_EQ(RC_OK, plytxt_write(1, "line one\r"));
  ASSERT_EQ(RC_OK, plytxt_write(1, second.c_str()));
  ASSERT_EQ(RC_OK, plytxt_write(26, "other"));
  EXPECT_EQ("line one\r" + second, node.read("g/00000001.tmp"));
  EXPECT_TRUE(node.exists("g/0000001a.tmp"));

  Text t(plytxt_read(1));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ("line one\r" + second, std::string(t.get()));
  EXPECT_FALSE(node.exists("g/00000001.tmp"));
  EXPECT_EQ(nullptr, Text(plytxt_read(1)));
  Text o(plytxt_read(26));
  ASSERT_NE(nullptr, o);
  EXPECT_STREQ("other", o.get());
}

TEST_F(PlytxtTest, EmptyTextGivesAnEmptyStringNotNull) {
  ASSERT_EQ(RC_OK, plytxt_write(7, ""));
  EXPECT_TRUE(node.exists("g/00000007.tmp"));
  Text t(plytxt_read(7));
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("", t.get());
  EXPECT_FALSE(node.exists("g/00000007.tmp"));
}

TEST_F(PlytxtTest, LargeTextsAndTheWholeNumberRange) {
  std::string big(1 << 20, 'x');
  ASSERT_EQ(RC_OK, plytxt_write(-1, big.c_str()));
  EXPECT_TRUE(node.exists("g/ffffffff.tmp"));
  Text t(plytxt_read(-1));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(big, std::string(t.get()));
}

TEST_F(PlytxtTest, FailedOpenLeavesNoSpool) {
  ASSERT_EQ(RC_OK, plytxt_write(3, "kept"));
  EXPECT_EQ(RC_NOFILE, plytxt_open(node.path("missing/").c_str()));
  EXPECT_EQ(RC_NOFILE, plytxt_write(3, "lost"));
  EXPECT_EQ(nullptr, Text(plytxt_read(3)));
  EXPECT_EQ("kept", node.read("g/00000003.tmp"));  // old game untouched
  EXPECT_EQ(RC_NOFILE,
            plytxt_open((node.base() + std::string(80, 'd') + "/").c_str()));

  ASSERT_EQ(RC_OK, plytxt_open(node.path("g/").c_str()));
  plytxt_close();
  EXPECT_EQ(RC_NOFILE, plytxt_write(3, "after close"));
}

std::FILE* open_readonly(const char* name, const char* mode) {
  return std::fopen(name, std::string(mode) == "ab" ? "rb" : mode);
}

TEST_F(PlytxtTest, FailedWriteIsReportedAndAddsNothing) {
  ASSERT_EQ(RC_OK, plytxt_write(4, "abc"));
  common_fopen = open_readonly;
  EXPECT_EQ(RC_NOFILE, plytxt_write(4, "def"));
  common_fopen = saved;
  EXPECT_EQ("abc", node.read("g/00000004.tmp"));
}

}  // namespace
