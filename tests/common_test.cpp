// Byte helpers, the bounded field copy and the line reader.
#include "common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

// The values use a different byte in each position, so a swapped pair shows up. The 16-bit calls
// reuse b and only its first two bytes are checked.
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
  unsigned char w[8];
  // The top byte 0x88 has its high bit set, so a decoder that sign-extended or lost bits above 32
  // would not give the value back.
  le_enc64(w, 0x8807060504030201ull);
  const unsigned char want[8] = {1, 2, 3, 4, 5, 6, 7, 0x88};
  EXPECT_EQ(0, std::memcmp(w, want, 8));
  EXPECT_EQ(0x8807060504030201ull, le_dec64(w));
}

TEST(Bytes, StreamFormsWriteExactBytesAndStopAtTheEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  EXPECT_NE(EOF, le_put32(f, 0x04030201u));
  // The last byte written is 0xFF, which as a signed char would equal the usual EOF of -1; the
  // call must still report success.
  EXPECT_NE(EOF, le_put16(f, 0xFF80));
  // Standard C requires a reposition or flush when an update stream turns from writing to reading.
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
  // The dup gives ro a descriptor of its own, so each fclose below closes a different one. The
  // descriptor itself is still writable: it is the "r" mode of the stream that makes the write
  // fail.
  std::FILE* ro = fdopen(dup(fileno(f)), "r");
  ASSERT_NE(nullptr, ro);
  EXPECT_EQ(EOF, le_put32(ro, 1));
  std::fclose(ro);
  std::fclose(f);
}

TEST(CopyField, CutsTerminatesAndZeroesTheTail) {
  char f[6];
  // Without this fill, bytes left unwritten after "abc" could be zero by chance and the memcmp
  // would prove nothing.
  std::memset(f, 'x', sizeof f);
  copy_field(f, "abc");
  EXPECT_EQ(0, std::memcmp(f, "abc\0\0\0", 6));
  // Eight characters into six bytes: five are kept and the sixth is the terminator.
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
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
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
  } cases[] = {
      {"file", 0}, {"sub", EISDIR}, {"fifo", EINVAL}, {"none", ENOENT}};
  for (const auto& c : cases) {
    // Cleared for each case, so an errno left by the case before cannot pass for this one's.
    errno = 0;
    std::FILE* f = common_fopenfile((base + c.name).c_str(), "rb");
    EXPECT_EQ(c.err == 0, f != nullptr) << c.name;
    if (f)
      std::fclose(f);
    else
      EXPECT_EQ(c.err, errno) << c.name;
  }
  FilePtr out;
  EXPECT_EQ(RC_NOFILE, magic_open(out, base + "fifo",
                                  {'Q', 'V', 'R', '1', '0', '0', 'R', '\0'}));
  // std::remove also deletes the empty directory "sub"; rmdir works only once all three entries
  // are gone.
  for (const char* n : {"fifo", "sub", "file"}) std::remove((base + n).c_str());
  rmdir(dir);
}

namespace {

// A stream of the given bytes that then ends, or fails with EIO the way
// a bad sector does.
struct Source {
  std::string bytes;
  bool fails;
};
// Returning 0 means end of file and -1 means an error. Either comes only after every byte has been
// delivered, so a failing source still hands over its data first.
ssize_t source_read(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<Source*>(cookie);
  if (s->bytes.empty()) {
    if (!s->fails) return 0;
    errno = EIO;
    return -1;
  }
  // stdio may ask for less than is left; the remainder stays in bytes for the next call.
  size_t n = std::min(size, s->bytes.size());
  std::memcpy(buf, s->bytes.data(), n);
  s->bytes.erase(0, n);
  return static_cast<ssize_t>(n);
}
// Runs when the stream is closed, which is what frees the Source allocated in source().
int source_close(void* cookie) {
  delete static_cast<Source*>(cookie);
  return 0;
}
FilePtr source(const std::string& bytes, bool fails) {
  return FilePtr(fopencookie(new Source{bytes, fails}, "r",
                             {source_read, nullptr, nullptr, source_close}));
}

}  // namespace

