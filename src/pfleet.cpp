// pfleet.cpp: one game's pending fleets on the record engine.
//
// The files and their bytes are described by pfleet_layout below.
#include "pfleet.h"

#include <new>

#include "recengine.h"

// Keeps one game's pending fleets by tying a fixed 45-byte record layout to the generic record
// engine. The layout struct tells the engine where fields lie and how to turn a record into bytes
// and back, and a single static engine object holds the open set that the read, write and search
// functions share, so a process works on one set at a time. A caller makes a record, fills it
// through the setters and passes it to the engine by pointer. The last three members are
// bookkeeping and do not reach the file.
struct pfleet {
  unsigned char flag;
  int32_t fleetno;
  int32_t user;
  int32_t ships;
  char origin[kPfleetPlanetSize];
  char dest[kPfleetPlanetSize];
  bool stored;
  long filepos;
  int32_t oldfleetno;
};

namespace {
struct pfleet_layout {
  using record = pfleet;
  static constexpr int kRecordLen = 45;
  static constexpr int kKey1At = 1;  // the fleet number (int32)
  static constexpr int kKey2Len = 0;
  static constexpr int kUserAt = 5;  // int32, as are the ships
  // The offsets chain from here: with 16-byte names, origin starts at 9, dest at 25 and ships at
  // 41. A change to any width moves what follows and makes existing files unreadable.
  static constexpr int kOriginAt = kUserAt + 4;
  static constexpr int kDestAt = kOriginAt + kPfleetPlanetSize;
  static constexpr int kShipsAt = kDestAt + kPfleetPlanetSize;
  // Fleets are mostly added in rising order; the cache of the highest
  // number lets those skip the sorting pass.
  static constexpr bool kTopCache = true;
  static constexpr const char* kStem = "pfleet";
  static constexpr const char* kDataName = "pfleet.data";
  static constexpr const char* kInd1Name = "pfleet.index";
  static constexpr const char* kInd2Name = nullptr;
  // Seven characters and the NUL fill the eight bytes exactly; a longer literal would not compile.
  static constexpr char kDataMagic[8] = "VLM10FF";
  static constexpr char kInd1Magic[8] = "VLM10F1";
  static constexpr char kInd2Magic[8] = "";

  // The casts to unsigned keep the bit pattern, so a negative number survives the round trip
  // through decode.
  static void encode(const pfleet& r, unsigned char* out) {
    out[0] = r.flag;
    le_enc32(out + kKey1At, static_cast<uint32_t>(r.fleetno));
    le_enc32(out + kUserAt, static_cast<uint32_t>(r.user));
    std::memcpy(out + kOriginAt, r.origin, sizeof r.origin);
    std::memcpy(out + kDestAt, r.dest, sizeof r.dest);
    le_enc32(out + kShipsAt, static_cast<uint32_t>(r.ships));
  }
  // Leaves stored, filepos and oldfleetno as they were, since the bytes carry none of them.
  static void decode(pfleet& r, const unsigned char* in) {
    r.flag = in[0];
    r.fleetno = static_cast<int32_t>(le_dec32(in + kKey1At));
    r.user = static_cast<int32_t>(le_dec32(in + kUserAt));
    std::memcpy(r.origin, in + kOriginAt, sizeof r.origin);
    std::memcpy(r.dest, in + kDestAt, sizeof r.dest);
    r.ships = static_cast<int32_t>(le_dec32(in + kShipsAt));
  }
  static int32_t key1(const pfleet& r) { return r.fleetno; }
  // Returns a reference, so the engine can set the remembered key as well as read it.
  static int32_t& old1(pfleet& r) { return r.oldfleetno; }
};
// 41 + 4 = 45: stops the build if a field width changes without the record length.
static_assert(pfleet_layout::kShipsAt + 4 == pfleet_layout::kRecordLen);
}  // namespace

// External despite the const, because the header declares it extern first.
const recfile_desc pfleet_desc = recfile_describe<pfleet_layout>();

static recfile<pfleet_layout> pfleet_set;

int pfleet_open(const char* path) { return pfleet_set.open(path); }
int pfleet_create(const char* path) { return pfleet_set.create(path); }
int pfleet_close() { return pfleet_set.close(); }
int pfleet_pack(const char* path) { return pfleet_set.pack(path); }
// Static in the engine, so it works without pfleet_set and does not close it.
int pfleet_mend(const char* path) { return recfile<pfleet_layout>::mend(path); }
int32_t pfleet_gettop() { return pfleet_set.top(); }

// Value-initialised, so all fields start at zero; nullptr when out of memory.
pfleet* pfleet_new() { return new (std::nothrow) pfleet{}; }
void pfleet_old(pfleet* record) { delete record; }
// Resets the bookkeeping members too, not just the fleet's data.
void pfleet_clear(pfleet* record) { *record = pfleet{}; }

int pfleet_write(pfleet* record) { return pfleet_set.write(*record); }
int pfleet_first(pfleet* record, int index) {
  return pfleet_set.first(*record, index);
}
int pfleet_next(pfleet* record, int index) {
  return pfleet_set.next(*record, index);
}
int pfleet_prev(pfleet* record, int index) {
  return pfleet_set.prev(*record, index);
}
int pfleet_last(pfleet* record, int index) {
  return pfleet_set.last(*record, index);
}
int pfleet_find(pfleet* record, int32_t fleetno) {
  return pfleet_set.findnumber(*record, fleetno);
}
int pfleet_delete(pfleet* record) { return pfleet_set.del(*record); }
int pfleet_deleted(const pfleet* record) { return pfleet_set.deleted(*record); }

// Leaves oldfleetno alone, so a record renumbered from 7 to 9 can still hold 7 there.
void pfleet_setfleetno(pfleet* record, int32_t fleetno) {
  record->fleetno = fleetno;
}
int32_t pfleet_getfleetno(const pfleet* record) { return record->fleetno; }
void pfleet_setuser(pfleet* record, int32_t user) { record->user = user; }
int32_t pfleet_getuser(const pfleet* record) { return record->user; }
void pfleet_setorigin(pfleet* record, const char* text) {
  copy_field(record->origin, text);
}
// Copies the full field whatever the name's length, so dst needs all 16 bytes even for a short
// name.
char* pfleet_getorigin(char* dst, const pfleet* record) {
  std::memcpy(dst, record->origin, sizeof record->origin);
  dst[sizeof record->origin - 1] = '\0';  // a damaged file may lack the NUL
  return dst;
}
void pfleet_setdest(pfleet* record, const char* text) {
  copy_field(record->dest, text);
}
char* pfleet_getdest(char* dst, const pfleet* record) {
  std::memcpy(dst, record->dest, sizeof record->dest);
  dst[sizeof record->dest - 1] = '\0';  // a damaged file may lack the NUL
  return dst;
}
void pfleet_setships(pfleet* record, int32_t ships) { record->ships = ships; }
int32_t pfleet_getships(const pfleet* record) { return record->ships; }
