// fixture.h: record sets and nodes for the benchmarks, written directly:
// the data file and its sorted indices are built in memory and written
// whole, byte for byte what the record engine leaves after adding the
// same records one after another. A million users take a second this way;
// by inserts they would take hours. Each set is built once per run and
// copied where a benchmark changes it.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace bench {

// ------------------------------------------------------------ scratch

// A new empty directory under the run's scratch root, ending in "/". The
// root goes with the run. VELMORA_BENCH_DIR names the root's parent (the
// default is /tmp); node paths must stay short, as the programs take
// only what fits a path field (kPathSize).
std::string scratch_dir(const std::string& tag);
void remove_tree(const std::string& dir);
// Copies every file and directory of `from` into `to` (both end in "/").
void copy_tree(const std::string& from, const std::string& to);
void write_file(const std::string& name, const std::string& bytes);
std::string read_file(const std::string& name);  // "" when absent

// ------------------------------------------------------------ names

// User i (0-based): name, address and the empire of the player, all
// distinct for i below ten million, in an order unrelated to i.
std::string user_name(long i);
std::string empire_name(long i);
fidoaddr user_addr(long i);

// ------------------------------------------------------------ record sets

// The stored form of one record set. Every member keeps key 1 (a 32-bit
// number) at offset 1 of its record and key 2 (a name of key2len bytes)
// at offset 5; an index entry is the record's position then its key.
struct set_format {
  const char* files[3];  // data, index 1, index 2 (null: none)
  const char* magic[3];
  int reclen;
  int key2len;  // 0: index 1 only
  int indices() const { return key2len ? 2 : 1; }
  int entlen(int k) const { return k == 1 ? 8 : 4 + key2len; }
};
extern const set_format kUsers, kPlayers, kPfleets, kJoinrqs;

// Records in data-file order, encoded as stored.
struct records {
  const set_format* format;
  std::string bytes;
  explicit records(const set_format& f) : format(&f) {}
  long count() const {
    return static_cast<long>(bytes.size()) / format->reclen;
  }
};
void put_user(records& r, int32_t number, const std::string& name,
              fidoaddr addr, bool deleted = false);
void put_player(records& r, int32_t number, const std::string& empire,
                bool deleted = false);
void put_pfleet(records& r, int32_t fleetno, int32_t user,
                const std::string& origin, const std::string& dest,
                int32_t ships);
void put_joinrq(records& r, int32_t trans, int32_t user,
                const std::string& empire);

// The files of the set in dir (ending in "/"): the data file as given and
// each index sorted by its key, equal keys in data order.
void write_set(const std::string& dir, const records& r);
// Index k (1 or 2) of the set as write_set writes it, header included.
std::string index_bytes(const records& r, int k);
// The engine's order of names: letter case of A-Z ignored, each text
// ending at its NUL or after n bytes. Below, at or above zero.
int name_order(const unsigned char* a, const unsigned char* b, std::size_t n);

// Once per run: sets of a few hundred records of every member, written
// here and by the record modules one insert at a time (numbers and
// names out of order, some deleted), compared byte for byte. "" when all
// agree, else what differs; a benchmark on a wrong fixture would time a
// mend instead of the work.
const std::string& format_check();

// Cached for the run: a directory holding only the user set of users
// 0..n-1 (numbers 1..n in data order), every second one deleted with
// `half_deleted`. Copy it before changing it.
const std::string& user_set(long n, bool half_deleted = false);

// ------------------------------------------------------------ nodes

// Every path in a node's configuration is relative, so a job runs on it
// from its directory and a copy of a node is a node in its own right.
inline constexpr const char* kGame = "Andromeda";
inline constexpr const char* kGameDir = "games/andro/";
inline constexpr const char* kProgram = "Velmorant";

// velmora.data (netmail area "netmail", address 2:250/1.0), the game list
// with the one game, its detail file, an orders file holding only its
// header and the empty netmail directory.
void make_node(const std::string& dir);
// An order message numbered `number` from user i to the program, subject
// the game; the text's lines each end in "\r".
void put_message(const std::string& dir, long number, long i,
                 const std::string& text);

}  // namespace bench
