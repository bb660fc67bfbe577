// report.cpp: the report file.
//
// Layout: an 8-byte header "QVR100R\0", then records back to back until
// the end of the file, each its type letter and the fields of its row in
// kRows, in that order (the kinds and their sizes are in exfile.h). The
// planet and map lists end with a 0x20 byte in place of the next name,
// the fleet list with a fleet number of 0.
#include "report.h"

#include <new>

#include "exfile.h"

namespace {

using enum exfile_kind;

// The record's and its entries' slots: name fields, then number fields.
enum {
  // Name slots count from 0 to 10 here and number slots from 0 to 8 in the next enum, so kHomewld
  // and kTrans are both 0. The kind beside a slot in kRows, or the accessor it is passed to, tells
  // which of the two sets is meant.
  kHomewld,
  kEmpire,
  kOrigin,
  kDest,
  kCentre,
  kSender,
  kRecip,
  kVictor,
  kOwner,
  kPlanet,
  // The planet name inside a P or M list entry. The planet of a D record is a field of the record
  // itself and has its own slot, kPlanet.
  kEntryName
};
// kError is a character in the file (kChar) but is kept among the numbers, so it goes through the
// number accessors like the rest.
enum { kTrans, kFleetno, kShips, kProd, kEnemy, kError, kX, kY, kDist };

constexpr exfile_mark kSpace = {{0x20}, 1};
// Four zero bytes read as the number 0 in either byte order. The mark works because kFleetno is
// the first field of an F entry and just as wide: the reader can look at four bytes and know
// whether an entry follows.
constexpr exfile_mark kNoFleet = {{0, 0, 0, 0}, 4};

// A row gives the letter, the record's own fields and, for P, F and M, the fields of one list
// entry and the mark that ends the list. The order within a row is the order in the file, so
// moving a field changes the format. The same slot may sit at either level: kShips belongs to the
// record in S and to the entry in P and F.
constexpr exfile_row kRows[] = {
    {'J', {{kI32, kTrans}, {kName, kHomewld}}},
    {'j', {{kI32, kTrans}, {kChar, kError}}},
    {'S',
     {{kName, kEmpire},
      {kI32, kFleetno},
      {kName, kOrigin},
      {kName, kDest},
      {kI32, kShips}}},
    {'s',
     {{kName, kEmpire},
      {kName, kOrigin},
      {kName, kDest},
      {kI32, kShips},
      {kChar, kError}}},
    {'P',
     {{kName, kEmpire}, {kList, 0}},
     {{kName, kEntryName},
      {kS16, kX},
      {kS16, kY},
      {kU16, kProd},
      {kI32, kShips}},
     kSpace},
    {'F',
     {{kName, kEmpire}, {kList, 0}},
     {{kI32, kFleetno},
      {kName, kOrigin},
      {kName, kDest},
      {kI32, kShips},
      {kU16, kDist}},
     kNoFleet},
    {'M',
     {{kName, kEmpire}, {kName, kCentre}, {kList, 0}},
     {{kName, kEntryName}, {kS16, kX}, {kS16, kY}},
     kSpace},
    {'m', {{kName, kEmpire}, {kName, kCentre}, {kChar, kError}}},
    {'W', {{kName, kEmpire}, {kName, kSender}, {kText, 0}}},
    {'w', {{kName, kEmpire}, {kName, kRecip}, {kChar, kError}}},
    {'V', {{kName, kEmpire}, {kName, kVictor}}},
    {'A', {{kName, kEmpire}, {kI32, kFleetno}}},
    {'I',
     {{kName, kEmpire},
      {kI32, kFleetno},
      {kName, kOwner},
      {kU16, kProd},
      {kI32, kShips}}},
    {'B',
     {{kName, kEmpire},
      {kI32, kFleetno},
      {kName, kOwner},
      {kI32, kShips},
      {kI32, kEnemy}}},
    {'D',
     {{kName, kEmpire},
      {kName, kPlanet},
      {kName, kOwner},
      {kI32, kShips},
      {kI32, kEnemy}}},
};

// Ties the header, the file name and the rows together. The header string has seven characters,
// and its NUL makes up the eighth byte.
constexpr exfile_format kFormat{"QVR100R", kReportFile, kRows};
// Runs while compiling, so a row that the table check refuses stops the build instead of failing
// on a game's file.
static_assert(exfile_tableok(kFormat));

}  // namespace

