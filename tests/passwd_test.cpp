// Passwords: the file's form, its mode, the hashes, and the run's
// transaction around a change.
#include "passwd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "tempnode.h"

namespace {

// Drives the password store through real files in a temporary directory, checking both what the
// calls return and the bytes left in passwd.data. The store, the journal and the I/O hook take no
// handle, so their state is shared by the whole process and would leak from one test into the next
// without the teardown. Tests put a file in place, open it and then ask for users or check
// secrets. Reopening makes later answers come from the disk instead of from memory.
class PasswdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The hook goes first, so that the abort and the close run without injected errors after a
    // test that stopped halfway.
    fio_hook = nullptr;
    journal_abort();
    passwd_close();
  }
  // The file with these bytes and this mode, opened.
  int open_with(const std::string& bytes, mode_t mode = 0600) {
    passwd_close();
    node.write("passwd.data", bytes);
    ::chmod(node.path("passwd.data").c_str(), mode);
    return passwd_open(node.base().c_str());
  }
  int reopen() {
    passwd_close();
    return passwd_open(node.base().c_str());
  }
  std::string bytes() const { return node.read("passwd.data"); }
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600. A missing
  // file gives 0.
  mode_t mode() const {
    struct stat st;
    return ::stat(node.path("passwd.data").c_str(), &st) == 0
               ? st.st_mode & 07777
               : 0;
  }

  TempNode node;
};

TEST_F(PasswdTest, TheFileIsTakenOnlyInItsOwnForm) {
  const struct {
    std::string bytes;
    int rc;
    std::vector<int32_t> users;
  } cases[] = {
      {"", RC_OK, {}},
      {"1 $y$j7T$abc\n", RC_OK, {1}},
      {"7 $y$j7T$a/b.c\n2 $6$x$y\n", RC_OK, {2, 7}},
      {"-5 $y$abc\n", RC_OK, {-5}},
      {"2147483647 $y$abc\n", RC_OK, {2147483647}},
      {"1 $y$abc", RC_BADLINE, {}},  // cut off
      {"1 $y$abc\n1 $y$def\n", RC_BADLINE, {}},
      {"x $y$abc\n", RC_BADLINE, {}},
      {"1  $y$abc\n", RC_BADLINE, {}},
      {"1 secret\n", RC_BADLINE, {}},
      {"1 $y$a b\n", RC_BADLINE, {}},
      {"1 $y$abc\r\n", RC_BADLINE, {}},
      {"1\n", RC_BADLINE, {}},
      {"\n", RC_BADLINE, {}},
      {"- $y$abc\n", RC_BADLINE, {}},
      {"2147483648 $y$abc\n", RC_BADLINE, {}},
      {"1 $\n", RC_BADLINE, {}},
      {"1 $y$" + std::string(400, 'a') + "\n", RC_BADLINE, {}},
      {std::string(kPasswdMaxFile + 1, '\n'), RC_BADLINE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(c.rc, open_with(c.bytes));
    // Users come back ascending whatever the file's order: 7 then 2 is read as {2, 7}. One bad
    // line refuses the whole file: in the duplicate case the first line for user 1 is good, yet no
    // user is left.
    EXPECT_EQ(c.users, passwd_users());
    if (c.rc != RC_OK) {
      EXPECT_STRNE("", passwd_why());
    }
  }
  passwd_close();
  node.remove("passwd.data");
  EXPECT_EQ(RC_OK, reopen());  // no file: no passwords
  EXPECT_TRUE(passwd_users().empty());
}

TEST_F(PasswdTest, AFileOthersMayReadOrWriteIsRefused) {
  const struct {
    mode_t mode;
    int rc;
  } cases[] = {{0600, RC_OK},     {0400, RC_OK},     {0700, RC_OK},
               {0640, RC_NOFILE}, {0620, RC_NOFILE}, {0604, RC_NOFILE},
               {0602, RC_NOFILE}, {0644, RC_NOFILE}, {0666, RC_NOFILE}};
  // The owner's bits make no difference, as 0400 and 0700 pass; one bit for group or others is
  // enough to refuse, as in 0640 or 0602.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.rc, open_with("1 $y$abc\n", c.mode));
    EXPECT_EQ(c.rc == RC_OK, passwd_has(1));
  }
  // The reason still stands from the last case, 0666, so a refused mode has to stay last in the
  // table.
  EXPECT_NE(nullptr, std::strstr(passwd_why(), "chmod 600"));

  // Nothing but a regular file.
  passwd_close();
  node.remove("passwd.data");
  node.mkdir("passwd.data");
  EXPECT_EQ(RC_NOFILE, reopen());
  node.remove("passwd.data");
  node.write("real", "1 $y$abc\n");
  ::chmod(node.path("real").c_str(), 0600);
  // The target is a well-formed file with mode 0600, so only the link itself can be the ground for
  // refusal.
  ASSERT_EQ(0, ::symlink("real", node.path("passwd.data").c_str()));
  EXPECT_EQ(RC_NOFILE, reopen());
  node.remove("passwd.data");
  // Opening a FIFO for reading normally waits for a writer, so the refusal has to come without
  // blocking or the test hangs.
  ASSERT_EQ(0, ::mkfifo(node.path("passwd.data").c_str(), 0600));
  EXPECT_EQ(RC_NOFILE, reopen());
}

