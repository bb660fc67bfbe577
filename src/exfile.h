// exfile.h: the exchange files between the front-end and a game engine
// (orders.data, report.data): an 8-byte magic, then records back to back,
// each a type letter and that letter's fields. A module describes its file
// once, as a table of rows (letter, fields in file order, their kinds);
// reading, writing, record sizes and which letter carries which field all
// come from that table.
//
// A record keeps its fields by slot: the module numbers its name fields
// and its number fields, and a row says which slot each field fills. A
// record also owns its text (a row with kText) and its entries (kList).
// Codes: 0 ok, 2 end of file (also a file that ends inside a record or
// list: the partial record is dropped), 3 cannot open, create or append,
// 4 bad header, unknown type letter or a record the file cannot hold,
// 5 exists, 9 out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common.h"

// How a field is stored:
//   kName  kNameSize bytes, zero-padded; read back cut to kNameSize - 1
//   kI32   4 bytes, signed, little-endian
//   kU16   2 bytes, unsigned; a value outside 0..65535 is written as the
//          nearest end of that range, not wrapped
//   kS16   2 bytes, signed
//   kChar  1 byte (an error letter)
//   kText  a 16-bit length, then that many bytes; cut to 65,535 bytes
//   kList  entries of the row's entry fields, then the row's end mark
// A text or a list is the last field of its row.
enum class exfile_kind : uint8_t {
  kName,
  kI32,
  kU16,
  kS16,
  kChar,
  kText,
  kList,
};

struct exfile_field {
  exfile_kind kind;
  int slot;  // kName: a name slot; the number kinds: a number slot
};

// The bytes that stand in place of a list's next entry to end the list.
// An entry that begins with them cannot be stored: it would read back as
// the end.
struct exfile_mark {
  unsigned char bytes[4];
  uint8_t len;
};

struct exfile_row {
  char letter;
  std::initializer_list<exfile_field> fields;
  std::initializer_list<exfile_field> entry = {};  // a kList row's entries
  exfile_mark end = {};                            // a kList row's end mark
};

struct exfile_format {
  char magic[8];
  const char* file;  // its name in a game directory
  std::span<const exfile_row> rows;
};

// Room for the slots of a record or entry.
constexpr int kExfileNames = 12;
constexpr int kExfileNums = 10;
// The longest run of fixed fields a row or entry may have.
constexpr std::size_t kExfileMaxFixed = 128;
constexpr std::size_t kExfileMaxText = 65535;
constexpr std::size_t kExfileNone = static_cast<std::size_t>(-1);

constexpr std::size_t exfile_fieldsize(exfile_kind kind) {
  switch (kind) {
    case exfile_kind::kName:
      return kNameSize;
    case exfile_kind::kI32:
      return 4;
    case exfile_kind::kU16:
    case exfile_kind::kS16:
    case exfile_kind::kText:
      return 2;  // the text's length
    case exfile_kind::kChar:
      return 1;
    case exfile_kind::kList:
      return 0;
  }
  return 0;
}

// The bytes of the fields, a text's length included, its bytes not.
constexpr std::size_t exfile_fixedsize(std::initializer_list<exfile_field> f) {
  std::size_t n = 0;
  for (const exfile_field& x : f) n += exfile_fieldsize(x.kind);
  return n;
}

// A record of the row without text and entries: letter, fields, end mark.
constexpr std::size_t exfile_size(const exfile_row& row) {
  return 1 + exfile_fixedsize(row.fields) + row.end.len;
}

// A record of the row as stored, with a text of `text` bytes (cut as the
// writer cuts it) and `entries` list entries; a row without a text or a
// list takes no account of them.
constexpr std::size_t exfile_storedsize(const exfile_row& row, std::size_t text,
                                        std::size_t entries) {
  std::size_t n = exfile_size(row);
  if (!row.fields.size()) return n;
  exfile_kind tail = (row.fields.end() - 1)->kind;
  if (tail == exfile_kind::kText)
    n += text < kExfileMaxText ? text : kExfileMaxText;
  else if (tail == exfile_kind::kList)
    n += entries * exfile_fixedsize(row.entry);
  return n;
}

// What a table must be for the engine to walk it safely; modules check
// theirs with static_assert.
constexpr bool exfile_fieldsok(std::initializer_list<exfile_field> f,
                               bool entry) {
  std::size_t i = 0;
  for (const exfile_field& x : f) {
    ++i;
    bool last = i == f.size();
    bool name = x.kind == exfile_kind::kName;
    bool tail = x.kind == exfile_kind::kText || x.kind == exfile_kind::kList;
    if (tail && (!last || entry)) return false;
    if (!tail && (x.slot < 0 || x.slot >= (name ? kExfileNames : kExfileNums)))
      return false;
  }
  return exfile_fixedsize(f) <= kExfileMaxFixed;
}

