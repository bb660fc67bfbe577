// journal.h: all or nothing for the two jobs, in a few syncs per run.
//
// A run is one transaction. Nothing that a job changes reaches a file
// while the run works: every module that changes files (the record sets,
// the orders files, the transaction counters, the netmail session) keeps
// its changes in memory, where its own reads see them, and joins the run
// as a journal_part. Inside the run each inbound message is a savepoint:
// a message that fails is rolled back in memory and the run goes on.
//
// journal_commit then, in this order:
//   1. collects every part's changes (journal_changes) and notes how to
//      undo them: old lengths of files that grow, old bytes of ranges
//      overwritten (read by the journal itself), files made (written
//      unnamed now, known by their identity), files replaced, record sets
//      to mend; writes these notes in one piece to velmora.journal.new in
//      the base path, syncs it and renames it to velmora.journal, then
//      syncs the filesystems of the node (one syncfs apiece);
//   2. writes the changes: in place, made files linked to their names,
//      replaced files kept under a backup name, netmails under a name no
//      tosser reads;
//   3. syncs each filesystem that was written to (one syncfs apiece);
//   4. writes the commit mark into the journal and syncs it: from here on
//      the run stands;
//   5. gives each new netmail its number, removes what only the undo
//      needed (backups, twins) and the journal.
// No part writes a file of its own: what a change writes, and how it is
// undone, is the journal's alone.
// A failure in 1 or 2 plays the notes backwards at once, so the files are
// what they were before the run, and the run ends with 3.
//
// journal_recover, called under the run lock before anything else, finds
// a journal left by a stopped run: without its commit mark it is played
// backwards (a journal never renamed into place is dropped: nothing was
// written before it was); with it, step 5 is finished. A journal that
// does not hold together, or names a file outside the node, is refused
// before anything is touched.
// Record sets whose indices the undo touched are mended from their data
// files by the caller's mend function.
//
// Notes carry the file's identity (device and inode): an undo never
// touches a file that has been replaced since. Playing the notes again
// after a stop or failure of the recovery itself finishes the same undo.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common.h"

// Name of the journal in the base path.
inline constexpr char kJournalName[] = "velmora.journal";
// The journal while it is being written, before it is renamed into place.
inline constexpr char kJournalNewName[] = "velmora.journal.new";

// Called by journal_recover for every record set that an undo touched:
// `dir` is the set's directory (the base path or a game's), `stem` its
// name ("user", "player", "pfleet", "joinrq"). 0 when mended.
using journal_mend_fn = int (*)(const char* dir, const char* stem);

class journal_part;
bool journal_join(journal_part* part);

// Where a change's bytes come from: `held`, or, when `make` is set, made
// while the journal writes them and handed to `put` piece by piece (a long
// index streamed from a set's maps, a packed file); false from put or make
// fails the commit.
using journal_put = std::function<bool(const void* p, std::size_t n)>;
// Set like a std::function, and held apart only when set: most changes
// hold their bytes, and an empty function in each would cost a run that
// marks and answers ten thousand messages half a megabyte.
class journal_maker {
 public:
  using fn = std::function<bool(const journal_put& put)>;
  journal_maker() = default;
  // Not for a journal_maker, which is moved as one.
  template <class F, class = std::enable_if_t<
                         !std::is_same_v<std::decay_t<F>, journal_maker>>>
  journal_maker& operator=(F&& f) {
    f_ = std::make_unique<fn>(std::forward<F>(f));
    return *this;
  }
  explicit operator bool() const { return f_ && *f_; }
  bool operator()(const journal_put& put) const { return (*f_)(put); }

 private:
  std::unique_ptr<fn> f_;
};
struct journal_bytes {
  std::string held;
  journal_maker make;
};

// A file's identity (device and inode) as a part saw it when it read it.
struct journal_id {
  uint64_t dev = 0, ino = 0;
};

