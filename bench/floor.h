// floor.h: the floors, what the benchmarked work costs when its file I/O
// is done directly, so that each measurement can be read as a multiple
// of the least it could be.
//
// A job's floor is a program of its own, run in a child like the job. It
// reads what the job must read (the messages, the report file, the
// configuration), looks up every record the job must find (a binary
// search of the mapped index and one pread of the record), then writes
// what the job changed, and nothing else: the bytes that differ between
// the node before and after the job, in place (appends, changed ranges,
// new files, removals), and finally syncs each written file once and
// each directory whose names changed once. Its plan is drawn up from the
// job's own result, so floor and job end with the same files, which the
// benchmark checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace bench {

// ------------------------------------------------------------ job floors

// One record the job must find.
struct lookup {
  std::string dir;  // the set's directory in the node: "" or kGameDir
  const set_format* set;
  int index;  // 1 by number, 2 by name
  int32_t number;
  std::string name;
};

struct plan_stats {
  long files = 0;  // files written, created or removed
  long dirs = 0;   // directories whose names changed
  long bytes = 0;  // bytes written
};

// Writes to `plan` the floor of a job that turned the node `before` into
// `after` (both directories end in "/"): read each of `reads` (paths in
// the node) whole, make each lookup, write the difference.
plan_stats write_plan(const std::string& plan, const std::string& before,
                      const std::string& after,
                      const std::vector<std::string>& reads,
                      const std::vector<lookup>& lookups);
// Runs a plan in the current directory, the node `before`: 0, or 1 with
// the failed call on stderr.
int floor_run(const char* plan);
// The processor time floor_run spent in its syncs so far.
extern double floor_sync_cpu_ms;

// "" when both trees hold the same files with the same bytes, else the
// first difference.
std::string compare_trees(const std::string& a, const std::string& b);

// ------------------------------------------------------------ set floors

// A name lookup done directly: the name index mapped once, then per
// lookup a binary search of it and one pread of the record.
class name_finder {
 public:
  explicit name_finder(const std::string& dir);  // a user set
  ~name_finder();
  name_finder(const name_finder&) = delete;
  name_finder& operator=(const name_finder&) = delete;
  int32_t find(const std::string& name) const;  // the number; -1 if none
 private:
  int data_ = -1;
  const unsigned char* map_ = nullptr;
  std::size_t size_ = 0;
};

// Adds the records of `added` (keys new to the set) to the set in dir,
// as the engine would, with the least I/O: per index one binary search
// per record and one write of the index from the first entry that moves
// to its end; the data file appended to. With `durable`, each file it
// wrote is then synced once.
void floor_add(const std::string& dir, const records& added,
               bool durable = false);

// A pack done directly: read the data file, drop the deleted records,
// sort both indices stably, write the three files.
void floor_pack(const std::string& dir, const set_format& f);

}  // namespace bench
