// recengine.cpp: the parts of the record engine that do not depend on a
// member's layout: the key order of index entries, reads, maps, block
// writes, and the sorter that builds an index from entries given in data
// order.
#include "recengine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>
#include <queue>

#include "fileio.h"

namespace {
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
}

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
    std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
      int c = std::memcmp(f + a * namelen, f + b * namelen, namelen);
      if (c != 0) return c < 0;
      return le_dec32(raw + a * el) < le_dec32(raw + b * el);
    });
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
