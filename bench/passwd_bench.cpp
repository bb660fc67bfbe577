// passwd_bench.cpp: one password check, the hash of kPasswdCost that every
// message of a user with a password costs; it must stay at or under 5 ms.
// Registered here, on its own, with the library's macro.
#include <benchmark/benchmark.h>

#include "common.h"
#include "passwd.h"
#include "tempnode.h"

namespace {

void BM_PasswdCheck(benchmark::State& state) {
  TempNode node;
  node.set_password(1, "Sesame42");
  if (passwd_open(node.base().c_str()) != RC_OK) {
    state.SkipWithError("passwd_open failed");
    return;
  }
  for (auto _ : state)
    if (passwd_check(1, "Sesame42") != RC_OK)
      state.SkipWithError("the right password did not check out");
  passwd_close();
  state.counters["cost"] = static_cast<double>(kPasswdCost);
}
BENCHMARK(BM_PasswdCheck)->Name("passwd/check")->Unit(benchmark::kMillisecond);

// A wrong guess costs the same: the hash is made before the comparison.
void BM_PasswdWrong(benchmark::State& state) {
  TempNode node;
  node.set_password(1, "Sesame42");
  if (passwd_open(node.base().c_str()) != RC_OK) {
    state.SkipWithError("passwd_open failed");
    return;
  }
  for (auto _ : state)
    if (passwd_check(1, "Sesame43") != RC_NOTHING)
      state.SkipWithError("a wrong password checked out");
  passwd_close();
}
BENCHMARK(BM_PasswdWrong)->Name("passwd/wrong")->Unit(benchmark::kMillisecond);

}  // namespace
