// joinrq.cpp: one game's join requests on the record engine.
//
// The files and their bytes are described by joinrq_layout below.
#include "joinrq.h"

#include <new>

#include "recengine.h"

// Only flag, trans, user and empire go to the file, through encode; stored, filepos and oldtrans
// live in memory alone. The compiler may pad this struct, so its bytes are never written as they
// lie.
struct joinrq {
  unsigned char flag;
  int32_t trans;
  int32_t user;
  char empire[kJoinrqEmpireSize];
  bool stored;
  long filepos;
  int32_t oldtrans;
};

namespace {
struct joinrq_layout {
  using record = joinrq;
  // One flag byte, two 4-byte integers and the name: the name starts at 5 + 4 = 9, which leaves 25
  // - 9 = 16 bytes for it.
  static constexpr int kRecordLen = 25;
  static constexpr int kKey1At = 1;  // the transaction number (int32)
  static constexpr int kKey2Len = 0;
  static constexpr int kUserAt = 5;  // int32
  static constexpr int kEmpireAt = kUserAt + 4;
  static constexpr bool kTopCache = false;
  static constexpr const char* kStem = "joinrq";
  static constexpr const char* kDataName = "joinrq.data";
  static constexpr const char* kInd1Name = "joinrq.index";
  static constexpr const char* kInd2Name = nullptr;
  // Seven characters and the NUL fill the eight bytes exactly; a longer literal would not compile.
  static constexpr char kDataMagic[8] = "VLM10JF";
  static constexpr char kInd1Magic[8] = "VLM10J1";
  static constexpr char kInd2Magic[8] = "";

  // Fills bytes 0 to 24 of out, which must have room for them. The casts keep the bit pattern, so
  // a number of -1 is stored as four FF bytes and decode gives -1 back.
  static void encode(const joinrq& r, unsigned char* out) {
    out[0] = r.flag;
    le_enc32(out + kKey1At, static_cast<uint32_t>(r.trans));
    le_enc32(out + kUserAt, static_cast<uint32_t>(r.user));
    std::memcpy(out + kEmpireAt, r.empire, sizeof r.empire);
  }
  // Leaves stored, filepos and oldtrans as they were, and takes the name unchecked: it may come
  // without a NUL, which joinrq_getempire allows for.
  static void decode(joinrq& r, const unsigned char* in) {
    r.flag = in[0];
    r.trans = static_cast<int32_t>(le_dec32(in + kKey1At));
    r.user = static_cast<int32_t>(le_dec32(in + kUserAt));
    std::memcpy(r.empire, in + kEmpireAt, sizeof r.empire);
  }
  static int32_t key1(const joinrq& r) { return r.trans; }
  static int32_t& old1(joinrq& r) { return r.oldtrans; }
};
// A change of kNameSize stops the build here instead of silently changing the record's length on
// disk.
static_assert(joinrq_layout::kEmpireAt + kJoinrqEmpireSize ==
              joinrq_layout::kRecordLen);
}  // namespace

const recfile_desc joinrq_desc = recfile_describe<joinrq_layout>();

// The record calls name no game: they all work on this one object, so one game's set is handled at
// a time.
static recfile<joinrq_layout> joinrq_set;

int joinrq_open(const char* path) { return joinrq_set.open(path); }
int joinrq_create(const char* path) { return joinrq_set.create(path); }
int joinrq_close() { return joinrq_set.close(); }
int joinrq_pack(const char* path) { return joinrq_set.pack(path); }
// Called on the class and not on joinrq_set, so closing the set first is up to the caller.
int joinrq_mend(const char* path) { return recfile<joinrq_layout>::mend(path); }

// Null when memory runs out: the caller must check, as the setters and getters use the pointer
// unchecked. The braces start every field at zero.
joinrq* joinrq_new() { return new (std::nothrow) joinrq{}; }
void joinrq_old(joinrq* record) { delete record; }
// Resets the bookkeeping fields as well as the contents.
void joinrq_clear(joinrq* record) { *record = joinrq{}; }

int joinrq_write(joinrq* record) { return joinrq_set.write(*record); }
int joinrq_first(joinrq* record, int index) {
  return joinrq_set.first(*record, index);
}
int joinrq_next(joinrq* record, int index) {
  return joinrq_set.next(*record, index);
}
int joinrq_prev(joinrq* record, int index) {
  return joinrq_set.prev(*record, index);
}
int joinrq_last(joinrq* record, int index) {
  return joinrq_set.last(*record, index);
}
int joinrq_find(joinrq* record, int32_t trans) {
  return joinrq_set.findnumber(*record, trans);
}
int joinrq_delete(joinrq* record) { return joinrq_set.del(*record); }
int joinrq_deleted(const joinrq* record) { return joinrq_set.deleted(*record); }

// Changes memory only: oldtrans keeps its value, and the set learns of the new number through
// joinrq_write.
void joinrq_settrans(joinrq* record, int32_t trans) { record->trans = trans; }
int32_t joinrq_gettrans(const joinrq* record) { return record->trans; }
void joinrq_setuser(joinrq* record, int32_t user) { record->user = user; }
int32_t joinrq_getuser(const joinrq* record) { return record->user; }
void joinrq_setempire(joinrq* record, const char* text) {
  copy_field(record->empire, text);
}
char* joinrq_getempire(char* dst, const joinrq* record) {
  std::memcpy(dst, record->empire, sizeof record->empire);
  dst[sizeof record->empire - 1] = '\0';  // a damaged file may lack the NUL
  return dst;
}