constexpr bool exfile_tableok(const exfile_format& fmt) {
  for (std::size_t i = 0; i < fmt.rows.size(); ++i) {
    const exfile_row& row = fmt.rows[i];
    for (std::size_t j = 0; j < i; ++j)
      if (fmt.rows[j].letter == row.letter) return false;
    if (row.letter == 0 || !exfile_fieldsok(row.fields, false)) return false;
    bool list =
        row.fields.size() && (row.fields.end() - 1)->kind == exfile_kind::kList;
    if (!list) {
      if (row.entry.size() || row.end.len) return false;
      continue;
    }
    if (!row.entry.size() || !exfile_fieldsok(row.entry, true)) return false;
    if (row.end.len == 0 || row.end.len > sizeof row.end.bytes ||
        row.end.len > exfile_fieldsize(row.entry.begin()->kind))
      return false;
  }
  return true;
}

// One record's or one entry's fields, by slot.
struct exfile_values {
  char names[kExfileNames][kNameSize];
  int32_t nums[kExfileNums];
};

// A record: its letter, its fields, its text and its entries, of which
// one may be current.
struct exfile_rec {
  char type = 0;
  exfile_values v{};
  TextPtr text;
  std::vector<exfile_values> list;
  std::size_t cur = kExfileNone;
};

// Where the bytes of a record are read from.
class exfile_src {
 public:
  virtual ~exfile_src() = default;
  // Exactly n bytes; false when the file ends first.
  virtual bool get(unsigned char* p, std::size_t n) = 0;
  // Steps over n bytes; false when the file is known to end first.
  virtual bool skip(std::size_t n) = 0;
};

const exfile_row* exfile_rowof(const exfile_format& fmt, char type);

// Sets the type and clears every field, the text and the entries.
void exfile_settype(exfile_rec* rec, char type);
char exfile_gettype(const exfile_rec* rec);  // 0 for a null record

// Every field empty, no text, no entry; the list keeps its memory, since
// a reader reuses one record for many lists.
void exfile_clear(exfile_rec& rec);

// The record as it is stored: 0; 4, with nothing added, for a letter the
// table lacks or an entry that begins with its list's end mark; 9.
int exfile_encode(const exfile_format& fmt, const exfile_rec& rec, Bytes& out);

// Reads the next record from src (no file: null) into rec: 0, 2, 3, 9, or
// 4 for an unknown letter, which is then all the record holds; every
// other answer leaves the record cleared. A null rec answers 2.
int exfile_read(const exfile_format& fmt, exfile_src* src, exfile_rec* rec);

// The bytes after the last whole record of the file in the directory
// `dir` (0 when it ends with a whole record), read straight through
// beside any open one: 0, 3 (cannot open, read error) or 4 (shorter than
// its header, or a letter the table lacks).
int exfile_tail(const exfile_format& fmt, const std::string& dir,
                std::size_t* cut);

// Field access through the table: a field is there when the record's row
// carries its slot, or else the row's entries do and one is current.
// Setters change only a field that is there; getters answer `lacking`,
// or nullptr with dst set to "" (name fields copy kNameSize bytes).
void exfile_setname(exfile_rec* rec, const exfile_format& fmt, int slot,
                    const char* text);
char* exfile_getname(char* dst, const exfile_rec* rec, const exfile_format& fmt,
                     int slot);
void exfile_setnum(exfile_rec* rec, const exfile_format& fmt, int slot,
                   int32_t value);
int32_t exfile_getnum(const exfile_rec* rec, const exfile_format& fmt, int slot,
                      int32_t lacking);
// The text, for a row with kText: settext stores a copy (nullptr or a
// failed copy leaves none); gettext hands a copy the caller frees.
void exfile_settext(exfile_rec* rec, const exfile_format& fmt,
                    const char* text);
char* exfile_gettext(const exfile_rec* rec, const exfile_format& fmt);

// The list of a kList row; any other row answers 4. addentry appends a
// cleared entry and makes it current: 0 or 9 (none current then).
// firstentry and nextentry: 0, or 2 when there is none (more).
int exfile_clearlist(exfile_rec* rec, const exfile_format& fmt, char type);
int exfile_addentry(exfile_rec* rec, const exfile_format& fmt);
int exfile_firstentry(exfile_rec* rec, const exfile_format& fmt);
int exfile_nextentry(exfile_rec* rec, const exfile_format& fmt);

// An exchange file used through a stream (common_fopenfile), one open at
// a time: open checks the magic, create makes the header only and never
// replaces a file, write appends a whole record or nothing and keeps the
// read position.
class exfile_stream {
 public:
  explicit exfile_stream(const exfile_format& fmt) : fmt_(fmt) {}
  int open(const char* dir);
  int create(const char* dir) const;
  int close();
  int first(exfile_rec* rec);
  int next(exfile_rec* rec);
  int write(const exfile_rec* rec);

 private:
  const exfile_format& fmt_;
  FilePtr file_;
};
