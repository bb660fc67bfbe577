// Byte helpers and the bounded field copy.
#include "common.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

TEST(Bytes, BufferFormsAreLeastSignificantFirst) {
  unsigned char b[4];
  le_enc32(b, 0x04030201u);
  EXPECT_EQ(0x01, b[0]);
  EXPECT_EQ(0x02, b[1]);
  EXPECT_EQ(0x03, b[2]);
  EXPECT_EQ(0x04, b[3]);
  EXPECT_EQ(0x04030201u, le_dec32(b));
  le_enc16(b, 0xBEEF);
  EXPECT_EQ(0xEF, b[0]);
  EXPECT_EQ(0xBE, b[1]);
  EXPECT_EQ(0xBEEF, le_dec16(b));
}

TEST(Bytes, StreamFormsWriteExactBytesAndStopAtTheEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  EXPECT_NE(EOF, le_put32(f, 0x04030201u));
  EXPECT_NE(EOF, le_put16(f, 0xFF80));
  std::rewind(f);
  unsigned char raw[6];
  ASSERT_EQ(6u, std::fread(raw, 1, 6, f));
  const unsigned char want[6] = {1, 2, 3, 4, 0x80, 0xFF};
  EXPECT_EQ(0, std::memcmp(raw, want, 6));
  std::rewind(f);
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  EXPECT_TRUE(le_get32(f, &v32));
  EXPECT_TRUE(le_get16(f, &v16));
  EXPECT_EQ(0x04030201u, v32);
  EXPECT_EQ(0xFF80, v16);
  EXPECT_FALSE(le_get16(f, &v16));  // nothing left
  std::fclose(f);
}

TEST(Bytes, WriteToAReadOnlyStreamReportsFailure) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  std::FILE* ro = fdopen(dup(fileno(f)), "r");
  ASSERT_NE(nullptr, ro);
  EXPECT_EQ(EOF, le_put32(ro, 1));
  std::fclose(ro);
  std::fclose(f);
}

TEST(CopyField, CutsTerminatesAndZeroesTheTail) {
  char f[6];
  std::memset(f, 'x', sizeof f);
  copy_field(f, "abc");
  EXPECT_EQ(0, std::memcmp(f, "abc\0\0\0", 6));
  copy_field(f, "abcdefgh");
  EXPECT_EQ(0, std::memcmp(f, "abcde\0", 6));
  copy_field(f, nullptr);
  EXPECT_EQ(0, std::memcmp(f, "\0\0\0\0\0\0", 6));
  char g[4];
  copy_field(g, sizeof g, "wxyz");
  EXPECT_STREQ("wxy", g);
}

// What is to be read must be a file: a directory or a FIFO is refused
// before the open, which would block on the FIFO.
TEST(FopenFile, RefusesDirectoriesAndFifosAndOpensFiles) {
  char dir[] = "/tmp/velmora-common-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string base = std::string(dir) + "/";
  ASSERT_EQ(0, mkfifo((base + "fifo").c_str(), 0644));
  ASSERT_EQ(0, mkdir((base + "sub").c_str(), 0755));
  std::FILE* made = std::fopen((base + "file").c_str(), "w");
  ASSERT_NE(nullptr, made);
  std::fclose(made);
  const struct {
    const char* name;
    int err;  // 0: opened
  } cases[] = {{"file", 0}, {"sub", EISDIR}, {"fifo", EINVAL}, {"none", ENOENT}};
  for (const auto& c : cases) {
    errno = 0;
    std::FILE* f = common_fopenfile((base + c.name).c_str(), "rb");
    EXPECT_EQ(c.err == 0, f != nullptr) << c.name;
    if (f) std::fclose(f);
    else EXPECT_EQ(c.err, errno) << c.name;
  }
  FilePtr out;
  EXPECT_EQ(RC_NOFILE, magic_open(out, base + "fifo", {'Q', 'V', 'R', '1', '0', '0', 'R', '\0'}));
  for (const char* n : {"fifo", "sub", "file"}) std::remove((base + n).c_str());
  rmdir(dir);
}
