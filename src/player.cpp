// player.cpp: one game's players on the record engine.
//
// The files and their bytes are described by player_layout below.
#include "player.h"

#include <new>

#include "recengine.h"

// Ties a player record to the shared record engine: player_layout turns the struct into its 21
// file bytes and back, and the functions below pass their calls on to one static set, player_set.
// All callers therefore share one selected directory and its cursors, and a walk with player_next
// goes on from wherever the last call left them. The setters change only the struct; the files
// learn of it through player_write.
struct player {
  unsigned char flag;
  int32_t number;
  char empire[kPlayerEmpireSize];
  // Picks the path of a write: false adds a new record, true rewrites the one found by its old
  // keys.
  bool stored;
  // Offset in the data file. Records start at 8, after the magic, so 0 stands for no place and a
  // delete then finds nothing.
  long filepos;
  // The engine's rewrite looks up the index entries by the old keys, so number and empire may
  // change between a read and the write.
  int32_t oldnumber;
  char oldempire[kPlayerEmpireSize];
};

namespace {
struct player_layout {
  using record = player;
  // One flag byte, four of number and sixteen of empire: 1 + 4 + 16 = 21.
  static constexpr int kRecordLen = 21;
  static constexpr int kKey1At = 1;  // the user's number (int32)
  static constexpr int kKey2At = 5;  // the empire
  static constexpr int kKey2Len = kPlayerEmpireSize;
  static constexpr int kUserAt = kKey1At;
  static constexpr bool kTopCache = false;
  static constexpr const char* kStem = "player";
  static constexpr const char* kDataName = "player.data";
  static constexpr const char* kInd1Name = "player1.index";
  static constexpr const char* kInd2Name = "player2.index";
  static constexpr char kDataMagic[8] = "VLM10PF";
  static constexpr char kInd1Magic[8] = "VLM10P1";
  static constexpr char kInd2Magic[8] = "VLM10P2";

  static void encode(const player& r, unsigned char* out) {
    out[0] = r.flag;
    le_enc32(out + kKey1At, static_cast<uint32_t>(r.number));
    std::memcpy(out + kKey2At, r.empire, sizeof r.empire);
  }
  static void decode(player& r, const unsigned char* in) {
    r.flag = in[0];
    r.number = static_cast<int32_t>(le_dec32(in + kKey1At));
    std::memcpy(r.empire, in + kKey2At, sizeof r.empire);
  }
  static int32_t key1(const player& r) { return r.number; }
  static int32_t& old1(player& r) { return r.oldnumber; }
  static const char* key2(const player& r) { return r.empire; }
  static char* old2(player& r) { return r.oldempire; }
};
// A change of kNameSize stops the build here, since it would shift each record in existing files.
static_assert(player_layout::kKey2At + player_layout::kKey2Len ==
              player_layout::kRecordLen);
}  // namespace

const recfile_desc player_desc = recfile_describe<player_layout>();

static recfile<player_layout> player_set;

int player_open(const char* path) { return player_set.open(path); }
int player_create(const char* path) { return player_set.create(path); }
int player_close() { return player_set.close(); }
int player_pack(const char* path) { return player_set.pack(path); }
int player_mend(const char* path) { return recfile<player_layout>::mend(path); }

player* player_new() { return new (std::nothrow) player{}; }
void player_old(player* record) { delete record; }
// Also resets stored and filepos, so a later write adds a record and does not overwrite the one
// read before.
void player_clear(player* record) { *record = player{}; }

int player_write(player* record) { return player_set.write(*record); }
int player_first(player* record, int index) {
  return player_set.first(*record, index);
}
int player_next(player* record, int index) {
  return player_set.next(*record, index);
}
int player_prev(player* record, int index) {
  return player_set.prev(*record, index);
}
int player_last(player* record, int index) {
  return player_set.last(*record, index);
}
int player_find(player* record, const char* text) {
  return player_set.findtext(*record, text);
}
int player_findempire(player* record, const char* empire) {
  return player_set.findname(*record, empire);
}
// The engine flips bit 0 of the flag, so a second delete of the same record brings it back. The
// index entries stay until a pack.
int player_delete(player* record) { return player_set.del(*record); }
int player_deleted(const player* record) { return player_set.deleted(*record); }

void player_setnumber(player* record, int32_t number) {
  record->number = number;
}
int32_t player_getnumber(const player* record) { return record->number; }
void player_setempire(player* record, const char* text) {
  copy_field(record->empire, text);
}
char* player_getempire(char* dst, const player* record) {
  // Copies the full width whatever the name's length, so dst needs all sixteen bytes even for a
  // short name.
  std::memcpy(dst, record->empire, sizeof record->empire);
  dst[sizeof record->empire - 1] = '\0';  // a damaged file may lack the NUL
  return dst;
}
