// exfile.cpp: one reader and one writer that walk a module's table.
#include "exfile.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// These two kinds vary in length, so a row may have one only as its last field. The fixed-field
// code leaves their contents to the caller.
bool exfile_tailkind(exfile_kind kind) {
  return kind == exfile_kind::kText || kind == exfile_kind::kList;
}

// The row's text or list field, or null when it has neither.
const exfile_field* exfile_tailof(const exfile_row& row) {
  // Stepping back from the end of an empty list would point before its start.
  if (row.fields.size() == 0) return nullptr;
  const exfile_field* last = row.fields.end() - 1;
  return exfile_tailkind(last->kind) ? last : nullptr;
}

// A null row answers false, so callers can pass the result of exfile_rowof without checking it.
bool exfile_haskind(const exfile_row* row, exfile_kind kind) {
  const exfile_field* tail = row ? exfile_tailof(*row) : nullptr;
  return tail && tail->kind == kind;
}

// Names and numbers are numbered apart: name slot 0 lies in names[0] and number slot 0 in nums[0],
// so a slot matches only together with its kind.
bool exfile_carries(std::initializer_list<exfile_field> fields, bool name,
                    int slot) {
  for (const exfile_field& f : fields)
    if (!exfile_tailkind(f.kind) && f.slot == slot &&
        (f.kind == exfile_kind::kName) == name)
      return true;
  return false;
}

// The record itself or its current entry, whichever carries the slot.
const exfile_values* exfile_holder(const exfile_rec* rec,
                                   const exfile_format& fmt, bool name,
                                   int slot) {
  if (!rec) return nullptr;
  const exfile_row* row = exfile_rowof(fmt, rec->type);
  if (!row) return nullptr;
  // The record's own fields win. A slot number listed in both fields and entry reaches the record,
  // whatever entry is current.
  if (exfile_carries(row->fields, name, slot)) return &rec->v;
  // cur has to be a valid index into list or kExfileNone. The list functions below reset it
  // whenever they empty the list or run off its end.
  if (rec->cur != kExfileNone && exfile_carries(row->entry, name, slot))
    return &rec->list[rec->cur];
  return nullptr;
}

exfile_values* exfile_holder(exfile_rec* rec, const exfile_format& fmt,
                             bool name, int slot) {
  const exfile_rec* c = rec;
  // Casting const away is sound because rec came in as non-const.
  return const_cast<exfile_values*>(exfile_holder(c, fmt, name, slot));
}

// The fixed fields, from bytes read in full.
void exfile_decodefields(std::initializer_list<exfile_field> fields,
                         const unsigned char* p, exfile_values& v) {
  for (const exfile_field& f : fields) {
    switch (f.kind) {
      case exfile_kind::kName:
        copy_field(v.names[f.slot], kNameSize,
                   reinterpret_cast<const char*>(p));
        break;
      case exfile_kind::kI32:
        // The casts decide the sign: bytes FF FF give 65535 as kU16 but -1 as kS16.
        v.nums[f.slot] = static_cast<int32_t>(le_dec32(p));
        break;
      case exfile_kind::kU16:
        v.nums[f.slot] = le_dec16(p);
        break;
      case exfile_kind::kS16:
        v.nums[f.slot] = static_cast<int16_t>(le_dec16(p));
        break;
      case exfile_kind::kChar:
        // Passing through char here and in exfile_encodefield brings the same byte back, whether
        // the platform's char is signed or not.
        v.nums[f.slot] = static_cast<char>(*p);
        break;
      case exfile_kind::kText:  // its length is taken by the caller
      case exfile_kind::kList:
        break;
    }
    p += exfile_fieldsize(f.kind);
  }
}

// A fixed field; the text and the list are the caller's.
void exfile_encodefield(const exfile_field& f, const exfile_values& v,
                        Bytes& b) {
  // A name's slot counts in names, so it must not be used to index nums.
  int32_t n = f.kind == exfile_kind::kName ? 0 : v.nums[f.slot];
  switch (f.kind) {
    case exfile_kind::kName:
      bytes_putfield(b, v.names[f.slot], kNameSize);
      break;
    case exfile_kind::kI32:
      bytes_put32(b, static_cast<uint32_t>(n));
      break;
    case exfile_kind::kU16:
      // Held to the range instead of wrapping: 70000 is stored as 65535, not 4464, and -5 as 0.
      bytes_put16(b, static_cast<uint16_t>(std::clamp<int32_t>(n, 0, 65535)));
      break;
    case exfile_kind::kS16:
      bytes_put16(b, static_cast<uint16_t>(n));
      break;
    case exfile_kind::kChar:
      b.push_back(static_cast<unsigned char>(static_cast<char>(n)));
      break;
    case exfile_kind::kText:
    case exfile_kind::kList:
      break;
  }
}

