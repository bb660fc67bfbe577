// ops_bench.cpp: single operations of the record engine on the user set
// at 10k, 100k and 1M users, each beside its floor (floor.h) on a copy of
// the same set. Time is the engine's alone, the mean over the turns; the
// counters give the engine and the floor per operation, each its least
// over the turns, and their ratio `x`. Where the operation
// changes the set, the engine's files and the floor's must end equal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "bench.h"
#include "fixture.h"
#include "floor.h"
#include "user.h"
#ifdef VELMORA_BENCH_JOURNAL
#include "journal.h"
#endif

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;
double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string same_set(const std::string& a, const std::string& b) {
  for (const char* f : kUsers.files)
    if (read_file(a + f) != read_file(b + f))
      return std::string("the floor's ") + f + " differs from the engine's";
  return "";
}

std::string copy_of(const std::string& set, const char* tag) {
  std::string dir = scratch_dir(tag);
  copy_tree(set, dir);
  return dir;
}

void fill(user* u, long i) {
  user_clear(u);
  user_setnumber(u, static_cast<int32_t>(i + 1));
  user_setname(u, user_name(i).c_str());
  user_setaddr(u, user_addr(i));
}

// The engine's and the floor's time per operation, each the least over
// the turns: on a shared machine a turn can only be slowed by the others'
// load, so the least is the one nearest the work's own cost.
struct least_times {
  double engine = -1, floor = -1;
  void turn(double e, double f, long ops) {
    e /= static_cast<double>(ops);
    f /= static_cast<double>(ops);
    if (engine < 0 || e < engine) engine = e;
    if (floor < 0 || f < floor) floor = f;
  }
};

void ratio(benchmark::State& st, const char* unit, double scale,
           const least_times& t) {
  st.counters[std::string("op_") + unit] = t.engine * scale;
  st.counters[std::string("floor_") + unit] = t.floor * scale;
  st.counters["x"] = t.floor > 0 ? t.engine / t.floor : 0;
}

// Lookups by name on an open set, warm: a batch of 1024 names a turn.
void find_name(benchmark::State& st, long n) {
  const std::string dir = copy_of(user_set(n), "find");
  constexpr long kBatch = 1024, kBatches = 8;
  std::vector<std::string> names;
  std::vector<int32_t> numbers;
  for (long j = 0; j < kBatch * kBatches; ++j) {
    long pick = (j * 104729L) % n;
    names.push_back(user_name(pick));
    numbers.push_back(static_cast<int32_t>(pick + 1));
  }
  if (user_open(dir.c_str()) != RC_OK) {
    st.SkipWithError("user_open failed");
    remove_tree(dir);
    return;
  }
  user* u = user_new();
  least_times least;
  long wrong = 0, turn = 0;
  {
    name_finder direct(dir);
    for (auto _ : st) {
      const std::size_t b =
          static_cast<std::size_t>((turn++ % kBatches) * kBatch);
      auto t0 = clock_type::now();
      for (std::size_t j = b; j < b + kBatch; ++j)
        wrong += user_findname(u, names[j].c_str()) != RC_OK ||
                 user_getnumber(u) != numbers[j];
      auto t1 = clock_type::now();
      for (std::size_t j = b; j < b + kBatch; ++j)
        wrong += direct.find(names[j]) != numbers[j];
      auto t2 = clock_type::now();
      st.SetIterationTime(seconds(t0, t1));
      least.turn(seconds(t0, t1), seconds(t1, t2), kBatch);
    }
  }
  user_old(u);
  user_close();
  remove_tree(dir);
  if (wrong) st.SkipWithError("a lookup found the wrong user or none");
  ratio(st, "ns", 1e9, least);
}

// Newcomers (users n and on) whose names sort into the middle fifth of
// the name index of a set of n, so that an add moves about half of it,
// as the average add does.
std::vector<long> middle_names(const std::string& dir, long n, long count) {
  const std::string ind = read_file(dir + kUsers.files[2]);
  const std::size_t el = static_cast<std::size_t>(kUsers.entlen(2));
  const std::size_t entries = (ind.size() - 8) / el;
  const auto* base = reinterpret_cast<const unsigned char*>(ind.data()) + 8;
  std::vector<long> out;
  for (long j = n; static_cast<long>(out.size()) < count; ++j) {
    char key[kPersonSize];
    copy_field(key, user_name(j).c_str());
    std::size_t lo = 0, hi = entries;
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (name_order(base + mid * el + 4,
                     reinterpret_cast<const unsigned char*>(key), el - 4) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo * 5 >= entries * 2 && lo * 5 < entries * 3) out.push_back(j);
  }
  return out;
}

