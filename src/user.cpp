// user.cpp: the user register on the record engine.
//
// The files and their bytes are described by user_layout below.
#include "user.h"

#include <new>

#include "recengine.h"

// Keeps the users as fixed-length records and hands the file and index work to one shared recfile,
// user_set. Callers hold a user only by pointer and read or change it through the functions below.
// The set functions change memory alone; user_write passes the record to the engine. user_layout
// gives the engine the byte offsets, the file names and the two keys, and turns a record into its
// bytes and back.
struct user {
  unsigned char flag;
  int32_t number;
  char name[kUserNameSize];
  fidoaddr addr;
  unsigned char direct;
  // From here on the fields live in memory only: encode does not write them and decode leaves them
  // as they were.
  bool stored;
  long filepos;
  int32_t oldnumber;
  char oldname[kUserNameSize];
};

namespace {
struct user_layout {
  using record = user;
  static constexpr int kRecordLen = 50;
  static constexpr int kKey1At = 1;  // the number (int32)
  static constexpr int kKey2At = 5;  // the name
  static constexpr int kKey2Len = kUserNameSize;
  static constexpr int kUserAt = kKey1At;
  // zone, net, node, point (uint16 each)
  static constexpr int kAddrAt = kKey2At + kKey2Len;
  // With a 36-byte name the address starts at 5 + 36 = 41 and this byte is at 41 + 8 = 49, the
  // last of the 50.
  static constexpr int kDirectAt = kAddrAt + 8;  // bit 0
  static constexpr bool kTopCache = false;
  static constexpr const char* kStem = "user";
  static constexpr const char* kDataName = "user.data";
  static constexpr const char* kInd1Name = "user1.index";
  static constexpr const char* kInd2Name = "user2.index";
  static constexpr char kDataMagic[8] = "VLM10UF";
  static constexpr char kInd1Magic[8] = "VLM10U1";
  static constexpr char kInd2Magic[8] = "VLM10U2";

  // Each field goes to its own offset, so the padding of the struct never reaches the file. An
  // address part keeps its low 16 bits: 65537 would be stored as 1. Any change here needs the same
  // change in decode.
  static void encode(const user& r, unsigned char* out) {
    out[0] = r.flag;
    le_enc32(out + kKey1At, static_cast<uint32_t>(r.number));
    std::memcpy(out + kKey2At, r.name, sizeof r.name);
    le_enc16(out + kAddrAt, static_cast<uint16_t>(r.addr.zone));
    le_enc16(out + kAddrAt + 2, static_cast<uint16_t>(r.addr.net));
    le_enc16(out + kAddrAt + 4, static_cast<uint16_t>(r.addr.node));
    le_enc16(out + kAddrAt + 6, static_cast<uint16_t>(r.addr.point));
    out[kDirectAt] = r.direct ? 1 : 0;
  }
  static void decode(user& r, const unsigned char* in) {
    r.flag = in[0];
    r.number = static_cast<int32_t>(le_dec32(in + kKey1At));
    std::memcpy(r.name, in + kKey2At, sizeof r.name);
    r.addr.zone = le_dec16(in + kAddrAt);
    r.addr.net = le_dec16(in + kAddrAt + 2);
    r.addr.node = le_dec16(in + kAddrAt + 4);
    r.addr.point = le_dec16(in + kAddrAt + 6);
    r.direct = in[kDirectAt] & 1;
  }
  static int32_t key1(const user& r) { return r.number; }
  // Writable, unlike key1: a second copy of the number beside the current one, which
  // user_setnumber does not touch.
  static int32_t& old1(user& r) { return r.oldnumber; }
  static const char* key2(const user& r) { return r.name; }
  static char* old2(user& r) { return r.oldname; }
};
// The name size comes from another header; if it changed, the build stops here instead of moving
// the fields of existing files.
static_assert(user_layout::kDirectAt + 1 == user_layout::kRecordLen);
}  // namespace

// External despite the const, because user.h declares it extern first.
const recfile_desc user_desc = recfile_describe<user_layout>();

static recfile<user_layout> user_set;

int user_open(const char* path) { return user_set.open(path); }
int user_create(const char* path) { return user_set.create(path); }
int user_close() { return user_set.close(); }
int user_pack(const char* path) { return user_set.pack(path); }
// Static, so it does not go through user_set and cannot tell whether that is open; the caller has
// to close it first.
int user_mend(const char* path) { return recfile<user_layout>::mend(path); }

// Every field starts as zero; nullptr when memory runs out.
user* user_new() { return new (std::nothrow) user{}; }
void user_old(user* record) { delete record; }
// Also resets stored, filepos and the old keys, leaving the record like one fresh from user_new.
void user_clear(user* record) { *record = user{}; }

int user_write(user* record) { return user_set.write(*record); }
int user_first(user* record, int index) {
  return user_set.first(*record, index);
}
int user_next(user* record, int index) { return user_set.next(*record, index); }
int user_prev(user* record, int index) { return user_set.prev(*record, index); }
int user_last(user* record, int index) { return user_set.last(*record, index); }
int user_find(user* record, const char* text) {
  return user_set.findtext(*record, text);
}
int user_findname(user* record, const char* name) {
  return user_set.findname(*record, name);
}
int user_delete(user* record) { return user_set.del(*record); }
int user_deleted(const user* record) { return user_set.deleted(*record); }

void user_setnumber(user* record, int32_t number) { record->number = number; }
int32_t user_getnumber(const user* record) { return record->number; }
void user_setname(user* record, const char* text) {
  copy_field(record->name, text);
}
char* user_getname(char* dst, const user* record) {
  // Copies the whole field however short the name is, so dst needs all kUserNameSize bytes.
  std::memcpy(dst, record->name, sizeof record->name);
  dst[sizeof record->name - 1] = '\0';  // a damaged file may lack the NUL
  return dst;
}
// The file holds 16 bits per part; keep memory the same as the file.
void user_setaddr(user* record, fidoaddr address) {
  record->addr.zone = static_cast<uint16_t>(address.zone);
  record->addr.net = static_cast<uint16_t>(address.net);
  record->addr.node = static_cast<uint16_t>(address.node);
  record->addr.point = static_cast<uint16_t>(address.point);
}
fidoaddr user_getaddr(const user* record) { return record->addr; }
// Only the lowest bit counts: 3 sets it, 2 clears it.
void user_setdirect(user* record, int flag) { record->direct = flag & 1; }
int user_getdirect(const user* record) { return record->direct; }
