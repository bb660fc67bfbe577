// passwd_bench.cpp: one password check, the hash of kPasswdCost that every
// message of a user with a password costs; it must stay at or under 5 ms.
// Registered here, on its own, with the library's macro.
#include <benchmark/benchmark.h>

#include "common.h"
#include "passwd.h"
#include "tempnode.h"

namespace {

// One check of `guess` against the stored "Sesame42": a wrong guess
// costs the same, since the hash is made before the comparison.
void BM_PasswdCheck(benchmark::State& state, const char* guess, int want) {
  TempNode node;
  node.set_password(1, "Sesame42");
  if (passwd_open(node.base().c_str()) != RC_OK) {
    state.SkipWithError("passwd_open failed");
    return;
  }
  for (auto _ : state)
    if (passwd_check(1, guess) != want)
      state.SkipWithError("the check gave another answer");
  passwd_close();
  state.counters["cost"] = static_cast<double>(kPasswdCost);
}
BENCHMARK_CAPTURE(BM_PasswdCheck, right, "Sesame42", RC_OK)
    ->Name("passwd/check")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PasswdCheck, wrong, "Sesame43", RC_NOTHING)
    ->Name("passwd/wrong")
    ->Unit(benchmark::kMillisecond);

}  // namespace
