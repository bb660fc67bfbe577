// faultrun.h: runs a job in a forked child with the I/O seam armed, so a
// test can fail, stop or cut the power at any one write-class call of a
// whole run and learn which call that was; and compares the node it
// leaves with the node of a clean run.
//
// The child counts every call that passes fio_hook. At call number `at`:
//   kFull   the call fails with ENOSPC, and from then on every create and
//           write fails too, as on a disk that stays full;
//   kEio    that one call fails with EIO, the rest succeed;
//   kStop   the child ends there (_exit), as a kill would end it;
//   kPowerSynced, kPowerNames
//           the power goes: the files under `root` are put back to what
//           the disk would hold, then the child ends. kPowerSynced keeps
//           of every file only what a sync made durable; kPowerNames
//           keeps every byte written but no directory change that was
//           not synced. Both keep a name only once its directory was
//           synced or a syncfs came (see faultrun.cpp).
// Without a mode the child only counts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fileio.h"

enum fault_mode { kCount, kFull, kEio, kStop, kPowerSynced, kPowerNames };

struct fault_plan {
  fault_mode mode = kCount;
  long at = 0;       // 1 for the first call
  std::string root;  // the power-loss modes: the tree the disk holds
};

struct fault_outcome {
  int status = -1;   // the job's result, kStopped, or -1 (a signal)
  long calls = 0;    // write-class calls the child made
  bool hit = false;  // the run reached call `at`; what that call was:
  fio_kind kind = FIO_WRITE;
  std::string path;
  std::string output;  // everything the child printed
};

// The status of a child that was stopped at its call.
constexpr int kStopped = 86;

// Forks; the child arms the hook by `plan`, sends its output to a file,
// runs `job` and ends with its result. `watch`, when given, runs in the
// child before every call (the one at `at` too), as another program
// looking at the files at that moment.
fault_outcome fault_run(const fault_plan& plan, const std::function<int()>& job,
                        const std::function<void()>& watch = {});

// A program's main in this process on `args` (words split at blanks)
// with "-path <base>", VELMORA unset.
int fault_main(int (*main)(int, char**), const char* program,
               const std::string& base, const std::string& args);
// The same for velmora_main.
int fault_velmora(const std::string& base, const std::string& args);

// The call after `n` to fail next, for a run of `total` calls: every one,
// but under a sanitizer, where a run is many times slower, or with
// VELMORA_FAULT_SAMPLE set (not to 0), a sample of about two dozen, the
// first and the last few among them.
long fault_next(long n, long total);
bool fault_sampled();

// The calls of a job's run that write its first change (its journal is in
// place before it) and its commit mark; 0 when it wrote no journal.
struct fault_journal {
  long changed = 0, marked = 0;
};
fault_journal fault_journal_calls(const std::function<int()>& job);
// The calls to stop a run at that leave its journal in place: every one
// from its first change to just past its mark; when sampled, half-way
// through the changes, at the mark and just past it.
std::vector<long> fault_journal_stops(const fault_journal& at);

// "call 17 (write /tmp/.../orders.data)" for a failure message.
std::string fault_where(const fault_plan& plan, const fault_outcome& out);

// ------------------------------------------------ the node, as compared
//
// Two nodes are the same when they hold the same files with the same
// bytes, but for what two clean runs may differ in: the log, the date and
// the MSGID serial of a posted netmail, the numbers under which netmails
// were posted (the program's <number>.msg files are compared as a
// collection; any other file in the area is a file like the rest), and
// the transaction numbers that joins drew (masked in orders.data and the
// join requests; each counter only never falls below the other node's).
// The base path in a file reads as "<base>", so that copies compare.

// The hashes of passwd.data differ from run to run (each has its salt):
// a view shows each line's user number with the one of these secrets its
// hash is made of, and the file's mode.
extern std::vector<std::string> fault_secrets;

struct node_view {
  std::map<std::string, std::string> files;  // by path below the base
  std::vector<std::string> posted;           // sorted
  std::map<std::string, int64_t> counters;   // transaction.data by path
};

node_view view_node(const std::string& base);
// What `got` lacks or holds apart from `want`, "" when nothing. With
// `extra_allowed`, files that only `got` holds are no difference.
std::string diff_nodes(const node_view& got, const node_view& want,
                       bool extra_allowed = false);

// Problems found, "" when none: every join order in a game's orders.data
// has its join request (same number and empire), no number is given
// twice, and the game's counter hands out none of them again.
std::string joins_tied(const std::string& base);
// Every netmail file is whole: its header and a text ended by its NUL.
std::string messages_whole(const std::string& netmail_dir);

// The tree of `from` as the tree of `to` (an empty directory), with the
// files' times and modes, and `from`'s base path in velmora.data and
// gamelist.data changed to `to`'s.
void copy_node(const std::string& from, const std::string& to);