// One newcomer a turn outside any run, the set opened before and closed
// after: each add is a run of its own, durable when the call returns, so
// its floor syncs each file it wrote once. The set grows by one a turn.
void add_one_durable(benchmark::State& st, long n) {
  const std::string e = copy_of(user_set(n), "adde"),
                    f = copy_of(user_set(n), "addf");
  const std::vector<long> names =
      middle_names(e, n, static_cast<long>(st.max_iterations));
  user* u = user_new();
  least_times least;
  long k = 0, bad = 0;
  for (auto _ : st) {
    const long i = names[static_cast<std::size_t>(k)];
    const auto number = static_cast<int32_t>(n + ++k);
    fill(u, i);
    user_setnumber(u, number);
    records one(kUsers);
    put_user(one, number, user_name(i), user_addr(i));
    auto t0 = clock_type::now();
    bad += user_open(e.c_str()) != RC_OK;
    bad += user_write(u) != RC_OK;
    bad += user_close() != RC_OK;
    auto t1 = clock_type::now();
    floor_add(f, one, true);
    auto t2 = clock_type::now();
    st.SetIterationTime(seconds(t0, t1));
    least.turn(seconds(t0, t1), seconds(t1, t2), 1);
  }
  user_old(u);
  std::string why =
      bad ? "user_open, user_write or user_close failed" : same_set(e, f);
  remove_tree(e);
  remove_tree(f);
  if (!why.empty()) st.SkipWithError(why.c_str());
  ratio(st, "us", 1e6, least);
}

// The end of a turn of adds that the engine made in `e` from t0 to t1:
// the floor makes the same adds in `f` (syncing each file once with
// `sync`), the turn counts towards the least times, and both copies go.
// "" when the engine refused nothing and both sets came out the same.
std::string adds_done(least_times& least, clock_type::time_point t0,
                      clock_type::time_point t1, const std::string& e,
                      const std::string& f, const records& added, bool sync,
                      long adds, long bad) {
  floor_add(f, added, sync);
  auto t2 = clock_type::now();
  least.turn(seconds(t0, t1), seconds(t1, t2), adds);
  std::string why = bad ? "the engine refused an add" : same_set(e, f);
  remove_tree(e);
  remove_tree(f);
  return why;
}

#ifdef VELMORA_BENCH_JOURNAL
int mend_nothing(const char*, const char*) { return RC_OK; }

// Newcomers as a run registers them: `adds` senders in one run, the set
// opened before and closed after each, as for one message; the time is
// the run's, commit included, per add. The floor writes the same bytes
// (the records appended, each index from its first moved entry) and
// syncs each file once, as the run's commit must.
void add_one(benchmark::State& st, long n, long adds) {
  user* u = user_new();
  least_times least;
  std::string why;
  for (auto _ : st) {
    const std::string e = copy_of(user_set(n), "onee"),
                      f = copy_of(user_set(n), "onef");
    const std::vector<long> names = middle_names(e, n, adds);
    records batch(kUsers);
    for (long k = 0; k < adds; ++k) {
      const long i = names[static_cast<std::size_t>(k)];
      put_user(batch, static_cast<int32_t>(n + k + 1), user_name(i),
               user_addr(i));
    }
    long bad = 0;
    auto t0 = clock_type::now();
    bad += journal_begin(e.c_str(), mend_nothing) != RC_OK;
    for (long k = 0; k < adds; ++k) {
      fill(u, names[static_cast<std::size_t>(k)]);
      user_setnumber(u, static_cast<int32_t>(n + k + 1));
      bad += user_open(e.c_str()) != RC_OK;
      bad += user_write(u) != RC_OK;
      bad += user_close() != RC_OK;
    }
    bad += journal_commit() != RC_OK;
    auto t1 = clock_type::now();
    st.SetIterationTime(seconds(t0, t1) / static_cast<double>(adds));
    why = adds_done(least, t0, t1, e, f, batch, true, adds, bad);
    if (!why.empty()) break;
  }
  user_old(u);
  if (!why.empty()) st.SkipWithError(why.c_str());
  ratio(st, "us", 1e6, least);
}
#endif