void exfile_encodetext(const exfile_rec& rec, Bytes& b) {
  // A record without a text is written as length 0 with no bytes after it. A longer text is cut at
  // kExfileMaxText, and the stored length is that of the cut text.
  std::size_t n = rec.text ? std::strlen(rec.text.get()) : 0;
  n = std::min(n, kExfileMaxText);
  bytes_put16(b, static_cast<uint16_t>(n));
  b.insert(b.end(), rec.text.get(), rec.text.get() + n);
}

// False for an entry that begins with the end mark.
bool exfile_encodelist(const exfile_row& row, const exfile_rec& rec, Bytes& b) {
  for (const exfile_values& e : rec.list) {
    std::size_t at = b.size();
    for (const exfile_field& f : row.entry) exfile_encodefield(f, e, b);
    // exfile_readlist compares the first row.end.len bytes of each entry with the end mark. An
    // entry starting with those bytes would end the list early, and the rest would be read as new
    // records.
    if (std::memcmp(b.data() + at, row.end.bytes, row.end.len) == 0)
      return false;
  }
  b.insert(b.end(), row.end.bytes, row.end.bytes + row.end.len);
  return true;
}

int exfile_readtext(exfile_src& src, std::size_t n, exfile_rec* rec) {
  // Without a record the text is only stepped over. Whether a text cut short is noticed then
  // depends on the source's skip.
  if (!rec) return src.skip(n) ? RC_OK : RC_NOTHING;
  // One byte more than the stored length, for the NUL that the file does not hold.
  TextPtr text(static_cast<char*>(std::malloc(n + 1)));
  if (!text) {
    // Step over the text so that the next read stays in step.
    src.skip(n);
    return RC_NOMEMORY;
  }
  // A length beyond the end of the file is a truncated record.
  if (!src.get(reinterpret_cast<unsigned char*>(text.get()), n))
    return RC_NOTHING;
  text.get()[n] = 0;
  rec->text = std::move(text);
  return RC_OK;
}

int exfile_readlist(const exfile_row& row, exfile_src& src, exfile_rec* rec) {
  const std::size_t size = exfile_fixedsize(row.entry);
  const std::size_t mark = row.end.len;
  for (;;) {
    unsigned char b[kExfileMaxFixed];
    // Only as many bytes as the end mark has are read first. Reading a whole entry at once would
    // run past the mark into the next record when the list ends here.
    if (!src.get(b, mark)) return RC_NOTHING;
    if (std::memcmp(b, row.end.bytes, mark) == 0) return RC_OK;
    if (!src.get(b + mark, size - mark)) return RC_NOTHING;
    if (!rec) continue;
    try {
      rec->list.push_back(exfile_values{});
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    exfile_decodefields(row.entry, b, rec->list.back());
  }
}

// One record; a null rec only steps over it.
int exfile_decode(const exfile_format& fmt, exfile_src& src, exfile_rec* rec) {
  unsigned char c;
  // The end of the file and a record cut short both answer RC_NOTHING. exfile_tail tells them
  // apart by the bytes counted.
  if (!src.get(&c, 1)) return RC_NOTHING;
  // Set before the lookup, so that after RC_BADHEADER the caller can still see the unknown letter.
  if (rec) rec->type = static_cast<char>(c);
  const exfile_row* row = exfile_rowof(fmt, static_cast<char>(c));
  // Without a row the record's length is unknown, so nothing after the letter can be stepped over.
  if (!row) return RC_BADHEADER;
  unsigned char b[kExfileMaxFixed];
  const std::size_t n = exfile_fixedsize(row->fields);
  if (!src.get(b, n)) return RC_NOTHING;
  if (rec) exfile_decodefields(row->fields, b, rec->v);
  const exfile_field* tail = exfile_tailof(*row);
  if (!tail) return RC_OK;
  // The text is the last field, so its 16-bit length is the last two bytes of the fixed part.
  if (tail->kind == exfile_kind::kText)
    return exfile_readtext(src, le_dec16(b + n - 2), rec);
  return exfile_readlist(*row, src, rec);
}

class exfile_filesrc : public exfile_src {
 public:
  explicit exfile_filesrc(std::FILE* f) : f_(f) {}
  bool get(unsigned char* p, std::size_t n) override {
    return std::fread(p, 1, n, f_) == n;
  }
  // Called only when exfile_readtext has no memory for a text, as exfile_read never passes a null
  // record on; the result is ignored there.
  bool skip(std::size_t n) override {
    std::fseek(f_, static_cast<long>(n), SEEK_CUR);
    return true;
  }

 private:
  std::FILE* f_;
};

// Reads what it steps over, so that `got` counts the bytes there are.
class exfile_countsrc : public exfile_src {
 public:
  explicit exfile_countsrc(std::FILE* f) : f_(f) {}
  bool get(unsigned char* p, std::size_t n) override {
    // A short read is counted too, as those bytes belong to the cut record that exfile_tail
    // measures.
    std::size_t k = std::fread(p, 1, n, f_);
    got += k;
    return k == n;
  }
  bool skip(std::size_t n) override {
    unsigned char buf[4096];
    while (n) {
      std::size_t k = std::fread(buf, 1, std::min(n, sizeof buf), f_);
      if (k == 0) return false;
      got += k;
      n -= k;
    }
    return true;
  }
  std::size_t got = 0;

 private:
  std::FILE* f_;
};

}  // namespace

