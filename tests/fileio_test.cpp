// fileio_test.cpp: the seam sees every write-class call, by its path.
#include "fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tempnode.h"

namespace {

std::vector<std::pair<fio_kind, std::string>> g_seen;
int g_fail = 0;  // errno for the next call, then 0

int record(fio_kind kind, const char* path) {
  g_seen.emplace_back(kind, path);
  int e = g_fail;
  g_fail = 0;
  return e;
}

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    fio_hook = record;
  }
  void TearDown() override { fio_hook = nullptr; }
  TempNode node_;
};

TEST_F(FileioTest, EveryWriteClassCallPassesTheHookWithItsPath) {
  std::string a = node_.path("a"), b = node_.path("b"), c = node_.path("c");
  int fd = fio_open(a.c_str(), O_RDWR | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, fio_pwrite(fd, "hello", 5, 0));
  EXPECT_EQ(0, fio_ftruncate(fd, 4));
  long syncs = fio_syncs;
  EXPECT_EQ(0, fio_fsync(fd));
  EXPECT_EQ(0, fio_syncfs(fd));
  EXPECT_EQ(syncs + 2, fio_syncs);
  fio_close(fd);
  EXPECT_EQ(0, fio_link(a.c_str(), b.c_str()));
  EXPECT_EQ(0, fio_rename(b.c_str(), c.c_str()));
  EXPECT_EQ(0, fio_unlink(c.c_str()));
  std::vector<std::pair<fio_kind, std::string>> want = {
      {FIO_CREATE, a}, {FIO_WRITE, a}, {FIO_TRUNCATE, a}, {FIO_SYNC, a},
      {FIO_SYNC, a},   {FIO_LINK, b},  {FIO_RENAME, c},   {FIO_UNLINK, c}};
  EXPECT_EQ(want, g_seen);
  EXPECT_EQ("hell", node_.read("a"));
  // Reads and opens that create nothing are no write-class calls.
  g_seen.clear();
  fd = fio_open(a.c_str(), O_RDONLY);
  char buf[8];
  std::size_t got = 0;
  EXPECT_EQ(0, fio_pread(fd, buf, sizeof buf, 0, &got));
  EXPECT_EQ(4u, got);
  fio_close(fd);
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(FileioTest, AFailedCallChangesNothingAndSaysWhy) {
  node_.write("a", "old");
  std::string a = node_.path("a");
  int fd = fio_open(a.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  g_fail = ENOSPC;
  EXPECT_EQ(-1, fio_pwrite(fd, "new", 3, 0));
  EXPECT_EQ(ENOSPC, errno);
  g_fail = EIO;
  EXPECT_EQ(-1, fio_ftruncate(fd, 0));
  EXPECT_EQ(EIO, errno);
  fio_close(fd);
  g_fail = EACCES;
  EXPECT_EQ(-1, fio_open(node_.path("new").c_str(), O_WRONLY | O_CREAT));
  EXPECT_FALSE(node_.exists("new"));
  EXPECT_EQ("old", node_.read("a"));
}

// An unnamed file gets its name in one step, only where the name is free,
// and the hook sees it as a link to that name.
TEST_F(FileioTest, AnUnnamedFileIsLinkedOnlyToAFreeName) {
  int fd = fio_open(node_.base().c_str(), O_TMPFILE | O_RDWR);
  if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no O_TMPFILE here";
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fio_pwrite(fd, "mine", 4, 0));
  node_.write("taken", "theirs");
  g_seen.clear();
  EXPECT_EQ(-1, fio_linkfd(fd, node_.path("taken").c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("theirs", node_.read("taken"));
  g_fail = EIO;
  EXPECT_EQ(-1, fio_linkfd(fd, node_.path("free").c_str()));
  EXPECT_FALSE(node_.exists("free"));
  EXPECT_EQ(0, fio_linkfd(fd, node_.path("free").c_str()));
  fio_close(fd);
  EXPECT_EQ("mine", node_.read("free"));
  const std::string taken = node_.path("taken"), free = node_.path("free");
  std::vector<std::pair<fio_kind, std::string>> want = {
      {FIO_LINK, taken}, {FIO_LINK, free}, {FIO_LINK, free}};
  EXPECT_EQ(want, g_seen);
}

TEST_F(FileioTest, SizeIsOnlyForRegularFiles) {
  node_.write("f", "12345");
  node_.mkdir("d");
  int f = fio_open(node_.path("f").c_str(), O_RDONLY);
  int d = fio_open(node_.path("d").c_str(), O_RDONLY);
  off_t size = -1;
  EXPECT_EQ(0, fio_size(f, &size));
  EXPECT_EQ(5, size);
  EXPECT_EQ(-1, fio_size(d, &size));
  EXPECT_EQ(EINVAL, errno);
  fio_close(f);
  fio_close(d);
}

}  // namespace