// Completes the type that report.h only declares, so callers can hold a pointer but not look
// inside. It adds no member: the exfile calls work on the exfile_rec part and would know nothing
// of a field added here.
struct report : exfile_rec {};

// The table has static storage, so the reference stays valid for the whole program.
const exfile_format& report_format() { return kFormat; }

// The one stream behind all the file functions below, which is why they take no handle and why
// only one report file can be open. kFormat is a compile-time constant and is therefore ready
// before this object is constructed.
static exfile_stream repfile(kFormat);

// ---- the file -------------------------------------------------------------

int report_open(const char* path) { return repfile.open(path); }
int report_create(const char* path) { return repfile.create(path); }
int report_close() { return repfile.close(); }
int report_first(report* record) { return repfile.first(record); }
int report_next(report* record) { return repfile.next(record); }
int report_write(const report* record) { return repfile.write(record); }

// ---- the record and its list ----------------------------------------------

report* report_new() { return new (std::nothrow) report{}; }

// Null is allowed, since delete does nothing with it. Callers have to come here because the type
// is incomplete outside this file and they cannot delete it properly themselves.
void report_old(report* record) { delete record; }

// Neither takes the table nor returns a code, so a caller does not learn here whether the letter
// has a row.
void report_settype(report* record, char type) { exfile_settype(record, type); }
char report_gettype(const report* record) { return exfile_gettype(record); }

// The three clears differ only in the letter they pass, which is the type the record must have.
int report_clearp(report* record) {
  return exfile_clearlist(record, kFormat, 'P');
}
int report_clearf(report* record) {
  return exfile_clearlist(record, kFormat, 'F');
}
int report_clearm(report* record) {
  return exfile_clearlist(record, kFormat, 'M');
}

int report_addentry(report* record) { return exfile_addentry(record, kFormat); }
// Moves the record's current entry, which the field accessors below then work on. A walk over a
// list calls this once and report_nextentry until the answer is not 0.
int report_firstentry(report* record) {
  return exfile_firstentry(record, kFormat);
}
int report_nextentry(report* record) {
  return exfile_nextentry(record, kFormat);
}

// ---- fields: each goes to the record or its current entry, by the table --

static void report_setnamef(report* r, int slot, const char* text) {
  // Wants a name slot, but a number slot compiles too, as both are plain integers: kShips is 2,
  // the same as kOrigin, and would address the origin.
  exfile_setname(r, kFormat, slot, text);
}

static char* report_getnamef(char* dst, const report* r, int slot) {
  return exfile_getname(dst, r, kFormat, slot);
}

static void report_setnum(report* r, int slot, int32_t value) {
  exfile_setnum(r, kFormat, slot, value);
}

static int32_t report_getnum(const report* r, int slot) {
  // The -1 is the answer when the type lacks the field. A stored -1 looks the same, so a caller
  // that must tell them apart has to check the type.
  return exfile_getnum(r, kFormat, slot, -1);
}

void report_settrans(report* record, int32_t trans) {
  report_setnum(record, kTrans, trans);
}
int32_t report_gettrans(const report* record) {
  return report_getnum(record, kTrans);
}

void report_sethomewld(report* record, const char* text) {
  report_setnamef(record, kHomewld, text);
}
char* report_gethomewld(char* dst, const report* record) {
  return report_getnamef(dst, record, kHomewld);
}

void report_setempire(report* record, const char* text) {
  report_setnamef(record, kEmpire, text);
}
char* report_getempire(char* dst, const report* record) {
  return report_getnamef(dst, record, kEmpire);
}

