// jobs_bench.cpp: the two jobs end to end, the real binary on a
// generated node. Each size is one run of the job on a fresh node; the
// node is built outside the timing.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchutil.h"
#include "msgfile.h"
#include "report.h"
#include "tempnode.h"

namespace {

void put_order(const TempNode& node, long i, const std::string& text) {
  MsgFile m;
  m.from = bench::user_name(i);
  m.to = "Velmorant";
  m.subject = "Andromeda";
  m.orig_net = 250;
  m.orig_node = static_cast<uint16_t>(i + 1);
  m.dest_net = 250;
  m.dest_node = 1;
  m.text = text;
  node.write("netmail/" + std::to_string(i + 2) + ".msg", make_msg(m));
}

struct cpu_ms {
  double user, sys;
};
cpu_ms children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime), ms(u.ru_stime)};
}

// Wall time includes waiting for the disk (the jobs flush what they
// post to it). The job's own processor time is in the counters: user
// time (`job_user_ms`) shows the growth of the work itself; system time
// (`job_sys_ms`) also carries some of the disk writing.
void run_job(benchmark::State& state, const TempNode& node,
             const std::string& args) {
  // VELMORA_BENCH_KEEP=<dir>: keep a copy of the node as generated, to
  // run the job again by hand under a profiler.
  if (const char* keep = std::getenv("VELMORA_BENCH_KEEP")) {
    std::filesystem::copy(node.base(), keep,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  std::string out;
  cpu_ms before = children_cpu();
  if (node.run(args, &out) != 0) state.SkipWithError(("job failed: " + out).c_str());
  cpu_ms after = children_cpu();
  state.counters["job_user_ms"] = after.user - before.user;
  state.counters["job_sys_ms"] = after.sys - before.sys;
}

// `in` with N order messages from N newcomers, each joining the game.
void BM_InNewcomers(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TempNode node;
    node.standard();
    node.add_game("Andromeda", "andro");
    for (long i = 0; i < n; ++i)
      put_order(node, i, "join " + bench::empire_name(i) + "\rinfo\r");
    state.ResumeTiming();
    run_job(state, node, "in");
    state.PauseTiming();
    if (node.read("games/andro/orders.data").size() < 8 + static_cast<size_t>(n))
      state.SkipWithError("orders missing");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InNewcomers)->Arg(100)->Arg(1000)->Arg(3000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `in` with N order messages from N users who already play the game.
void BM_InPlayers(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TempNode node;
    node.standard();
    std::string g = node.add_game("Andromeda", "andro");
    bench::copy_files(bench::user_fixture(n), node.base());
    bench::copy_files(bench::player_fixture(n), node.path(g));
    for (long i = 0; i < n; ++i)
      put_order(node, i, "planets\rfleets\rsend 10 Alpha Beta\r");
    state.ResumeTiming();
    run_job(state, node, "in");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InPlayers)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `in` on a game of N players, 3 of whom resign, each in a message of
// their own: the player file is packed after each of those messages.
void BM_InResigns(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TempNode node;
    node.standard();
    std::string g = node.add_game("Andromeda", "andro");
    bench::copy_files(bench::user_fixture(n), node.base());
    bench::copy_files(bench::player_fixture(n), node.path(g));
    for (long i = 0; i < 3; ++i) put_order(node, i * (n / 3), "resign\r");
    const size_t before = node.read(g + "player.data").size();
    state.ResumeTiming();
    run_job(state, node, "in");
    state.PauseTiming();
    if (node.read(g + "player.data").size() >= before)
      state.SkipWithError("no player was purged");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InResigns)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `out` with one report per player for N players; `kind` 'S' launches
// (each adds a pending fleet), 'W' a written message (text only).
void out_bench(benchmark::State& state, char kind) {
  const long n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TempNode node;
    node.standard();
    std::string g = node.add_game("Andromeda", "andro");
    std::string gpath = node.path(g);
    bench::copy_files(bench::user_fixture(n), node.base());
    bench::copy_files(bench::player_fixture(n), gpath);
    if (report_create(gpath.c_str()) != 0 || report_open(gpath.c_str()) != 0)
      state.SkipWithError("report file");
    report* r = report_new();
    for (long i = 0; i < n; ++i) {
      report_settype(r, kind);
      report_setempire(r, bench::empire_name(i).c_str());
      if (kind == 'S') {
        report_setfleetno(r, static_cast<int32_t>(i + 1));
        report_setorigin(r, "Alpha");
        report_setdest(r, "Beta");
        report_setships(r, 10);
      } else {
        report_setsender(r, bench::empire_name((i + 1) % n).c_str());
        report_settext(r, "Greetings, neighbour.\r");
      }
      if (report_write(r) != 0) state.SkipWithError("report_write");
    }
    report_old(r);
    report_close();
    state.ResumeTiming();
    run_job(state, node, "out -game Andromeda");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_OutLaunches(benchmark::State& state) { out_bench(state, 'S'); }
void BM_OutMessages(benchmark::State& state) { out_bench(state, 'W'); }
BENCHMARK(BM_OutLaunches)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OutMessages)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