TEST_F(PasswdTest, WhatMayBeASecret) {
  // The length limits are 4 and 32, both included. The literal with \x01 is split in two because a
  // hex escape would otherwise take the following "cd" as more digits.
  const struct {
    std::string secret;
    bool valid;
  } cases[] = {
      {"abc", false},
      {"abcd", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"ab cd", false},
      {"ab\tcd", false},
      {"ab\x01"
       "cd",
       false},
      {"abcd\x7f", false},
      {"Ab!$#~.9", true},
      {"\xc3\xa9t\xc3\xa9", true},  // bytes beyond ASCII are no controls
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.valid, passwd_valid(c.secret.c_str())) << c.secret;
  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ(RC_BADLINE, passwd_set(1, "abc"));
  // Neither opening without a file nor a refused secret may create one.
  EXPECT_FALSE(node.exists("passwd.data"));
}

// Outside a run every change is a run of its own, on the disk at once.
TEST_F(PasswdTest, HashesGoInAndSecretsCheckOut) {
  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ(RC_NOTHING, passwd_check(1, "Sesame42"));
  EXPECT_EQ(RC_NOTHING, passwd_clear(1));
  // Set in the order 3, 1, 2, so that ascending lines show sorting and not the order of arrival.
  ASSERT_EQ(RC_OK, passwd_set(3, "Sesame42"));
  ASSERT_EQ(RC_OK, passwd_set(1, "Sesame42"));
  ASSERT_EQ(RC_OK, passwd_set(2, "Other#77"));
  EXPECT_EQ(0600u, mode());
  std::string b = bytes();
  EXPECT_EQ(std::string::npos, b.find("Sesame42"));
  // One line per user, ascending; the same secret salted apart.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = b.find('\n', at)) != std::string::npos;
       at = end + 1)
    lines.push_back(b.substr(at, end - at));
  ASSERT_EQ(3u, lines.size());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0u, lines[i].rfind(std::to_string(i + 1) + " $y$", 0));
  // Users 1 and 3 share a secret; substr(2) cuts off the "1 " or "3 ", leaving just the hashes to
  // compare.
  EXPECT_NE(lines[0].substr(2), lines[2].substr(2));

  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), passwd_users());
  EXPECT_EQ(RC_OK, passwd_check(1, "Sesame42"));
  EXPECT_EQ(RC_OK, passwd_check(3, "Sesame42"));
  EXPECT_EQ(RC_OK, passwd_check(2, "Other#77"));
  for (const char* wrong : {"sesame42", "Sesame4", "Sesame421", "", "Other#77"})
    EXPECT_EQ(RC_NOTHING, passwd_check(1, wrong)) << wrong;
  EXPECT_EQ(RC_NOTHING, passwd_check(4, "Sesame42"));

  ASSERT_EQ(RC_OK, passwd_set(1, "Changed1"));
  ASSERT_EQ(RC_OK, passwd_clear(3));
  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ((std::vector<int32_t>{1, 2}), passwd_users());
  EXPECT_EQ(RC_OK, passwd_check(1, "Changed1"));
  EXPECT_EQ(RC_NOTHING, passwd_check(1, "Sesame42"));

  // A stored hash the library cannot take matches nothing.
  EXPECT_EQ(RC_OK, open_with("1 $zz$abc\n2 $y$\n"));
  EXPECT_EQ(RC_NOTHING, passwd_check(1, "Sesame42"));
  EXPECT_EQ(RC_NOTHING, passwd_check(2, "Sesame42"));
}

