// Game list: loading order, skipped lines, failures, editing, writing.
#include "gamlst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "tempnode.h"

namespace {

class GamlstTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gamlst_close();
    common_fopen = saved;
  }
  // Makes games/<dir>/detail.data naming the game; returns its full path.
  std::string game(const std::string& name, const std::string& dir) {
    node.write("games/" + dir + "/detail.data", "name " + name + "\n");
    return node.path("games/" + dir + "/");
  }
  int load(const std::string& list) {
    node.write("gamelist.data", list);
    line = -1;
    return gamlst_open(node.base().c_str(), &line);
  }
  // name=path of every entry, in list order.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (int rc = gamlst_first(); rc == RC_OK; rc = gamlst_next()) {
      char name[kGamlstNameSize], path[kGamlstPathSize];
      out.push_back(std::string(gamlst_getname(name)) + "=" +
                    gamlst_getpath(path));
    }
    return out;
  }
  std::string current() {
    char name[kGamlstNameSize];
    return gamlst_getname(name);
  }

  TempNode node;
  int line = -1;
  common_fopen_fn saved = common_fopen;
};

TEST_F(GamlstTest, ListRunsBackwardsThroughTheFile) {
  std::string a = game("Alpha", "a"), b = game("Beta", "b"),
              c = game("Gamma", "c");
  ASSERT_EQ(RC_OK, load("; games\n" + a + "\n\n" + b + "\n;" + c + "\n" + c));
  EXPECT_EQ(6, line);
  EXPECT_EQ((std::vector<std::string>{"Gamma=" + c, "Beta=" + b, "Alpha=" + a}),
            entries());
  // At the end the cursor stays on the last entry.
  EXPECT_EQ(RC_NOTHING, gamlst_next());
  EXPECT_EQ("Alpha", current());
}

TEST_F(GamlstTest, CommentsOnlyGiveAnEmptyList) {
  ASSERT_EQ(RC_OK, load("; nothing\n\n;\n"));
  EXPECT_EQ(3, line);
  EXPECT_EQ(RC_NOTHING, gamlst_first());
  EXPECT_EQ(RC_NOTHING, gamlst_next());
  EXPECT_EQ(RC_NOTHING, gamlst_find("x"));
}

TEST_F(GamlstTest, FindIgnoresCaseAndTheLaterLineWins) {
  std::string a = game("MixedCase", "a"), b = game("mixedcase", "b"),
              c = game("Other", "c");
  ASSERT_EQ(RC_OK, load(a + "\n" + b + "\n" + c + "\n"));
  ASSERT_EQ(RC_OK, gamlst_find("MIXEDCASE"));
  char path[kGamlstPathSize];
  EXPECT_EQ(b, gamlst_getpath(path));
  ASSERT_EQ(RC_OK, gamlst_find("other"));
  EXPECT_EQ(RC_NOTHING, gamlst_find("Mixed"));
  EXPECT_EQ("Other", current());
}

TEST_F(GamlstTest, FailuresLeaveTheListEmpty) {
  std::string a = game("Alpha", "a");
  std::string longdir = std::string(80 - node.path("games/").size(), 'd');
  std::string far = game("Far", longdir);
  ASSERT_GT(far.size(), 71u);
  struct Case {
    std::string list;
    int code;
    int line;
  } cases[] = {
      {a + "\r\n", RC_NOTHING, 1},  // the CR is part of the path
      {a + "\n;\n" + node.path("none/") + "\n" + a + "\n", RC_NOTHING, 3},
      {a + "\n" + node.path("games/a/ ") + "\n", RC_NOTHING, 2},
      {a + "\n\n" + far + "\n", RC_BADLINE, 3},
      {a + "\nbroken\n", RC_NOTHING, 2},  // detail.data missing
      // A line starting with NUL is skipped but counted; the text of a
      // line ends at a NUL, the line itself at its newline.
      {a + std::string("\n\0junk\n", 7) + a + std::string("\0 x\n", 4) +
           "broken",
       RC_NOTHING, 4},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RC_OK, load(a + "\n"));
    EXPECT_EQ(c.code, load(c.list)) << c.list;
    EXPECT_EQ(c.line, line) << c.list;
    EXPECT_EQ(RC_NOTHING, gamlst_first()) << c.list;
  }
  node.remove("gamelist.data");
  EXPECT_EQ(RC_NOFILE, gamlst_open(node.base().c_str(), &line));
}

TEST_F(GamlstTest, PathsUpToSeventyOneCharactersFit) {
  const std::size_t prefix = node.path("games/").size();
  ASSERT_LT(prefix + 2, 71u);
  std::string fits = game("Fits", std::string(71 - prefix - 1, 'f'));
  std::string over = game("Over", std::string(72 - prefix - 1, 'o'));
  ASSERT_EQ(71u, fits.size());
  ASSERT_EQ(72u, over.size());
  ASSERT_EQ(RC_OK, load(fits + "\n"));
  EXPECT_EQ((std::vector<std::string>{"Fits=" + fits}), entries());
  EXPECT_EQ(RC_BADLINE, load(fits + "\n" + over + "\n"));
  EXPECT_EQ(2, line);
  EXPECT_EQ(RC_NOTHING, gamlst_first());
}

