// engio.cpp: orders in, reports out, through the front-end's modules.
#include "engio.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common.h"
#include "engfiles.h"
#include "exfile.h"
#include "fileio.h"
#include "journal.h"
#include "orders.h"
#include "report.h"

namespace {

// Gives records from orders_new back to orders_old. unique_ptr doesn't call its deleter on null,
// so a failed allocation can be held and tested like any other pointer.
struct OrdersOld {
  void operator()(orders* r) const { orders_old(r); }
};
using OrdersPtr = std::unique_ptr<orders, OrdersOld>;

struct ReportOld {
  void operator()(report* r) const { report_old(r); }
};
using ReportPtr = std::unique_ptr<report, ReportOld>;

// The module keeps its file open between calls; this closes it on every
// way out of a function.
struct OrdersFile {
  ~OrdersFile() { orders_close(); }
};
struct ReportFile {
  ~ReportFile() { report_close(); }
};

// Copies one module record into a galorder that owns its strings. The getters share buf, so each
// result must be copied into a string before the next getter overwrites it. A getter that returns
// null leaves an empty string, and types without a case here carry only type and empire.
galorder from_record(const orders* r) {
  char buf[kOrdersNameSize];
  galorder o;
  o.type = orders_gettype(r);
  o.empire = orders_getempire(buf, r) ? buf : "";
  switch (o.type) {
    case 'J':
      o.trans = orders_gettrans(r);
      break;
    case 'S':
      o.origin = orders_getorigin(buf, r) ? buf : "";
      o.dest = orders_getdest(buf, r) ? buf : "";
      o.ships = orders_getships(r);
      break;
    case 'M':
      o.centre = orders_getcentre(buf, r) ? buf : "";
      break;
    case 'W': {
      o.recip = orders_getrecip(buf, r) ? buf : "";
      if (char* text = orders_gettext(r)) {
        o.text = text;
        // The text comes back as a heap block that belongs to the caller, so it is freed once
        // o.text holds a copy.
        std::free(text);
      }
      break;
    }
    default:
      break;
  }
  return o;
}

// Sets every header field for every event, used or not, because engio_writereport passes the same
// record each time and a skipped setter could leave the previous event's value in it.
int fill_report(report* r, const galevent& e) {
  report_settype(r, e.type);
  report_settrans(r, e.trans);
  report_sethomewld(r, e.homewld.c_str());
  report_setempire(r, e.empire.c_str());
  report_setfleetno(r, e.fleetno);
  report_setorigin(r, e.origin.c_str());
  report_setdest(r, e.dest.c_str());
  report_setships(r, e.ships);
  report_setcentre(r, e.centre.c_str());
  report_setsender(r, e.sender.c_str());
  report_setrecip(r, e.recip.c_str());
  report_settext(r, e.text.c_str());
  report_setvictor(r, e.victor.c_str());
  report_setowner(r, e.owner.c_str());
  report_setenemy(r, e.enemy);
  report_setprod(r, e.prod);
  report_setplanet(r, e.planet.c_str());
  report_seterror(r, e.error);
  // Only the planet list, the fleet list and the map have entries; for other types e.entries is
  // ignored.
  if (e.type != 'P' && e.type != 'F' && e.type != 'M') return RC_OK;
  for (const galentry& en : e.entries) {
    if (int rc = report_addentry(r); rc != RC_OK) return rc;
    if (e.type == 'F') {
      report_setfleetno(r, en.fleetno);
      report_setorigin(r, en.origin.c_str());
      report_setdest(r, en.dest.c_str());
      report_setships(r, en.ships);
      report_setdist(r, en.dist);
    } else {
      report_setname(r, en.name.c_str());
      // The casts lose nothing for planets placed by galaxy_make, which refuses bounds outside the
      // int16_t range.
      report_setpos(r, report_pos{static_cast<int16_t>(en.x),
                                  static_cast<int16_t>(en.y)});
      if (e.type == 'P') {
        report_setprod(r, en.prod);
        report_setships(r, en.ships);
      }
    }
  }
  return RC_OK;
}

// Removes a file left by an interrupted turn; true when none is left.
bool clear_stale(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return true;
  engio_step();
  return fio_unlink(name.c_str()) == 0;
}

}  // namespace