// In a run the file changes with the commit alone, and a message that
// is rolled back takes its changes back.
TEST_F(PasswdTest, ARolledBackMessageTakesItsChangesBack) {
  node.set_password(1, "Sesame42");
  const std::string before = bytes();
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  ASSERT_EQ(RC_OK, reopen());
  journal_savepoint();
  ASSERT_EQ(RC_OK, passwd_set(1, "Changed1"));
  ASSERT_EQ(RC_OK, passwd_set(2, "Newbie99"));
  // Inside the run a check already sees the new secret, while the file keeps its old bytes until
  // the commit.
  EXPECT_EQ(RC_OK, passwd_check(1, "Changed1"));
  EXPECT_EQ(before, bytes());  // nothing before the commit
  journal_rollback();
  EXPECT_EQ(RC_OK, passwd_check(1, "Sesame42"));
  EXPECT_FALSE(passwd_has(2));

  journal_savepoint();
  ASSERT_EQ(RC_OK, passwd_clear(1));
  ASSERT_EQ(RC_OK, passwd_set(3, "Third333"));
  journal_release();
  // The released message is now part of the run, so this rollback undoes "Fourth44" alone. User 3
  // falls back to "Third333" and user 1 stays cleared, which leaves {3} to commit.
  journal_savepoint();
  ASSERT_EQ(RC_OK, passwd_set(3, "Fourth44"));
  journal_rollback();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(0600u, mode());
  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ((std::vector<int32_t>{3}), passwd_users());
  EXPECT_EQ(RC_OK, passwd_check(3, "Third333"));
}

// A nonzero result is the errno the operation fails with, and 0 lets it through. Writes still
// succeed, so the failure comes only when a file is to be linked or renamed under a path
// containing passwd.data.
int fail_passwd_links(fio_kind kind, const char* path) {
  return (kind == FIO_LINK || kind == FIO_RENAME) &&
                 std::strstr(path, "passwd.data")
             ? EIO
             : 0;
}

TEST_F(PasswdTest, ACommitThatFailsLeavesTheFileAsItWas) {
  node.set_password(1, "Sesame42");
  const std::string before = bytes();
  ASSERT_EQ(RC_OK, reopen());
  fio_hook = fail_passwd_links;
  // No run is open, so the change commits within this call and the commit's failure is returned
  // here.
  EXPECT_NE(RC_OK, passwd_set(1, "Changed1"));
  fio_hook = nullptr;
  EXPECT_EQ(before, bytes());
  EXPECT_FALSE(node.exists("velmora.journal"));
  // Read afresh, so that the old secret is checked against the file and not against what the
  // failed change left in memory.
  ASSERT_EQ(RC_OK, reopen());
  EXPECT_EQ(RC_OK, passwd_check(1, "Sesame42"));
}

}  // namespace
