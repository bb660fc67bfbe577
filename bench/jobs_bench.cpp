// jobs_bench.cpp: the two jobs end to end on generated nodes, each beside
// its floor; the sync calls of a run at two sizes; the peak memory of a
// job at a million users.
//
// A case builds its node (outside any measurement), then in each of its
// rounds copies it, runs the job on the copy in a child of the launcher
// and the floor on another copy; the floor's plan is drawn from what the
// job changed in the first round. Both end with the same files, which is
// checked. Times and peaks are the children's own, from wait4: processor
// time is user + system. The least of each over the rounds is reported
// (see round_count).
//
// VELMORA_BENCH_KEEP=<dir> keeps a copy of each node as built, in a
// directory of its own under <dir>: its paths are relative, so the job
// run in it by hand, under a profiler say, does what the case did.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "bench.h"
#include "fixture.h"
#include "floor.h"
#include "launcher.h"
#include "report.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

// What a case adds to a fresh node: its records and messages, what its
// floor reads and looks up.
struct job_node {
  std::string dir;
  std::vector<std::string> reads;
  std::vector<lookup> lookups;
};

struct job_case {
  std::vector<std::string> argv;
  std::function<void(job_node&)> build;
  // "" when the job did what the node asked of it.
  std::function<std::string(const std::string& before,
                            const std::string& after)>
      check;
};