// `count` newcomers at n users in one run: one transaction where the
// journal is built, else each add on its own.
void add_many(benchmark::State& st, long n, long count) {
#ifdef VELMORA_BENCH_JOURNAL
  st.SetLabel("one transaction");
#else
  st.SetLabel("no journal in this tree: every add on its own");
#endif
  user* u = user_new();
  records added(kUsers);
  for (long i = n; i < n + count; ++i)
    put_user(added, static_cast<int32_t>(i + 1), user_name(i), user_addr(i));
  least_times least;
  std::string why;
  for (auto _ : st) {
    const std::string e = copy_of(user_set(n), "manye"),
                      f = copy_of(user_set(n), "manyf");
    long bad = 0;
    auto t0 = clock_type::now();
#ifdef VELMORA_BENCH_JOURNAL
    bad += journal_begin(e.c_str(), mend_nothing) != RC_OK;
#endif
    bad += user_open(e.c_str()) != RC_OK;
    for (long i = n; i < n + count; ++i) {
      fill(u, i);
      bad += user_write(u) != RC_OK;
    }
    bad += user_close() != RC_OK;
#ifdef VELMORA_BENCH_JOURNAL
    bad += journal_commit() != RC_OK;
#endif
    auto t1 = clock_type::now();
    st.SetIterationTime(seconds(t0, t1));
    why = adds_done(least, t0, t1, e, f, added, false, count, bad);
    if (!why.empty()) break;
  }
  user_old(u);
  if (!why.empty()) st.SkipWithError(why.c_str());
  ratio(st, "us", 1e6, least);
}

// The pack of a set of which every second user is deleted.
void pack_half(benchmark::State& st, long n) {
  least_times least;
  std::string why;
  for (auto _ : st) {
    const std::string e = copy_of(user_set(n, true), "packe"),
                      f = copy_of(user_set(n, true), "packf");
    auto t0 = clock_type::now();
    int rc = user_pack(e.c_str());
    auto t1 = clock_type::now();
    floor_pack(f, kUsers);
    auto t2 = clock_type::now();
    st.SetIterationTime(seconds(t0, t1));
    least.turn(seconds(t0, t1), seconds(t1, t2), 1);
    why = rc != RC_OK ? "user_pack failed" : same_set(e, f);
    remove_tree(e);
    remove_tree(f);
    if (!why.empty()) break;
  }
  if (!why.empty()) st.SkipWithError(why.c_str());
  ratio(st, "us", 1e6, least);
}

benchmark::internal::Benchmark* add(const std::string& name,
                                    std::function<void(benchmark::State&)> fn) {
  return benchmark::RegisterBenchmark(
             name.c_str(),
             [fn](benchmark::State& st) {
               if (!format_check().empty()) {
                 st.SkipWithError(format_check().c_str());
                 return;
               }
               fn(st);
             })
      ->UseManualTime();
}

}  // namespace

void register_ops() {
  const long sizes[] = {10000, 100000, 1000000};
  for (long n : sizes)
    add("ops/find_name/users:" + std::to_string(n), [n](benchmark::State& st) {
      find_name(st, n);
    })->Unit(benchmark::kMicrosecond);
  // Turns are few where today's engine takes a tenth of a second a turn.
  const int add_turns[] = {50, 20, 5};
#ifdef VELMORA_BENCH_JOURNAL
  // As many adds in a run as the durable case has turns, a few runs each.
  const int add_runs[] = {5, 3, 2};
  for (int s = 0; s < 3; ++s) {
    long n = sizes[s], adds = add_turns[s];
    add("ops/add_one/users:" + std::to_string(n) +
            "/adds:" + std::to_string(adds),
        [n, adds](benchmark::State& st) { add_one(st, n, adds); })
        ->Iterations(add_runs[s])
        ->Unit(benchmark::kMicrosecond);
  }
#endif
  for (int s = 0; s < 3; ++s) {
    long n = sizes[s];
    add("ops/add_one_durable/users:" + std::to_string(n),
        [n](benchmark::State& st) { add_one_durable(st, n); })
        ->Iterations(add_turns[s])
        ->Unit(benchmark::kMicrosecond);
  }
  add("ops/add_2000/users:20000",
      [](benchmark::State& st) { add_many(st, 20000, 2000); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  const int pack_turns[] = {10, 5, 2};
  for (int s = 0; s < 3; ++s) {
    long n = sizes[s];
    add("ops/pack_half_deleted/users:" + std::to_string(n),
        [n](benchmark::State& st) { pack_half(st, n); })
        ->Iterations(pack_turns[s])
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace bench
