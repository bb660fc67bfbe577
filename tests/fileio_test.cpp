// fileio_test.cpp: the seam sees every write-class call, by its path.
#include "fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "faultrun.h"
#include "tempnode.h"

namespace {

std::vector<std::pair<fio_kind, std::string>> g_seen;
std::vector<int> g_fds;  // fio_hook_fd at each call
int g_fail = 0;          // errno for the next call, then 0

int record(fio_kind kind, const char* path) {
  g_seen.emplace_back(kind, path);
  g_fds.push_back(fio_hook_fd());
  int e = g_fail;
  g_fail = 0;
  return e;
}

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_fds.clear();
    fio_hook = record;
  }
  void TearDown() override { fio_hook = nullptr; }
  TempNode node_;
};

TEST_F(FileioTest, EveryWriteClassCallPassesTheHookWithItsPath) {
  std::string a = node_.path("a"), b = node_.path("b"), c = node_.path("c");
  std::string d = node_.path("d");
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
  EXPECT_EQ(0, fio_mkdir(d.c_str()));
  EXPECT_EQ(0, fio_rmdir(d.c_str()));
  std::vector<std::pair<fio_kind, std::string>> want = {
      {FIO_CREATE, a}, {FIO_WRITE, a}, {FIO_TRUNCATE, a}, {FIO_SYNC, a},
      {FIO_SYNCFS, a}, {FIO_LINK, b},  {FIO_RENAME, c},   {FIO_UNLINK, c},
      {FIO_CREATE, d}, {FIO_UNLINK, d}};
  EXPECT_EQ(want, g_seen);
  // The calls on the descriptor name it to the hook; the others by path.
  std::vector<int> fds = {-1, fd, fd, fd, fd, -1, -1, -1, -1, -1};
  EXPECT_EQ(fds, g_fds);
  EXPECT_EQ(-1, fio_hook_fd());
  EXPECT_EQ("hell", node_.read("a"));
  EXPECT_FALSE(node_.exists("d"));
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

// A stream of fio_fopen is what fopen gives for each mode, and an open
// that may create or empty the file passes the hook first.
TEST_F(FileioTest, StreamsOpenAsFopenOpensThem) {
  const struct {
    const char* mode;
    bool exists;       // "old" is there before the open
    int err;           // 0: opened
    bool hooked;       // the open passed the hook as a create
    const char* left;  // the file after "new" is written (or read)
  } cases[] = {
      {"r", true, 0, false, "old"},       {"rb", false, ENOENT, false, ""},
      {"r+", true, 0, false, "new"},      {"w", true, 0, true, "new"},
      {"wb", false, 0, true, "new"},      {"w+", true, 0, true, "new"},
      {"a", true, 0, true, "oldnew"},     {"ab+", true, 0, true, "oldnew"},
      {"wbx", true, EEXIST, true, "old"}, {"wx", false, 0, true, "new"},
      {"q", true, EINVAL, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? " on a file" : ""));
    node_.remove("f");
    if (c.exists) node_.write("f", "old");
    g_seen.clear();
    errno = 0;
    std::FILE* f = fio_fopen(node_.path("f").c_str(), c.mode);
    EXPECT_EQ(c.hooked ? 1u : 0u, g_seen.size());
    if (c.err) {
      EXPECT_EQ(nullptr, f);
      EXPECT_EQ(c.err, errno);
    } else {
      ASSERT_NE(nullptr, f);
      bool writes = c.mode[0] != 'r' ||
                    std::string(c.mode).find('+') != std::string::npos;
      EXPECT_EQ(writes, std::fputs("new", f) >= 0 && std::fflush(f) == 0);
      std::fclose(f);
    }
    EXPECT_EQ(c.left, node_.read("f"));
  }
}