long count_files(const std::string& dir) {
  long n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

std::string tail_of(const std::string& file) {
  std::string t = read_file(file);
  return t.size() > 600 ? "..." + t.substr(t.size() - 600) : t;
}

void add_base_reads(job_node& n) {
  n.reads.push_back("velmora.data");
  n.reads.push_back("gamelist.data");
  n.reads.push_back(std::string(kGameDir) + "detail.data");
}

void add_message_reads(job_node& n) {
  for (const auto& e : fs::directory_iterator(n.dir + "netmail"))
    n.reads.push_back("netmail/" + e.path().filename().string());
}

lookup user_by_name(long i) { return {"", &kUsers, 2, 0, user_name(i)}; }
lookup user_by_number(int32_t number) { return {"", &kUsers, 1, number, ""}; }
lookup player_by_number(int32_t number) {
  return {kGameDir, &kPlayers, 1, number, ""};
}
lookup player_by_empire(const std::string& e) {
  return {kGameDir, &kPlayers, 2, 0, e};
}
lookup fleet_by_number(int32_t number) {
  return {kGameDir, &kPfleets, 1, number, ""};
}
lookup request_by_trans(int32_t trans) {
  return {kGameDir, &kJoinrqs, 1, trans, ""};
}

// The game's record sets: players 0..players-1, and the given fleets and
// join requests; the counter's next number after the requests.
void write_game(const std::string& dir, long players, const records& fleets,
                const records& requests) {
  records p(kPlayers);
  for (long i = 0; i < players; ++i)
    put_player(p, static_cast<int32_t>(i + 1), empire_name(i));
  const std::string g = dir + kGameDir;
  write_set(g, p);
  write_set(g, fleets);
  write_set(g, requests);
  unsigned char next[4];
  le_enc32(next, static_cast<uint32_t>(requests.count() + 1));
  write_file(g + "transaction.data",
             std::string(reinterpret_cast<char*>(next), 4));
}

void write_users(const std::string& dir, long users) {
  copy_tree(user_set(users), dir);
}

std::string expect_posts(const std::string& after, long posts, long inbound) {
  long have = count_files(after + "netmail") - inbound;
  if (have == posts) return "";
  return "netmail holds " + std::to_string(have) + " posts, not " +
         std::to_string(posts);
}

// Three orders for the engine and one answered at once, so every
// message has a reply.
const std::string kOrders = "planets\rfleets\rsend 10 Alpha Beta\rinfo\r";

// `in` on a new node: no record set yet, so the run creates the user
// register and the game's sets; `newcomers` unknown senders join.
job_case in_new_node(long newcomers) {
  job_case c;
  c.argv = {"velmora", "in"};
  c.build = [=](job_node& n) {
    unsigned char next[4];
    le_enc32(next, 1);
    write_file(n.dir + kGameDir + "transaction.data",
               std::string(reinterpret_cast<char*>(next), 4));
    for (long k = 0; k < newcomers; ++k)
      put_message(n.dir, k + 1, k, "join " + empire_name(k) + "\rinfo\r");
    add_base_reads(n);
    add_message_reads(n);
  };
  c.check = [=](const std::string&, const std::string& after) {
    if (static_cast<long>(read_file(after + "user.data").size()) !=
        8 + newcomers * kUsers.reclen)
      return std::string("newcomers not registered");
    return expect_posts(after, newcomers, newcomers);
  };
  return c;
}

// `in`: `newcomers` unknown senders at `users` users, each joining the
// game, which has `players` players.
job_case in_newcomers(long users, long newcomers, long players) {
  job_case c;
  c.argv = {"velmora", "in"};
  c.build = [=](job_node& n) {
    write_users(n.dir, users);
    write_game(n.dir, players, records(kPfleets), records(kJoinrqs));
    for (long k = 0; k < newcomers; ++k) {
      long i = users + k;
      put_message(n.dir, k + 1, i, "join " + empire_name(i) + "\rinfo\r");
      n.lookups.push_back(user_by_name(i));
      n.lookups.push_back(player_by_number(static_cast<int32_t>(i + 1)));
      n.lookups.push_back(player_by_empire(empire_name(i)));
    }
    add_base_reads(n);
    add_message_reads(n);
  };
  c.check = [=](const std::string& before, const std::string& after) {
    long grown = static_cast<long>(read_file(after + "user.data").size() -
                                   read_file(before + "user.data").size());
    if (grown != newcomers * kUsers.reclen)
      return std::string("newcomers not registered");
    return expect_posts(after, newcomers, newcomers);
  };
  return c;
}

// `in`: `senders` of the game's `players` players (spread over them) at
// `users` users, each sending three orders.
job_case in_players(long users, long senders, long players) {
  job_case c;
  c.argv = {"velmora", "in"};
  c.build = [=](job_node& n) {
    write_users(n.dir, users);
    write_game(n.dir, players, records(kPfleets), records(kJoinrqs));
    for (long k = 0; k < senders; ++k) {
      long i = k * (players / senders);
      put_message(n.dir, k + 1, i, kOrders);
      n.lookups.push_back(user_by_name(i));
      n.lookups.push_back(player_by_number(static_cast<int32_t>(i + 1)));
    }
    add_base_reads(n);
    add_message_reads(n);
  };
  c.check = [=](const std::string&, const std::string& after) {
    return expect_posts(after, senders, senders);
  };
  return c;
}

// `in`: `resigning` of `players` players resign, one message each; every
// player has two pending fleets, so each resignation deletes in both sets
// and packs them.
job_case in_resigns(long players, long resigning) {
  job_case c;
  c.argv = {"velmora", "in"};
  c.build = [=](job_node& n) {
    write_users(n.dir, players);
    records fleets(kPfleets);
    for (long f = 0; f < 2 * players; ++f)
      put_pfleet(fleets, static_cast<int32_t>(f + 1),
                 static_cast<int32_t>(f % players + 1), "Alpha", "Beta", 10);
    write_game(n.dir, players, fleets, records(kJoinrqs));
    for (long k = 0; k < resigning; ++k) {
      long i = k * (players / resigning);
      put_message(n.dir, k + 1, i, "resign\r");
      n.lookups.push_back(user_by_name(i));
      n.lookups.push_back(player_by_number(static_cast<int32_t>(i + 1)));
      // Finding a player's fleets takes a look at every fleet.
      n.reads.push_back(std::string(kGameDir) + kPfleets.files[0]);
    }
    add_base_reads(n);
    add_message_reads(n);
  };
  c.check = [=](const std::string& before, const std::string& after) {
    const std::string p = std::string(kGameDir) + kPlayers.files[0];
    long gone = static_cast<long>(read_file(before + p).size() -
                                  read_file(after + p).size());
    if (gone != resigning * kPlayers.reclen)
      return std::string("resigned players not purged");
    return expect_posts(after, resigning, resigning);
  };
  return c;
}

// `out`: two reports per player of `players`, of every letter, and the
// answers to `players` / 10 join requests among them.
job_case out_reports(long players) {
  job_case c;
  c.argv = {"velmora", "out", "-game", kGame};
  const long joins = players / 10;
  c.build = [=](job_node& n) {
    write_users(n.dir, players + joins);
    records fleets(kPfleets), requests(kJoinrqs);
    for (long i = 0; i < players; ++i)
      put_pfleet(fleets, static_cast<int32_t>(i + 1),
                 static_cast<int32_t>(i + 1), "Alpha", "Beta", 10);
    for (long j = 0; j < joins; ++j)
      put_joinrq(requests, static_cast<int32_t>(j + 1),
                 static_cast<int32_t>(players + j + 1),
                 empire_name(players + j));
    write_game(n.dir, players, fleets, requests);
    const std::string g = n.dir + kGameDir;
    if (report_create(g.c_str()) != RC_OK || report_open(g.c_str()) != RC_OK)
      throw std::runtime_error("report file");
    report* r = report_new();
    auto entry = [&](const char* name, int x) {
      report_addentry(r);
      report_setname(r, name);
      report_setpos(
          r, report_pos{static_cast<int16_t>(x), static_cast<int16_t>(-x)});
    };
    for (long i = 0; i < players; ++i) {
      const std::string me = empire_name(i),
                        other = empire_name((i + 1) % players);
      const auto fleetno = static_cast<int32_t>(i + 1);
      report_settype(r, 'S');
      report_setempire(r, me.c_str());
      report_setfleetno(r, static_cast<int32_t>(players + i + 1));
      report_setorigin(r, "Alpha");
      report_setdest(r, "Gamma");
      report_setships(r, 5);
      report_write(r);
      n.lookups.push_back(player_by_empire(me));
      n.lookups.push_back(
          fleet_by_number(static_cast<int32_t>(players + i + 1)));
      const char kinds[] = "AAIBWWPFMJ";
      char kind = kinds[i % 10];
      if (kind == 'J' && i / 10 >= joins) kind = 'D';
      report_settype(r, kind == 'J' && (i / 10) % 2 ? 'j' : kind);
      if (kind != 'J') {
        report_setempire(r, me.c_str());
        n.lookups.push_back(player_by_empire(me));
      }
      switch (kind) {
        case 'A':
        case 'I':
        case 'B':
          report_setfleetno(r, fleetno);
          report_setowner(r, other.c_str());
          report_setships(r, 3);
          report_setprod(r, 5);
          report_setenemy(r, 0);
          n.lookups.push_back(fleet_by_number(fleetno));
          break;
        case 'W':
          report_setsender(r, other.c_str());
          report_settext(r, "Greetings, neighbour.\rShall we talk?\r");
          break;
        case 'P':
          for (int e = 0; e < 3; ++e) {
            entry(e ? "Beta" : "Alpha", e);
            report_setprod(r, 4);
            report_setships(r, 12);
          }
          break;
        case 'F':
          for (int e = 0; e < 2; ++e) {
            report_addentry(r);
            report_setfleetno(r, fleetno);
            report_setorigin(r, "Alpha");
            report_setdest(r, "Beta");
            report_setships(r, 10);
            report_setdist(r, 3);
          }
          break;
        case 'M':
          report_setcentre(r, "Alpha");
          for (int e = 0; e < 3; ++e) entry(e ? "Delta" : "Alpha", e);
          break;
        case 'J':
          report_settrans(r, static_cast<int32_t>(i / 10 + 1));
          report_sethomewld(r, "Epsilon");
          report_seterror(r, 'F');
          n.lookups.push_back(
              request_by_trans(static_cast<int32_t>(i / 10 + 1)));
          break;
        default:  // 'D'
          report_setplanet(r, "Alpha");
          report_setowner(r, other.c_str());
          report_setships(r, 7);
          report_setenemy(r, 2);
          break;
      }
      report_write(r);
    }
    report_old(r);
    report_close();
    // The posting pass reads every user with text to post.
    for (long u = 0; u < players + joins; ++u)
      n.lookups.push_back(user_by_number(static_cast<int32_t>(u + 1)));
    add_base_reads(n);
    n.reads.push_back(std::string(kGameDir) + "report.data");
  };
  c.check = [=](const std::string&, const std::string& after) {
    return expect_posts(after, players + joins, 0);
  };
  return c;
}

// The least of each figure over a case's rounds: on a shared machine a
// round can only be slowed by the others' load, never sped up, so the
// least is the one nearest the work's own cost.
void keep_least(usage& least, const usage& u, bool first) {
  if (first) {
    least = u;
    return;
  }
  // Processor time as one round spent it, so that its parts agree.
  if (u.cpu_ms() < least.cpu_ms()) {
    least.user_ms = u.user_ms;
    least.sys_ms = u.sys_ms;
    least.sync_cpu_ms = u.sync_cpu_ms;
  }
  least.wall_ms = std::min(least.wall_ms, u.wall_ms);
  least.peak_kib = std::min(least.peak_kib, u.peak_kib);
  // A count is the same every round, unless the work went wrong: the
  // largest shows it.
  least.sys_syncs = std::max(least.sys_syncs, u.sys_syncs);
  least.fio_syncs = std::max(least.fio_syncs, u.fio_syncs);
}

struct job_run {
  usage job, floor;  // the least over the rounds (see keep_least)
  int rounds = 0;
  plan_stats plan;
  std::string error;
};

std::string failed(const char* who, const usage& u, const std::string& log) {
  return std::string(who) +
         (u.signal ? " was killed by signal " + std::to_string(u.signal)
                   : " ended with " + std::to_string(u.status)) +
         ": " + tail_of(log);
}

// Puts what the copies wrote on the disk before a round is measured, as a
// node's files are when a job starts: else the first sync of the round,
// the job's or the floor's, would also write out the copies' pages.
void settle(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw std::runtime_error("cannot open " + dir);
  const int rc = ::syncfs(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot sync " + dir);
}

// How many rounds a case runs: VELMORA_BENCH_ROUNDS when set; else at
// least 5, and more, up to 20, while their measured time stays under a
// second: the least of a short case needs more tries to be had.
struct round_count {
  int least = 5, most = 20;
  round_count() {
    if (const char* r = std::getenv("VELMORA_BENCH_ROUNDS"))
      least = most = std::max(std::atoi(r), 1);
  }
  bool more(int done, double measured_ms) const {
    return done < least || (done < most && measured_ms < 1000);
  }
};

// Builds the case's node once, then runs its rounds on copies of it,
// each the job and then (with_floor) its floor, so that a change in the
// machine's load falls on both alike.
job_run measure(const job_case& c, bool with_floor, const round_count& rc) {
  job_run out;
  job_node n;
  n.dir = scratch_dir("p");
  const std::string after = scratch_dir("a"), floor_dir = scratch_dir("f"),
                    logs = scratch_dir("l");
  try {
    make_node(n.dir);
    c.build(n);
    if (const char* keep = std::getenv("VELMORA_BENCH_KEEP"))
      copy_tree(n.dir, std::string(keep) + "/" +
                           fs::path(n.dir).parent_path().filename().string() +
                           "/");
    double measured_ms = 0;
    for (int r = 0; rc.more(r, measured_ms) && out.error.empty(); ++r) {
      out.rounds = r + 1;
      remove_tree(after);
      copy_tree(n.dir, after);
      if (with_floor) {
        remove_tree(floor_dir);
        copy_tree(n.dir, floor_dir);
      }
      settle(after);
      usage job = run_job(after, c.argv, logs + "job.txt");
      keep_least(out.job, job, r == 0);
      measured_ms += job.wall_ms;
      if (!job.ran || job.status != 0) {
        out.error = failed("the job", job, logs + "job.txt");
      } else if (std::string why = c.check(n.dir, after); !why.empty()) {
        out.error = "the job did not do its work: " + why;
      } else if (with_floor) {
        if (r == 0)
          out.plan =
              write_plan(logs + "plan", n.dir, after, n.reads, n.lookups);
        usage floor = run_floor(floor_dir, logs + "plan", logs + "floor.txt");
        keep_least(out.floor, floor, r == 0);
        measured_ms += floor.wall_ms;
        if (!floor.ran || floor.status != 0)
          out.error = failed("the floor", floor, logs + "floor.txt");
        else if (std::string d = compare_trees(floor_dir, after); !d.empty())
          out.error = "the floor did not end where the job did: " + d;
      }
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  remove_tree(n.dir);
  remove_tree(after);
  remove_tree(floor_dir);
  remove_tree(logs);
  return out;
}

void put_syncs(benchmark::State& st, const char* name, const usage& u) {
  st.counters[name] = static_cast<double>(u.sys_syncs);
  if (u.fio_syncs >= 0)
    st.counters[std::string("fio_") + name] = static_cast<double>(u.fio_syncs);
}

// A job beside its floor, in rounds. Time is the job's least wall time;
// the counters are the job's least processor time and peak, the floor's,
// and the ratios of those least figures.
void job_bench(benchmark::State& st, const job_case& c) {
  if (!format_check().empty()) {
    st.SkipWithError(format_check().c_str());
    return;
  }
  for (auto _ : st) {
    job_run r = measure(c, true, round_count());
    if (!r.error.empty()) {
      st.SkipWithError(r.error.c_str());
      break;
    }
    st.SetIterationTime(r.job.wall_ms / 1e3);
    st.counters["job_cpu_ms"] = r.job.cpu_ms();
    st.counters["job_sys_ms"] = r.job.sys_ms;
    st.counters["job_MiB"] = r.job.peak_kib / 1024;
    put_syncs(st, "syncs", r.job);
    // The floor's processor time with its syncs and without them.
    const double io_ms = r.floor.cpu_ms() - r.floor.sync_cpu_ms;
    st.counters["floor_cpu_ms"] = r.floor.cpu_ms();
    st.counters["floor_io_ms"] = io_ms;
    st.counters["floor_wall_ms"] = r.floor.wall_ms;
    st.counters["floor_MiB"] = r.floor.peak_kib / 1024;
    st.counters["floor_syncs"] = static_cast<double>(r.floor.sys_syncs);
    st.counters["cpu_x"] =
        r.floor.cpu_ms() > 0 ? r.job.cpu_ms() / r.floor.cpu_ms() : 0;
    st.counters["io_x"] = io_ms > 0 ? r.job.cpu_ms() / io_ms : 0;
    st.counters["wall_x"] =
        r.floor.wall_ms > 0 ? r.job.wall_ms / r.floor.wall_ms : 0;
    st.counters["written_KiB"] = static_cast<double>(r.plan.bytes) / 1024;
    st.counters["rounds"] = r.rounds;
  }
}

// The sync calls of one run, without a floor.
void sync_bench(benchmark::State& st, const job_case& c) {
  if (!format_check().empty()) {
    st.SkipWithError(format_check().c_str());
    return;
  }
  for (auto _ : st) {
    round_count once;
    once.least = once.most = 1;
    job_run r = measure(c, false, once);
    if (!r.error.empty()) {
      st.SkipWithError(r.error.c_str());
      break;
    }
    st.SetIterationTime(r.job.wall_ms / 1e3);
    put_syncs(st, "syncs", r.job);
    st.counters["job_cpu_ms"] = r.job.cpu_ms();
  }
}

void add(const std::string& name,
         void (*fn)(benchmark::State&, const job_case&), job_case c) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [fn, c](benchmark::State& st) { fn(st, c); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::string sized(const std::string& what, long a, const char* an, long b,
                  const char* bn) {
  return what + "/" + an + ":" + std::to_string(a) + "/" + bn + ":" +
         std::to_string(b);
}

}  // namespace

void register_jobs() {
  // The sizes the targets are set for, then a tenth of each.
  for (long t : {1L, 10L}) {
    add(sized("jobs/in_newcomers", 20000 / t, "users", 2000 / t, "msgs"),
        job_bench, in_newcomers(20000 / t, 2000 / t, 10000 / t));
    add(sized("jobs/out", 10000 / t, "players", 20000 / t, "reports"),
        job_bench, out_reports(10000 / t));
    add(sized("jobs/in_messages", 10000 / t, "users", 10000 / t, "msgs"),
        job_bench, in_players(10000 / t, 10000 / t, 10000 / t));
    add(sized("jobs/in_known", 100000 / t, "users", 100 / t, "msgs"), job_bench,
        in_players(100000 / t, 100 / t, 10000 / t));
    add(sized("jobs/in_resigns", 10000 / t, "players", 100 / t, "msgs"),
        job_bench, in_resigns(10000 / t, 100 / t));
  }
}

void register_syncs() {
  for (long m : {10L, 1000L})
    add(sized("syncs/in", m, "users", m, "msgs"), sync_bench,
        in_players(m, m, m));
  add(sized("syncs/in_new_node", 0, "users", 10, "msgs"), sync_bench,
      in_new_node(10));
  for (long p : {50L, 5000L})
    add(sized("syncs/out", p, "players", 2 * p, "reports"), sync_bench,
        out_reports(p));
}

// A child that does nothing: the peak and the processor time that every
// measured child starts from.
void empty_child(benchmark::State& st) {
  for (auto _ : st) {
    const std::string dir = scratch_dir("e");
    write_file(dir + "plan", "");
    usage u = run_floor(dir, dir + "plan", dir + "console.txt");
    remove_tree(dir);
    if (!u.ran || u.status != 0) {
      st.SkipWithError("the empty child failed");
      break;
    }
    st.SetIterationTime(u.wall_ms / 1e3);
    st.counters["cpu_ms"] = u.cpu_ms();
    st.counters["MiB"] = u.peak_kib / 1024;
  }
}

void register_peak() {
  benchmark::RegisterBenchmark("peak/empty_child", empty_child)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add(sized("peak/in_newcomers", 1000000, "users", 10, "msgs"), job_bench,
      in_newcomers(1000000, 10, 10000));
}

}  // namespace bench