// What the parts of a run hand the journal at its commit. A descriptor,
// where given, is one the part holds open on that very file for the whole
// run: the journal takes the file's identity from it and writes through
// it. Without one the journal opens the file by name, never through a
// link, when it notes the change and again when it writes it, and holds
// only a few such files open at a time: a file that is no longer the one
// noted gives up the commit. Each call may throw std::bad_alloc, which
// gives up the commit (9).
class journal_changes {
 public:
  // Writes b at `from`, the file's length before the run (the end a part
  // read): an undo cuts the file back to `from`. Appends to one file are
  // written one after the other, from the same `from`.
  void append(const std::string& path, uint64_t from, journal_bytes b,
              int fd = -1);
  // Overwrites b.held at `off`: the journal reads the old bytes there
  // itself for the undo (and cuts back what it wrote past the old end).
  void write(const std::string& path, uint64_t off, journal_bytes b,
             int fd = -1);
  // The same, of the very file `was`: a file now under the name that is
  // not that one gives up the commit.
  void write(const std::string& path, uint64_t off, journal_bytes b,
             journal_id was);
  // An index of the record set `stem` in `dir`, rewritten from `off` to
  // its new end (the file is cut there): derived from the set's data file,
  // so no old bytes are kept: an undo mends the set from its data.
  void derive(const std::string& path, uint64_t off, journal_bytes b,
              const std::string& dir, const char* stem, int fd = -1);
  // Makes `path`, whose name must be free, holding b, mode `mode`: written
  // as an unnamed file (O_TMPFILE) in its directory and linked to its name
  // at the write; where the filesystem has no O_TMPFILE, a twin of the
  // run's own is written, linked and removed after the commit. An undo
  // removes `path` if it is still that file.
  void create(const std::string& path, journal_bytes b, mode_t mode = 0644);
  // Puts a new file holding b in `path`'s place; the old one is kept under
  // a backup name until the run stands, and an undo puts it back. Without
  // an old file it is a create.
  void replace(const std::string& path, journal_bytes b, mode_t mode = 0644);
  // A netmail: written at the write under a name no tosser reads, given
  // its number `path` (or the next free one, never over a file) once the
  // commit mark is durable; an undo removes it.
  void post(const std::string& path, journal_bytes b);

  // The journal's own view of one change. A run hands over one for every
  // message it marks and every reply it posts, so an item is kept small
  // and the list grows in blocks: never a copy of it all, never half of
  // it again unused.
  struct item {
    struct set_of {
      std::string dir, stem;
    };
    std::string path;
    journal_bytes bytes;
    uint64_t off = 0;
    std::unique_ptr<set_of> set;  // derive: the record set
    int fd = -1;
    bool expect = false;  // `was` is the file the part read
    journal_id was;
    mode_t mode = 0644;
    char kind = 0;  // 'a', 'w', 'd', 'c', 'r', 'p' as the calls above
  };
  std::deque<item> items;
};

// A module's share in the run's transaction.
class journal_part {
 public:
  virtual ~journal_part() = default;
  // A message begins: remember the state to go back to.
  virtual void savepoint() {}
  // The message failed: back to the state of the savepoint.
  virtual void rollback() {}
  // The message stands: forget the savepoint.
  virtual void release() {}
  // Hands over, through c, everything the run changed in this part:
  // 0, or 3 (9 when memory runs out) to give up the commit. Called once
  // per commit; what a `make` refers to stays valid until finish().
  virtual int changes(journal_changes& c) = 0;
  // The end of a commit: with `committed` the changes are the files' own
  // now; without, the files have been put back and every pending change
  // is dropped. Either way the part starts afresh.
  virtual void finish(bool committed) = 0;
};

// The undo log of a part's share in the run's one savepoint (a message).
// A change hands keep() what it is about to replace before it changes
// anything; rollback gives those back, newest first, through revert, and
// then calls rolled_back. finish lets the part drop() what it holds, then
// forgets it all.
template <class Undo>
class journal_undo : public journal_part {
 public:
  // Takes part in the current run, once: on the first change of a run.
  // Outside a run it stays out, and joins the next on its next change.
  void join() {
    if (!joined_) joined_ = journal_join(this);
  }
  bool joined() const { return joined_; }
  // Outside a savepoint nothing is rolled back, so nothing is kept.
  // May throw std::bad_alloc before anything is changed.
  void keep(Undo u) {
    if (in_savepoint_) undo_.push_back(std::move(u));
  }
  // Whether keep() keeps: a part that builds a costly undo asks first.
  bool keeping() const { return in_savepoint_; }
  // Room for n more kept changes, growing by half again each time, so
  // that keeping them cannot fail half-way through a change. Made outside
  // a savepoint too: the change's first step may join the run inside one.
  void keep_room(std::size_t n) {
    if (undo_.capacity() - undo_.size() >= n) return;
    std::size_t want = undo_.size() + n;
    undo_.reserve(want + want / 2);
  }
  // How much is kept now, and back to that: a call that fails half-way
  // inside a savepoint takes back its own steps.
  std::size_t mark() const { return undo_.size(); }
  void undo_to(std::size_t mark) {
    while (undo_.size() > mark) {
      revert(undo_.back());
      undo_.pop_back();
    }
  }

