// records_bench.cpp: the record engine through the user and pending
// fleet files: adds, lookups, a walk by index and a pack, each at
// several file sizes so that the growth per operation shows.
#include <benchmark/benchmark.h>

#include <string>

#include "benchutil.h"
#include "pfleet.h"
#include "player.h"
#include "user.h"

namespace {

void must(benchmark::State& state, int rc, const char* what) {
  if (rc != 0) state.SkipWithError((std::string(what) + " failed").c_str());
}

// N users added one by one to an empty file set: the whole cost of
// registering N newcomers, O(N^2) by design (a sorting pass per add).
void BM_UserAddAll(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("useradd");
    must(state, user_create(dir.c_str()), "user_create");
    must(state, user_open(dir.c_str()), "user_open");
    user* u = user_new();
    state.ResumeTiming();
    for (long i = 0; i < n; ++i) {
      user_clear(u);
      user_setnumber(u, static_cast<int32_t>(i + 1));
      user_setname(u, bench::user_name(i).c_str());
      user_setaddr(u, fidoaddr{2, 250, static_cast<int>(i + 1), 0});
      if (user_write(u) != 0) state.SkipWithError("user_write failed");
    }
    state.PauseTiming();
    user_old(u);
    user_close();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UserAddAll)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// One more user on a file of N: O(N) by design.
void BM_UserAddOne(benchmark::State& state) {
  const long n = state.range(0);
  const std::string& fix = bench::user_fixture(n);
  long k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("useradd1");
    bench::copy_files(fix, dir);
    must(state, user_open(dir.c_str()), "user_open");
    user* u = user_new();
    user_setnumber(u, static_cast<int32_t>(n + 1));
    user_setname(u, bench::user_name(n + k++).c_str());
    state.ResumeTiming();
    must(state, user_write(u), "user_write");
    state.PauseTiming();
    user_old(u);
    user_close();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UserAddOne)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond)->Iterations(200);

// Lookups on an open file of N: about log2(N) + 1 entry reads each.
void user_find_bench(benchmark::State& state, bool by_name) {
  const long n = state.range(0);
  std::string dir = bench::user_fixture(n);
  must(state, user_open(dir.c_str()), "user_open");
  user* u = user_new();
  long i = 0;
  for (auto _ : state) {
    long pick = (i++ * 104729L) % n;
    std::string key = by_name ? bench::user_name(pick) : std::to_string(pick + 1);
    if (user_find(u, key.c_str()) != 0) state.SkipWithError("not found");
  }
  user_old(u);
  user_close();
}
void BM_UserFindNumber(benchmark::State& state) { user_find_bench(state, false); }
void BM_UserFindName(benchmark::State& state) { user_find_bench(state, true); }
BENCHMARK(BM_UserFindNumber)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserFindName)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// A whole walk by index 1: linear in N.
void user_walk_bench(benchmark::State& state, int index) {
  const long n = state.range(0);
  std::string dir = bench::user_fixture(n);
  must(state, user_open(dir.c_str()), "user_open");
  user* u = user_new();
  for (auto _ : state) {
    long seen = 0;
    for (int rc = user_first(u, index); rc == 0; rc = user_next(u, index)) ++seen;
    if (seen != n) state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * n);
  user_old(u);
  user_close();
}
void BM_UserWalk1(benchmark::State& state) { user_walk_bench(state, 1); }
void BM_UserWalk2(benchmark::State& state) { user_walk_bench(state, 2); }
BENCHMARK(BM_UserWalk1)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserWalk2)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// Pack of N users of which every second is deleted.
void BM_UserPack(benchmark::State& state) {
  const long n = state.range(0);
  const std::string& fix = bench::user_fixture(n, true);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("userpack");
    bench::copy_files(fix, dir);
    state.ResumeTiming();
    must(state, user_pack(dir.c_str()), "user_pack");
    state.PauseTiming();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UserPack)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// Pack of N players after one resigned: what the `in` job does after