TEST_F(GamlstTest, LongLinesCountAsSeveral) {
  // A 1500-character comment is two reads; the second is a path piece
  // whose detail file does not exist.
  std::string a = game("Alpha", "a");
  EXPECT_EQ(RC_NOTHING, load(a + "\n;" + std::string(1500, 'x') + "\n"));
  EXPECT_EQ(3, line);
}

TEST_F(GamlstTest, NewOldAndSetters) {
  char name[kGamlstNameSize], path[kGamlstPathSize];
  EXPECT_EQ(RC_NOTHING, gamlst_old());
  EXPECT_EQ(RC_NOTHING, gamlst_setname("x"));
  EXPECT_STREQ("", gamlst_getpath(path));
  for (const char* n : {"A", "B", "C", "D"}) {
    ASSERT_EQ(RC_OK, gamlst_new());
    EXPECT_STREQ("", gamlst_getname(name));
    ASSERT_EQ(RC_OK, gamlst_setname(n));
    ASSERT_EQ(RC_OK, gamlst_setpath((std::string("/g/") + n + "/").c_str()));
  }
  gamlst_setname("a name longer than fifteen");
  EXPECT_STREQ("a name longer t", gamlst_getname(name));
  gamlst_setname("D");

  // List D C B A. Dropping the first makes the new first current;
  // dropping another makes the one after it current.
  ASSERT_EQ(RC_OK, gamlst_old());
  EXPECT_EQ("C", current());
  ASSERT_EQ(RC_OK, gamlst_next());  // B
  ASSERT_EQ(RC_OK, gamlst_old());
  EXPECT_EQ("A", current());
  ASSERT_EQ(RC_OK, gamlst_old());  // the last one: no current after it
  EXPECT_EQ(RC_NOTHING, gamlst_old());
  EXPECT_EQ((std::vector<std::string>{"C=/g/C/"}), entries());
}

TEST_F(GamlstTest, WriteThenReadReversesTheOrder) {
  std::string a = game("Alpha", "a"), b = game("Beta", "b");
  ASSERT_EQ(RC_OK, load("; old comment\n" + a + "\n" + b + "\n"));
  ASSERT_EQ(RC_OK, gamlst_write(node.base().c_str()));
  EXPECT_EQ("; Quivarin Game List File\n; Generated by Velmorant/LX 1.01\n\n" +
                b + "\n" + a + "\n",
            node.read("gamelist.data"));
  EXPECT_FALSE(node.exists("gamelist.data.tmp"));
  ASSERT_EQ(RC_OK, gamlst_open(node.base().c_str(), &line));
  EXPECT_EQ(5, line);
  EXPECT_EQ((std::vector<std::string>{"Alpha=" + a, "Beta=" + b}), entries());
}

std::FILE* open_fails(const char*, const char*) { return nullptr; }
std::FILE* open_full(const char*, const char* mode) {
  return std::fopen("/dev/full", mode);
}

// Stands for gamelist.data on a bad sector: the bytes held in the cookie
// come through, then every read fails. Other files open as usual.
std::string* badsector_bytes = nullptr;
ssize_t bytes_then_error(void* cookie, char* buf, size_t size) {
  auto* rest = static_cast<std::string*>(cookie);
  if (rest->empty()) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, rest->size());
  std::memcpy(buf, rest->data(), n);
  rest->erase(0, n);
  return static_cast<ssize_t>(n);
}
int drop_cookie(void* cookie) {
  delete static_cast<std::string*>(cookie);
  return 0;
}
std::FILE* open_badsector(const char* name, const char* mode) {
  if (std::string(name).find("gamelist.data") == std::string::npos)
    return std::fopen(name, mode);
  return fopencookie(new std::string(*badsector_bytes), mode,
                     {bytes_then_error, nullptr, nullptr, drop_cookie});
}

TEST_F(GamlstTest, ReadErrorIsNoEndOfList) {
  // Taken for the end, it would offer only the games before the bad
  // sector, and every order for a later game would be answered as if
  // there were no such game.
  std::string a = game("Alpha", "a");
  std::string bytes = a + "\n";
  badsector_bytes = &bytes;
  common_fopen = open_badsector;
  EXPECT_EQ(RC_NOFILE, gamlst_open(node.base().c_str(), &line));
  common_fopen = saved;
  EXPECT_EQ(RC_NOTHING, gamlst_first());

  // A directory in its place opens, but no line can be read from it.
  node.mkdir("gamelist.data");
  EXPECT_EQ(RC_NOFILE, gamlst_open(node.base().c_str(), &line));
}

TEST_F(GamlstTest, FailedWriteKeepsTheOldList) {
  node.write("gamelist.data", "; keep me\n");
  ASSERT_EQ(RC_OK, gamlst_new());
  gamlst_setpath("/g/x/");
  common_fopen = open_fails;
  EXPECT_EQ(RC_NOFILE, gamlst_write(node.base().c_str()));
  common_fopen = open_full;
  EXPECT_EQ(RC_NOFILE, gamlst_write(node.base().c_str()));
  EXPECT_EQ("; keep me\n", node.read("gamelist.data"));
}

}  // namespace
