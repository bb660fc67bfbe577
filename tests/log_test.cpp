// The run log: header, line format, level characters and the mask.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "posixre.h"

namespace {

// Runs the process-wide run log against a real file in the temp directory, with the process id in
// its name so that parallel runs do not share it. The log calls take no handle, so a test opens
// the log, writes, closes it and only then reads the file back through contents(). Since openlog
// appends, SetUp removes any leftover file. TearDown closes the log again in case a failed ASSERT
// left it open for the next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (std::filesystem::temp_directory_path() /
             ("velmora-log-" + std::to_string(::getpid()) + ".log"))
                .string();
    std::remove(file_.c_str());
  }
  void TearDown() override {
    closelog();
    std::remove(file_.c_str());
  }
  std::string contents() const {
    // A file that cannot be opened yields an empty string, so a missing log shows up as a failed
    // search.
    std::ifstream f(file_, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string file_;
};

TEST_F(LogTest, HeaderIsBlankLineHyphensTitleAndEnglishDate) {
  ASSERT_EQ(0, openlog(file_.c_str(), "Morvethan X"));
  closelog();
  EXPECT_TRUE(
      re_match(contents(),
               "\n----------  Morvethan X, [0-9]{2}-"
               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2}\n"))
      << contents();
}

TEST_F(LogTest, TwoRunsAppendTwoHeaders) {
  ASSERT_EQ(0, openlog(file_.c_str(), "A"));
  writelog(256, "first");
  closelog();
  ASSERT_EQ(0, openlog(file_.c_str(), "B"));
  closelog();
  std::string s = contents();
  EXPECT_NE(std::string::npos, s.find("----------  A, "));
  EXPECT_NE(std::string::npos, s.find("first\n"));
  EXPECT_NE(std::string::npos, s.find("----------  B, "));
}

TEST_F(LogTest, LineTakesTheCharacterOfTheHighestBit) {
  ASSERT_EQ(0, openlog(file_.c_str(), "T"));
  // Level 0x0101 has bits 0 and 8 set and bit 8 decides, giving '*'; level 0 is tagged like bit 0.
  const struct {
    uint16_t level;
    char tag;
  } cases[] = {{1, '!'},      {16, '?'},     {256, '*'}, {4096, '+'},
               {0x8000, '-'}, {0x0101, '*'}, {0, '!'},   {2, '.'}};
  for (const auto& c : cases) EXPECT_EQ(0, writelog(c.level, "text"));
  closelog();
  std::istringstream in(contents());
  std::string line;
  std::getline(in, line);  // empty line before the header
  std::getline(in, line);  // header
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(in, line));
    std::vector<std::string> m;
    ASSERT_TRUE(re_match(line, "(.) [0-9]{2}:[0-9]{2}:[0-9]{2}  text", &m))
        << line;
    EXPECT_EQ(std::string(1, c.tag), m[1]) << "level " << c.level;
  }
}

TEST_F(LogTest, MaskFiltersByTheHighestBit) {
  ASSERT_EQ(0, openlog(file_.c_str(), "T"));
  // Only bit 0 passes: level 0 counts as bit 0, while 0x8001 is dropped although it contains that
  // bit.
  setlogstatus(0x0001);
  writelog(1, "error");
  writelog(0, "zero");
  writelog(256, "event");
  writelog(0x8001, "detail");  // highest bit 15 is masked out
  closelog();
  std::string s = contents();
  EXPECT_NE(std::string::npos, s.find("error"));
  EXPECT_NE(std::string::npos, s.find("zero"));
  EXPECT_EQ(std::string::npos, s.find("event"));
  EXPECT_EQ(std::string::npos, s.find("detail"));
}

TEST_F(LogTest, SetLogCharsTakesExactlySixteen) {
  ASSERT_EQ(0, openlog(file_.c_str(), "T"));
  EXPECT_EQ(RC_BADLINE, setlogchars("ABCDEFGHIJKLMNO"));    // 15
  EXPECT_EQ(RC_BADLINE, setlogchars("ABCDEFGHIJKLMNOPQ"));  // 17
  // Both refused strings must leave the old characters in place, so this line still starts with
  // '!'.
  writelog(1, "kept");
  EXPECT_EQ(0, setlogchars("ABCDEFGHIJKLMNOP"));
  // Bit 15 takes the sixteenth character, 'P'.
  writelog(0x8000, "swapped");
  closelog();
  std::string s = contents();
  EXPECT_NE(std::string::npos, s.find("\n! ")) << s;
  EXPECT_NE(std::string::npos, s.find("\nP ")) << s;
}

TEST_F(LogTest, NothingIsWrittenWhenClosedAndUnopenableFails) {
  EXPECT_EQ(0, writelog(1, "lost"));
  EXPECT_EQ(0, closelog());
  EXPECT_EQ(RC_NOFILE, openlog("/nonexistent-dir/x.log", "T"));
  // The failed open leaves the log closed, and writing to a closed log still returns 0.
  EXPECT_EQ(0, writelog(1, "lost"));
}

}  // namespace