  void savepoint() final {
    undo_.clear();
    in_savepoint_ = true;
  }
  void rollback() final {
    undo_to(0);
    in_savepoint_ = false;
    rolled_back();
  }
  void release() final {
    undo_.clear();
    in_savepoint_ = false;
  }
  void finish(bool committed) final {
    drop(committed);
    forget();
    undo_.clear();
    in_savepoint_ = false;
    joined_ = false;
  }

 protected:
  // Takes one change back.
  virtual void revert(const Undo& u) = 0;
  // After a rollback has taken everything back, outside the savepoint:
  // what the part makes again for the run (nothing is kept of it).
  virtual void rolled_back() {}
  // The end of the run, before the log is forgotten: close what the part
  // holds open.
  virtual void drop(bool /*committed*/) {}

 private:
  // What a store forgets of its own after drop().
  virtual void forget() {}

  std::vector<Undo> undo_;
  bool in_savepoint_ = false;
  bool joined_ = false;
};

// A part that holds its run's changes in memory as its state per file or
// directory (`held`, by name; entries stay where they are, so undo
// records may point into them), forgotten at the end of the run.
template <class State, class Undo>
class journal_store : public journal_undo<Undo> {
 public:
  std::map<std::string, State> held;

 private:
  void forget() final { held.clear(); }
};

// Outside a run, a module's writing call is a run of its own, on the
// journal in `base` (the directory of what it changes), committed by
// done(); inside a run this does nothing and done(rc) gives rc back.
class journal_auto {
 public:
  explicit journal_auto(const std::string& base,
                        journal_mend_fn mend = nullptr);
  ~journal_auto();  // aborts a run of its own that done() did not end
  journal_auto(const journal_auto&) = delete;
  journal_auto& operator=(const journal_auto&) = delete;
  // rc when it is not RC_OK, else the commit's answer (or why the run of
  // its own could not begin: a journal is still there).
  int done(int rc);
  // Whether this is a run of its own, not yet ended by done().
  bool own() const { return own_; }

 private:
  bool own_ = false;
  int begun_ = RC_OK;
};

// What journal_recover found.
enum journal_found {
  JOURNAL_NONE = 0,      // no stopped run: nothing was left
  JOURNAL_UNDONE = 1,    // a stopped run was undone
  JOURNAL_FINISHED = 2,  // a stopped run's commit was finished
};

// At the start of a run, under the lock: RC_OK, and *found (when given)
// says what was left; or RC_NOFILE, the journal could not be read or
// played (nothing may run on the node then, and nothing was touched if it
// does not hold together: journal_why says why). `dirs` are the node's
// directories as configured (the netmail area, the games of
// gamelist.data; the base path is one anyway): a note naming a file
// anywhere else stops the recovery. Relative ones are taken from the
// directory the stopped run ran in, or from the base path.
int journal_recover(const char* base, journal_mend_fn mend,
                    const std::vector<std::string>& dirs,
                    journal_found* found = nullptr);
// Why the last journal_recover or journal_begin answered RC_NOFILE, for
// the sysop.
const char* journal_why();
// What journal_recover would find, touching nothing: RC_OK, with *found
// JOURNAL_NONE (no journal), or JOURNAL_UNDONE / JOURNAL_FINISHED for a
// whole journal it would undo or finish (*what: its size in notes); or
// RC_NOFILE for one it would refuse (*what: why).
int journal_examine(const char* base, const std::vector<std::string>& dirs,
                    journal_found* found, std::string* what);

// Opens the run's transaction for the base path. 0 or 3 (a journal of an
// earlier run is still there: journal_recover first).
int journal_begin(const char* base, journal_mend_fn mend);
// A part takes part in the current run from now until its end (once):
// true, or false when no run is open.
bool journal_join(journal_part* part);

// One message: savepoint, then release when it stands, or rollback.
void journal_savepoint();
void journal_release();
void journal_rollback();

// Commits the run: 0; or 3 (9) when it could not, with every file as it
// was before the run and every part's pending changes dropped. Without
// any change it writes nothing and syncs nothing. The transaction ends.
int journal_commit();
// Drops the run's pending changes without writing anything.
void journal_abort();
