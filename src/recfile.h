// recfile.h: the one engine behind the four record files (users,
// players, pending fleets, join requests): a data file of fixed-length
// records in the order they were added, and one or two index files of
// (position, key) entries kept sorted and searched in the file itself.
//
// A layout struct L says what differs between the members:
//   using record = ...;            // has flag, stored, filepos
//   kRecordLen, kKey2Len (0: one index), kTopCache
//   kStem ("user"), kDataName, kInd1Name, kInd2Name (nullptr: none)
//   kDataMagic, kInd1Magic, kInd2Magic (8 bytes with the NUL)
//   encode(const record&, unsigned char*), decode(record&, const uchar*)
//   key1(r), old1(r) (int32_t&), key2(r), old2(r) (char*, kKey2Len bytes)
//
// Crash safety. Every change goes through one of two commits:
//   - a write or delete first creates <stem>.busy and removes it once the
//     files are flushed; an open that finds it (or finds file lengths
//     that disagree) cuts a partial record off the data file and
//     rebuilds the indices from the data file, as a pack does, so a
//     stopped write never leaves a record without its one entry or a
//     pair of entries half exchanged;
//   - create and pack build the complete new set as <stem>.temp,
//     <stem>1.temp, <stem>2.temp, then write <stem>.commit, rename the
//     files into place and remove the marker; a later open or pack that
//     finds the marker finishes the renames, one that finds temporaries
//     without it removes them. The old set stays whole until the marker.
// All stream I/O sits in the primitives section of the class.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common.h"

// Test seam: called before every step that changes a file of a set (a
// record or entry write, a flush, a truncation, a marker, a rename), so
// that a test can stop the process at any one of them.
using recfile_hook_fn = void (*)();
inline recfile_hook_fn recfile_stephook = nullptr;

// Case-blind order of two texts as strcasecmp gives it in the C locale;
// each text ends at its NUL or after its bound, whichever comes first.
inline int recfile_namecmp(const char* a, std::size_t an, const char* b,
                           std::size_t bn) {
  for (std::size_t i = 0;; ++i) {
    int ca = i < an ? static_cast<unsigned char>(a[i]) : 0;
    int cb = i < bn ? static_cast<unsigned char>(b[i]) : 0;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

template <class L>
class recfile {
 public:
  using record = typename L::record;
  static constexpr long kLen = L::kRecordLen;
  static constexpr long kKey2 = L::kKey2Len;
  static constexpr bool kTwo = kKey2 > 0;
  static constexpr int kIndices = kTwo ? 2 : 1;
  static constexpr long kEntryMax = kKey2 > 4 ? 4 + kKey2 : 8;

  recfile(FilePtr& data, FilePtr& ind1, FilePtr* ind2)
      : hd_{&data, &ind1, ind2} {}

  // ---- open, create, close, pack ----

  int open(const char* path) {
    close();
    names n(path);
    if (settle(n)) return RC_NOFILE;
    FilePtr f[3];
    for (int w = 0; w <= kIndices; ++w) {
      f[w].reset(common_fopen(n.final[w].c_str(), "r+b"));
      if (!f[w]) return RC_NOFILE;  // the locals close what was opened
    }
    for (int w = 0; w <= kIndices; ++w)
      if (!header_ok(f[w].get(), magic(w))) return RC_BADHEADER;
    for (int w = 0; w <= kIndices; ++w) *hd_[w] = std::move(f[w]);
    bind(n);
    busy_ = n.busy;
    if ((exists(n.busy) || !sizes_agree()) && recover() != RC_OK) {
      close();
      return RC_NOFILE;
    }
    for (int w = 0; w <= kIndices; ++w) seekto(w, 8);
    if constexpr (L::kTopCache) top = 0;
    return RC_OK;
  }

  int create(const char* path) {
    close();
    names n(path);
    if (settle(n)) return RC_NOFILE;
    for (int w = 0; w <= kIndices; ++w)
      if (exists(n.final[w])) return RC_EXISTS;
    for (int w = 0; w <= kIndices; ++w) {
      FilePtr f(common_fopen(n.temp[w].c_str(), "wb"));
      if (!f || !put_header(f.get(), magic(w)) || !finish(std::move(f))) {
        drop_temps(n);
        return RC_NOFILE;
      }
    }
    return commit(n);
  }

  int close() {
    for (int w = 0; w <= kIndices; ++w) hd_[w]->reset();
    unbind();
    return RC_OK;
  }

  // Rebuilds the set without its deleted records. Never touches the old
  // files until the new set is complete on disk.
  int pack(const char* path) {
    close();
    names n(path);
    if (settle(n)) return RC_NOFILE;
    FilePtr src(common_fopen(n.final[0].c_str(), "rb"));
    if (!src) return RC_NOFILE;
    if (!header_ok(src.get(), magic(0))) return RC_BADHEADER;
    FilePtr f[3];
    for (int w = 0; w <= kIndices; ++w) {
      f[w].reset(common_fopen(n.temp[w].c_str(), "w+b"));
      if (!f[w] || !put_header(f[w].get(), magic(w))) {
        for (auto& g : f) g.reset();
        drop_temps(n);
        return RC_NOFILE;
      }
    }
    bind_local(src.get(), f, n);
    bool ok = copylive() && rebuildind();
    unbind();
    for (int w = 0; w <= kIndices && ok; ++w) ok = finish(std::move(f[w]));
    for (auto& g : f) g.reset();
    src.reset();
    if (!ok) {
      drop_temps(n);
      return RC_NOFILE;
    }
    return commit(n);
  }

  // ---- records ----

  int write(record& r) {
    if (!s_[0].f) return RC_NOFILE;
    return r.stored ? rewrite(r) : writenew(r);
  }

  int first(record& r, int index) {
    if (!valid_index(index)) return RC_BADINDEX;
    if (!s_[0].f) return RC_NOTHING;
    if (index == 0) {
      seekto(0, 8);
      return readdata(r);
    }
    seekto(index, 8);
    return read_via(index, r);
  }

  int next(record& r, int index) {
    if (!valid_index(index)) return RC_BADINDEX;
    if (!s_[0].f) return RC_NOTHING;
    return index == 0 ? readdata(r) : read_via(index, r);
  }

  int prev(record& r, int index) {
    if (!valid_index(index)) return RC_BADINDEX;
    if (!s_[0].f) return RC_NOTHING;
    long step = index == 0 ? kLen : entrylen(index);
    if (s_[index].pos < 8 + 2 * step) return RC_NOTHING;
    seekto(index, s_[index].pos - 2 * step);
    return index == 0 ? readdata(r) : read_via(index, r);
  }

  int last(record& r, int index) {
    if (!valid_index(index)) return RC_BADINDEX;
    if (!s_[0].f) return RC_NOTHING;
    long step = index == 0 ? kLen : entrylen(index);
    long noted = s_[index].pos;
    long n = count(index, step);
    if (n <= 0) {
      seekto(index, noted);
      return RC_NOTHING;
    }
    seekto(index, 8 + (n - 1) * step);
    return index == 0 ? readdata(r) : read_via(index, r);
  }

  // Index 1 by number.
  int findnumber(record& r, int32_t number) {
    if (!s_[0].f) return RC_NOTHING;
    entry e{};
    if (!findind(1, e, numkey(number))) return RC_NOTHING;
    return readat(e.pos, r);
  }

  // A text that starts with a decimal number ("%ld": blanks, a sign,
  // digits) searches index 1 for it, any other text index 2.
  int findtext(record& r, const char* text) {
    if (!text || !s_[0].f) return RC_NOTHING;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      int64_t v = 0;
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        if (v > (int64_t{1} << 32)) return RC_NOTHING;  // no such key
      }
      if (neg) v = -v;
      if (v < INT32_MIN || v > INT32_MAX) return RC_NOTHING;
      return findnumber(r, static_cast<int32_t>(v));
    }
    return findname(r, text);
  }

  // Index 2 by the whole text, letter case ignored, whatever it begins
  // with: a name such as "12 Rangers" is a name, not user 12.
  int findname(record& r, const char* text) {
    if constexpr (kTwo) {
      if (!text || !s_[0].f) return RC_NOTHING;
      entry e{};
      if (!findind(2, e, key{0, text, std::strlen(text)})) return RC_NOTHING;
      return readat(e.pos, r);
    }
    return RC_NOTHING;
  }

  int del(record& r) {
    if (r.filepos == 0) return RC_NOTHING;
    if (!s_[0].f) return RC_NOFILE;
    // Only a record's own place, never past the end or across two.
    if ((r.filepos - 8) % kLen != 0 || r.filepos >= tail(0, kLen))
      return RC_NOTHING;
    if (!mark()) return RC_NOFILE;
    r.flag ^= 1;
    seekto(0, r.filepos);
    if (writedata(r) != RC_OK) return RC_NOFILE;
    return unmark() == RC_OK ? RC_OK : RC_NOFILE;
  }

  static int deleted(const record& r) {
    if (r.filepos == 0) return RC_NOTHING;
    return r.flag & 1;
  }

  // The pending fleet file's highest-number cache; 0 is unknown.
  int32_t top = 0;

 private:
  struct entry {
    long pos;
    int32_t number;
    char name[kTwo ? kKey2 : 1];
  };
  struct key {
    int32_t number;
    const char* name;
    std::size_t namelen;
  };
  struct stream {
    std::FILE* f = nullptr;
    long pos = 0;
    int mode = 0;  // 0 just positioned, 1 reading, 2 writing, -1 unknown
  };
  struct names {
    std::string final[3], temp[3], commit, busy;
    explicit names(const char* path) {
      std::string p = path ? path : "";
      std::string stem = p + L::kStem;
      final[0] = p + L::kDataName;
      final[1] = p + L::kInd1Name;
      if (kTwo) final[2] = p + L::kInd2Name;
      temp[0] = stem + ".temp";
      temp[1] = stem + "1.temp";
      if (kTwo) temp[2] = stem + "2.temp";
      commit = stem + ".commit";
      busy = stem + ".busy";
    }
  };

  // ---- primitives: every byte of every file passes here ----

  static void step() {
    if (recfile_stephook) recfile_stephook();
  }

  void seekto(int w, long off) {
    stream& s = s_[w];
    if (std::fseek(s.f, off, SEEK_SET) == 0) {
      s.pos = off;
      s.mode = 0;
    } else {
      s.mode = -1;
    }
  }

  long endof(int w) {
    stream& s = s_[w];
    if (std::fseek(s.f, 0, SEEK_END) != 0) {
      s.mode = -1;
      return 8;
    }
    s.pos = std::ftell(s.f);
    s.mode = 0;
    return s.pos;
  }

  // Whole units (records or entries) in a file; a cut-off tail is none.
  long count(int w, long unit) {
    long size = endof(w);
    return size < 8 ? 0 : (size - 8) / unit;
  }

  // 2 when the file ends before the first byte or inside the unit.
  int readraw(int w, unsigned char* buf, long n) {
    stream& s = s_[w];
    if (s.mode != 0 && s.mode != 1) std::fseek(s.f, s.pos, SEEK_SET);
    s.mode = 1;
    int c = std::fgetc(s.f);
    if (c == EOF) return RC_NOTHING;
    buf[0] = static_cast<unsigned char>(c);
    std::size_t got = std::fread(buf + 1, 1, n - 1, s.f);
    s.pos += 1 + static_cast<long>(got);
    return got == static_cast<std::size_t>(n - 1) ? RC_OK : RC_NOTHING;
  }

  // Only the first byte's failure counts, as with the field-by-field
  // writes; a later short write shows at the flush.
  int writeraw(int w, const unsigned char* buf, long n) {
    step();
    stream& s = s_[w];
    if (s.mode != 0 && s.mode != 2) std::fseek(s.f, s.pos, SEEK_SET);
    s.mode = 2;
    if (std::fputc(buf[0], s.f) == EOF) {
      s.mode = -1;
      return RC_NOFILE;
    }
    std::fwrite(buf + 1, 1, n - 1, s.f);
    s.pos += n;
    return RC_OK;
  }

  bool flush(int w) {
    step();
    return std::fflush(s_[w].f) == 0 && !std::ferror(s_[w].f);
  }

  // By name, so that it works on any stream the open seam hands out.
  bool truncate(int w, long size) {
    if (!flush(w)) return false;
    step();
    if (::truncate(path_[w].c_str(), size) != 0) return false;
    seekto(w, size);
    return true;
  }

  static bool exists(const std::string& name) {
    FilePtr f(common_fopen(name.c_str(), "rb"));
    return f != nullptr;
  }

  static bool touch(const std::string& name) {
    step();
    std::FILE* f = common_fopen(name.c_str(), "wb");
    return f && std::fclose(f) == 0;
  }

  static bool header_ok(std::FILE* f, const char* magic) {
    unsigned char h[8];
    if (std::fread(h, 1, 8, f) != 8) return false;
    return std::memcmp(h, magic, 8) == 0;
  }

  static bool put_header(std::FILE* f, const char* magic) {
    step();
    return std::fwrite(magic, 1, 8, f) == 8;
  }

  // Flushes a new file to the disk and closes it.
  static bool finish(FilePtr f) {
    step();
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) return false;
    int fd = fileno(f.get());  // a stream made by a test seam may have none
    if (fd >= 0 && fsync(fd) != 0) return false;
    return std::fclose(f.release()) == 0;
  }

  void bind(const names& n) {
    for (int w = 0; w <= kIndices; ++w) {
      s_[w] = stream{hd_[w]->get(), 8, -1};
      path_[w] = n.final[w];
    }
  }
  void bind_local(std::FILE* src, FilePtr* f, const names& n) {
    for (int w = 0; w <= kIndices; ++w) {
      s_[w] = stream{f[w].get(), 8, -1};
      path_[w] = n.temp[w];
    }
    s_[3] = stream{src, 8, -1};
  }
  void unbind() {
    for (auto& s : s_) s = stream{};
  }

  static const char* magic(int w) {
    if (w == 0) return L::kDataMagic;
    if (w == 1) return L::kInd1Magic;
    return L::kInd2Magic;
  }
  static long entrylen(int k) { return k == 1 ? 8 : 4 + kKey2; }
  static bool valid_index(int index) {
    return index >= 0 && index <= kIndices;
  }

  // ---- records and entries ----

  static key numkey(int32_t n) { return key{n, nullptr, 0}; }
  static key keyof(int k, const record& r) {
    if constexpr (kTwo)
      if (k == 2) return key{0, L::key2(r), static_cast<std::size_t>(kKey2)};
    return numkey(L::key1(r));
  }
  static key keyof(int k, const entry& e) {
    if (k == 1) return numkey(e.number);
    return key{0, e.name, static_cast<std::size_t>(kKey2)};
  }
  static int cmp(int k, const key& a, const key& b) {
    if (k == 1) return a.number < b.number ? -1 : a.number > b.number;
    return recfile_namecmp(a.name, a.namelen, b.name, b.namelen);
  }

  void setold(record& r) {
    L::old1(r) = L::key1(r);
    if constexpr (kTwo) std::memcpy(L::old2(r), L::key2(r), kKey2);
  }

  int readdata(record& r) {
    long at = s_[0].pos;
    unsigned char buf[kLen];
    if (readraw(0, buf, kLen) != RC_OK) return RC_NOTHING;
    L::decode(r, buf);
    r.stored = true;
    r.filepos = at;
    setold(r);
    return RC_OK;
  }

  int writedata(record& r) {
    long at = s_[0].pos;
    unsigned char buf[kLen];
    L::encode(r, buf);
    if (writeraw(0, buf, kLen) != RC_OK) return RC_NOFILE;
    r.stored = true;
    r.filepos = at;
    setold(r);
    return RC_OK;
  }

  // A position from an index is trusted only if it is a record's place.
  int readat(long pos, record& r) {
    if (pos < 8 || (pos - 8) % kLen != 0) return RC_NOTHING;
    seekto(0, pos);
    return readdata(r);
  }

  int readind(int k, entry& e) {
    unsigned char buf[kEntryMax];
    if (readraw(k, buf, entrylen(k)) != RC_OK) return RC_NOTHING;
    e.pos = le_dec32(buf);
    if (k == 1)
      e.number = static_cast<int32_t>(le_dec32(buf + 4));
    else
      std::memcpy(e.name, buf + 4, kKey2);
    return RC_OK;
  }

  int writeind(int k, long pos, const key& q) {
    unsigned char buf[kEntryMax];
    le_enc32(buf, static_cast<uint32_t>(pos));
    if (k == 1)
      le_enc32(buf + 4, static_cast<uint32_t>(q.number));
    else
      std::memcpy(buf + 4, q.name, kKey2);
    return writeraw(k, buf, entrylen(k));
  }
  int writeind(int k, const entry& e) { return writeind(k, e.pos, keyof(k, e)); }

  int read_via(int k, record& r) {
    entry e{};
    if (readind(k, e) != RC_OK) return RC_NOTHING;
    return readat(e.pos, r);
  }

  // Binary search. Found: e holds the entry, the cursor lies after it and
  // the result is its offset (never 0). Not found: 0, cursor put back.
  long findind(int k, entry& e, const key& q) {
    long el = entrylen(k);
    long noted = s_[k].pos;
    long n = count(k, el);
    if (n <= 0) {
      seekto(k, noted);
      return 0;
    }
    long hi = n - 1, lo = 0, mid = hi / 2;
    entry cur{};
    seekto(k, 8 + mid * el);
    if (readind(k, cur) != RC_OK) {
      seekto(k, noted);
      return 0;
    }
    bool found = cmp(k, keyof(k, cur), q) == 0;
    while (!found && lo <= hi) {
      if (cmp(k, keyof(k, cur), q) < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
      mid = lo + (hi - lo) / 2;
      seekto(k, 8 + mid * el);
      readind(k, cur);  // past the last entry cur keeps the one before
      found = cmp(k, keyof(k, cur), q) == 0;
    }
    if (!found) {
      seekto(k, noted);
      return 0;
    }
    e = cur;
    return 8 + mid * el;
  }

  // One cocktail-shaker pass in place; 1 if two entries were exchanged.
  // The cursor ends after the entry it followed, wherever that moved
  // (found again by a search, so on a sorted index).
  int sortind(int k) {
    long el = entrylen(k);
    long noted = s_[k].pos;
    entry held{};
    bool have = noted > 8;
    if (have) {
      seekto(k, noted - el);
      have = readind(k, held) == RC_OK;
    }
    long n = count(k, el);
    if (n < 2) {
      seekto(k, noted);
      return 0;
    }
    bool swapped = sweep_up(k, n);
    if (sweep_down(k, n)) swapped = true;
    entry found{};
    if (!have) {
      seekto(k, noted);
    } else if (!findind(k, found, keyof(k, held))) {
      // An index still out of order after the pass: the search fails and
      // leaves the cursor where the sweeps ended, after entries 0 and 1.
      seekto(k, 8 + 2 * el);
    }
    return swapped ? 1 : 0;
  }

  // The two sweeps of a pass, a block of entries at a time: the same
  // comparisons and exchanges as pair by pair, with one read per block
  // and one write per changed stretch. Blocks overlap by the one entry
  // that travels on.
  unsigned char* slot(long j) { return blk_ + j * kEntryMax; }
  int rawcmp(int k, const unsigned char* a, const unsigned char* b) const {
    if (k == 1) {
      int32_t x = static_cast<int32_t>(le_dec32(a + 4));
      int32_t y = static_cast<int32_t>(le_dec32(b + 4));
      return x < y ? -1 : x > y;
    }
    return recfile_namecmp(reinterpret_cast<const char*>(a + 4), kKey2,
                           reinterpret_cast<const char*>(b + 4), kKey2);
  }
  // Exchanges j and j + 1 if j + 1 has the smaller key; widens [lo, hi).
  bool order_pair(int k, long j, long& lo, long& hi) {
    if (rawcmp(k, slot(j + 1), slot(j)) >= 0) return false;
    unsigned char t[kEntryMax];
    std::memcpy(t, slot(j), kEntryMax);
    std::memcpy(slot(j), slot(j + 1), kEntryMax);
    std::memcpy(slot(j + 1), t, kEntryMax);
    if (j < lo) lo = j;
    if (j + 2 > hi) hi = j + 2;
    return true;
  }
  // Entries [s, s + m) of index k to or from slots [at, at + m).
  bool readents(int k, long s, long m, long at) {
    long el = entrylen(k);
    seekto(k, 8 + s * el);
    unsigned char raw[kBlock * kEntryMax];
    if (readraw(k, raw, m * el) != RC_OK) return false;
    for (long j = 0; j < m; ++j) std::memcpy(slot(at + j), raw + j * el, el);
    return true;
  }
  bool writeents(int k, long s, long m, long at) {
    if (m <= 0) return true;
    long el = entrylen(k);
    unsigned char raw[kBlock * kEntryMax];
    for (long j = 0; j < m; ++j) std::memcpy(raw + j * el, slot(at + j), el);
    seekto(k, 8 + s * el);
    return writeraw(k, raw, m * el) == RC_OK;
  }
  bool loadblock(int k, long s, long m) { return readents(k, s, m, 0); }
  bool storeblock(int k, long s, long lo, long hi) {
    return writeents(k, s + lo, hi - lo, lo);
  }
  // Forward: the largest key travels to the end.
  bool sweep_up(int k, long n) {
    bool swapped = false;
    for (long s = 0; s + 1 < n;) {
      long m = n - s < kBlock ? n - s : kBlock;
      if (!loadblock(k, s, m)) break;
      long lo = m, hi = 0;
      for (long j = 0; j + 1 < m; ++j) swapped |= order_pair(k, j, lo, hi);
      if (!storeblock(k, s, lo, hi)) break;  // the flush will tell
      s += m - 1;
    }
    return swapped;
  }
  // Backward: the smallest key travels to the front.
  bool sweep_down(int k, long n) {
    bool swapped = false;
    for (long e = n; e > 1;) {
      long m = e < kBlock ? e : kBlock;
      long s = e - m;
      if (!loadblock(k, s, m)) break;
      long lo = m, hi = 0;
      for (long j = m - 2; j >= 0; --j) swapped |= order_pair(k, j, lo, hi);
      if (!storeblock(k, s, lo, hi)) break;  // the flush will tell
      e = s + 1;
    }
    return swapped;
  }

  // Appends one entry per data record, then sorts the index.
  bool buildind(int k) {
    record r{};
    seekto(0, 8);
    while (readdata(r) == RC_OK)
      if (writeind(k, r.filepos, keyof(k, r)) != RC_OK) return false;
    return sortall(k) && !std::ferror(s_[k].f);
  }

  // Sorts a whole index stably, so with the very bytes that repeated
  // sorting passes would give, in n log n steps and fixed memory: blocks
  // sorted in memory, then runs merged pairwise between the entries and
  // a scratch area after them, which is cut off at the end.
  bool sortall(int k) {
    long el = entrylen(k);
    long n = count(k, el);
    if (n < 2) return true;
    for (long s = 0; s < n; s += kBlock) {
      long m = n - s < kBlock ? n - s : kBlock;
      if (!readents(k, s, m, 0)) return false;
      insertsort(k, m);
      if (!writeents(k, s, m, 0)) return false;
    }
    if (n <= kBlock) return true;
    long from = 0, to = n;
    for (long w = kBlock; w < n; w *= 2) {
      for (long lo = 0; lo < n; lo += 2 * w) {
        long mid = lo + w < n ? lo + w : n;
        long hi = lo + 2 * w < n ? lo + 2 * w : n;
        if (!mergeruns(k, from + lo, from + mid, from + hi, to + lo))
          return false;
      }
      std::swap(from, to);
    }
    for (long s = 0; from != 0 && s < n; s += kBlock) {
      long m = n - s < kBlock ? n - s : kBlock;
      if (!readents(k, from + s, m, 0) || !writeents(k, s, m, 0)) return false;
    }
    return truncate(k, 8 + n * el);
  }

  void insertsort(int k, long m) {
    unsigned char t[kEntryMax];
    for (long j = 1; j < m; ++j) {
      std::memcpy(t, slot(j), kEntryMax);
      long i = j;
      for (; i > 0 && rawcmp(k, t, slot(i - 1)) < 0; --i)
        std::memcpy(slot(i), slot(i - 1), kEntryMax);
      std::memcpy(slot(i), t, kEntryMax);
    }
  }

  // Merges the sorted runs [a, b) and [b, c) into [out, out + c - a);
  // on equal keys the left run goes first, which keeps the sort stable.
  bool mergeruns(int k, long a, long b, long c, long out) {
    constexpr long kChunk = kBlock / 4;
    struct run {
      long next, end, base, have = 0, at = 0;
    };
    run left{a, b, 0}, right{b, c, kChunk};
    auto refill = [&](run& r) {
      long m = r.end - r.next < kChunk ? r.end - r.next : kChunk;
      r.have = r.at = 0;
      if (m <= 0) return true;
      if (!readents(k, r.next, m, r.base)) return false;
      r.next += m;
      r.have = m;
      return true;
    };
    if (!refill(left) || !refill(right)) return false;
    long put = 0;
    const long obase = 2 * kChunk;
    while (left.at < left.have || right.at < right.have) {
      bool take_right =
          left.at >= left.have ||
          (right.at < right.have &&
           rawcmp(k, slot(right.base + right.at), slot(left.base + left.at)) < 0);
      run& r = take_right ? right : left;
      std::memcpy(slot(obase + put), slot(r.base + r.at), kEntryMax);
      ++put;
      ++r.at;
      if (put == kChunk) {
        if (!writeents(k, out, put, obase)) return false;
        out += put;
        put = 0;
      }
      if (r.at == r.have && !refill(r)) return false;
    }
    return writeents(k, out, put, obase);
  }

  // Where the next whole record or entry goes: a cut-off tail is overwritten.
  long tail(int w, long unit) { return 8 + count(w, unit) * unit; }

  int writenew(record& r) {
    entry e{};
    if (findind(1, e, keyof(1, r))) return RC_KEYTAKEN;
    if constexpr (kTwo)
      if (findind(2, e, keyof(2, r))) return RC_KEYTAKEN;
    // A search that met a read error found nothing: no proof the key is free.
    for (int k = 1; k <= kIndices; ++k)
      if (std::ferror(s_[k].f)) return RC_BADENTRY;
    if (!mark()) return RC_NOFILE;
    long at = tail(0, kLen);
    seekto(0, at);
    for (int k = 1; k <= kIndices; ++k) seekto(k, tail(k, entrylen(k)));
    if (writedata(r) != RC_OK) return RC_NOFILE;
    for (int k = 1; k <= kIndices; ++k) {
      if (writeind(k, at, keyof(k, r)) != RC_OK) return RC_BADENTRY;
      if (k == 1 && L::kTopCache && top != 0 && L::key1(r) > top) {
        top = L::key1(r);  // already in its place at the end
        continue;
      }
      sortind(k);
      if (k == 1 && L::kTopCache && top == 0) {
        long after = s_[1].pos;
        entry lastent{};
        seekto(1, tail(1, 8) - 8);
        if (readind(1, lastent) == RC_OK) top = lastent.number;
        seekto(1, after);
      }
    }
    return unmark();
  }

  int rewrite(record& r) {
    entry e[3]{};
    long off[3] = {0, 0, 0};
    for (int k = 1; k <= kIndices; ++k) {
      key old = k == 1 ? numkey(L::old1(r))
                       : key{0, oldname(r), static_cast<std::size_t>(kKey2)};
      off[k] = findind(k, e[k], old);
      if (!off[k]) return RC_BADENTRY;
    }
    long at = e[1].pos;
    if (kTwo && e[2].pos != at) return RC_BADENTRY;
    if (!holds_old(r, at)) return RC_BADENTRY;
    if (!mark()) return RC_NOFILE;
    seekto(0, at);
    if (writedata(r) != RC_OK) return RC_NOFILE;
    for (int k = 1; k <= kIndices; ++k) {
      if (cmp(k, keyof(k, e[k]), keyof(k, r)) == 0) continue;
      seekto(k, off[k]);
      if (writeind(k, at, keyof(k, r)) != RC_OK) return RC_BADENTRY;
      sortind(k);
      if (k == 1 && L::kTopCache) top = 0;  // may now lie above the cache
    }
    return unmark();
  }

  static const char* oldname(record& r) {
    if constexpr (kTwo) return L::old2(r);
    return "";
  }

  // The data file must hold the record's old keys where the index says.
  bool holds_old(record& r, long at) {
    record cur{};
    if (readat(at, cur) != RC_OK) return false;
    if (L::key1(cur) != L::old1(r)) return false;
    if constexpr (kTwo)
      if (recfile_namecmp(L::key2(cur), kKey2, L::old2(r), kKey2) != 0)
        return false;
    return true;
  }

  // ---- crash safety ----

  bool mark() { return touch(busy_); }

  // Flushes a completed change and clears the mark; a failed flush keeps
  // the mark, so the next open rebuilds the indices.
  int unmark() {
    if (!flush(0)) return RC_NOFILE;
    for (int k = 1; k <= kIndices; ++k)
      if (!flush(k)) return RC_BADENTRY;
    step();
    std::remove(busy_.c_str());
    return RC_OK;
  }

  // Every index holds one entry per whole record; anything else can only
  // come of a change stopped part-way or of damage, mended alike.
  bool sizes_agree() {
    long size = endof(0);
    long n = count(0, kLen);
    if (size != 8 + n * kLen) return false;
    for (int k = 1; k <= kIndices; ++k)
      if (endof(k) != 8 + n * entrylen(k)) return false;
    return true;
  }

  // A change was stopped part-way: the data file is the truth. The mark
  // goes down first, so a mend stopped in turn is done again.
  int recover() {
    if (!mark()) return RC_NOFILE;
    long whole = tail(0, kLen);
    if (endof(0) != whole && !truncate(0, whole)) return RC_NOFILE;
    for (int k = 1; k <= kIndices; ++k) {
      if (!truncate(k, 8)) return RC_NOFILE;
      if (!buildind(k)) return RC_NOFILE;
    }
    return unmark();
  }

  // Pack step: the live records, bytes as they stand, into the new data.
  bool copylive() {
    unsigned char buf[kLen];
    seekto(3, 8);
    seekto(0, 8);
    while (readraw(3, buf, kLen) == RC_OK)
      if (!(buf[0] & 1) && writeraw(0, buf, kLen) != RC_OK) return false;
    return !std::ferror(s_[3].f);  // a bad read must not end the copy
  }

  bool rebuildind() {
    for (int k = 1; k <= kIndices; ++k)
      if (!buildind(k)) return false;
    return true;
  }

  static void drop_temps(const names& n) {
    for (int w = 0; w <= kIndices; ++w) std::remove(n.temp[w].c_str());
  }

  // The temporaries are complete: mark, move into place, unmark.
  static int commit(const names& n) {
    if (!touch(n.commit)) {
      drop_temps(n);
      return RC_NOFILE;
    }
    return settle(n);
  }

  // Finishes a committed set, or throws away an uncommitted one.
  static int settle(const names& n) {
    if (!exists(n.commit)) {
      drop_temps(n);
      return RC_OK;
    }
    for (int w = 0; w <= kIndices; ++w) {
      if (!exists(n.temp[w])) continue;  // moved before a stop
      step();
      if (std::rename(n.temp[w].c_str(), n.final[w].c_str()) != 0)
        return RC_NOFILE;
    }
    step();
    std::remove(n.busy.c_str());
    step();
    std::remove(n.commit.c_str());
    return RC_OK;
  }

  static constexpr long kBlock = 128;  // entries per block of a sweep
  FilePtr* hd_[3];
  stream s_[4];
  std::string path_[3];
  unsigned char blk_[kBlock * kEntryMax];
  std::string busy_;
};
