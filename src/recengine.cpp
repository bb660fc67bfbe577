// recengine.cpp: the one engine behind the four record files (users,
// players, pending fleets, join requests): a data file of fixed-length
// records in the order they were added, and one or two index files of
// (position, key) entries kept sorted. It knows a set only by its
// description (recfile_desc): a record is its bytes, and its keys are the
// bytes at the description's offsets.
//
// A data file starts with its 8-byte magic; a record is a flag byte (bit
// 0 deleted, the other bits kept) and the member's fields, numbers
// little-endian, texts ending at their NUL or their width. An index
// entry is a record's position (4 bytes) and its key, the key's bytes as
// the record holds them.
//
// In memory. The files are mapped read-only and searched there. A change
// is made to a view over the maps: records added after the map, records
// overwritten (by position), and per index the entries put in and taken
// out (an overlay: nothing of the file is copied), or, for an index that
// needs a plain pass or a rebuild, a window of entries [lo, n) read into
// memory. What changed is written from the lowest changed place to the
// end, the overlay streamed as its merge with the file.
//
// The index bytes must be those that older nodes and the engine write:
// one cocktail-shaker pass per changed entry, in both directions over the
// whole index. On an index in order (but for the changed entry) that pass
// is an insert by binary search, which is what is done; on one that
// damage left out of order the pass itself is made. recfile_test's
// OneAddMakesOneShakerPass and WritesMatchThePlainPassInBytesAndCursors
// pin the bytes and the cursors against a plain pass.
//
// Crash safety. The set writes nothing itself: everything a run changed
// is handed to the journal by changes() as data (appended records,
// overwritten records, each index rewritten from its lowest change, a
// packed set in place of the old one, a new set's files), and the journal
// notes the undo, writes and syncs. Outside a run a writing call is a run
// of its own (journal_auto), committed before the call returns.
//   - An open that finds the lengths of the files disagreeing cuts a
//     partial record off the data file (no record is lost by that) and
//     rebuilds the indices in memory; they reach the files with the run.
//   - Marks of an older version (<stem>.busy; <stem>.commit with the
//     temporaries of its create or pack) are still settled by an open, as
//     that version would have settled them: a marked pack is finished, an
//     unmarked one dropped, a busy set mended from its data file.
//
// One state per directory. In a run close() keeps a changed directory's
// state (files, maps, pending changes) and a later open() of the same
// directory takes it up again; the states close when the run ends. A
// pack asked for in a run is made from what the set holds at the commit,
// so until then the set reads as unpacked, deleted records included.
#include "recengine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "journal.h"

namespace {
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

struct rf_map {
  const unsigned char* ptr = nullptr;
  std::size_t len = 0;
  rf_map() = default;
  rf_map(const rf_map&) = delete;
  rf_map& operator=(const rf_map&) = delete;
  ~rf_map() { unmap(); }
  bool map(int fd, std::size_t n);
  void unmap();
};

// Builds an index file from entries handed over in data order (so with
// rising positions): the stable order by key, from offset 8. Runs that
// do not fit in memory are sorted one by one into the file and merged
// into the space after them, then moved to the front.
class rf_sorter {
 public:
  rf_sorter(int kind, std::size_t el, std::size_t namelen, int fd);
  bool add(const unsigned char* entry);
  bool finish();
  bool nomem() const { return nomem_; }

 private:
  bool sortbuf();
  bool spill();
  bool merge();
  int kind_;
  std::size_t el_, namelen_;
  int fd_;
  std::size_t cap_;
  std::vector<unsigned char> buf_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // first, count
  std::size_t total_ = 0;
  bool ok_ = true, nomem_ = false;
};

// Bytes that a resize leaves as they are: a window is read over at once.
template <class T>
struct rf_rawalloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = rf_rawalloc<U>;
  };
  rf_rawalloc() = default;
  template <class U>
  rf_rawalloc(const rf_rawalloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using rf_bytes = std::vector<unsigned char, rf_rawalloc<unsigned char>>;
}  // namespace

// Up to n bytes (fewer at the end of the file); false on a read error.
static bool rf_read(int fd, void* buf, std::size_t n, off_t off,
                    std::size_t* got) {
  std::size_t have = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (have < n) {
    std::size_t part = 0;
    if (recfile_pread(fd, p + have, n - have, off + static_cast<off_t>(have),
                      &part) != 0)
      return false;
    if (part == 0) break;
    have += part;
  }
  *got = have;
  return true;
}

bool rf_read_exact(int fd, void* buf, std::size_t n, off_t off) {
  std::size_t got = 0;
  return rf_read(fd, buf, n, off, &got) && got == n;
}

// All n bytes through fio_pwrite, in large blocks in rising order.
static bool rf_write(int fd, const void* buf, std::size_t n, off_t off) {
  const auto* p = static_cast<const unsigned char*>(buf);
  // Large blocks, in rising order: a file that grows does so at the end.
  constexpr std::size_t kPart = std::size_t{8} << 20;
  for (std::size_t done = 0; done < n;) {
    std::size_t part = n - done < kPart ? n - done : kPart;
    if (fio_pwrite(fd, p + done, part, off + static_cast<off_t>(done)) != 0)
      return false;
    done += part;
  }
  return true;
}

bool rf_exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

bool rf_remove_if(const std::string& name) {
  if (!rf_exists(name)) return true;
  return fio_unlink(name.c_str()) == 0 || errno == ENOENT;
}

// Without blocking: a pipe in the file's place must not hang the open;
// and never through a symbolic link, whose target the undo and the syncs
// of the set's directory would miss.
int rf_open_regular(const std::string& name, int flags, off_t* size) {
  int fd = (flags & O_CREAT)
               ? fio_open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK)
               : fio_openfile(name.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fio_size(fd, size) != 0) {
    fio_close(fd);
    return -1;
  }
  return fd;
}

// The old map stays until the new one stands.
bool rf_map::map(int fd, std::size_t n) {
  if (n == 0) {
    unmap();
    return true;
  }
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  unmap();
  ptr = static_cast<const unsigned char*>(p);
  len = n;
  return true;
}

void rf_map::unmap() {
  if (ptr) ::munmap(const_cast<unsigned char*>(ptr), len);
  ptr = nullptr;
  len = 0;
}

// ---- names: the fold that makes the case-blind order a byte order ----

static void rf_fold(unsigned char* out, const unsigned char* name,
                    std::size_t n) {
  std::size_t i = 0;
  for (; i < n && name[i]; ++i) {
    unsigned char c = name[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
  }
  for (; i < n; ++i) out[i] = 0;
}

int rf_cmp(int kind, std::size_t namelen, const unsigned char* a,
           const unsigned char* b) {
  if (kind == 1) {
    int32_t x = static_cast<int32_t>(le_dec32(a + 4));
    int32_t y = static_cast<int32_t>(le_dec32(b + 4));
    return x < y ? -1 : x > y;
  }
  return recfile_namecmp(reinterpret_cast<const char*>(a + 4), namelen,
                         reinterpret_cast<const char*>(b + 4), namelen);
}

// Eight bytes at once with A..Z made a..z (bytes from 0x80 stay).
static inline uint64_t fold8(uint64_t x) {
  const uint64_t hi = 0x8080808080808080ull;
  uint64_t low = x & ~hi;
  uint64_t ge_a = low + 0x3f3f3f3f3f3f3f3full;  // bit 7: byte >= 'A'
  uint64_t gt_z = low + 0x2525252525252525ull;  // bit 7: byte > 'Z'
  uint64_t upper = (ge_a ^ gt_z) & ~x & hi;
  return x | (upper >> 2);
}

// namecmp(a, b) <= 0 for two adjacent name fields, a word at a time: the
// first byte where the folded texts differ decides, unless a NUL ended
// both before it.
static bool name_le(const unsigned char* a, const unsigned char* b,
                    std::size_t n) {
  std::size_t i = 0;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      uint64_t fx = fold8(x), fy = fold8(y);
      uint64_t diff = fx ^ fy;
      if (diff == 0) {
        if (zero) return true;  // equal up to the end of both
        continue;
      }
      int d = __builtin_ctzll(diff) & ~7;
      if (zero && (__builtin_ctzll(zero) & ~7) < d) return true;
      return ((fx >> d) & 0xff) < ((fy >> d) & 0xff);
    }
  }
  return recfile_namecmp(reinterpret_cast<const char*>(a + i), n - i,
                         reinterpret_cast<const char*>(b + i), n - i) <= 0;
}

#if !defined(__SSE2__)
// The first 16 bytes of a name field as two numbers whose order is the
// case-blind order of those bytes: folded, cut at the NUL, big-endian.
// `ended` says the text ended within them.
struct name16 {
  uint64_t hi, lo;
  bool ended;
};
static inline name16 head16(const unsigned char* p) {
  uint64_t w[2];
  std::memcpy(w, p, 16);
  bool ended = false;
  for (uint64_t& x : w) {
    if (ended) {
      x = 0;
      continue;
    }
    uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    x = fold8(x);
    if (zero) {
      int z = __builtin_ctzll(zero) & ~7;  // bit of the first NUL byte
      x &= z ? (~0ull >> (64 - z)) : 0;
      ended = true;
    }
    x = __builtin_bswap64(x);
  }
  return {w[0], w[1], ended};
}
#endif

bool rf_nondecreasing(int kind, std::size_t namelen, std::size_t el,
                      const unsigned char* p, std::size_t m) {
  if (kind == 1) {
    for (std::size_t i = 1; i < m; ++i) {
      int32_t x = static_cast<int32_t>(le_dec32(p + (i - 1) * el + 4));
      int32_t y = static_cast<int32_t>(le_dec32(p + i * el + 4));
      if (y < x) return false;
    }
    return true;
  }
  bool fast = namelen >= 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  if (!fast || m < 2) {
    for (std::size_t i = 1; i < m; ++i)
      if (!name_le(p + (i - 1) * el + 4, p + i * el + 4, namelen)) return false;
    return true;
  }
#if defined(__SSE2__)
  // Sixteen bytes at once: fold, find the first byte where the folded
  // heads differ or the earlier one ends, and let that byte decide.
  const __m128i a_lo = _mm_set1_epi8(static_cast<char>('A' - 1 - 128));
  const __m128i z_hi = _mm_set1_epi8(static_cast<char>('Z' + 1 - 128));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i nul = _mm_setzero_si128();
  auto fold = [&](__m128i v) {
    __m128i t = _mm_xor_si128(v, flip);  // signed compares on unsigned bytes
    __m128i up =
        _mm_and_si128(_mm_cmpgt_epi8(t, a_lo), _mm_cmplt_epi8(t, z_hi));
    return _mm_or_si128(v, _mm_and_si128(up, bit5));
  };
  __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
  __m128i fa = fold(ra);
  for (std::size_t i = 1; i < m; ++i) {
    const unsigned char* q = p + i * el + 4;
    __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i fb = fold(rb);
    unsigned ne =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(fa, fb))) &
        0xffff;
    unsigned end =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(ra, nul)));
    unsigned stop = ne | end;
    if (stop) {
      int d = __builtin_ctz(stop);
      if (ne >> d & 1) {  // a difference before any end decides
        unsigned char x = q[d - static_cast<std::ptrdiff_t>(el)], y = q[d];
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x > y) return false;
      }
    } else if (!name_le(q - el + 16, q + 16, namelen - 16)) {
      return false;
    }
    ra = rb;
    fa = fb;
  }
  return true;
