// The build itself: what a sysop's plain cmake run gives.
#include <gtest/gtest.h>

#include <string>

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
