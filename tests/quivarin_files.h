// quivarin_files.h: helpers for the engine's tests: orders appended as
// the front-end's in job appends them, a report file read back as the
// front-end's out job reads it, and a run of the real quivarin program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "galaxy.h"
#include "orders.h"
#include "report.h"

namespace {

struct OrdersOld {
  void operator()(orders* r) const { orders_old(r); }
};
struct ReportOld {
  void operator()(report* r) const { report_old(r); }
};

// Appends orders to dir's orders file as the front-end's `in` job does.
[[maybe_unused]] void append_orders(const std::string& dir,
                                    const std::vector<galorder>& list) {
  int rc = orders_open(dir.c_str());
  if (rc == RC_NOFILE) {
    ASSERT_EQ(RC_OK, orders_create(dir.c_str()));
    rc = orders_open(dir.c_str());
  }
  ASSERT_EQ(RC_OK, rc);
  for (const galorder& o : list) {
    std::unique_ptr<orders, OrdersOld> r(orders_new());
    orders_settype(r.get(), o.type);
    orders_settrans(r.get(), o.trans);
    orders_setempire(r.get(), o.empire.c_str());
    orders_setorigin(r.get(), o.origin.c_str());
    orders_setdest(r.get(), o.dest.c_str());
    orders_setships(r.get(), o.ships);
    orders_setcentre(r.get(), o.centre.c_str());
    orders_setrecip(r.get(), o.recip.c_str());
    orders_settext(r.get(), o.text.c_str());
    ASSERT_EQ(RC_OK, orders_write(r.get()));
  }
  orders_close();
}

#define FIELD(getter, r)                       \
  ([&] {                                       \
    char b[16];                                \
    return std::string(getter(b, r) ? b : ""); \
  }())

// Reads a report file back into events with the front-end's reader.
[[maybe_unused]] std::vector<galevent> read_report(const std::string& dir) {
  std::vector<galevent> out;
  EXPECT_EQ(RC_OK, report_open(dir.c_str()));
  std::unique_ptr<report, ReportOld> r(report_new());
  int rc;
  for (rc = report_first(r.get()); rc == RC_OK; rc = report_next(r.get())) {
    const report* p = r.get();
    galevent e;
    e.type = report_gettype(p);
    e.trans = report_gettrans(p);
    e.homewld = FIELD(report_gethomewld, p);
    e.empire = FIELD(report_getempire, p);
    e.origin = FIELD(report_getorigin, p);
    e.dest = FIELD(report_getdest, p);
    e.centre = FIELD(report_getcentre, p);
    e.sender = FIELD(report_getsender, p);
    e.recip = FIELD(report_getrecip, p);
    e.victor = FIELD(report_getvictor, p);
    e.owner = FIELD(report_getowner, p);
    e.planet = FIELD(report_getplanet, p);
    if (char* t = report_gettext(p)) {
      e.text = t;
      std::free(t);
    }
    e.fleetno = report_getfleetno(p);
    e.ships = report_getships(p);
    e.enemy = report_getenemy(p);
    e.prod = report_getprod(p);
    e.error = report_geterror(p);
    for (int x = report_firstentry(r.get()); x == RC_OK;
         x = report_nextentry(r.get())) {
      galentry en;
      en.name = FIELD(report_getname, p);
      en.x = report_getpos(p).x;
      en.y = report_getpos(p).y;
      en.prod = report_getprod(p);
      en.ships = report_getships(p);
      en.fleetno = report_getfleetno(p);
      en.origin = FIELD(report_getorigin, p);
      en.dest = FIELD(report_getdest, p);
      en.dist = report_getdist(p);
      e.entries.push_back(en);
    }
    out.push_back(e);
  }
  EXPECT_EQ(RC_NOTHING, rc);
  report_close();
  return out;
}

// Runs the real engine with the given arguments; gives back its status
// and everything it printed.
[[maybe_unused]] int run_quivarin(const std::string& args,
                                  std::string* out = nullptr) {
  std::string cmd = std::string(QUIVARIN_BIN) + " " + args + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace
