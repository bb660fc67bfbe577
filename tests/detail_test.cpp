// Game detail file: values, switches, the 80-character rule, validity.
#include "detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common.h"
#include "tempnode.h"

namespace {

class DetailTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (record) detail_close(record);
  }
  int load(const std::string& bytes) {
    if (record) detail_close(record);
    record = nullptr;
    node.write("g/detail.data", bytes);
    return detail_open(&record, node.path("g/").c_str());
  }
  std::string name() {
    char b[kDetailNameSize];
    return detail_getname(b, record);
  }

  TempNode node;
  detail* record = nullptr;
};

TEST_F(DetailTest, NameAloneKeepsTheDefaults) {
  ASSERT_EQ(RC_OK, load("name Alpha\n"));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ("Alpha", name());
  EXPECT_EQ(121, detail_getplanets(record));
  EXPECT_EQ(-20, detail_getxmin(record));
  EXPECT_EQ(20, detail_getxmax(record));
  EXPECT_EQ(-20, detail_getymin(record));
  EXPECT_EQ(20, detail_getymax(record));
  EXPECT_EQ(40, detail_getmaxdist(record));
  EXPECT_EQ(4, detail_getspeed(record));
  EXPECT_EQ(1, detail_getmoves(record));
  EXPECT_EQ(1, detail_getprod(record));
  EXPECT_EQ(1, detail_getvict(record));
  EXPECT_EQ(1, detail_getorders(record));
}

TEST_F(DetailTest, EveryKeywordAndSwitch) {
  ASSERT_EQ(RC_OK, load("; a comment\n\n"
                        "NAME The  Game \n"
                        "planets 50\nXmin -5\nxmax 5x\nymin\t-7\n"
                        "ymax 7\nmaxdist   12abc\nspeed -3\n"
                        "NoMovement\nnoproduction\nNOVICTORY\nnoorders\n"
                        "planets 60\n"));
  EXPECT_EQ("The  Game ", name());
  EXPECT_EQ(60, detail_getplanets(record));  // the later line wins
  EXPECT_EQ(-5, detail_getxmin(record));
  EXPECT_EQ(5, detail_getxmax(record));
  EXPECT_EQ(-7, detail_getymin(record));
  EXPECT_EQ(7, detail_getymax(record));
  EXPECT_EQ(12, detail_getmaxdist(record));
  EXPECT_EQ(-3, detail_getspeed(record));
  EXPECT_EQ(0, detail_getmoves(record));
  EXPECT_EQ(0, detail_getprod(record));
  EXPECT_EQ(0, detail_getvict(record));
  EXPECT_EQ(0, detail_getorders(record));
}

TEST_F(DetailTest, AcceptedOddities) {
  ASSERT_EQ(RC_OK, load("name Win\r\nplanets -1\nmaxdist -9\n"));
  EXPECT_EQ("Win\r", name());
  EXPECT_EQ(-1, detail_getplanets(record));
  EXPECT_EQ(-9, detail_getmaxdist(record));

  ASSERT_EQ(RC_OK, load("name " + std::string(15, 'n') + "\n"));
  EXPECT_EQ(std::string(15, 'n'), name());

  // Huge numbers hold at the 32-bit ends instead of wrapping.
  ASSERT_EQ(RC_OK, load("name A\nxmax 99999999999\nxmin -99999999999\n"));
  EXPECT_EQ(INT32_MAX, detail_getxmax(record));
  EXPECT_EQ(INT32_MIN, detail_getxmin(record));

  // Only the first 80 characters of a line count.
  ASSERT_EQ(RC_OK, load("planets 7" + std::string(71, ' ') +
                        "rest thrown away\nname A\n"));
  EXPECT_EQ(7, detail_getplanets(record));
  // The tail of a long comment is no line of its own.
  ASSERT_EQ(RC_OK, load("name A\n;" + std::string(79, 'c') + "planets 0\n"));
  EXPECT_EQ(121, detail_getplanets(record));
}

TEST_F(DetailTest, InvalidFilesGiveTen) {
  const char* cases[] = {
      "planets 5\n",               // no name
      "name \n",                   // empty name
      "name\n",                    // keyword without a blank
      "name A\nxmin 3\nxmax 3\n",  // equal bounds
      "name A\nymin 4\nymax 3\n",  // bounds out of order
      "name A\nplanets \n",        // no number reads as 0
      "name A\nmaxdist 0\n",
      "name A\nspeed 0\n",
      "name A\nnomovement \n",   // a blank after a switch word
      "name A\r\nnoorders\r\n",  // CR breaks the switch word
      "name A\nnovictory",       // switch without its newline
      "name A\nsize 4\n",        // unknown keyword
      "name A\n   \n",           // no word at all
      "name A\n  ; indented remark\n",
      "name 0123456789abcdef\n",  // 16 characters
  };
  for (const char* c : cases) {
    EXPECT_EQ(RC_BADLINE, load(c)) << c;
    EXPECT_EQ(nullptr, record) << c;
  }
}

// A NUL byte ends the text of its line but not the line: the next line
// is still read as a line of its own, whatever it says.
TEST_F(DetailTest, NulBytesDoNotSwallowTheNextLine) {
  using namespace std::string_literals;
  ASSERT_EQ(RC_OK, load("name Alpha\0junk\nnomovement\nplanets 9\0\n"
                        "speed 2\n"s));
  EXPECT_EQ("Alpha", name());
  EXPECT_EQ(0, detail_getmoves(record));
  EXPECT_EQ(9, detail_getplanets(record));
  EXPECT_EQ(2, detail_getspeed(record));
  // The bad line after a NUL is not hidden either.
  EXPECT_EQ(RC_BADLINE, load("name A\0\nplanets 0\n"s));
  EXPECT_EQ(RC_BADLINE, load("name A\n\0\n"s));  // no word at all
  // Nor when the newline is the 80th character.
  EXPECT_EQ(RC_BADLINE,
            load("name A\n;" + std::string(77, 'c') + "\0\nspeed 0\n"s));
}

TEST_F(DetailTest, MissingOrUnreadableFileGivesThree) {
  EXPECT_EQ(RC_NOFILE, detail_open(&record, node.path("none/").c_str()));
  EXPECT_EQ(nullptr, record);
  // A directory of that name opens, but reading it fails: no file to read
  // is no bad line in it.
  node.mkdir("d/detail.data");
  EXPECT_EQ(RC_NOFILE, detail_open(&record, node.path("d/").c_str()));
  EXPECT_EQ(nullptr, record);
}

// Reads "name Alpha\nplan", then fails as a bad sector would. Taken for
// the end of the file, the game would run on the default settings; the
// line cut short is no bad line either.
ssize_t name_then_error(void* cookie, char* buf, size_t size) {
  bool* done = static_cast<bool*>(cookie);
  if (*done) {
    errno = EIO;
    return -1;
  }
  static const char kLine[] = "name Alpha\nplan";
  size_t n = std::min(size, sizeof kLine - 1);
  std::memcpy(buf, kLine, n);
  *done = true;
  return static_cast<ssize_t>(n);
}
std::FILE* open_badsector(const char*, const char* mode) {
  static bool done;
  done = false;
  return fopencookie(&done, mode, {name_then_error, nullptr, nullptr, nullptr});
}

TEST_F(DetailTest, ReadErrorIsNoEndOfFile) {
  common_fopen_fn saved = common_fopen;
  common_fopen = open_badsector;
  int rc = detail_open(&record, node.path("g/").c_str());
  common_fopen = saved;
  EXPECT_EQ(RC_NOFILE, rc);
  EXPECT_EQ(nullptr, record);
}

}  // namespace
