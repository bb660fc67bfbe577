// recfile.h: what every reader of the four record sets (users, players,
// pending fleets, join requests) shares without the engine itself: the
// description of a set's files, the names of its files, the key order of
// names, and the engine's test seams and hooks. The engine that opens and
// changes a set is recengine.h, included only by the set modules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Case-blind order of two texts as strcasecmp gives it in the C locale;
// each text ends at its NUL or after its bound, whichever comes first.
int recfile_namecmp(const char* a, std::size_t an, const char* b,
                    std::size_t bn);

// A set's files as a program that reads their bytes sees them (velmoradm
// checks a damaged set without opening it). Each set's module exports
// one, made by recfile_describe from its layout, so that the engine and
// the reader cannot disagree.
struct recfile_index_desc {
  const char* file;   // nullptr: the set has no such index
  const char* magic;  // 7 characters and the NUL
  int kind;           // 1: a signed 32-bit number; 2: a text, case-blind
  int keyoff;         // where the key lies in the record
  int keylen;         // its width; an entry is the position and the key
};

struct recfile_desc {
  const char* stem;   // names the temporaries and the marks
  const char* data;   // the data file
  const char* magic;  // of the data file
  int reclen;
  int nind;     // 1 or 2
  int useroff;  // the number of the user a record belongs to
  recfile_index_desc ind[2];
};

// Every file of a set under the directory path p (empty or ending in "/"):
// the set itself (data, index 1, index 2), the temporaries of a create or
// a pack, the old files a pack in a transaction keeps until its commit,
// the commit mark and an older version's busy mark.
struct recfile_names {
  std::string final[3], temp[3], backup[3], commit, busy;
  recfile_names(const recfile_desc& d, const std::string& p);
  // The marks and temporaries a stopped write or pack leaves behind
  // (busy, commit, then the temporaries); the next open settles them.
  std::vector<std::string> leftovers() const;
};

// The description of a layout struct L (see recengine.h); a layout with one
// index needs no kKey2At. kKey1At and kUserAt give the offsets of the
// number key and of the owning user's number in the record.
template <class L>
constexpr recfile_desc recfile_describe() {
  int key2at = 0;
  if constexpr (L::kKey2Len > 0) key2at = L::kKey2At;
  return {L::kStem,
          L::kDataName,
          L::kDataMagic,
          L::kRecordLen,
          L::kKey2Len > 0 ? 2 : 1,
          L::kUserAt,
          {{L::kInd1Name, L::kInd1Magic, 1, L::kKey1At, 4},
           {L::kInd2Name, L::kInd2Magic, 2, key2at, L::kKey2Len}}};
}

// Test seams: every read that does not go through a map (headers,
// windows, the data file of a pack or a mend) goes through recfile_pread;
// recfile_runbytes bounds the entries an index build sorts in memory
// before it merges runs from the file.
using recfile_read_fn = int (*)(int fd, void* buf, std::size_t n, off_t off,
                                std::size_t* got);
extern recfile_read_fn recfile_pread;
extern std::size_t recfile_runbytes;

// Told of an index, just rebuilt, that holds `later` records whose key an
// earlier record of the data file has: they keep their bytes and their
// entries (after the first's), and a find of the key gives the first.
using recfile_dupe_fn = void (*)(const char* dir, const char* file, long later);
extern recfile_dupe_fn recfile_ondupes;

// Told of every index that was found out of step with its data file and
// rebuilt from it (dir as the set was opened, the index's file name), so
// that the job can say so; null: nobody is told.
using recfile_mend_fn = void (*)(const char* dir, const char* file);
extern recfile_mend_fn recfile_onmend;

// The file (its name in the set's directory) whose header was refused
// last, the data file or one of its indices, so that a bad header is
// reported on the file that has it. Each open of a set clears it first.
extern const char* recfile_badheader;
