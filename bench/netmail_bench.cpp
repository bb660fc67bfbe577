// netmail_bench.cpp: the *.MSG area and the netmail session on a
// directory of N messages.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench.h"
#include "config.h"
#include "fixture.h"
#include "iomsg.h"
#include "msgfile.h"
#include "msglib.h"
#include "tempnode.h"

namespace {

// N inbound order messages 2.msg .. N+1.msg from N senders, written in
// falling file order so that the directory order is no help.
void fill_area(const TempNode& node, long n) {
  for (long i = n - 1; i >= 0; --i) {
    MsgFile m;
    m.from = bench::user_name(i);
    m.to = "Velmorant";
    m.subject = "Andromeda";
    m.orig_net = 250;
    m.orig_node = static_cast<uint16_t>(i + 2);
    m.dest_net = 250;
    m.dest_node = 1;
    m.text = "\x01MSGID: 2:250/" + std::to_string(i + 2) +
             " 1234abcd\r"
             "join " +
             bench::empire_name(i) + "\rplanets\r";
    node.write("netmail/" + std::to_string(i + 2) + ".msg", make_msg(m));
  }
}

void BM_MsgOpen(benchmark::State& state) {
  const long n = state.range(0);
  TempNode node;
  node.standard();
  fill_area(node, n);
  std::string dir = node.path("netmail");
  for (auto _ : state) {
    msg_area* a = msg_open(dir.c_str());
    if (!a) state.SkipWithError("msg_open failed");
    msg_close(a);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The session's whole scan: every message found, its sender, game and
// every line read, as the `in` job does (without the replies).
void BM_IomsgScan(benchmark::State& state) {
  const long n = state.range(0);
  TempNode node;
  node.standard();
  fill_area(node, n);
  int line = 0;
  config_open(node.base().c_str());
  if (config_read(node.base().c_str(), &line) != 0)
    state.SkipWithError("config_read failed");
  for (auto _ : state) {
    if (iomsg_open() != 0) state.SkipWithError("iomsg_open failed");
    long seen = 0;
    char name[kIomsgNameSize], game[kIomsgGameSize];
    for (int rc = iomsg_first(); rc == 0; rc = iomsg_next()) {
      iomsg_getfromname(name);
      iomsg_getgame(game);
      for (char* l = iomsg_firstline(); l; l = iomsg_nextline()) std::free(l);
      ++seen;
    }
    iomsg_close();
    if (seen != n) state.SkipWithError("scan lost messages");
  }
  config_close();
  state.SetItemsProcessed(state.iterations() * n);
}
}  // namespace

void bench::register_netmail() {
  benchmark::RegisterBenchmark("netmail/msg_open", BM_MsgOpen)
      ->RangeMultiplier(10)
      ->Range(100, 10000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("netmail/iomsg_scan", BM_IomsgScan)
      ->RangeMultiplier(10)
      ->Range(100, 10000)
      ->Unit(benchmark::kMillisecond);
}
