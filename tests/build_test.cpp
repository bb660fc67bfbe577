// The build itself: what a sysop's plain cmake run gives.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tempnode.h"

namespace {

// The compile commands of a tree configured from the sources with `opts`.
std::string compile_commands(const TempNode& tree, const std::string& opts) {
  std::string cmd = std::string(VELMORA_CMAKE) + " -S " +
                    shell_quote(VELMORA_SOURCE_DIR) + " -B " +
                    shell_quote(tree.base()) +
                    " -DVELMORA_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON " +
                    opts + " 2>&1";
  std::string out;
  EXPECT_EQ(0, run_shell(cmd, &out)) << out;
  return tree.read("compile_commands.json");
}

// Each compile command of compile_commands.json.
std::vector<std::string> each_command(const std::string& commands) {
  std::vector<std::string> out;
  std::istringstream lines(commands);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"command\":") != std::string::npos) out.push_back(line);
  return out;
}

// What readelf says of a program's header, segments, dynamic section and
// dynamic symbols, in lines not cut short.
std::string readelf(const std::string& program) {
  std::string out;
  EXPECT_EQ(0, run_shell("readelf -W -h -l -d --dyn-syms " +
                             shell_quote(program) + " 2>&1",
                         &out))
      << out;
  return out;
}

// This file is compiled with the programs' own flags.
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE >= 2
constexpr bool kFortified = true;
#else
constexpr bool kFortified = false;
#endif

}  // namespace

// A newer compiler's new warning must not keep a sysop from building the
// programs; the project's own test runs ask for -Werror.
TEST(Build, WarningsStopTheBuildOnlyWhenAsked) {
  TempNode plain, strict;
  std::string commands = compile_commands(plain, "");
  ASSERT_NE(std::string::npos, commands.find("velmora.cpp"));
  EXPECT_NE(std::string::npos, commands.find("-Wall -Wextra"));
  EXPECT_EQ(std::string::npos, commands.find("-Werror"));
  commands = compile_commands(strict, "-DVELMORA_WERROR=ON");
  EXPECT_NE(std::string::npos, commands.find("-Wall -Wextra -Werror"));
}

// Hardened as Debian builds its packages, whatever the build type: stack
// canaries everywhere, and the checked calls of _FORTIFY_SOURCE wherever
// the optimiser runs (they need it) and the sanitizers do not.
TEST(Build, EveryBuildTypeIsHardened) {
  const struct {
    const char* opts;
    bool fortified;
  } cases[] = {
      {"", true},  // what a sysop's plain run and the package get
      {"-DCMAKE_BUILD_TYPE=Release", true},
      {"-DCMAKE_BUILD_TYPE=Debug", false},
      {"-DVELMORA_SANITIZE=ON", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    TempNode tree;
    std::vector<std::string> commands =
        each_command(compile_commands(tree, c.opts));
    ASSERT_FALSE(commands.empty());
    for (const std::string& command : commands) {
      EXPECT_NE(std::string::npos, command.find(" -fstack-protector-strong "))
          << command;
      EXPECT_EQ(c.fortified,
                command.find(" -D_FORTIFY_SOURCE=2 ") != std::string::npos)
          << command;
    }
  }
}

// The programs as linked in this tree: position-independent, relocations
// done at start and then read-only, canaries, and checked calls wherever
// the flags ask for them.
TEST(Build, ProgramsAreHardened) {
  const std::regex checked_call(" __(?!stack_chk)\\w+_chk@");
  for (const char* program : {VELMORA_BIN, VELMORADM_BIN, QUIVARIN_BIN}) {
    SCOPED_TRACE(program);
    std::string elf = readelf(program);
    EXPECT_TRUE(std::regex_search(elf, std::regex("Type: +DYN ")));
    EXPECT_NE(std::string::npos, elf.find(" GNU_RELRO "));
    EXPECT_NE(std::string::npos, elf.find("BIND_NOW"));
    EXPECT_NE(std::string::npos, elf.find(" __stack_chk_fail@"));
    EXPECT_EQ(kFortified, std::regex_search(elf, checked_call));
  }
}