void report_setfleetno(report* record, int32_t fleetno) {
  report_setnum(record, kFleetno, fleetno);
}
int32_t report_getfleetno(const report* record) {
  return report_getnum(record, kFleetno);
}

void report_setorigin(report* record, const char* text) {
  report_setnamef(record, kOrigin, text);
}
char* report_getorigin(char* dst, const report* record) {
  return report_getnamef(dst, record, kOrigin);
}

void report_setdest(report* record, const char* text) {
  report_setnamef(record, kDest, text);
}
char* report_getdest(char* dst, const report* record) {
  return report_getnamef(dst, record, kDest);
}

// In a P or F record this goes to the current entry, so report_addentry or report_firstentry must
// come first; in S, s, I, B and D it goes to the record.
void report_setships(report* record, int32_t ships) {
  report_setnum(record, kShips, ships);
}
int32_t report_getships(const report* record) {
  return report_getnum(record, kShips);
}

void report_setcentre(report* record, const char* text) {
  report_setnamef(record, kCentre, text);
}
char* report_getcentre(char* dst, const report* record) {
  return report_getnamef(dst, record, kCentre);
}

void report_setsender(report* record, const char* text) {
  report_setnamef(record, kSender, text);
}
char* report_getsender(char* dst, const report* record) {
  return report_getnamef(dst, record, kSender);
}

void report_setrecip(report* record, const char* text) {
  report_setnamef(record, kRecip, text);
}
char* report_getrecip(char* dst, const report* record) {
  return report_getnamef(dst, record, kRecip);
}

void report_setname(report* record, const char* text) {
  report_setnamef(record, kEntryName, text);
}
char* report_getname(char* dst, const report* record) {
  return report_getnamef(dst, record, kEntryName);
}

void report_settext(report* record, const char* text) {
  exfile_settext(record, kFormat, text);
}
char* report_gettext(const report* record) {
  return exfile_gettext(record, kFormat);
}

void report_setvictor(report* record, const char* text) {
  report_setnamef(record, kVictor, text);
}
char* report_getvictor(char* dst, const report* record) {
  return report_getnamef(dst, record, kVictor);
}

void report_setowner(report* record, const char* text) {
  report_setnamef(record, kOwner, text);
}
char* report_getowner(char* dst, const report* record) {
  return report_getnamef(dst, record, kOwner);
}

void report_setenemy(report* record, int32_t enemy) {
  report_setnum(record, kEnemy, enemy);
}
int32_t report_getenemy(const report* record) {
  return report_getnum(record, kEnemy);
}

void report_setpos(report* record, report_pos pos) {
  // The rows carry kX and kY together, in the P and M entries, so both calls take effect or
  // neither does.
  report_setnum(record, kX, pos.x);
  report_setnum(record, kY, pos.y);
}
report_pos report_getpos(const report* record) {
  // Falls back to 0 instead of the usual -1, because -1 is a valid coordinate. A missing position
  // is therefore the same as one at (0, 0).
  int32_t x = exfile_getnum(record, kFormat, kX, 0);
  int32_t y = exfile_getnum(record, kFormat, kY, 0);
  return report_pos{static_cast<int16_t>(x), static_cast<int16_t>(y)};
}

void report_setprod(report* record, int32_t prod) {
  report_setnum(record, kProd, prod);
}
int32_t report_getprod(const report* record) {
  return report_getnum(record, kProd);
}

void report_setdist(report* record, int32_t dist) {
  report_setnum(record, kDist, dist);
}
int32_t report_getdist(const report* record) {
  return report_getnum(record, kDist);
}

void report_setplanet(report* record, const char* text) {
  report_setnamef(record, kPlanet, text);
}
char* report_getplanet(char* dst, const report* record) {
  return report_getnamef(dst, record, kPlanet);
}

void report_seterror(report* record, char error) {
  report_setnum(record, kError, error);
}
char report_geterror(const report* record) {
  // The fallback is 0, since -1 cast to char would look like an error code. The cast also brings
  // back a character that was widened to a negative number where char is signed.
  return static_cast<char>(exfile_getnum(record, kFormat, kError, 0));
}