#else
  // Each name's head is folded once and compared with both neighbours.
  name16 a = head16(p + 4);
  for (std::size_t i = 1; i < m; ++i) {
    const unsigned char* q = p + i * el + 4;
    name16 b = head16(q);
    if (a.hi != b.hi) {
      if (a.hi > b.hi) return false;
    } else if (a.lo != b.lo) {
      if (a.lo > b.lo) return false;
    } else if (!a.ended && !name_le(q - el + 16, q + 16, namelen - 16)) {
      return false;
    }
    a = b;
  }
  return true;
#endif
}

int rf_nondecreasing_file(int kind, std::size_t namelen, std::size_t el, int fd,
                          std::size_t m) {
  if (m < 2) return 1;
  try {
    // Blocks of whole entries; each after the first begins with the last
    // entry of the one before, so that every pair is compared.
    std::size_t per = std::max<std::size_t>(kBlockBytes / el, 2);
    std::vector<unsigned char> buf(per * el);
    for (std::size_t i = 0; i + 1 < m;) {
      std::size_t n = std::min(per, m - i);
      if (!rf_read_exact(fd, buf.data(), n * el,
                         8 + static_cast<off_t>(i * el)))
        return -1;
      if (!rf_nondecreasing(kind, namelen, el, buf.data(), n)) return 0;
      i += n - 1;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 1;
}

// Order of entries a and b by key, then by position: with positions that
// rise in data order this is the stable order of the data.
static bool entry_less(int kind, std::size_t namelen, const unsigned char* a,
                       const unsigned char* b) {
  int c = rf_cmp(kind, namelen, a, b);
  if (c != 0) return c < 0;
  return le_dec32(a) < le_dec32(b);
}

// ---- the sorter ----

rf_sorter::rf_sorter(int kind, std::size_t el, std::size_t namelen, int fd)
    : kind_(kind), el_(el), namelen_(namelen), fd_(fd) {
  std::size_t bound = recfile_runbytes / el;
  cap_ = bound < 16 ? 16 : bound;
}

bool rf_sorter::add(const unsigned char* entry) {
  if (!ok_) return false;
  try {
    if (buf_.empty()) buf_.reserve(std::min<std::size_t>(cap_, 4096) * el_);
    buf_.insert(buf_.end(), entry, entry + el_);
  } catch (const std::bad_alloc&) {
    ok_ = false;
    nomem_ = true;
    return false;
  }
  if (buf_.size() / el_ >= cap_) ok_ = spill();
  return ok_;
}

// The order of two entries by their folded names, then positions. Kept
// inline: the sort of a pack calls it some million times, and a file
// this size no longer gets that from the compiler unasked.
struct by_folded {
  const unsigned char* f;
  const unsigned char* raw;
  std::size_t namelen, el;
  [[gnu::always_inline]] bool operator()(uint32_t a, uint32_t b) const {
    int c = std::memcmp(f + a * namelen, f + b * namelen, namelen);
    if (c != 0) return c < 0;
    return le_dec32(raw + a * el) < le_dec32(raw + b * el);
  }
};

bool rf_sort_entries(int kind, std::size_t el, std::size_t namelen,
                     std::vector<unsigned char>& buf) {
  std::size_t m = buf.size() / el;
  if (m < 2) return true;
  try {
    if (kind == 1) {
      std::vector<uint64_t> keys(m);
      for (std::size_t i = 0; i < m; ++i) {
        const unsigned char* e = buf.data() + i * el;
        uint64_t k = le_dec32(e + 4) ^ 0x80000000u;
        keys[i] = k << 32 | le_dec32(e);
      }
      std::sort(keys.begin(), keys.end());
      for (std::size_t i = 0; i < m; ++i) {
        unsigned char* e = buf.data() + i * el;
        le_enc32(e, static_cast<uint32_t>(keys[i]));
        le_enc32(e + 4, static_cast<uint32_t>(keys[i] >> 32) ^ 0x80000000u);
      }
      return true;
    }
    std::vector<unsigned char> folded(m * namelen);
    for (std::size_t i = 0; i < m; ++i)
      rf_fold(folded.data() + i * namelen, buf.data() + i * el + 4, namelen);
    std::vector<uint32_t> perm(m);
    for (std::size_t i = 0; i < m; ++i) perm[i] = static_cast<uint32_t>(i);
    const unsigned char* f = folded.data();
    const unsigned char* raw = buf.data();
    std::sort(perm.begin(), perm.end(), by_folded{f, raw, namelen, el});
    folded.clear();
    folded.shrink_to_fit();
    std::vector<unsigned char> out(buf.size());
    for (std::size_t i = 0; i < m; ++i)
      std::memcpy(out.data() + i * el, raw + perm[i] * el, el);
    buf.swap(out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Sorts the buffered entries in place.
bool rf_sorter::sortbuf() {
  if (rf_sort_entries(kind_, el_, namelen_, buf_)) return true;
  nomem_ = true;
  return false;
}

// A full buffer becomes a sorted run in the file, after the runs before.
bool rf_sorter::spill() {
  if (!sortbuf()) return false;
  off_t at = 8 + static_cast<off_t>(total_ * el_);
  if (!rf_write(fd_, buf_.data(), buf_.size(), at)) return false;
  std::size_t m = buf_.size() / el_;
  runs_.push_back({total_, m});
  total_ += m;
  buf_.clear();
  return true;
}

bool rf_sorter::finish() {
  if (!ok_) return false;
  if (runs_.empty()) {
    // Everything fits in memory: one sort, one write.
    if (!sortbuf()) return false;
    total_ = buf_.size() / el_;
    bool ok = rf_write(fd_, buf_.data(), buf_.size(), 8);
    std::vector<unsigned char>().swap(buf_);
    return ok && fio_ftruncate(fd_, 8 + static_cast<off_t>(total_ * el_)) == 0;
  }
  if (!buf_.empty() && !spill()) return false;
  std::vector<unsigned char>().swap(buf_);
  return merge();
}

// Merges the runs into the area after them, then moves the result to
// the front and cuts the file after it.
bool rf_sorter::merge() {
  const std::size_t k = runs_.size();
  const off_t base = 8;
  const off_t scratch = base + static_cast<off_t>(total_ * el_);
  try {
    std::size_t per = recfile_runbytes / (k + 1) / el_;
    if (per < 64) per = 64;
    struct cursor {
      std::size_t next, end;  // entries of the run not yet read
      std::vector<unsigned char> blk;
      std::size_t at = 0, have = 0;
    };
    std::vector<cursor> cur(k);
    auto refill = [&](cursor& c) {
      std::size_t m = std::min(per, c.end - c.next);
      c.at = c.have = 0;
      if (m == 0) return true;
      c.blk.resize(m * el_);
      if (!rf_read_exact(fd_, c.blk.data(), m * el_,
                         base + static_cast<off_t>(c.next * el_)))
        return false;
      c.next += m;
      c.have = m;
      return true;
    };
    for (std::size_t i = 0; i < k; ++i) {
      cur[i].next = runs_[i].first;
      cur[i].end = runs_[i].first + runs_[i].second;
      if (!refill(cur[i])) return false;
    }
    auto head = [&](std::size_t i) {
      return cur[i].blk.data() + cur[i].at * el_;
    };
    auto later = [&](std::size_t a, std::size_t b) {
      return entry_less(kind_, namelen_, head(b), head(a));
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)>
        heap(later);
    for (std::size_t i = 0; i < k; ++i)
      if (cur[i].have) heap.push(i);
    std::vector<unsigned char> out;
    out.reserve(kBlockBytes);
    off_t put = scratch;
    while (!heap.empty()) {
      std::size_t i = heap.top();
      heap.pop();
      out.insert(out.end(), head(i), head(i) + el_);
      if (out.size() + el_ > kBlockBytes) {
        if (!rf_write(fd_, out.data(), out.size(), put)) return false;
        put += static_cast<off_t>(out.size());
        out.clear();
      }
      if (++cur[i].at == cur[i].have && !refill(cur[i])) return false;
      if (cur[i].at < cur[i].have) heap.push(i);
    }
    if (!out.empty() && !rf_write(fd_, out.data(), out.size(), put))
      return false;
    cur.clear();
    // Back to the front, a block at a time.
    std::vector<unsigned char> blk(kBlockBytes / el_ * el_);
    off_t len = static_cast<off_t>(total_ * el_);
    for (off_t done = 0; done < len;) {
      std::size_t m =
          std::min<off_t>(static_cast<off_t>(blk.size()), len - done);
      if (!rf_read_exact(fd_, blk.data(), m, scratch + done) ||
          !rf_write(fd_, blk.data(), m, base + done))
        return false;
      done += static_cast<off_t>(m);
    }
  } catch (const std::bad_alloc&) {
    nomem_ = true;
    return false;
  }
  return fio_ftruncate(fd_, base + static_cast<off_t>(total_ * el_)) == 0;
}

std::size_t rf_block_bytes() { return kBlockBytes; }

namespace {

// ---- a set's shape, from its description ----

constexpr long kEntryMax = 4 + rf_engine::kKeyMax;
constexpr std::size_t kOverlayMax = 4096;

// Division by a length known only at run time, without a divide: a walk
// turns a position into a record's number at every step. Exact for every
// numerator below 2^32 (each place a set's entries can name), for a
// divisor from 2 up: c is 2^64 / d rounded up.
struct rf_divider {
  uint64_t c;
  explicit rf_divider(uint64_t d) : c(UINT64_MAX / d + 1) {}
  uint64_t quot(uint64_t n) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(c) * n) >> 64);
  }
  bool divides(uint64_t n) const { return n * c <= c - 1; }
};

struct rf_shape {
  const recfile_desc& d;
  long len;   // of a record
  long key2;  // the name key's width; 0: one index
  int nind;   // 1 or 2
  // A name key is compared as its getter reads the field: up to its NUL
  // or one byte short of its width, so a field without a NUL is found.
  std::size_t text;
  long at1, at2;     // where the keys lie in a record
  rf_divider by[3];  // by a record's length, by an entry's of index k

  explicit rf_shape(const recfile_desc& desc)
      : d(desc),
        len(desc.reclen),
        key2(desc.nind > 1 ? desc.ind[1].keylen : 0),
        nind(desc.nind > 1 ? 2 : 1),
        text(key2 > 0 ? static_cast<std::size_t>(key2 - 1) : 0),
        at1(desc.ind[0].keyoff),
        at2(desc.nind > 1 ? desc.ind[1].keyoff : 0),
        by{rf_divider(static_cast<uint64_t>(len)), rf_divider(8),
           rf_divider(static_cast<uint64_t>(4 + key2))} {}

  bool two() const { return nind == 2; }
  long entrylen(int k) const { return k == 1 ? 8 : 4 + key2; }
  // The number of the record (w 0) or entry (w = k) that starts at file
  // position at; -1 when at is before the first or inside one.
  long place(int w, long at) const {
    if (at < 8) return -1;
    uint64_t n = static_cast<uint64_t>(at - 8);
    long el = w == 0 ? len : entrylen(w);
    if (n > UINT32_MAX) return n % el ? -1 : static_cast<long>(n / el);
    return by[w].divides(n) ? static_cast<long>(by[w].quot(n)) : -1;
  }
  bool valid_index(int index) const { return index >= 0 && index <= nind; }
  const char* magic(int w) const {
    return w == 0 ? d.magic : d.ind[w - 1].magic;
  }
  // The file name of index k, nullptr for one the set does not have.
  const char* indexname(int k) const {
    return k >= 1 && k <= nind ? d.ind[k - 1].file : nullptr;
  }
  int32_t number(const unsigned char* raw) const {
    return static_cast<int32_t>(le_dec32(raw + at1));
  }
  const char* name(const unsigned char* raw) const {
    return reinterpret_cast<const char*>(raw + at2);
  }
  // The entry of index k for the record raw at data position pos.
  void make_entry(int k, unsigned char* out, long pos,
                  const unsigned char* raw) const {
    le_enc32(out, static_cast<uint32_t>(pos));
    if (k == 1)
      std::memcpy(out + 4, raw + at1, 4);
    else
      std::memcpy(out + 4, raw + at2, static_cast<std::size_t>(key2));
  }
  int cmpe(int k, const unsigned char* a, const unsigned char* b) const {
    return rf_cmp(k, text, a, b);
  }
};

struct rf_names : recfile_names {
  rf_names(const rf_shape& sh, const std::string& p) : recfile_names(sh.d, p) {}
};

// ---- whole-set work that needs no open set: mend, leftovers ----

// Hands every whole record of the data file to take, a block at a time.
template <class F>
bool each_in_file(const rf_shape& sh, int fd, off_t size, F&& take) {
  const long len = sh.len;
  long n = static_cast<long>((size - 8) / len);
  long per = static_cast<long>(rf_block_bytes()) / len;
  std::vector<unsigned char> buf(static_cast<std::size_t>(per * len));
  for (long i = 0; i < n; i += per) {
    long m = n - i < per ? n - i : per;
    if (!rf_read_exact(fd, buf.data(), m * len, 8 + i * len)) return false;
    for (long j = 0; j < m; ++j)
      if (!take(buf.data() + j * len)) return false;
  }
  return true;
}

// Feeds sorters with the entries of the records that add() is given.
// fd[1], fd[2]: the index files the sorters build.
struct feeder {
  const rf_shape& sh;
  rf_sorter s1, s2;
  rf_sorter* sort[3] = {nullptr, &s1, &s2};
  long count = 0;
  feeder(const rf_shape& shape, const int* fd)
      : sh(shape),
        s1(1, 8, 0, fd[1]),
        s2(2, 4 + shape.key2, shape.text, shape.two() ? fd[2] : -1) {}
  feeder(const feeder&) = delete;
  feeder& operator=(const feeder&) = delete;
  bool nomem() const { return s1.nomem() || s2.nomem(); }
  bool finish() {
    for (int k = 1; k <= sh.nind; ++k)
      if (!sort[k]->finish()) return false;
    return true;
  }
  bool add(const unsigned char* raw) {
    long pos = 8 + count * sh.len;
    if (pos + sh.len > static_cast<long>(UINT32_MAX)) return false;
    ++count;
    unsigned char e[kEntryMax];
    for (int k = 1; k <= sh.nind; ++k) {
      sh.make_entry(k, e, pos, raw);
      if (!sort[k]->add(e)) return false;
    }
    return true;
  }
};

// The indices go first, so that until the last write their lengths
// disagree with the data and a stopped mend is made again.
int mend_files(const rf_shape& sh, const int* fd) {
  for (int k = 1; k <= sh.nind; ++k) {
    unsigned char h[8];
    if (fio_ftruncate(fd[k], 8) != 0) return RC_NOFILE;
    if (!rf_read_exact(fd[k], h, 8, 0) || std::memcmp(h, sh.magic(k), 8) != 0)
      if (fio_pwrite(fd[k], sh.magic(k), 8, 0) != 0) return RC_NOFILE;
  }
  off_t size = 0;
  if (fio_size(fd[0], &size) != 0 || size < 8) return RC_NOFILE;
  off_t whole = 8 + (size - 8) / sh.len * sh.len;
  if (whole != size && fio_ftruncate(fd[0], whole) != 0) return RC_NOFILE;
  feeder f(sh, fd);
  if (!each_in_file(sh, fd[0], whole,
                    [&](const unsigned char* raw) { return f.add(raw); }))
    return RC_NOFILE;
  return f.finish() ? RC_OK : RC_NOFILE;
}

int mend_set(const rf_shape& sh, const char* path) {
  rf_names n(sh, path ? path : "");
  off_t size[3] = {0, 0, 0};
  int fd[3] = {-1, -1, -1};
  auto closeall = [&] {
    for (int& f : fd)
      if (f >= 0) fio_close(f);
  };
  fd[0] = rf_open_regular(n.final[0], O_RDWR, &size[0]);
  unsigned char h[8];
  if (fd[0] < 0 || size[0] < 8 || !rf_read_exact(fd[0], h, 8, 0) ||
      std::memcmp(h, sh.magic(0), 8) != 0) {
    closeall();
    return RC_NOFILE;
  }
  for (int k = 1; k <= sh.nind; ++k) {
    fd[k] = rf_open_regular(n.final[k], O_RDWR | O_CREAT, &size[k]);
    if (fd[k] < 0) {
      closeall();
      return RC_NOFILE;
    }
  }
  int rc = mend_files(sh, fd);
  closeall();
  return rc;
}

void drop_temps(const rf_shape& sh, const rf_names& n) {
  for (int w = 0; w <= sh.nind; ++w) rf_remove_if(n.temp[w]);
}

// Leftovers of an older version's create or pack: a marked one is
// finished, an unmarked one thrown away, as that version did.
bool settle(const rf_shape& sh, const rf_names& n) {
  if (!rf_exists(n.commit)) {
    drop_temps(sh, n);
    return true;
  }
  for (int w = 0; w <= sh.nind; ++w) {
    if (!rf_exists(n.temp[w])) continue;  // moved before a stop
    if (fio_rename(n.temp[w].c_str(), n.final[w].c_str()) != 0) return false;
  }
  return rf_remove_if(n.busy) && rf_remove_if(n.commit);
}

}  // namespace

// ---- the engine ----

class rf_engine::set final {
 public:
  set(const recfile_desc& d, bool top_cache, rf_engine::mend_fn mend)
      : sh(d), topcache_(top_cache), mend_(mend) {}
  set(const set&) = delete;
  set& operator=(const set&) = delete;
  ~set() = default;

  const rf_shape sh;
  // The pending fleet file's highest-number cache; 0 is unknown.
  int32_t top = 0;

  // ---- open, create, close, pack ----

  int open(const char* path) {
    close();
    recfile_badheader = nullptr;
    std::string dir = path ? path : "";
    if (!tx_.joined() && !states_.empty()) drop_all();
    auto it = states_.find(dir);
    if (it != states_.end() && !it->second->data_only) {
      select(it->second.get());
      return RC_OK;
    }
    std::unique_ptr<state> s(new (std::nothrow) state(sh, dir));
    if (!s) return RC_NOMEMORY;
    int rc = s->open();
    if (rc != RC_OK) return rc;
    try {
      if (it != states_.end()) {
        // A pack was asked for before the set could open; the state keeps
        // its place and takes the files.
        s.reset();
        state& old = *it->second;
        old.release();
        old.data_only = false;
        old.in_run = false;
        if ((rc = old.open()) != RC_OK) return rc;
      } else {
        it = states_.emplace(dir, std::move(s)).first;
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    state& st = *it->second;
    select(&st);
    if (!st.misfit) return RC_OK;
    // Indices out of step with the data are rebuilt from it, as a change
    // of the run (or a run of its own).
    st.misfit = false;
    rc = as_run(
        dir, [&] { return mend_view(st); }, false);
    if (rc != RC_OK) close();
    return rc;
  }

  // An empty set in `path`, made when the run's changes are written:
  // until then it is read and changed in memory; an undone run leaves no
  // file of it behind.
  int create(const char* path) {
    close();
    std::string dir = path ? path : "";
    rf_names n(sh, dir);
    if (!settle(sh, n)) return RC_NOFILE;
    for (int w = 0; w <= sh.nind; ++w)
      if (rf_exists(n.final[w])) return RC_EXISTS;
    if (states_.count(dir)) return RC_EXISTS;
    return as_run(
        dir,
        [&]() -> int {
          try {
            std::unique_ptr<state> s(new state(sh, dir));
            s->creating = true;
            for (index_view& x : s->ix) x.overlay = false;
            tx_.keep_room(2);
            state& st = *states_.emplace(dir, std::move(s)).first->second;
            tx_.join();
            tx_.keep(undo_rec{&st, U_CREATE});  // before any record of it
            begin_change(st);
          } catch (const std::bad_alloc&) {
            states_.erase(dir);
            return RC_NOMEMORY;
          }
          return RC_OK;
        },
        false);
  }

  // Inside a run a changed state stays for a later open of the same
  // directory; it is closed at the end of the run.
  int close() {
    if (!cur_) return RC_OK;
    state* s = cur_;
    cur_ = nullptr;
    if (!tx_.joined()) states_.erase(s->dir);
    return RC_OK;
  }

  // Rebuilds the set without its deleted records, made when the run's
  // changes are written (from what the set holds by then): the journal
  // puts the new files in the old ones' place.
  int pack(const char* path) {
    close();
    std::string dir = path ? path : "";
    return as_run(
        dir, [&] { return pack_later(dir); }, false);
  }

  // ---- records ----

  int write(rf_rec& r) {
    if (!cur_) return RC_NOFILE;
    return as_run(cur_->dir,
                  [&] { return r.stored ? rewrite(r) : writenew(r); });
  }

  int first(rf_rec& r, int index) {
    if (!sh.valid_index(index)) return RC_BADINDEX;
    if (!cur_) return RC_NOTHING;
    cur_->pos[index] = 8;
    return index == 0 ? readdata(&r) : read_via(index, r, W_FIRST);
  }

  int next(rf_rec& r, int index) {
    if (!sh.valid_index(index)) return RC_BADINDEX;
    if (!cur_) return RC_NOTHING;
    return index == 0 ? readdata(&r) : read_via(index, r, W_NEXT);
  }

  int prev(rf_rec& r, int index) {
    if (!sh.valid_index(index)) return RC_BADINDEX;
    if (!cur_) return RC_NOTHING;
    long step = index == 0 ? sh.len : sh.entrylen(index);
    long& pos = cur_->pos[index];
    if (pos < 8 + 2 * step) return RC_NOTHING;
    pos -= 2 * step;
    return index == 0 ? readdata(&r) : read_via(index, r, W_PREV);
  }

  int last(rf_rec& r, int index) {
    if (!sh.valid_index(index)) return RC_BADINDEX;
    if (!cur_) return RC_NOTHING;
    long step = index == 0 ? sh.len : sh.entrylen(index);
    long n = index == 0 ? cur_->nrec : cur_->ix[index].n;
    if (n <= 0) return RC_NOTHING;
    cur_->pos[index] = 8 + (n - 1) * step;
    return index == 0 ? readdata(&r) : read_via(index, r, W_LAST);
  }

  // Index 1 by number. An entry that leads where no record with its key
  // starts, or an index out of order that gives "not there", has the
  // index rebuilt from the data and the search made again: 0, 2 (not
  // there), or 3, 7, 9 when the index cannot be mended.
  int findnumber(rf_rec& r, int32_t number) {
    if (!cur_) return RC_NOTHING;
    return lookup(1, numkey(number), &r, true);
  }

  // A text that starts with a decimal number ("%ld": blanks, a sign,
  // digits) searches index 1 for it, any other text index 2.
  int findtext(rf_rec& r, const char* text) {
    if (!text || !cur_) return RC_NOTHING;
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
  int findname(rf_rec& r, const char* text) {
    if (!sh.two() || !text || !cur_) return RC_NOTHING;
    return lookup(2, key{0, text, std::min(std::strlen(text), sh.text)}, &r,
                  true);
  }

  int del(rf_rec& r) {
    if (r.filepos == 0) return RC_NOTHING;
    if (!cur_) return RC_NOFILE;
    state& s = *cur_;
    // Only a record's own place, never past the end or across two.
    if ((r.filepos - 8) % sh.len != 0 || r.filepos >= 8 + s.nrec * sh.len)
      return RC_NOTHING;
    if (s.broken) return RC_NOFILE;
    return as_run(s.dir, [&]() -> int {
      std::size_t mark = tx_.mark();
      try {
        tx_.keep_room(4);
        mark = tx_.mark();
        begin_change(s);
        r.bytes[0] ^= 1;
        put_record(s, r, r.filepos);
      } catch (const std::bad_alloc&) {
        r.bytes[0] ^= 1;
        return out_of_memory(s, mark);
      }
      return RC_OK;
    });
  }

  // ---- the run's transaction ----

  // A mend found while the message was handled is not the message's
  // change: once the message is undone the index is rebuilt again, from
  // the records as they were before it, and stands for the run.
  void remend() {
    for (auto& [st, k] : remend_) {
      bool there = false;  // a state created in the message is gone
      for (auto& [dir, sp] : states_) there = there || sp.get() == st;
      if (there) rebuild(*st, k, false);
    }
    remend_.clear();
  }

  // Everything the run changed, for the journal to write: a new or
  // packed set whole; else the appended records, the overwritten ones,
  // and each index from its lowest changed entry to its end.
  int changes(journal_changes& c) {
    const long len = sh.len;
    try {
      for (auto& [dir, sp] : states_) {
        state& s = *sp;
        if (s.broken) return RC_NOFILE;
        if (s.creating || s.pack) {
          for (int w = 0; w <= sh.nind; ++w) {
            journal_bytes b;
            b.make = [this, &s, w](const journal_put& put) {
              return whole_file(s, w, put);
            };
            if (!s.creating && rf_exists(s.nm.final[w]))
              c.replace(s.nm.final[w], std::move(b));
            else
              c.create(s.nm.final[w], std::move(b));
          }
          continue;
        }
        if (!s.changed || s.data_only) continue;
        if (s.nrec > s.disk_recs) {
          journal_bytes b;
          b.make = [&s, len](const journal_put& put) {
            return put(s.tail.data() + (s.disk_recs - s.mapped_recs) * len,
                       static_cast<std::size_t>((s.nrec - s.disk_recs) * len));
          };
          c.append(s.nm.final[0], static_cast<uint64_t>(8 + s.disk_recs * len),
                   std::move(b), s.fd[0]);
        }
        for (auto& [i, slot] : s.over) {
          journal_bytes b;
          b.held.assign(
              reinterpret_cast<const char*>(s.overbytes.data() + slot),
              static_cast<std::size_t>(len));
          c.write(s.nm.final[0], static_cast<uint64_t>(8 + i * len),
                  std::move(b), s.fd[0]);
        }
        for (int k = 1; k <= sh.nind; ++k) {
          index_view& x = s.ix[k];
          if (x.dirty >= x.n && x.n == x.disk) continue;
          long from = std::min(x.dirty, x.n);
          journal_bytes b;
          b.make = [this, &s, k, from](const journal_put& put) {
            if (s.ix[k].overlay) return stream_overlay(s, k, from, put);
            long m = s.ix[k].n - from;
            return m == 0 || put(wptr(s, k, from),
                                 static_cast<std::size_t>(m * sh.entrylen(k)));
          };
          c.derive(s.nm.final[k],
                   static_cast<uint64_t>(8 + from * sh.entrylen(k)),
                   std::move(b), dir, sh.d.stem, s.fd[k]);
        }
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }

  // The run is over. After a commit the state still selected reads the
  // files as they now stand (a new or packed set is opened again); every
  // other state, and all of them after a failure (the files are put back
  // and mended), is closed.
  void drop(bool committed) {
    state* keep = committed ? cur_ : nullptr;
    cur_ = nullptr;
    for (auto it = states_.begin(); it != states_.end();)
      it = it->second.get() == keep ? std::next(it) : states_.erase(it);
    remend_.clear();
    ordered_.clear();
    if (!keep) return;
    if (!(keep->creating || keep->pack || keep->data_only)) {
      if (absorb(*keep))
        cur_ = keep;
      else
        states_.clear();  // closed: the next open reads the files
      return;
    }
    try {
      std::string dir = keep->dir;
      states_.clear();
      std::unique_ptr<state> s(new state(sh, dir));
      if (s->open() == RC_OK && !s->misfit)
        select(states_.emplace(dir, std::move(s)).first->second.get());
    } catch (const std::bad_alloc&) {
      states_.clear();  // closed: the next open reads the files
    }
  }

 private:
  struct key {
    int32_t number;
    const char* name;
    std::size_t namelen;
  };

  using entry_bytes = std::array<unsigned char, kEntryMax>;

  // One index as the set sees it; [dirty, n) differ from the file, which
  // holds disk entries. Two forms:
  //   overlay (the changes of an index in order, the common case): the
  //     mapped entries less `gone` (their places in the map, rising),
  //     with `ins` put in (their places in the view, rising); nothing of
  //     the file is copied, and the commit streams the merge.
  //   window (an index that needs a plain pass, a rebuild): entries
  //     [0, lo) from the map, [lo, n) from the window.
  struct index_view {
    long n = 0, disk = 0, mapped = 0, lo = 0, dirty = 0;
    rf_bytes win;
    int sorted = -1;  // in order: 1, 0 not, -1 not known yet
    bool overlay = true;
    std::vector<std::pair<long, entry_bytes>> ins;
    std::vector<long> gone;
  };

  // One directory's open set.
  struct state {
    const rf_shape& sh;
    std::string dir;
    rf_names nm;
    int fd[3] = {-1, -1, -1};
    rf_map map[3];
    // Records [0, mapped_recs) from the map, the rest from tail; the
    // file holds disk_recs; over gives the place in overbytes of the new
    // bytes of a record on disk (one slot per record, reused), and
    // overbits (a bit per record on disk, made with the first) which
    // records it holds, so that a walk looks in over only for those.
    long nrec = 0, disk_recs = 0, mapped_recs = 0;
    rf_bytes tail;
    std::map<long, std::size_t> over;
    rf_bytes overbytes;
    std::vector<uint64_t> overbits;
    index_view ix[3];
    long pos[3] = {8, 8, 8};  // the cursors
    bool changed = false, pack = false, in_run = false;
    bool broken = false;     // a change stopped half-way: no commit
    bool data_only = false;  // indices missing: good for a pack alone
    bool creating = false;   // no files yet: made by the commit
    bool misfit = false;     // indices out of step: to be rebuilt

    state(const rf_shape& shape, const std::string& d)
        : sh(shape), dir(d), nm(shape, d) {}
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { release(); }
    void release() {
      for (auto& m : map) m.unmap();
      for (int& f : fd) {
        if (f >= 0) fio_close(f);
        f = -1;
      }
    }
    void drop_over() {
      over.clear();
      rf_bytes().swap(overbytes);
      std::vector<uint64_t>().swap(overbits);
    }
    bool overwritten(long i) const {
      return !overbits.empty() && i < disk_recs &&
             (overbits[static_cast<std::size_t>(i) >> 6] >> (i & 63) & 1);
    }
    void mark_over(long i, bool on) {
      uint64_t bit = uint64_t{1} << (i & 63);
      uint64_t& w = overbits[static_cast<std::size_t>(i) >> 6];
      w = on ? w | bit : w & ~bit;
    }

    int open() {
      if (!settle(sh, nm)) return RC_NOFILE;
      off_t size[3] = {0, 0, 0};
      for (int w = 0; w <= sh.nind; ++w) {
        fd[w] = rf_open_regular(nm.final[w], O_RDWR, &size[w]);
        if (fd[w] < 0) return RC_NOFILE;
      }
      for (int w = 0; w <= sh.nind; ++w) {
        unsigned char h[8];
        if (size[w] < 8 || !rf_read_exact(fd[w], h, 8, 0) ||
            std::memcmp(h, sh.magic(w), 8) != 0) {
          recfile_badheader = w == 0 ? sh.d.data : sh.indexname(w);
          return RC_BADHEADER;
        }
      }
      misfit = !agree(size);
      if (rf_exists(nm.busy)) {
        // An older version's write stopped under its mark: mended from
        // the data file as that version did, then unmarked.
        if (mend_files(sh, fd) != RC_OK) return RC_NOFILE;
        for (int k = 1; k <= sh.nind && misfit && recfile_onmend; ++k)
          recfile_onmend(dir.c_str(), sh.indexname(k));
        if (!rf_remove_if(nm.busy)) return RC_NOFILE;
        for (int w = 0; w <= sh.nind; ++w)
          if (fio_size(fd[w], &size[w]) != 0) return RC_NOFILE;
        if (!mapall(size)) return RC_NOFILE;
        for (int k = 1; k <= sh.nind; ++k) tell_dupes(*this, k);
        misfit = false;
        return RC_OK;
      }
      // A partial record is no record: cut off, so that the next append
      // lands on a record's place. The indices are rebuilt by the caller.
      off_t whole = 8 + (size[0] - 8) / sh.len * sh.len;
      if (whole != size[0]) {
        if (fio_ftruncate(fd[0], whole) != 0) return RC_NOFILE;
        size[0] = whole;
      }
      return mapall(size) ? RC_OK : RC_NOFILE;
    }

    // The data file alone, for a pack of a set that lost an index.
    int open_data() {
      if (!settle(sh, nm)) return RC_NOFILE;
      off_t size[3] = {0, 8, 8};
      fd[0] = rf_open_regular(nm.final[0], O_RDONLY, &size[0]);
      if (fd[0] < 0) return RC_NOFILE;
      unsigned char h[8];
      if (size[0] < 8 || !rf_read_exact(fd[0], h, 8, 0) ||
          std::memcmp(h, sh.magic(0), 8) != 0) {
        recfile_badheader = sh.d.data;
        return RC_BADHEADER;
      }
      data_only = true;
      return mapall(size) ? RC_OK : RC_NOFILE;
    }

    bool agree(const off_t* size) const {
      long n = static_cast<long>((size[0] - 8) / sh.len);
      if (size[0] != 8 + n * sh.len) return false;
      for (int k = 1; k <= sh.nind; ++k)
        if (size[k] != 8 + n * sh.entrylen(k)) return false;
      return true;
    }

    bool mapall(const off_t* size) {
      long n = static_cast<long>((size[0] - 8) / sh.len);
      if (!map[0].map(fd[0], static_cast<std::size_t>(8 + n * sh.len)))
        return false;
      nrec = disk_recs = mapped_recs = n;
      tail.clear();
      drop_over();
      for (int k = 1; k <= sh.nind; ++k) {
        index_view& x = ix[k];
        long el = sh.entrylen(k);
        long m = data_only ? 0 : static_cast<long>((size[k] - 8) / el);
        if (!data_only &&
            !map[k].map(fd[k], static_cast<std::size_t>(8 + m * el)))
          return false;
        x.n = x.disk = x.mapped = x.lo = x.dirty = m;
        x.win.clear();
        x.sorted = -1;
        x.overlay = true;
        x.ins.clear();
        x.gone.clear();
      }
      broken = false;
      return true;
    }
  };

  // ---- the view ----

  [[gnu::always_inline]] static const unsigned char* rec(const state& s,
                                                         long i) {
    const long len = s.sh.len;
    if (s.overwritten(i)) return s.overbytes.data() + s.over.find(i)->second;
    if (i < s.mapped_recs) return s.map[0].ptr + 8 + i * len;
    return s.tail.data() + (i - s.mapped_recs) * len;
  }
  [[gnu::always_inline]] static const unsigned char* ent(const state& s, int k,
                                                         long i) {
    const index_view& x = s.ix[k];
    const long el = s.sh.entrylen(k);
    if (x.overlay) {
      if (x.ins.empty() && x.gone.empty()) return s.map[k].ptr + 8 + i * el;
      auto it = ins_at(x, i);
      if (it != x.ins.end() && it->first == i) return it->second.data();
      return s.map[k].ptr + 8 + map_place(x, i - (it - x.ins.begin())) * el;
    }
    if (i >= x.lo) return x.win.data() + (i - x.lo) * el;
    return s.map[k].ptr + 8 + i * el;
  }

  // ---- the overlay ----

  using ins_iter = std::vector<std::pair<long, entry_bytes>>::const_iterator;
  // The first inserted entry at view place i or after.
  static ins_iter ins_at(const index_view& x, long i) {
    return std::lower_bound(x.ins.begin(), x.ins.end(), i,
                            [](const auto& e, long v) { return e.first < v; });
  }
  // The map place of the r-th mapped entry that is not gone: r plus the
  // number of gone places g_t with g_t - t <= r (which never falls).
  static long map_place(const index_view& x, long r) {
    std::size_t a = 0, b = x.gone.size();
    while (a < b) {
      std::size_t m = a + (b - a) / 2;
      if (x.gone[m] - static_cast<long>(m) <= r)
        a = m + 1;
      else
        b = m;
    }
    return r + static_cast<long>(a);
  }
  // Puts entry e at view place q; the ones from q on move up by one.
  static void ov_insert(index_view& x, long q, const unsigned char* e,
                        long el) {
    auto it = x.ins.begin() + (ins_at(x, q) - x.ins.cbegin());
    for (auto j = it; j != x.ins.end(); ++j) ++j->first;
    entry_bytes b{};
    std::memcpy(b.data(), e, static_cast<std::size_t>(el));
    x.ins.insert(it, {q, b});
    ++x.n;
  }
  // Takes the entry at view place p out; the ones after move down.
  static void ov_erase(index_view& x, long p) {
    auto it = x.ins.begin() + (ins_at(x, p) - x.ins.cbegin());
    if (it != x.ins.end() && it->first == p) {
      it = x.ins.erase(it);
    } else {
      long j = map_place(x, p - (it - x.ins.begin()));
      x.gone.insert(std::lower_bound(x.gone.begin(), x.gone.end(), j), j);
    }
    for (; it != x.ins.end(); ++it) --it->first;
    --x.n;
  }
  // Room for one more erase and insert, so that they cannot fail.
  static void ov_room(index_view& x) {
    room(x.ins, 2);
    room(x.gone, 1);
  }

  // Streams view places [from, n) of an index in overlay form to put.
  // The file is written in place as this runs, so every mapped entry
  // still to come is read (not mapped: its pages would stay resident)
  // before a block is put over its place.
  static bool stream_overlay(const state& s, int k, long from,
                             const journal_put& put) {
    const index_view& x = s.ix[k];
    const long el = s.sh.entrylen(k);
    const long per =
        std::max<long>(static_cast<long>(rf_block_bytes()) / el, 1);
    std::vector<unsigned char> kept;
    rf_bytes out(static_cast<std::size_t>(per * el));
    long used = 0;  // entries in out
    auto ii = ins_at(x, from);
    long j = map_place(x, from - (ii - x.ins.begin()));  // next map place
    auto gi = std::lower_bound(x.gone.begin(), x.gone.end(), j);
    long kept_lo = j, kept_hi = j;  // map places read into `kept`
    auto read_to = [&](long end) {
      end = std::min(end, x.mapped);
      if (kept_hi < j) {  // what lies between is gone
        kept.clear();
        kept_lo = kept_hi = j;
      }
      if (kept_hi >= end) return true;
      if (j - kept_lo >= per) {  // used: dropped
        long d = j - kept_lo;
        kept.erase(kept.begin(), kept.begin() + d * el);
        kept_lo = j;
      }
      std::size_t at = kept.size();
      std::size_t m = static_cast<std::size_t>((end - kept_hi) * el);
      kept.resize(at + m);
      if (!rf_read_exact(s.fd[k], kept.data() + at, m, 8 + kept_hi * el))
        return false;
      kept_hi = end;
      return true;
    };
    for (long p = from; p < x.n;) {
      long run = 1;
      if (ii != x.ins.end() && ii->first == p) {
        std::memcpy(out.data() + used * el, ii->second.data(), el);
        ++ii;
      } else {
        while (gi != x.gone.end() && *gi == j) {
          ++gi;
          ++j;
        }
        if (j >= kept_hi && !read_to(j + per)) return false;
        if (j >= kept_hi) return false;  // the view runs past the map
        // The map entries from j up to the next one gone or put in, the
        // end of what is read or the end of the block, in one copy.
        run = std::min({kept_hi - j, per - used, x.n - p});
        if (gi != x.gone.end()) run = std::min(run, *gi - j);
        if (ii != x.ins.end()) run = std::min(run, ii->first - p);
        std::memcpy(out.data() + used * el, kept.data() + (j - kept_lo) * el,
                    run * el);
        j += run;
      }
      used += run;
      p += run;
      if (used >= per || p == x.n) {
        // Places before p are written now: what is still to come from
        // them is read first.
        if (!read_to(p) || !put(out.data(), used * el)) return false;
        used = 0;
      }
    }
    return true;
  }

  static unsigned char* wptr(state& s, int k, long i) {
    return s.ix[k].win.data() + (i - s.ix[k].lo) * s.sh.entrylen(k);
  }

  void select(state* s) {
    cur_ = s;
    for (long& p : s->pos) p = 8;
    if (topcache_) top = 0;
  }

  // Outside a run: the journal keeps nothing of the set.
  void drop_all() {
    cur_ = nullptr;
    states_.clear();
    ordered_.clear();
  }

  // ---- records and entries ----

  static key numkey(int32_t n) { return key{n, nullptr, 0}; }
  // The key of index k in a record's bytes.
  key keyof(int k, const unsigned char* raw) const {
    if (k == 2) return key{0, sh.name(raw), sh.text};
    return numkey(sh.number(raw));
  }
  int cmpq(int k, const unsigned char* e, const key& q) const {
    if (k == 1) {
      int32_t v = static_cast<int32_t>(le_dec32(e + 4));
      return v < q.number ? -1 : v > q.number;
    }
    return recfile_namecmp(reinterpret_cast<const char*>(e + 4), sh.text,
                           q.name, q.namelen);
  }

  // What a read hands the caller: the record's bytes and its place.
  void load(rf_rec& r, const unsigned char* raw, long at) const {
    std::memcpy(r.bytes, raw, static_cast<std::size_t>(sh.len));
    r.stored = true;
    r.filepos = at;
    r.got = true;
  }

  // The record under the data cursor into r (when given); the cursor
  // moves past it.
  int readdata(rf_rec* r) {
    state& s = *cur_;
    long at = s.pos[0];
    long i = sh.place(0, at);
    if (i < 0 || i >= s.nrec) return RC_NOTHING;
    if (r) load(*r, rec(s, i), at);
    s.pos[0] = at + sh.len;
    return RC_OK;
  }

  // The record at data position pos, read as readdata reads it (the
  // cursor moves there, and past it when it is there): null unless pos
  // is a record's place.
  const unsigned char* raw_at(long pos) {
    long i = sh.place(0, pos);
    if (i < 0) return nullptr;
    cur_->pos[0] = pos;
    if (i >= cur_->nrec) return nullptr;
    cur_->pos[0] = pos + sh.len;
    return rec(*cur_, i);
  }

  // Does the record raw bear the key of entry e of index k?
  bool bears(int k, const unsigned char* e, const unsigned char* raw) const {
    if (k == 1) return sh.number(raw) == static_cast<int32_t>(le_dec32(e + 4));
    return recfile_namecmp(sh.name(raw), sh.text,
                           reinterpret_cast<const char*>(e + 4), sh.text) == 0;
  }

  // The record that entry e of index k leads to, into r (when given):
  // true when it is a record's place and the record bears the entry's key.
  bool holds_entry(int k, const unsigned char* e, rf_rec* r) {
    long at = static_cast<long>(le_dec32(e));
    const unsigned char* raw = raw_at(at);
    if (!raw) return false;
    if (r) load(*r, raw, at);
    return bears(k, e, raw);
  }

  // A walk by index k. An entry found bad has the index rebuilt; first
  // and last then read the first or last entry of the new index, next the
  // one after the key last handed out, prev the one before it.
  enum walk { W_FIRST, W_LAST, W_NEXT, W_PREV };
  int read_via(int k, rf_rec& r, walk way) {
    for (bool mended = false;; mended = true) {
      state& s = *cur_;
      long el = sh.entrylen(k);
      long at = s.pos[k];
      long i = sh.place(k, at);
      if (i < 0 || i >= s.ix[k].n) return RC_NOTHING;
      if (holds_entry(k, ent(s, k, i), &r)) {
        s.pos[k] = at + el;
        return RC_OK;
      }
      if (mended) return RC_BADENTRY;
      // The key last handed out: before the cursor on the way forward,
      // after the entry read on the way back.
      long seen = way == W_PREV ? i + 1 : i - 1;
      bool have =
          (way == W_NEXT || way == W_PREV) && seen >= 0 && seen < s.ix[k].n;
      unsigned char last[kEntryMax];
      if (have) std::memcpy(last, ent(s, k, seen), el);
      int rc = as_run(s.dir, [&] { return rebuild(s, k, true); });
      if (rc != RC_OK) return rc;
      long n = s.ix[k].n, to = 0;
      if (way == W_LAST)
        to = n - 1;
      else if (have && way == W_NEXT)
        to = bound(s, k, 0, n, last, true);
      else if (have)
        to = bound(s, k, 0, n, last, false) - 1;
      if (to < 0) return RC_NOTHING;
      s.pos[k] = 8 + to * el;
    }
  }

  // A mend keeps every record; the job hears of keys given twice.
  static void tell_dupes(const state& s, int k) {
    if (!recfile_ondupes) return;
    long later = 0;
    for (long i = 1; i < s.ix[k].n; ++i)
      later += s.sh.cmpe(k, ent(s, k, i - 1), ent(s, k, i)) == 0;
    if (later) recfile_ondupes(s.dir.c_str(), s.sh.indexname(k), later);
  }

  // A search of index k for q that trusts no entry it has not checked;
  // what it finds goes into r when given.
  // sure: "not there" only from an index known to be in order, since a
  // caller acts on it (a sender not found is registered again).
  int lookup(int k, const key& q, rf_rec* r, bool sure = false) {
    for (bool mended = false;; mended = true) {
      long off = findind(k, q);
      if (off && holds_entry(k, ent(*cur_, k, sh.place(k, off)), r)) {
        if (sure) first_of_key(k, q, sh.place(k, off), *r);
        return RC_OK;
      }
      if (!off && (!sure || mended || known_in_order(*cur_, k)))
        return RC_NOTHING;
      if (off && mended) return RC_BADENTRY;
      state& s = *cur_;
      int rc = as_run(s.dir, [&] { return rebuild(s, k, true); });
      if (rc != RC_OK) return rc;
    }
  }

  // A key that a damaged data file gives twice is the first record's:
  // from the entry found at i, back over the equal entries before it
  // that hold their records (ties stand in data order).
  void first_of_key(int k, const key& q, long i, rf_rec& r) {
    state& s = *cur_;
    long el = sh.entrylen(k);
    long at = i;
    while (at > 0 && cmpq(k, ent(s, k, at - 1), q) == 0) {
      const unsigned char* e = ent(s, k, at - 1);
      long p = static_cast<long>(le_dec32(e));
      const unsigned char* raw = raw_at(p);
      if (!raw || !bears(k, e, raw)) break;
      load(r, raw, p);
      --at;
    }
    s.pos[k] = 8 + (at + 1) * el;
  }

  // Index k rebuilt in memory from the records as the set now holds
  // them, in the order a mend gives (stable by key), and then kept and
  // written like any change of it; tell: the job is told.
  int rebuild(state& s, int k, bool tell) {
    if (s.broken) return RC_NOFILE;
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    std::size_t mark = tx_.mark();
    try {
      // The index before is kept only for a rollback.
      if (logging() && !widen(s, k, 0)) return RC_NOFILE;
      rf_bytes plain(static_cast<std::size_t>(s.nrec * el));
      if (!each_record_read(s, [&](long i, const unsigned char* raw) {
            sh.make_entry(k, plain.data() + i * el, 8 + i * sh.len, raw);
            return true;
          }))
        return RC_NOFILE;
      std::vector<long> order(static_cast<std::size_t>(s.nrec));
      for (long i = 0; i < s.nrec; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
        return sh.cmpe(k, plain.data() + a * el, plain.data() + b * el) < 0;
      });
      rf_bytes win(plain.size());
      for (long i = 0; i < s.nrec; ++i)
        std::memcpy(win.data() + i * el, plain.data() + order[i] * el, el);
      tx_.keep_room(2);
      mark = tx_.mark();
      begin_change(s);
      if (logging()) {
        undo_rec u{&s, U_SNAP};
        u.k = k;
        u.a = x.n;
        u.dirty = x.dirty;
        u.sorted = x.sorted;
        u.had = true;                // a mend, made again after a rollback
        u.bytes = std::move(x.win);  // the whole index: lo is 0 here
        tx_.keep(std::move(u));
      }
      x.win = std::move(win);
      x.lo = 0;
      x.overlay = false;
      decltype(x.ins)().swap(x.ins);
      decltype(x.gone)().swap(x.gone);
      x.n = s.nrec;
      x.dirty = 0;
      x.sorted = 1;
    } catch (const std::bad_alloc&) {
      return out_of_memory(s, mark);
    }
    if (tell && recfile_onmend) recfile_onmend(s.dir.c_str(), sh.indexname(k));
    if (tell) tell_dupes(s, k);
    return RC_OK;
  }

  // The binary search whose probes older nodes make: on an index with
  // keys given twice or out of order the entry found, and so the cursor
  // after it, must be theirs (RandomRunsMatchThePlainAlgorithm pins both).
  // Found: the cursor lies after the entry, the result is its offset
  // (never 0) and *pos, when given, its record's position. Not found: 0,
  // the cursor where it was.
  long findind(int k, const key& q, long* pos = nullptr) {
    state& s = *cur_;
    long el = sh.entrylen(k);
    long n = s.ix[k].n;
    if (n <= 0) return 0;
    long hi = n - 1, lo = 0, mid = hi / 2;
    const unsigned char* cur = ent(s, k, mid);
    int c = cmpq(k, cur, q);  // one comparison per probe
    while (c != 0 && lo <= hi) {
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
      mid = lo + (hi - lo) / 2;
      if (mid < n) cur = ent(s, k, mid);  // past the end: the one before
      c = cmpq(k, cur, q);
    }
    if (c != 0) return 0;
    if (pos) *pos = static_cast<long>(le_dec32(cur));
    s.pos[k] = 8 + (mid + 1) * el;
    return 8 + mid * el;
  }

  // ---- changes ----

  enum undo_kind {
    U_APPEND,
    U_OVER,
    U_INSERT,
    U_MOVE,
    U_SNAP,
    U_TOP,
    U_FLAGS,
    U_CREATE
  };
  struct undo_rec {
    state* s;
    undo_kind kind;
    int k = 0;
    long a = 0, b = 0, dirty = 0;
    int sorted = -1;
    bool had = false;
    // A record is played once and then dropped: its undo moves these out.
    mutable rf_bytes bytes;
    undo_rec(state* st, undo_kind kd) : s(st), kind(kd) {}
  };

  // The set's share in the run: the journal's savepoint keeps its undo
  // records, and its changes and end of run are the set's.
  class part final : public journal_undo<undo_rec> {
   public:
    explicit part(set& owner) : set_(owner) {}
    int changes(journal_changes& c) override { return set_.changes(c); }

   private:
    void revert(const undo_rec& u) override { set_.undo(u); }
    void rolled_back() override { set_.remend(); }
    void drop(bool committed) override { set_.drop(committed); }
    set& set_;
  };

  // Undo is kept only while a message is open: without a savepoint
  // there is nothing to go back to but the whole run, which drop ends.
  bool logging() const { return tx_.keeping(); }

  // Room for `extra` more elements, growing by half again each time.
  template <class V>
  static void room(V& v, std::size_t extra) {
    if (v.capacity() - v.size() >= extra) return;
    std::size_t want = v.size() + extra;
    v.reserve(want + want / 2);
  }

  // The first change of a state in a run joins the run and notes it.
  void begin_change(state& s) {
    tx_.join();
    if (!s.in_run) {
      // Records written before the run began are read from the map,
      // so that the old bytes of an overwrite are there to note.
      if (s.mapped_recs < s.disk_recs) {
        if (!s.map[0].map(s.fd[0],
                          static_cast<std::size_t>(8 + s.disk_recs * sh.len)))
          throw std::bad_alloc();
        s.tail.erase(s.tail.begin(),
                     s.tail.begin() + (s.disk_recs - s.mapped_recs) * sh.len);
        s.mapped_recs = s.disk_recs;
      }
      s.in_run = true;
    }
    undo_rec u{&s, U_FLAGS};
    u.had = s.changed;
    u.a = s.pack;
    tx_.keep(std::move(u));
    s.changed = true;
  }

  // Writes record r at data position at (at the end: appended).
  void put_record(state& s, rf_rec& r, long at) {
    const long len = sh.len;
    const unsigned char* buf = r.bytes;
    long i = (at - 8) / len;
    if (i == s.nrec) {
      s.tail.insert(s.tail.end(), buf, buf + len);
      ++s.nrec;
      tx_.keep(undo_rec{&s, U_APPEND});
    } else if (i >= s.disk_recs) {
      unsigned char* p = s.tail.data() + (i - s.mapped_recs) * len;
      if (logging()) {
        undo_rec u{&s, U_OVER};
        u.a = i;
        u.bytes.assign(p, p + len);
        tx_.keep(std::move(u));
      }
      std::memcpy(p, buf, len);
    } else {
      auto it = s.over.find(i);
      if (logging()) {
        undo_rec u{&s, U_OVER};
        u.a = i;
        u.had = it != s.over.end();
        if (u.had) {
          const unsigned char* was = s.overbytes.data() + it->second;
          u.bytes.assign(was, was + len);
        }
        tx_.keep(std::move(u));
      }
      std::size_t slot;
      if (it != s.over.end()) {
        slot = it->second;
      } else {
        if (s.overbits.empty())
          s.overbits.assign(static_cast<std::size_t>(s.disk_recs + 63) / 64, 0);
        slot = s.overbytes.size();
        room(s.overbytes, static_cast<std::size_t>(len));
        s.overbytes.resize(slot + len);
        s.over.emplace(i, slot);
        s.mark_over(i, true);
      }
      std::memcpy(s.overbytes.data() + slot, buf, len);
    }
    r.stored = true;
    r.filepos = at;
    r.got = true;
    s.pos[0] = at + len;
  }

  // Entries [from, lo) come into the window, read from the file (they
  // are unchanged there); the window at least doubles, so that a run of
  // inserts below it costs one read per doubling.
  bool widen(state& s, int k, long from) {
    index_view& x = s.ix[k];
    if (x.overlay) materialize(s, k);
    if (from >= x.lo) return true;
    long el = sh.entrylen(k);
    long grow = x.n - x.lo;
    long to = x.lo - (grow > x.lo - from ? grow : x.lo - from);
    if (to < 0) to = 0;
    std::size_t bytes = static_cast<std::size_t>((x.lo - to) * el);
    rf_bytes w;
    room(w, bytes + x.win.size() + static_cast<std::size_t>(el));
    w.resize(bytes + x.win.size());
    if (!rf_read_exact(s.fd[k], w.data(), bytes, 8 + to * el)) return false;
    if (!x.win.empty())
      std::memcpy(w.data() + bytes, x.win.data(), x.win.size());
    x.win.swap(w);
    x.lo = to;
    return true;
  }

  // The overlay becomes a window of view places [lo, n), lo the lowest
  // change (the map below it is the view). May throw std::bad_alloc,
  // leaving the overlay as it was.
  void materialize(state& s, int k) {
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    long lo = std::min(x.dirty, x.n);
    rf_bytes w;
    room(w, static_cast<std::size_t>((x.n - lo + 1) * el));
    w.resize(static_cast<std::size_t>((x.n - lo) * el));
    for (long i = lo; i < x.n; ++i)
      std::memcpy(w.data() + (i - lo) * el, ent(s, k, i), el);
    x.win.swap(w);
    x.lo = lo;
    x.overlay = false;
    decltype(x.ins)().swap(x.ins);
    decltype(x.gone)().swap(x.gone);
  }

  // The first m entries of index k's file in order, read a block at a
  // time: 1, 0, or -1 when they cannot be read.
  int file_in_order(const state& s, int k, long m) const {
    if (m < 2) return 1;
    return rf_nondecreasing_file(k, sh.text,
                                 static_cast<std::size_t>(sh.entrylen(k)),
                                 s.fd[k], static_cast<std::size_t>(m));
  }

  // in_order, known once per run for a directory's index: in a run the
  // files do not change until the commit, and a state that changes them
  // stays and keeps its own verdict up. Kept while the set takes part in
  // a run, forgotten at its end.
  bool known_in_order(state& s, int k) {
    index_view& x = s.ix[k];
    bool run = tx_.joined();
    std::string at = run ? s.dir + static_cast<char>('0' + k) : std::string();
    if (x.sorted < 0 && run && ordered_.count(at)) x.sorted = 1;
    if (!in_order(s, k)) return false;
    if (run) {
      try {
        ordered_.insert(at);
      } catch (const std::bad_alloc&) {
        // Checked again at the next open.
      }
    }
    return true;
  }

  // Is index k in order (ties allowed)? Known once per state and then
  // kept up with each change. Entries of the file that cannot be read
  // are no order (the commit could not stream them either): false, not
  // kept, and *unreadable set where given.
  bool in_order(state& s, int k, bool* unreadable = nullptr) {
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    bool failed = false;
    auto file_part = [&](long m) {
      int r = file_in_order(s, k, m);
      if (r < 0) failed = true;
      return r == 1;
    };
    if (x.sorted < 0 && x.overlay) {
      bool ok = true;
      if (x.ins.empty() && x.gone.empty())
        ok = file_part(x.n);
      else
        for (long i = 1; i < x.n && ok; ++i)
          ok = sh.cmpe(k, ent(s, k, i - 1), ent(s, k, i)) <= 0;
      if (failed) {
        if (unreadable) *unreadable = true;
        return false;
      }
      x.sorted = ok ? 1 : 0;
    }
    if (x.sorted < 0) {
      long below = x.lo < x.n ? x.lo : x.n;
      bool ok = file_part(below);
      if (failed) {
        if (unreadable) *unreadable = true;
        return false;
      }
      if (ok && below > 0 && x.n > below)
        ok = sh.cmpe(k, ent(s, k, below - 1), ent(s, k, below)) <= 0;
      if (ok && x.n > below)
        ok = rf_nondecreasing(k, sh.text, static_cast<std::size_t>(el),
                              x.win.data(),
                              static_cast<std::size_t>(x.n - below));
      x.sorted = ok ? 1 : 0;
    }
    return x.sorted == 1;
  }

  // First place in [a, b) whose entry is greater than e (after > 0) or
  // not less than e (after == 0).
  static long bound(const state& s, int k, long a, long b,
                    const unsigned char* e, bool after) {
    while (a < b) {
      long m = a + (b - a) / 2;
      int c = s.sh.cmpe(k, ent(s, k, m), e);
      if (after ? c <= 0 : c < 0)
        a = m + 1;
      else
        b = m;
    }
    return a;
  }

  // Where one pass takes the entry e that stands at p, on an index in
  // order but for p.
  static long target(const state& s, int k, long p, const unsigned char* e) {
    long n = s.ix[k].n;
    if (p > 0 && s.sh.cmpe(k, e, ent(s, k, p - 1)) < 0)
      return bound(s, k, 0, p, e, true);
    if (p + 1 < n && s.sh.cmpe(k, ent(s, k, p + 1), e) < 0)
      return bound(s, k, p + 1, n, e, false) - 1;
    return p;
  }

  // The plain pass over the whole window, forward then back, swapping
  // neighbours out of order: the bytes of an index that damage left out
  // of order must be what that pass gives (OneAddMakesOneShakerPass).
  void shaker(state& s, int k) {
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    long n = x.n;
    unsigned char* w = x.win.data();
    unsigned char t[kEntryMax];
    long low = n;
    auto order = [&](long i) {
      unsigned char* a = w + i * el;
      if (sh.cmpe(k, a + el, a) >= 0) return;
      std::memcpy(t, a, el);
      std::memcpy(a, a + el, el);
      std::memcpy(a + el, t, el);
      if (i < low) low = i;
    };
    for (long i = 0; i + 1 < n; ++i) order(i);
    for (long i = n - 2; i >= 0; --i) order(i);
    if (low < x.dirty) x.dirty = low;
  }

  // Moves the entry at p to q inside the window, the ones between
  // shifting by one.
  static void move_entry(state& s, int k, long p, long q) {
    if (p == q) return;
    long el = s.sh.entrylen(k);
    unsigned char t[kEntryMax];
    unsigned char* wp = wptr(s, k, p);
    std::memcpy(t, wp, el);
    if (q < p)
      std::memmove(wptr(s, k, q + 1), wptr(s, k, q), (p - q) * el);
    else
      std::memmove(wp, wp + el, (q - p) * el);
    std::memcpy(wptr(s, k, q), t, el);
  }

  // What a change of entry p (new or rewritten) leaves in index k: the
  // entry put, one pass made, the cursor after the entry's key.
  struct plan {
    bool fast = true;
    long q = 0;
    rf_bytes snap;  // the index before a plain pass
  };
  // Reads what a change at p needs into the window; nothing is changed.
  // The place is found as if the index were in order, the window read,
  // and only then is the order checked, over entries now in the cache.
  bool prepare_entry(state& s, int k, long p, const unsigned char* e,
                     bool append, plan& pl) {
    index_view& x = s.ix[k];
    long n = x.n + (append ? 1 : 0);
    if (n < 2) {
      pl.q = p;
    } else if (append) {
      pl.q = p > 0 && sh.cmpe(k, e, ent(s, k, p - 1)) < 0
                 ? bound(s, k, 0, p, e, true)
                 : p;
    } else {
      pl.q = target(s, k, p, e);
    }
    long need = pl.q < p ? pl.q : p;
    // Past a few thousand changes the window's shifts cost less than the
    // overlay's (each change moves the places of those after it).
    if (x.overlay && x.ins.size() + x.gone.size() >= kOverlayMax)
      materialize(s, k);
    if (!x.overlay && !widen(s, k, need < x.n ? need : x.n)) return false;
    bool unreadable = false;
    pl.fast = in_order(s, k, &unreadable);
    if (unreadable) return false;
    if (!pl.fast) {
      pl.q = 0;
      if (!widen(s, k, 0)) return false;
    }
    if (x.overlay)
      ov_room(x);
    else
      room(x.win, (n - x.lo) * sh.entrylen(k) - x.win.size());
    if (!pl.fast && logging()) pl.snap = x.win;
    return true;
  }

  void apply_entry(state& s, int k, long p, const unsigned char* e, bool append,
                   plan& pl) {
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    undo_rec u{&s, append ? U_INSERT : U_MOVE};
    u.k = k;
    u.dirty = x.dirty;
    u.sorted = x.sorted;
    bool keep = logging();
    if (!pl.fast && keep) {
      u.kind = U_SNAP;
      u.a = x.n;
      u.bytes = std::move(pl.snap);  // the whole index: lo is 0 here
    }
    long low = p;
    if (x.overlay) {
      // In order (else the window was read): the entry goes to its place.
      if (keep && !append) {
        const unsigned char* was = ent(s, k, p);
        u.bytes.resize(static_cast<std::size_t>(el));
        std::memcpy(u.bytes.data(), was, static_cast<std::size_t>(el));
      }
      if (!append) ov_erase(x, p);
      ov_insert(x, pl.q, e, el);
      if (pl.q < low) low = pl.q;
    } else if (append) {
      x.win.insert(x.win.end(), e, e + el);
      ++x.n;
    } else {
      if (keep && pl.fast) u.bytes.assign(wptr(s, k, p), wptr(s, k, p) + el);
      std::memcpy(wptr(s, k, p), e, el);
    }
    if (!x.overlay && x.n >= 2) {
      if (pl.fast) {
        move_entry(s, k, p, pl.q);
        if (pl.q < low) low = pl.q;
      } else {
        shaker(s, k);
        x.sorted = -1;
      }
    }
    if (low < x.dirty) x.dirty = low;
    u.a = u.kind == U_SNAP ? u.a : p;
    u.b = pl.q;
    if (keep) tx_.keep(std::move(u));
    // The cursor: after the entry that the search for its key finds.
    long noted = 8 + (p + 1) * el;
    s.pos[k] = noted;
    if (x.n < 2) return;
    key q = k == 1 ? numkey(static_cast<int32_t>(le_dec32(e + 4)))
                   : key{0, reinterpret_cast<const char*>(e + 4), sh.text};
    if (!findind(k, q)) s.pos[k] = 8 + 2 * el;
  }

  // An entry put at the end without a pass (the fleet cache's case).
  void append_entry(state& s, int k, const unsigned char* e) {
    index_view& x = s.ix[k];
    long el = sh.entrylen(k);
    undo_rec u{&s, U_INSERT};
    u.k = k;
    u.dirty = x.dirty;
    u.sorted = x.sorted;
    if (x.sorted == 1 && x.n > 0 && sh.cmpe(k, e, ent(s, k, x.n - 1)) < 0)
      x.sorted = 0;
    u.b = x.n;
    if (x.n < x.dirty) x.dirty = x.n;
    if (x.overlay) {
      ov_insert(x, x.n, e, el);
    } else {
      x.win.insert(x.win.end(), e, e + el);
      ++x.n;
    }
    tx_.keep(std::move(u));
    s.pos[k] = 8 + x.n * el;
  }

  int writenew(rf_rec& r) {
    for (int k = 1; k <= sh.nind; ++k) {
      int rc = lookup(k, keyof(k, r.bytes), nullptr);
      if (rc == RC_OK) return RC_KEYTAKEN;
      if (rc != RC_NOTHING) return rc;
    }
    state& s = *cur_;
    if (s.broken) return RC_NOFILE;
    long at = 8 + s.nrec * sh.len;
    if (at + sh.len > static_cast<long>(UINT32_MAX)) return RC_NOFILE;
    const int32_t number = sh.number(r.bytes);
    unsigned char ents[3][kEntryMax];
    plan pl[3];
    bool skip1 = false;
    std::size_t mark = tx_.mark();
    try {
      for (int k = 1; k <= sh.nind; ++k) {
        sh.make_entry(k, ents[k], at, r.bytes);
        if (k == 1 && topcache_ && top != 0 && number > top) {
          skip1 = true;
          if (s.ix[k].overlay)
            ov_room(s.ix[k]);
          else
            room(s.ix[k].win, sh.entrylen(k));
          continue;
        }
        if (!prepare_entry(s, k, s.ix[k].n, ents[k], true, pl[k]))
          return RC_BADENTRY;
      }
      room(s.tail, sh.len);
      tx_.keep_room(8);
      mark = tx_.mark();
      begin_change(s);
      put_record(s, r, at);
      for (int k = 1; k <= sh.nind; ++k) {
        if (k == 1 && skip1) {
          set_top(number);  // already in its place at the end
          append_entry(s, k, ents[k]);
          continue;
        }
        apply_entry(s, k, s.ix[k].n, ents[k], true, pl[k]);
        if (k == 1 && topcache_ && top == 0)
          set_top(static_cast<int32_t>(le_dec32(ent(s, 1, s.ix[1].n - 1) + 4)));
      }
    } catch (const std::bad_alloc&) {
      return out_of_memory(s, mark);
    }
    return RC_OK;
  }

  int rewrite(rf_rec& r) {
    long epos[3] = {0, 0, 0};
    long off[3] = {0, 0, 0};
    for (int k = 1; k <= sh.nind; ++k) {
      key old = k == 1 ? numkey(r.old1) : key{0, r.old2, sh.text};
      off[k] = findind(k, old, &epos[k]);
      if (!off[k]) return RC_BADENTRY;
    }
    long at = epos[1];
    if (sh.two() && epos[2] != at) return RC_BADENTRY;
    if (!holds_old(r, at)) return RC_BADENTRY;
    state& s = *cur_;
    if (s.broken) return RC_NOFILE;
    unsigned char ents[3][kEntryMax];
    plan pl[3];
    bool change[3] = {false, false, false};
    std::size_t mark = tx_.mark();
    try {
      for (int k = 1; k <= sh.nind; ++k) {
        long i = sh.place(k, off[k]);
        if (cmpq(k, ent(s, k, i), keyof(k, r.bytes)) == 0) continue;
        change[k] = true;
        sh.make_entry(k, ents[k], at, r.bytes);
        if (!prepare_entry(s, k, i, ents[k], false, pl[k])) return RC_BADENTRY;
      }
      tx_.keep_room(8);
      mark = tx_.mark();
      begin_change(s);
      put_record(s, r, at);
      for (int k = 1; k <= sh.nind; ++k) {
        if (!change[k]) continue;
        apply_entry(s, k, sh.place(k, off[k]), ents[k], false, pl[k]);
        if (k == 1 && topcache_) set_top(0);  // may lie above the cache
      }
    } catch (const std::bad_alloc&) {
      return out_of_memory(s, mark);
    }
    return RC_OK;
  }

  // Memory ran out part-way through a change: in a message the steps
  // made are taken back; outside one the run can no longer commit.
  int out_of_memory(state& s, std::size_t mark) {
    if (logging()) {
      tx_.undo_to(mark);
    } else {
      s.broken = true;
    }
    return RC_NOMEMORY;
  }

  void set_top(int32_t v) {
    if (logging() && v != top) {
      undo_rec u{cur_, U_TOP};
      u.a = top;
      tx_.keep(std::move(u));
    }
    top = v;
  }

  // The data file must hold the record's old keys where the index says.
  bool holds_old(const rf_rec& r, long at) {
    const unsigned char* raw = raw_at(at);
    if (!raw) return false;
    if (sh.number(raw) != r.old1) return false;
    if (sh.two() &&
        recfile_namecmp(sh.name(raw), sh.text, r.old2, sh.text) != 0)
      return false;
    return true;
  }

  // ---- undo of one change, in memory ----

  void undo(const undo_rec& u) {
    state& s = *u.s;
    const long len = sh.len;
    switch (u.kind) {
      case U_APPEND:
        s.tail.resize(s.tail.size() - len);
        --s.nrec;
        break;
      case U_OVER:
        if (u.a >= s.disk_recs) {
          std::memcpy(s.tail.data() + (u.a - s.mapped_recs) * len,
                      u.bytes.data(), len);
        } else if (u.had) {
          std::memcpy(s.overbytes.data() + s.over[u.a], u.bytes.data(), len);
        } else if (s.over.erase(u.a)) {
          s.mark_over(u.a, false);
        }
        break;
      case U_INSERT: {
        index_view& x = s.ix[u.k];
        long el = sh.entrylen(u.k);
        if (x.overlay) {
          ov_erase(x, u.b);
        } else {
          unsigned char* w = wptr(s, u.k, u.b);
          std::memmove(w, w + el, (x.n - 1 - u.b) * el);
          x.win.resize(x.win.size() - el);
          --x.n;
        }
        x.dirty = u.dirty;
        x.sorted = u.sorted;
        break;
      }
      case U_MOVE: {
        index_view& x = s.ix[u.k];
        if (x.overlay) {
          ov_erase(x, u.b);
          ov_insert(x, u.a, u.bytes.data(), sh.entrylen(u.k));
        } else {
          move_entry(s, u.k, u.b, u.a);
          std::memcpy(wptr(s, u.k, u.a), u.bytes.data(), sh.entrylen(u.k));
        }
        x.dirty = u.dirty;
        x.sorted = u.sorted;
        break;
      }
      case U_SNAP: {
        if (u.had) {
          // A mend: made again once the rollback is over (remend).
          std::pair<state*, int> at{u.s, u.k};
          if (std::find(remend_.begin(), remend_.end(), at) == remend_.end()) {
            try {
              remend_.push_back(at);
            } catch (const std::bad_alloc&) {
              // Not mended now: the next lookup that meets the damage is.
            }
          }
        }
        index_view& x = s.ix[u.k];
        x.win = std::move(u.bytes);
        x.lo = 0;
        x.overlay = false;
        x.ins.clear();
        x.gone.clear();
        x.n = u.a;
        x.dirty = u.dirty;
        x.sorted = u.sorted;
        break;
      }
      case U_TOP:
        top = static_cast<int32_t>(u.a);
        break;
      case U_FLAGS:
        s.changed = u.had;
        s.pack = u.a != 0;
        break;
      case U_CREATE:  // the newest record of the state: it goes
        if (cur_ == &s) cur_ = nullptr;
        states_.erase(s.dir);
        break;
    }
  }

  // ---- the one path ----

  // Outside a run a writing call is a run of its own, committed before
  // it returns; inside one it is a change of that run. A run of its own
  // that fails leaves the set as its files are (reopen: opened again).
  template <class F>
  int as_run(const std::string& dir, F&& change, bool reopen = true) {
    bool had = reopen && cur_ != nullptr;
    std::string again;
    int rc;
    try {
      if (had) again = cur_->dir;
      journal_auto run(dir, mend_);
      int made = change();
      rc = run.done(made);
      // Only a run of its own answers other than the change: one that
      // could not begin (nothing joined it) or commit (finish came).
      if (rc != made) drop_all();
    } catch (const std::bad_alloc&) {
      rc = RC_NOMEMORY;
    }
    if (had && !cur_) open(again.c_str());
    return rc;
  }

  // Every index of a set that opened out of step, rebuilt from the data.
  int mend_view(state& s) {
    for (int k = 1; k <= sh.nind; ++k) {
      int rc = rebuild(s, k, false);
      if (rc != RC_OK) return rc;
    }
    for (int k = 1; k <= sh.nind && recfile_onmend; ++k)
      recfile_onmend(s.dir.c_str(), sh.indexname(k));
    for (int k = 1; k <= sh.nind; ++k) tell_dupes(s, k);
    return RC_OK;
  }

  // After a commit the files hold what the view holds: the indices are
  // mapped again (the old maps now show the new bytes), and so is the
  // data file once much of it is held in memory.
  bool absorb(state& s) {
    const long len = sh.len;
    for (auto& [i, slot] : s.over)
      if (i >= s.mapped_recs)
        std::memcpy(s.tail.data() + (i - s.mapped_recs) * len,
                    s.overbytes.data() + slot, len);
    s.drop_over();
    s.disk_recs = s.nrec;
    s.changed = s.in_run = false;
    for (int k = 1; k <= sh.nind; ++k) {
      index_view& x = s.ix[k];
      x.disk = x.dirty = x.n;
      if (!s.map[k].map(s.fd[k],
                        static_cast<std::size_t>(8 + x.n * sh.entrylen(k))))
        return false;
      x.mapped = x.lo = x.n;
      rf_bytes().swap(x.win);
      x.overlay = true;
      decltype(x.ins)().swap(x.ins);
      decltype(x.gone)().swap(x.gone);
    }
    if (s.tail.size() > (std::size_t{8} << 20)) {
      if (!s.map[0].map(s.fd[0],
                        static_cast<std::size_t>(8 + s.disk_recs * len)))
        return false;
      s.mapped_recs = s.disk_recs;
      rf_bytes().swap(s.tail);
    }
    return true;
  }

  // Hands take(i, bytes) every record of the view in order, as the set
  // serves them to its reads (through the map): what a pack keeps.
  template <class F>
  static bool each_record(const state& s, F&& take) {
    for (long i = 0; i < s.nrec; ++i)
      if (!take(i, rec(s, i))) return false;
    return true;
  }

  // The same as a mend reads them: what the file holds a block at a time
  // (a read error is no end of the data, and no page stays resident).
  template <class F>
  static bool each_record_read(const state& s, F&& take) {
    const long len = s.sh.len;
    const long per = static_cast<long>(rf_block_bytes()) / len;
    std::vector<unsigned char> buf;
    if (s.mapped_recs > 0)
      buf.resize(static_cast<std::size_t>(std::min(per, s.mapped_recs) * len));
    auto ov = s.over.begin();
    for (long i = 0; i < s.mapped_recs; i += per) {
      long m = std::min(per, s.mapped_recs - i);
      if (!rf_read_exact(s.fd[0], buf.data(), static_cast<std::size_t>(m * len),
                         8 + i * len))
        return false;
      for (long j = 0; j < m; ++j) {
        const unsigned char* raw = buf.data() + j * len;
        while (ov != s.over.end() && ov->first < i + j) ++ov;
        if (ov != s.over.end() && ov->first == i + j)
          raw = s.overbytes.data() + ov->second;
        if (!take(i + j, raw)) return false;
      }
    }
    for (long i = s.mapped_recs; i < s.nrec; ++i)
      if (!take(i, rec(s, i))) return false;
    return true;
  }

  // The whole file w of a new or packed set, for the journal to write:
  // the magic, then the records (the live ones of a pack) or the entries
  // (of a pack: the live records at their new places, sorted stably).
  bool whole_file(state& s, int w, const journal_put& put) {
    const long len = sh.len;
    if (!put(sh.magic(w), 8)) return false;
    try {
      if (w == 0 && !s.pack)
        return s.nrec == 0 ||
               put(s.tail.data(), static_cast<std::size_t>(s.nrec * len));
      if (w == 0) {
        rf_bytes out(rf_block_bytes());
        std::size_t used = 0;
        bool ok = each_record(s, [&](long, const unsigned char* raw) {
          if (raw[0] & 1) return true;
          std::memcpy(out.data() + used, raw, len);
          used += len;
          if (used + len <= out.size()) return true;
          bool put_ok = put(out.data(), used);
          used = 0;
          return put_ok;
        });
        return ok && (used == 0 || put(out.data(), used));
      }
      long el = sh.entrylen(w);
      if (!s.pack)
        return s.ix[w].n == 0 || put(s.ix[w].win.data(),
                                     static_cast<std::size_t>(s.ix[w].n * el));
      // Room for every record at once; what the deleted ones leave is cut.
      std::vector<unsigned char> ents(static_cast<std::size_t>(s.nrec * el));
      long live = 0;
      if (!each_record(s, [&](long, const unsigned char* raw) {
            if (raw[0] & 1) return true;
            long at = 8 + live * len;
            if (at + len > static_cast<long>(UINT32_MAX)) return false;
            sh.make_entry(w, ents.data() + live++ * el, at, raw);
            return true;
          }))
        return false;
      ents.resize(static_cast<std::size_t>(live * el));
      if (!rf_sort_entries(w, static_cast<std::size_t>(el), sh.text, ents))
        return false;
      return ents.empty() || put(ents.data(), ents.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // A pack: the set is looked at now and rebuilt when the run's changes
  // are written, from what the set holds by then.
  int pack_later(const std::string& dir) {
    try {
      auto it = states_.find(dir);
      state* s = nullptr;
      if (it != states_.end()) {
        s = it->second.get();
      } else {
        std::unique_ptr<state> ns(new state(sh, dir));
        int rc = ns->open();
        if (rc != RC_OK) {
          ns.reset(new state(sh, dir));
          rc = ns->open_data();
          if (rc != RC_OK) return rc;
        }
        s = states_.emplace(dir, std::move(ns)).first->second.get();
      }
      begin_change(*s);
      s->pack = true;
      if (s->misfit) {
        s->misfit = false;
        if (int rc = mend_view(*s); rc != RC_OK) return rc;
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }

  const bool topcache_;
  const rf_engine::mend_fn mend_;
  state* cur_ = nullptr;
  std::map<std::string, std::unique_ptr<state>> states_;
  // Mends that a rollback took back, to be made again after it.
  std::vector<std::pair<state*, int>> remend_;
  std::set<std::string> ordered_;  // indices found in order in this run
  part tx_{*this};
};

// ---- the engine's face ----

rf_engine::rf_engine(const recfile_desc& d, bool top_cache, mend_fn mend)
    : s_(new set(d, top_cache, mend)) {}
rf_engine::~rf_engine() { delete s_; }

int rf_engine::open(const char* path) { return s_->open(path); }
int rf_engine::create(const char* path) { return s_->create(path); }
int rf_engine::close() { return s_->close(); }
int rf_engine::pack(const char* path) { return s_->pack(path); }
int rf_engine::mend(const recfile_desc& d, const char* path) {
  return mend_set(rf_shape(d), path);
}
int rf_engine::mend_stem(const recfile_desc& d, const char* dir,
                         const char* stem) {
  if (!stem || std::strcmp(stem, d.stem) != 0) return RC_NOFILE;
  return mend(d, dir);
}
int rf_engine::write(rf_rec& r) { return s_->write(r); }
int rf_engine::del(rf_rec& r) { return s_->del(r); }
int rf_engine::first(rf_rec& r, int index) { return s_->first(r, index); }
int rf_engine::next(rf_rec& r, int index) { return s_->next(r, index); }
int rf_engine::prev(rf_rec& r, int index) { return s_->prev(r, index); }
int rf_engine::last(rf_rec& r, int index) { return s_->last(r, index); }
int rf_engine::findnumber(rf_rec& r, int32_t number) {
  return s_->findnumber(r, number);
}
int rf_engine::findtext(rf_rec& r, const char* text) {
  return s_->findtext(r, text);
}
int rf_engine::findname(rf_rec& r, const char* text) {
  return s_->findname(r, text);
}
int32_t rf_engine::top() const { return s_->top; }
