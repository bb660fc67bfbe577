// recengine.h: the one engine behind the four record files (users,
// players, pending fleets, join requests). The engine works on a record's
// bytes, driven by the set's description: keys are taken from the bytes
// at the offsets the description gives. How it keeps and writes a set is
// told in recengine.cpp.
//
// A set module gives a layout struct L:
//   using record = ...;            // has flag, stored, filepos
//   kRecordLen, kKey2Len (0: one index), kTopCache
//   kStem ("user"), kDataName, kInd1Name, kInd2Name (nullptr: none)
//   kKey1At, kKey2At, kUserAt (offsets in the record)
//   kDataMagic, kInd1Magic, kInd2Magic (8 bytes with the NUL)
//   encode(const record&, unsigned char*), decode(record&, const uchar*)
//   key1(r), old1(r) (int32_t&), key2(r), old2(r) (char*, kKey2Len bytes)
// and keeps a recfile<L>, the typed face of an rf_engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common.h"
#include "recfile.h"

// Are the m entries (el bytes each, key at +4) at p in order, ties
// allowed? kind 1: signed numbers; kind 2: names of namelen bytes.
bool rf_nondecreasing(int kind, std::size_t namelen, std::size_t el,
                      const unsigned char* p, std::size_t m);

// A record as the engine sees it. In: its bytes (a write encodes them
// first), where it was read or written, and its keys then. Out, when
// `got`: the bytes read (or the bytes written, flag byte included) at
// filepos.
struct rf_rec {
  unsigned char* bytes;
  long filepos = 0;
  bool stored = false;
  int32_t old1 = 0;
  const char* old2 = nullptr;  // the name key's width; one index: unused
  bool got = false;
};

// One record set, opened in one directory at a time. Codes as in user.h.
class rf_engine {
 public:
  // The widest name key a layout may have.
  static constexpr int kKeyMax = kPersonSize;
  using mend_fn = int (*)(const char* dir, const char* stem);

  // d must outlive the engine; mend is the journal's mend of this set.
  rf_engine(const recfile_desc& d, bool top_cache, mend_fn mend);
  ~rf_engine();
  rf_engine(const rf_engine&) = delete;
  rf_engine& operator=(const rf_engine&) = delete;

  int open(const char* path);
  int create(const char* path);
  int close();
  int pack(const char* path);
  // Cuts a partial record off the data file and rebuilds every index from
  // it: 0, or 3 when the set cannot be read or written.
  static int mend(const recfile_desc& d, const char* path);
  // mend, when stem names d's set (else 3).
  static int mend_stem(const recfile_desc& d, const char* dir,
                       const char* stem);

  int write(rf_rec& r);
  int del(rf_rec& r);
  int first(rf_rec& r, int index);
  int next(rf_rec& r, int index);
  int prev(rf_rec& r, int index);
  int last(rf_rec& r, int index);
  int findnumber(rf_rec& r, int32_t number);
  // A text that starts with a decimal number searches index 1 for it, any
  // other text index 2.
  int findtext(rf_rec& r, const char* text);
  // Index 2 by the whole text, letter case ignored.
  int findname(rf_rec& r, const char* text);
  // The highest-number cache of a set that keeps one; 0 is unknown.
  int32_t top() const;

 private:
  class set;
  set* s_;
};

// The typed face: a record is encoded before a write and decoded after a
// read; what the engine read or wrote is the record's now.
template <class L>
class recfile {
 public:
  using record = typename L::record;
  static constexpr recfile_desc kDesc = recfile_describe<L>();
  static_assert(L::kKey2Len <= rf_engine::kKeyMax);

  int open(const char* path) { return e_.open(path); }
  int create(const char* path) { return e_.create(path); }
  int close() { return e_.close(); }
  int pack(const char* path) { return e_.pack(path); }
  static int mend(const char* path) { return rf_engine::mend(kDesc, path); }

  int write(record& r) { return call(r, true, &rf_engine::write); }
  int del(record& r) { return call(r, true, &rf_engine::del); }
  int first(record& r, int i) { return call(r, false, &rf_engine::first, i); }
  int next(record& r, int i) { return call(r, false, &rf_engine::next, i); }
  int prev(record& r, int i) { return call(r, false, &rf_engine::prev, i); }
  int last(record& r, int i) { return call(r, false, &rf_engine::last, i); }
  int findnumber(record& r, int32_t n) {
    return call(r, false, &rf_engine::findnumber, n);
  }
  int findtext(record& r, const char* t) {
    return call(r, false, &rf_engine::findtext, t);
  }
  int findname(record& r, const char* t) {
    return call(r, false, &rf_engine::findname, t);
  }
  static int deleted(const record& r) {
    return r.filepos == 0 ? RC_NOTHING : r.flag & 1;
  }
  int32_t top() const { return e_.top(); }

 private:
  template <class F, class... A>
  int call(record& r, bool put, F f, A... a) {
    unsigned char b[L::kRecordLen];
    if (put) L::encode(r, b);
    rf_rec x{b, r.filepos, r.stored, L::old1(r), nullptr};
    if constexpr (L::kKey2Len > 0) x.old2 = L::old2(r);
    int rc = (e_.*f)(x, a...);
    if (x.got) {
      if (put)
        r.flag = b[0];
      else
        L::decode(r, b);
      r.stored = true;
      r.filepos = x.filepos;
      L::old1(r) = L::key1(r);
      if constexpr (L::kKey2Len > 0)
        std::memcpy(L::old2(r), L::key2(r), L::kKey2Len);
    }
    return rc;
  }
  static int mend_stem(const char* dir, const char* stem) {
    return rf_engine::mend_stem(kDesc, dir, stem);
  }
  rf_engine e_{kDesc, L::kTopCache, mend_stem};
};