// Pieces hold at most 4 characters. Without cut, "abcdef\ng\n" gives "abcd", "ef\n", "g\n"; with
// cut, the rest of the long line is dropped through its newline, leaving "abcd", "g\n".
TEST(ReadLine, PiecesCutsNulsAndReadErrors) {
  const std::string kError = "<read error>";
  const struct {
    std::string bytes;
    bool cut;
    bool fails;
    std::vector<std::string> want;
  } cases[] = {
      {"ab\ncd", false, false, {"ab\n", "cd"}},  // no final newline
      {"\r\n\n", false, false, {"\r\n", "\n"}},
      {"", false, false, {}},
      {"abcdef\ng\n", false, false, {"abcd", "ef\n", "g\n"}},
      {"abcdef\ng\n", true, false, {"abcd", "g\n"}},
      {"abcd\nef", true, false, {"abcd", "ef"}},  // the newline is the rest
      {"abc\nd", true, false, {"abc\n", "d"}},
      // A NUL is a character like any other: it hides no newline.
      {"a\0b\nc\n"s, false, false, {"a\0b\n"s, "c\n"}},
      {"a\0bcdef\0\nx"s, true, false, {"a\0bc"s, "x"}},
      // What the error broke off is not handed out, whole lines before are.
      {"ab\ncd", false, true, {"ab\n", kError}},
      {"ab\nc\n", false, true, {"ab\n", "c\n", kError}},
      {"abcdefgh", true, true, {kError}},
  };
  for (const auto& c : cases) {
    FilePtr f = source(c.bytes, c.fails);
    ASSERT_TRUE(f);
    std::vector<std::string> got;
    // Four characters plus the terminator, which is checked at buf[n] below.
    char buf[5];
    std::size_t n;
    // The size limit ends the loop if the reader should never return 0.
    while ((n = common_readline(f.get(), buf, 4, c.cut)) > 0 &&
           got.size() < 10) {
      EXPECT_EQ('\0', buf[n]);
      // Built from the length, since a piece may contain NULs that would end a C string early.
      got.emplace_back(buf, n);
    }
    // A return of 0 stands for both end of file and failure; only ferror tells them apart.
    if (std::ferror(f.get())) got.push_back(kError);
    EXPECT_EQ(c.want, got) << common_printable(c.bytes, false);
  }
}

TEST(Statements, SkipCountAndStop) {
  const std::string longline(kStatementChars, 'a');
  const struct {
    std::string bytes;
    bool fails;
    std::vector<std::string> want;  // the texts handled
    // Counts pieces read, including skipped ones: in the first case ";x", the empty line and the
    // line starting with a NUL count, giving 6 with three handled. A full-length line's newline is
    // a piece too, hence 3 for longline, "\n" and "c\n".
    int line;
    int rc;
  } cases[] = {
      {"name a\n;x\n\n\0y\n\r\nlast"s,
       false,
       {"name a", "\r", "last"},
       6,
       RC_OK},
      // A long line is two statements, the first without its newline.
      {longline + "b\nc\n", false, {longline, "b", "c"}, 3, RC_OK},
      {longline + "\nc\n", false, {longline, "c"}, 3, RC_OK},
      // A NUL ends the text there, newline and all.
      {"ab\0c\nd\n"s, false, {"ab", "d"}, 2, RC_OK},
      {"a\nstop\nb\n", false, {"a", "stop"}, 2, RC_BADLINE},
      {"a\nb", true, {"a"}, 1, RC_NOFILE},
  };
  for (const auto& c : cases) {
    FilePtr f = source(c.bytes, c.fails);
    ASSERT_TRUE(f);
    std::vector<std::string> got;
    int line = -1;
    int rc = common_statements(f.get(), &line, [&](const char* text) {
      got.emplace_back(text);
      // A result other than RC_OK ends the walk and becomes its return value: after "stop" the "b"
      // is never handled and the count stays at 2.
      return got.back() == "stop" ? RC_BADLINE : RC_OK;
    });
    std::string what = common_printable(c.bytes.substr(0, 40), false);
    EXPECT_EQ(c.rc, rc) << what;
    EXPECT_EQ(c.line, line) << what;
    EXPECT_EQ(c.want, got) << what;
  }
  // The count is optional.
  FilePtr f = source("a\n", false);
  EXPECT_EQ(RC_OK, common_statements(f.get(), nullptr,
                                     [](const char*) { return RC_OK; }));
}