const exfile_row* exfile_rowof(const exfile_format& fmt, char type) {
  // Type 0 marks a record without a type, so it matches no row.
  if (!type) return nullptr;
  for (const exfile_row& row : fmt.rows)
    if (row.letter == type) return &row;
  return nullptr;
}

void exfile_clear(exfile_rec& rec) {
  // The emptied list is moved out and back to keep its storage, so reading record after record
  // need not allocate it anew.
  std::vector<exfile_values> list = std::move(rec.list);
  list.clear();
  rec = exfile_rec{};
  rec.list = std::move(list);
}

// Drops all former contents, so it comes before the setters, which find their slots through the
// type. An unknown letter is accepted here and refused by exfile_encode.
void exfile_settype(exfile_rec* rec, char type) {
  if (!rec) return;
  exfile_clear(*rec);
  rec->type = type;
}

char exfile_gettype(const exfile_rec* rec) { return rec ? rec->type : 0; }

int exfile_encode(const exfile_format& fmt, const exfile_rec& rec, Bytes& out) {
  const exfile_row* row = exfile_rowof(fmt, rec.type);
  if (!row) return RC_BADHEADER;
  try {
    // Built in a local buffer and moved out at the end, so out is unchanged on any failure.
    Bytes b;
    b.reserve(exfile_size(*row) +
              rec.list.size() * exfile_fixedsize(row->entry));
    b.push_back(static_cast<unsigned char>(rec.type));
    for (const exfile_field& f : row->fields) {
      if (f.kind == exfile_kind::kText)
        exfile_encodetext(rec, b);
      else if (f.kind != exfile_kind::kList)
        exfile_encodefield(f, rec.v, b);
      else if (!exfile_encodelist(*row, rec, b))
        return RC_BADHEADER;
    }
    out = std::move(b);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

int exfile_read(const exfile_format& fmt, exfile_src* src, exfile_rec* rec) {
  if (!rec) return RC_NOTHING;
  // Cleared before anything can fail, so a failed read never leaves the previous record's values
  // behind.
  exfile_clear(*rec);
  if (!src) return RC_NOFILE;
  int rc = exfile_decode(fmt, *src, rec);
  // A record read in part is emptied. After RC_BADHEADER only the letter was set, and it is kept.
  if (rc != RC_OK && rc != RC_BADHEADER) exfile_clear(*rec);
  return rc;
}

// Walks the whole file to find how many bytes of an incomplete record stand at its end. dir is
// joined to the file name as it is, so it must bring its own separator.
int exfile_tail(const exfile_format& fmt, const std::string& dir,
                std::size_t* cut) {
  FilePtr f(common_fopenfile((dir + fmt.file).c_str(), "rb", false));
  if (!f) return RC_NOFILE;
  unsigned char head[8];
  if (std::fread(head, 1, sizeof head, f.get()) != sizeof head)
    return RC_BADHEADER;
  for (;;) {
    // A new source for each record starts the count at 0: three whole records followed by 5 bytes
    // of a fourth give a cut of 5.
    exfile_countsrc src(f.get());
    int rc = exfile_decode(fmt, src, nullptr);
    if (rc == RC_BADHEADER) return rc;
    if (rc != RC_OK) {
      *cut = src.got;  // 0 when the file ends after a whole record
      // After a read error the count says nothing about the file's length, so cut counts only with
      // RC_OK.
      return std::ferror(f.get()) ? RC_NOFILE : RC_OK;
    }
  }
}

// ---- fields ---------------------------------------------------------------

void exfile_setname(exfile_rec* rec, const exfile_format& fmt, int slot,
                    const char* text) {
  // A slot that neither the record nor its current entry has is silently ignored.
  if (exfile_values* v = exfile_holder(rec, fmt, true, slot))
    copy_field(v->names[slot], text);
}

char* exfile_getname(char* dst, const exfile_rec* rec, const exfile_format& fmt,
                     int slot) {
  const exfile_values* v = exfile_holder(rec, fmt, true, slot);
  // Null tells a missing slot from an empty name; dst is made empty all the same.
  if (!v) {
    if (dst) dst[0] = 0;
    return nullptr;
  }
  if (!dst) return nullptr;
  std::memcpy(dst, v->names[slot], kNameSize);
  return dst;
}

// The value is kept as given; the limits of a 16-bit field apply only when exfile_encodefield
// writes it.
void exfile_setnum(exfile_rec* rec, const exfile_format& fmt, int slot,
                   int32_t value) {
  if (exfile_values* v = exfile_holder(rec, fmt, false, slot))
    v->nums[slot] = value;
}

int32_t exfile_getnum(const exfile_rec* rec, const exfile_format& fmt, int slot,
                      int32_t lacking) {
  const exfile_values* v = exfile_holder(rec, fmt, false, slot);
  return v ? v->nums[slot] : lacking;
}

void exfile_settext(exfile_rec* rec, const exfile_format& fmt,
                    const char* text) {
  if (!rec || !exfile_haskind(exfile_rowof(fmt, rec->type), exfile_kind::kText))
    return;
  // The record owns its own copy, and a null text removes the old one.
  rec->text.reset(text ? copy_text(text) : nullptr);
}

char* exfile_gettext(const exfile_rec* rec, const exfile_format& fmt) {
  if (!rec || !rec->text ||
      !exfile_haskind(exfile_rowof(fmt, rec->type), exfile_kind::kText))
    return nullptr;
  // A fresh copy that the caller must release; later changes to the record do not touch it.
  return copy_text(rec->text.get());
}

// ---- the list -------------------------------------------------------------

static bool exfile_haslist(const exfile_rec* rec, const exfile_format& fmt) {
  return rec &&
         exfile_haskind(exfile_rowof(fmt, rec->type), exfile_kind::kList);
}

int exfile_clearlist(exfile_rec* rec, const exfile_format& fmt, char type) {
  // The caller names the type it expects, so a list of another record type is not emptied by
  // mistake.
  if (!exfile_haslist(rec, fmt) || rec->type != type) return RC_BADHEADER;
  rec->list.clear();
  rec->cur = kExfileNone;
  return RC_OK;
}

int exfile_addentry(exfile_rec* rec, const exfile_format& fmt) {
  if (!exfile_haslist(rec, fmt)) return RC_BADHEADER;
  // Reset first, so that if memory runs out the setters cannot overwrite the entry that was
  // current before.
  rec->cur = kExfileNone;
  try {
    rec->list.push_back(exfile_values{});
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  // The new entry becomes current, so the setters that follow fill it.
  rec->cur = rec->list.size() - 1;
  return RC_OK;
}

int exfile_firstentry(exfile_rec* rec, const exfile_format& fmt) {
  if (!exfile_haslist(rec, fmt)) return RC_BADHEADER;
  rec->cur = rec->list.empty() ? kExfileNone : 0;
  return rec->cur == kExfileNone ? RC_NOTHING : RC_OK;
}

int exfile_nextentry(exfile_rec* rec, const exfile_format& fmt) {
  if (!exfile_haslist(rec, fmt)) return RC_BADHEADER;
  if (rec->cur == kExfileNone) return RC_NOTHING;
  // With three entries, cur goes 0, 1, 2 and then to kExfileNone. Further calls answer RC_NOTHING
  // until exfile_firstentry or exfile_addentry sets it again.
  if (++rec->cur >= rec->list.size()) {
    rec->cur = kExfileNone;
    return RC_NOTHING;
  }
  return RC_OK;
}

// ---- a file through a stream ----------------------------------------------

int exfile_stream::open(const char* dir) {
  return magic_open(file_, std::string(dir ? dir : "") + fmt_.file, fmt_.magic);
}

int exfile_stream::create(const char* dir) const {
  return magic_create(std::string(dir ? dir : "") + fmt_.file, fmt_.magic);
}

int exfile_stream::close() {
  file_.reset();
  return RC_OK;
}

int exfile_stream::first(exfile_rec* rec) {
  // Records begin after the 8 bytes of the magic, the same length exfile_tail reads first. Without
  // an open file this falls through to next, which reports it.
  if (file_ && std::fseek(file_.get(), 8, SEEK_SET) != 0) {
    if (rec) exfile_clear(*rec);
    return RC_NOTHING;
  }
  return next(rec);
}

int exfile_stream::next(exfile_rec* rec) {
  exfile_filesrc src(file_.get());
  // A null source makes exfile_read clear the record and answer RC_NOFILE.
  return exfile_read(fmt_, file_ ? &src : nullptr, rec);
}

int exfile_stream::write(const exfile_rec* rec) {
  if (!file_) return RC_NOFILE;
  if (!rec) return RC_BADHEADER;
  Bytes b;
  // Encoded in full before the file is touched, so a refused record writes nothing.
  if (int rc = exfile_encode(fmt_, *rec, b)) return rc;
  return bytes_append(file_.get(), b);
}