TEST_F(FileioTest, MkdirsMakesWhatIsMissingAndOnlyThat) {
  node_.mkdir("have");
  node_.write("file", "x");
  const struct {
    const char* path;
    int err;  // 0: made
    std::size_t creates;
  } cases[] = {
      {"have", 0, 0},       {"have/one/two/", 0, 2},  {"have//one/three", 0, 1},
      {"file", ENOTDIR, 0}, {"file/sub", ENOTDIR, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    g_seen.clear();
    errno = 0;
    EXPECT_EQ(c.err ? -1 : 0, fio_mkdirs(node_.path(c.path).c_str()));
    if (c.err) {
      EXPECT_EQ(c.err, errno);
    }
    EXPECT_EQ(c.creates, g_seen.size());
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(node_.path("have/one/two").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ("x", node_.read("file"));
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
  // A directory opens read-only, so the refusal comes from fio_size itself.
  EXPECT_EQ(-1, fio_size(d, &size));
  EXPECT_EQ(EINVAL, errno);
  fio_close(f);
  fio_close(d);
}

// Each stand-in for a file to read is refused at once, without a hang on
// the FIFO that has no writer, and the regular file is taken with its own
// status and without O_NONBLOCK left on it.
TEST_F(FileioTest, OpenFileTakesOnlyRegularFilesAndNeverBlocks) {
  node_.write("f", "12345");
  node_.mkdir("d");
  ASSERT_EQ(0, ::mkfifo(node_.path("p").c_str(), 0600));
  ASSERT_EQ(0, ::symlink("/dev/zero", node_.path("z").c_str()));
  ASSERT_EQ(0, ::symlink(node_.path("f").c_str(), node_.path("l").c_str()));
  struct Case {
    const char* name;
    int flags;
    int err;  // 0: opened
  } cases[] = {
      {"f", O_RDONLY, 0},         {"f", O_RDWR | O_NOFOLLOW, 0},
      {"l", O_RDONLY, 0},         {"l", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"d", O_RDONLY, EISDIR},    {"d", O_RDWR, EISDIR},
      {"p", O_RDONLY, EINVAL},    {"p", O_RDWR, EINVAL},
      {"z", O_RDONLY, EINVAL},    {"z", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"none", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    struct stat st {};
    errno = 0;
    int fd = fio_openfile(node_.path(c.name).c_str(), c.flags, &st);
    if (c.err != 0) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.err, errno);
      continue;
    }
    ASSERT_LE(0, fd);
    EXPECT_EQ(5, st.st_size);
    EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    fio_close(fd);
  }
  EXPECT_TRUE(g_seen.empty());  // reads only: no write-class call
}

// The fault harness tells the syncs apart by the hook's kind and the
// descriptor it is given: an unnamed file's sync is a sync of its bytes,
// although the only path it has is its directory's.
TEST(FileioFaultModel, AnUnnamedFileSyncedKeepsItsBytesThroughAPowerLoss) {
  const struct {
    fault_mode mode;
    const char* left;
  } cases[] = {{kPowerSynced, "kept"}, {kPowerNames, "lost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempNode node;
    node.write("other", "x");
    const std::string b = node.base();
    auto job = [b] {
      int fd = fio_open(b.c_str(), O_TMPFILE | O_RDWR, 0644);
      if (fd < 0) return 1;
      fio_pwrite(fd, "kept", 4, 0);
      fio_fsync(fd);
      fio_linkfd(fd, (b + "new").c_str());
      fio_syncdir(b.c_str());
      fio_pwrite(fd, "lost", 4, 0);
      fio_unlink((b + "other").c_str());  // the power goes here
      return 0;
    };
    fault_outcome counted = fault_run({}, job);
    if (counted.status == 1) GTEST_SKIP() << "no O_TMPFILE here";
    node.remove("new");
    node.write("other", "x");
    fault_outcome out = fault_run({c.mode, counted.calls, b}, job);
    ASSERT_TRUE(out.hit);
    EXPECT_EQ(FIO_UNLINK, out.kind);
    EXPECT_EQ(c.left, node.read("new"));
    EXPECT_EQ("x", node.read("other"));
  }
}

// ------------------------------------------------------------- the door

// A raw write-class call, as code of the programs might make it, and the
// fileio call the error must point to.
struct RawCall {
  const char* call;
  const char* use;
};

const RawCall kRawCalls[] = {
    {"::pwrite(fd, \"x\", 1, 0)", "fio_pwrite"},
    {"::write(fd, \"x\", 1)", "fio_write"},
    {"::open(\"f\", O_WRONLY | O_CREAT, 0644)", "fio_open"},
    {"std::fopen(\"f\", \"w\") != nullptr", "fio_fopen"},
    {"std::rename(\"f\", \"g\")", "fio_rename"},
    {"rename(\"f\", \"g\")", "fio_rename"},
    {"::renameat2(AT_FDCWD, \"f\", AT_FDCWD, \"g\", 0)", "fio_rename_free"},
    {"::link(\"f\", \"g\")", "fio_link"},
    {"::unlink(\"f\")", "fio_unlink"},
    {"std::remove(\"f\")", "fio_unlink"},
    {"::ftruncate(fd, 0)", "fio_ftruncate"},
    {"::truncate(\"f\", 0)", "fio_truncate"},
    {"::fsync(fd)", "fio_fsync"},
    {"::fdatasync(fd)", "fio_fsync"},
    {"::syncfs(fd)", "fio_syncfs"},
    {"::mkdir(\"d\", 0755)", "fio_mkdir"},
    {"::rmdir(\"d\")", "fio_rmdir"},
};

const char kProbeHead[] =
    "#include <fcntl.h>\n#include <stdio.h>\n#include <sys/stat.h>\n"
    "#include <unistd.h>\n#include <cstdio>\n#include <cstdlib>\n";

// What the programs may still call with the door in front: reads, the
// fio_* calls, stdio writes to a stream, and the members and algorithms
// that share a banned call's name.
const char kAllowed[] = R"(#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <vector>
#include "fileio.h"
struct set { int open(const char*) { return 0; } int write(int) { return 0; } };
long allowed(int fd) {
  char b[4];
  std::vector<int> v{1, 2};
  v.erase(std::remove(v.begin(), v.end(), 2), v.end());
  std::list<int> l{1};
  l.remove(1);
  set s;
  std::FILE* f = fio_fopen("f", "w");
  if (f) std::fputs("x", f);
  std::FILE* r = ::fdopen(fio_open("f", O_RDONLY), "r");
  return ::read(fd, b, 1) + ::pread(fd, b, 1, 0) + s.open("f") + s.write(1) +
         fio_pwrite(fd, b, 1, 0) + fio_fsync(fd) + fio_rename("f", "g") +
         (r != nullptr) + static_cast<long>(v.size() + l.size());
}
)";

// The compiler's answer to `source`, compiled as the programs' files are
// (with `flags`, and behind the door when asked): its status and words.
int compile(const TempNode& dir, const std::string& name,
            const std::string& source, const std::string& flags, bool door,
            std::string* out) {
  dir.write(name, source);
  std::string cmd = std::string(VELMORA_CXX) + " -std=c++20 -fsyntax-only " +
                    flags + " -I " + shell_quote(VELMORA_SOURCE_DIR "/src");
  if (door)
    cmd += " -include " + shell_quote(VELMORA_SOURCE_DIR "/src/fiodoor.h");
  return run_shell(cmd + " " + shell_quote(dir.path(name)) + " 2>&1", out);
}

// Each raw call stops the build with the fileio call to use; the very
// same file builds without the door, so the error is the door's.
TEST(FileioDoor, ARawWriteClassCallIsACompileError) {
  TempNode dir;
  // Optimised and fortified as the programs are built (the system headers
  // then define some of these calls inline), and as a debug build.
  for (const char* flags :
       {"-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2", "-O0 -U_FORTIFY_SOURCE"}) {
    SCOPED_TRACE(flags);
    std::string all = kProbeHead, out;
    for (std::size_t i = 0; i < std::size(kRawCalls); ++i)
      all += "long probe" + std::to_string(i) +
             "(int fd) { return static_cast<long>(" + kRawCalls[i].call +
             "); }\n";
    EXPECT_EQ(0, compile(dir, "all.cpp", all, flags, false, &out)) << out;
    for (const RawCall& c : kRawCalls) {
      SCOPED_TRACE(c.call);
      std::string probe = std::string(kProbeHead) +
                          "long probe(int fd) { return static_cast<long>(" +
                          c.call + "); }\n";
      EXPECT_NE(0, compile(dir, "raw.cpp", probe, flags, true, &out));
      std::size_t at = out.find("unavailable: a raw write-class call: use ");
      ASSERT_NE(std::string::npos, at) << out;
      std::string advice = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(std::string::npos, advice.find(c.use)) << advice;
    }
    EXPECT_EQ(0, compile(dir, "allowed.cpp", kAllowed, flags, true, &out))
        << out;
  }
}

// Every source file of the programs is built behind the door, but the
// door's own; the tests are not (they make their fixtures directly).
TEST(FileioDoor, EveryFileOfTheProgramsButFileioIsBehindIt) {
  TempNode tree;
  std::string out;
  ASSERT_EQ(0, run_shell(std::string(VELMORA_CMAKE) + " -S " +
                             shell_quote(VELMORA_SOURCE_DIR) + " -B " +
                             shell_quote(tree.base()) +
                             " -DCMAKE_EXPORT_COMPILE_COMMANDS=ON 2>&1",
                         &out))
      << out;
  std::istringstream lines(tree.read("compile_commands.json"));
  const std::string src = VELMORA_SOURCE_DIR "/";
  std::string command;
  int behind = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"command\":") != std::string::npos) command = line;
    const std::string key = "\"file\": \"" + src;
    std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    std::string file = line.substr(at + key.size());
    file = file.substr(0, file.find('"'));
    SCOPED_TRACE(file);
    const bool program = file.starts_with("src/") ||
                         file.starts_with("admin/") ||
                         file.starts_with("engine/");
    const bool door =
        command.find("-include " + src + "src/fiodoor.h") != std::string::npos;
    EXPECT_EQ(program && file != "src/fileio.cpp", door);
    behind += door;
  }
  EXPECT_LT(0, behind);
}

}  // namespace