// each message holding a resign. The empire index is rebuilt from data
// order, which bears no relation to empire order.
void BM_PlayerPackOneDeleted(benchmark::State& state) {
  const long n = state.range(0);
  const std::string& fix = bench::player_fixture(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("playerpack");
    bench::copy_files(fix, dir);
    must(state, player_open(dir.c_str()), "player_open");
    player* p = player_new();
    must(state, player_find(p, "1"), "player_find");
    must(state, player_delete(p), "player_delete");
    player_old(p);
    player_close();
    state.ResumeTiming();
    must(state, player_pack(dir.c_str()), "player_pack");
    state.PauseTiming();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlayerPackOneDeleted)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------ pending fleets

void fill_fleet(pfleet* p, int32_t fleetno) {
  pfleet_clear(p);
  pfleet_setfleetno(p, fleetno);
  pfleet_setuser(p, 1);
  pfleet_setorigin(p, "Alpha");
  pfleet_setdest(p, "Beta");
  pfleet_setships(p, 10);
}

// N fleets in rising numbers from an empty file: the `top` cache lets
// each add skip its sorting pass, so this should be linear in N.
void BM_PfleetAddAllRising(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("pfadd");
    must(state, pfleet_create(dir.c_str()), "pfleet_create");
    must(state, pfleet_open(dir.c_str()), "pfleet_open");
    pfleet* p = pfleet_new();
    state.ResumeTiming();
    for (long i = 0; i < n; ++i) {
      fill_fleet(p, static_cast<int32_t>(i + 1));
      if (pfleet_write(p) != 0) state.SkipWithError("pfleet_write failed");
    }
    state.PauseTiming();
    pfleet_old(p);
    pfleet_close();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PfleetAddAllRising)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// One fleet on a file of N freshly opened (cache unknown: one pass),
// then one more above it (cache known: no pass), then one below the top
// (a pass). Each add timed alone.
void pfleet_add_one(benchmark::State& state, int which) {
  const long n = state.range(0);
  const std::string& fix = bench::pfleet_fixture(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench::fresh_dir("pfadd1");
    bench::copy_files(fix, dir);
    must(state, pfleet_open(dir.c_str()), "pfleet_open");
    pfleet* p = pfleet_new();
    if (which > 0) {  // warm the cache with a first add
      fill_fleet(p, static_cast<int32_t>(n + 10));
      must(state, pfleet_write(p), "pfleet_write");
    }
    fill_fleet(p, static_cast<int32_t>(which == 2 ? n + 5 : n + 20));
    state.ResumeTiming();
    must(state, pfleet_write(p), "pfleet_write");
    state.PauseTiming();
    pfleet_old(p);
    pfleet_close();
    bench::remove_dir(dir);
    state.ResumeTiming();
  }
}
void BM_PfleetAddOneCold(benchmark::State& state) { pfleet_add_one(state, 0); }
void BM_PfleetAddOneAboveTop(benchmark::State& state) { pfleet_add_one(state, 1); }
void BM_PfleetAddOneBelowTop(benchmark::State& state) { pfleet_add_one(state, 2); }
BENCHMARK(BM_PfleetAddOneCold)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_PfleetAddOneAboveTop)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_PfleetAddOneBelowTop)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PfleetFind(benchmark::State& state) {
  const long n = state.range(0);
  std::string dir = bench::pfleet_fixture(n);
  must(state, pfleet_open(dir.c_str()), "pfleet_open");
  pfleet* p = pfleet_new();
  long i = 0;
  for (auto _ : state) {
    int32_t pick = static_cast<int32_t>((i++ * 104729L) % n + 1);
    if (pfleet_find(p, pick) != 0) state.SkipWithError("not found");
  }
  pfleet_old(p);
  pfleet_close();
}
BENCHMARK(BM_PfleetFind)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_PfleetWalk1(benchmark::State& state) {
  const long n = state.range(0);
  std::string dir = bench::pfleet_fixture(n);
  must(state, pfleet_open(dir.c_str()), "pfleet_open");
  pfleet* p = pfleet_new();
  for (auto _ : state) {
    long seen = 0;
    for (int rc = pfleet_first(p, 1); rc == 0; rc = pfleet_next(p, 1)) ++seen;
    if (seen != n) state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * n);
  pfleet_old(p);
  pfleet_close();
}
BENCHMARK(BM_PfleetWalk1)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