engio_step_fn engio_stephook = nullptr;

std::string engio_workdir(const std::string& dir) { return dir + kWorkDir; }

int engio_readorders(const std::string& dir, std::vector<galorder>* out,
                     bool* missing, std::size_t* cut) {
  out->clear();
  *missing = false;
  if (cut) *cut = 0;
  int rc = orders_open(dir.c_str());
  if (rc == RC_NOFILE) {
    struct stat st;
    *missing = ::stat((dir + kOrdersFile).c_str(), &st) != 0;
    return *missing ? RC_OK : RC_NOFILE;
  }
  if (rc != RC_OK) return rc;
  OrdersFile closer;
  OrdersPtr rec(orders_new());
  if (!rec) return RC_NOMEMORY;
  for (rc = orders_first(rec.get()); rc == RC_OK; rc = orders_next(rec.get()))
    out->push_back(from_record(rec.get()));
  if (rc != RC_NOTHING) return rc;
  // The reader ends a cut record as it ends the file; tell them apart.
  return cut ? exfile_tail(orders_format(), dir, cut) : RC_OK;
}

int engio_writereport(const std::string& work,
                      const std::vector<galevent>& events) {
  if (!clear_stale(work + kReportFile)) return RC_NOFILE;
  engio_step();
  int rc = report_create(work.c_str());
  if (rc != RC_OK) return rc;
  if ((rc = report_open(work.c_str())) != RC_OK) return rc;
  ReportFile closer;
  ReportPtr rec(report_new());
  if (!rec) return RC_NOMEMORY;
  for (const galevent& e : events) {
    if ((rc = fill_report(rec.get(), e)) != RC_OK) return rc;
    engio_step();
    if ((rc = report_write(rec.get())) != RC_OK) return rc;
  }
  return RC_OK;
}

int engio_neworders(const std::string& work, const std::string& dir,
                    std::size_t consumed) {
  // Orders that arrived after the turn read the file stay for the next
  // turn; they are copied whole, record by record.
  std::vector<OrdersPtr> tail;
  int rc = orders_open(dir.c_str());
  if (rc == RC_OK) {
    OrdersFile closer;
    OrdersPtr rec(orders_new());
    if (!rec) return RC_NOMEMORY;
    std::size_t seen = 0;
    for (rc = orders_first(rec.get()); rc == RC_OK;
         rc = orders_next(rec.get())) {
      if (seen++ < consumed) continue;
      tail.push_back(std::move(rec));
      rec.reset(orders_new());
      if (!rec) return RC_NOMEMORY;
    }
    if (rc != RC_NOTHING) return rc;
  } else if (rc != RC_NOFILE) {
    return rc;
  }
  // The file is made anew, so a run that a stop left here is a leftover
  // like the file: its records go in as one run of their own, synced
  // once rather than once a record.
  for (const char* n : {kOrdersFile, kJournalName, kJournalNewName})
    if (!clear_stale(work + n)) return RC_NOFILE;
  if (journal_begin(work.c_str(), nullptr) != RC_OK) return RC_NOFILE;
  engio_step();
  rc = orders_create(work.c_str());
  if (rc == RC_OK && !tail.empty()) {
    rc = orders_open(work.c_str());
    if (rc == RC_OK) {
      OrdersFile closer;
      for (const OrdersPtr& r : tail) {
        engio_step();
        if ((rc = orders_write(r.get())) != RC_OK) break;
      }
    }
  }
  if (rc != RC_OK) {
    journal_abort();
    return rc;
  }
  return journal_commit();
}
