// quivcli.cpp: the engine's commands and messages.
#include "quivcli.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "detail.h"
#include "engfiles.h"
#include "engio.h"
#include "fileio.h"
#include "galaxy.h"
#include "gstate.h"
#include "journal.h"
#include "orders.h"
#include "recsets.h"
#include "report.h"
#include "velmora.h"

static int quivcli_default_rename(const char* from, const char* to) {
  return fio_rename(from, to);
}
quivcli_rename_fn quivcli_rename = quivcli_default_rename;

namespace {

constexpr const char* kId = "Quivarin/LX 1.00";
constexpr const char* kOperatorLog = "operator.log";
// An earlier version kept the commit mark in the work directory as this.
constexpr const char* kOldCommit = "commit";
// The mark is written under this name in the work directory and renamed
// into place, so that it is never seen half written.
constexpr const char* kCommitTemp = "commit.tmp";
constexpr const char* kNotes = "notes";
// The longest base path the front-end takes.
constexpr std::size_t kMaxBase = kPathSize - 1;

// ------------------------------------------------------------ messages
// Every line the program prints, in the front-end's manner: a status
// character ('!' error, '?' warning, '*' main event), a blank, the text.

void say(char prefix, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void say(char prefix, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::printf("%c %s\n", prefix, text);
}

void banner() {
  std::setbuf(stdout, nullptr);
  std::printf("\n%s\n", kId);
  std::printf("Reference engine for the Quivarin play-by-mail game\n\n");
}

void help() {
  static const char* const kLines[] = {
      "usage: quivarin <command> <gamedir> [<switches>]",
      "",
      "commands =",
      "    init        make a new galaxy from the game's detail file",
      "    turn        run one turn: orders in, reports out",
      "    show        show the galaxy, empires and fleets",
      "    ?           request this help",
      "",
      "switches =",
      "    -seed <n>   seed of the new galaxy (init only)",
      "    -path <p>   the front-end's base path: hold its run lock",
  };
  for (const char* line : kLines) std::printf("%s\n", line);
}

int command_line_error() {
  say('!', "Command line error: type 'quivarin ?' for help");
  return RC_BADLINE;
}

bool is_file(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// -path must name the front-end's base path as the front-end takes it:
// any other text makes a lock file that no velmora run looks at, and the
// engine would run beside an active velmora in. Checked before any file
// is touched; 0 or 10.
int check_base(const std::string& base) {
  if (!base.empty() && base.back() != '/') {
    say('!',
        "Command line error: -path %s does not end with /: the lock would be "
        "%s%s, which "
        "no velmora run looks at",
        base.c_str(), base.c_str(), kRunLockFile);
    return RC_BADLINE;
  }
  if (base.size() > kMaxBase) {
    say('!',
        "Command line error: -path %s is longer than %zu characters: velmora "
        "takes no "
        "such base path",
        base.c_str(), kMaxBase);
    return RC_BADLINE;
  }
  if (!is_file(base + kConfigFile)) {
    say('!',
        "Command line error: -path %s holds no %s: it is not "
        "velmora's base path",
        base.empty() ? "\"\"" : base.c_str(), kConfigFile);
    return RC_BADLINE;
  }
  return RC_OK;
}

// -------------------------------------------------------- command line

enum Command { kNone, kInit, kTurn, kShow, kHelp, kError };

struct Args {
  Command cmd = kNone;
  std::string dir;
  bool seeded = false;
  uint64_t seed = 0;
  bool locked_node = false;
  std::string base;
};

Args failed() {
  Args a;
  a.cmd = kError;
  return a;
}

Args parse(int argc, char** argv) {
  Args a;
  // A "?" anywhere asks for the help, as for the front-end, whatever
  // else the line holds; a switch's value is not a "?".
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-seed") == 0 || strcasecmp(argv[i], "-path") == 0)
      ++i;
    else if (std::strcmp(argv[i], "?") == 0)
      a.cmd = kHelp;
  }
  if (a.cmd == kHelp) return a;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (strcasecmp(w, "-seed") == 0) {
      const char* v = i + 1 < argc ? argv[++i] : "";
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), a.seed);
      if (ec != std::errc() || *p != '\0' || !*v) return failed();
      a.seeded = true;
    } else if (strcasecmp(w, "-path") == 0) {
      if (i + 1 >= argc) return failed();
      a.locked_node = true;
      a.base = argv[++i];
    } else if (a.cmd == kNone) {
      if (strcasecmp(w, "init") == 0)
        a.cmd = kInit;
      else if (strcasecmp(w, "turn") == 0)
        a.cmd = kTurn;
      else if (strcasecmp(w, "show") == 0)
        a.cmd = kShow;
      else
        return failed();
    } else if (!have_dir) {
      a.dir = w;
      have_dir = true;
    } else {
      return failed();
    }
  }
  if (a.cmd == kNone) return a;
  if (!have_dir || a.dir.empty() || (a.seeded && a.cmd != kInit))
    return failed();
  if (a.dir.back() != '/') a.dir += '/';
  return a;
}

// ---------------------------------------------------------------- locks

// A lock file made only if absent and held locked (flock) while the run
// works, the front-end's way; one that a stopped run left is taken over.
class Lock {
 public:
  int take(const std::string& name) {
    bool stale = false;
    int rc = velmora_lockfile(name.c_str(), &fd_, &stale);
    if (rc != RC_OK) return rc;
    name_ = name;
    if (stale)
      say('?', "%s was left by a stopped run: taken over", name.c_str());
    return RC_OK;
  }
  ~Lock() {
    if (!name_.empty()) velmora_unlockfile(name_.c_str(), fd_);
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The files of a run of the front-end that was stopped are as that run
// left them until its journal is played back: a turn must not carry out
// orders that the front-end then takes back (and takes in again).
int play_back(const std::string& base) {
  const recsets_voice voice{
      [](const char* path) {
        say('*', "Stopped run undone from %s%s", path, kJournalName);
      },
      [](const char* path) {
        say('*', "Stopped run's changes completed from %s%s", path,
            kJournalName);
      },
      [](const char* path, const char* why) {
        say('!', "Cannot play back %s%s: nothing done", path, kJournalName);
        say('!', "Journal kept: %s", why);
      }};
  return recsets_recover(base.c_str(), nullptr, voice);
}

int take_locks(const Args& a, Lock* node, Lock* game) {
  if (a.locked_node) {
    int rc = node->take(a.base + kRunLockFile);
    if (rc == RC_EXISTS)
      say('!', "Velmorant running: %s%s exists", a.base.c_str(), kRunLockFile);
    if (rc == RC_NOFILE)
      say('!', "Cannot create file %s%s", a.base.c_str(), kRunLockFile);
    if (rc != RC_OK) return rc;
    if (rc = play_back(a.base); rc != RC_OK) return rc;
  }
  int rc = game->take(a.dir + kGameLock);
  if (rc == RC_EXISTS)
    say('!', "Quivarin already running: %s%s exists", a.dir.c_str(), kGameLock);
  if (rc == RC_NOFILE)
    say('!', "Cannot create file %s%s", a.dir.c_str(), kGameLock);
  return rc;
}

// ------------------------------------------------------------- settings

struct Settings {
  std::string name;
  galmake make;
  galrules rules;
};

struct DetailClose {
  void operator()(detail* d) const { detail_close(d); }
};

int read_settings(const std::string& dir, Settings* s) {
  detail* raw = nullptr;
  int rc = detail_open(&raw, dir.c_str());
  if (rc == RC_NOFILE)
    say('!', "Cannot open detail file %s%s", dir.c_str(), kDetailFile);
  if (rc == RC_BADLINE)
    say('!', "Bad command in detail file %s%s", dir.c_str(), kDetailFile);
  if (rc == RC_NOMEMORY)
    say('!', "Out of memory reading %s%s", dir.c_str(), kDetailFile);
  if (rc != RC_OK) return rc;
  std::unique_ptr<detail, DetailClose> d(raw);
  char name[kDetailNameSize];
  s->name = detail_getname(name, d.get());
  s->make.planets = detail_getplanets(d.get());
  s->make.xmin = detail_getxmin(d.get());
  s->make.xmax = detail_getxmax(d.get());
  s->make.ymin = detail_getymin(d.get());
  s->make.ymax = detail_getymax(d.get());
  s->rules.maxdist = detail_getmaxdist(d.get());
  s->rules.speed = detail_getspeed(d.get());
  s->rules.moves = detail_getmoves(d.get()) != 0;
  s->rules.prod = detail_getprod(d.get()) != 0;
  s->rules.vict = detail_getvict(d.get()) != 0;
  s->rules.orders = detail_getorders(d.get()) != 0;
  // The detail file allows any non-zero value; fleets need a forward
  // speed and a positive range to be of any use.
  if (s->rules.speed < 1 || s->rules.maxdist < 1) {
    say('!',
        "Bad settings in detail file %s%s: speed and maxdist must be "
        "positive",
        dir.c_str(), kDetailFile);
    return RC_BADLINE;
  }
  return RC_OK;
}

int load_galaxy(const std::string& dir, galaxy* g) {
  int rc = gstate_load(g, dir);
  if (rc == RC_NOFILE)
    say('!', "Cannot open galaxy file %s%s (run 'quivarin init' first)",
        dir.c_str(), kStateFile);
  if (rc == RC_BADHEADER)
    say('!', "Damaged galaxy file %s%s", dir.c_str(), kStateFile);
  return rc;
}

// ------------------------------------------------------------------ init

int run_init(const Args& a) {
  Lock node, game;
  if (int rc = take_locks(a, &node, &game); rc != RC_OK) return rc;
  Settings s;
  if (int rc = read_settings(a.dir, &s); rc != RC_OK) return rc;
  if (gstate_exists(a.dir)) {
    say('!', "Galaxy exists already: %s%s", a.dir.c_str(), kStateFile);
    return RC_EXISTS;
  }
  s.make.seed = a.seeded ? a.seed
                         : (static_cast<uint64_t>(std::time(nullptr)) << 20) ^
                               static_cast<uint64_t>(::getpid());
  galaxy g;
  std::string why;
  if (galaxy_make(&g, s.make, &why) != RC_OK) {
    say('!', "Cannot make the galaxy of %s%s: %s", a.dir.c_str(), kDetailFile,
        why.c_str());
    return RC_BADLINE;
  }
  if (gstate_save(g, a.dir) != RC_OK) {
    say('!', "Cannot write galaxy file %s%s", a.dir.c_str(), kStateFile);
    return RC_NOFILE;
  }
  say('*', "Galaxy of %zu planets made for game %s (seed %" PRIu64 ")",
      g.planets.size(), s.name.c_str(), g.seed);
  return RC_OK;
}

// ------------------------------------------------------------------ turn

// The operator's messages are kept in a plain log: one heading line, the
// text with its carriage returns made into line ends, and a blank line.
// They are written beside the turn's other new files first and added to
// the log when the files are put in place.
bool write_notes(const std::string& work, int32_t turn,
                 const std::vector<galnote>& notes) {
  if (notes.empty()) return true;
  engio_step();
  std::FILE* raw = common_fopen((work + kNotes).c_str(), "wb");
  if (!raw) return false;
  FilePtr f(raw);
  bool ok = true;
  for (const galnote& n : notes) {
    std::string text = n.text;
    for (char& c : text)
      if (c == '\r') c = '\n';
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::string entry = "Turn " + std::to_string(turn) + ", message from " +
                        n.sender + ":\n" + text + "\n";
    ok = std::fwrite(entry.data(), 1, entry.size(), f.get()) == entry.size() &&
         ok;
  }
  engio_step();  // the buffered text goes out here
  return std::fclose(f.release()) == 0 && ok;
}

bool exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

long long file_size(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size)
                                        : 0;
}

// Removes a file if it is there; a step only when there is something to
// remove.
void remove_file(const std::string& name) {
  if (!exists(name)) return;
  engio_step();
  fio_unlink(name.c_str());
}

// Adds the turn's notes to the operator's log, which held `at` bytes when
// the turn was decided (-1: not known). Whatever a stopped run appended
// after them is cut first, so the notes go in once however often a stop
// falls in between.
bool append_notes(const std::string& dir, const std::string& work,
                  long long at) {
  std::string notes;
  {
    FilePtr f(common_fopenfile((work + kNotes).c_str(), "rb"));
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
      notes.append(buf, n);
    if (std::ferror(f.get())) return false;
  }
  const std::string log = dir + kOperatorLog;
  if (at >= 0 && file_size(log) > at) {
    engio_step();
    if (fio_truncate(log.c_str(), static_cast<off_t>(at)) != 0) return false;
  }
  engio_step();
  std::FILE* raw = common_fopen(log.c_str(), "ab");
  if (!raw) return false;
  FilePtr f(raw);
  bool ok = std::fwrite(notes.data(), 1, notes.size(), f.get()) == notes.size();
  engio_step();
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) return false;
  engio_step();
  return fio_unlink((work + kNotes).c_str()) == 0;
}

// Keeps the report that is about to be replaced as report.old, in case
// the front-end's out run was missed; report.data itself never goes away.
// Run again after a stop, it keeps the same report: the new one is not
// in place before the turn's own rename.
void keep_old_report(const std::string& dir) {
  std::string cur = dir + kReportFile;
  std::string tmp = dir + "report.old.tmp";
  remove_file(tmp);
  if (!exists(cur)) return;
  engio_step();
  if (fio_link(cur.c_str(), tmp.c_str()) == 0) {
    engio_step();
    fio_rename(tmp.c_str(), (dir + "report.old").c_str());
    // A rename between two names of one file does nothing: report.old was
    // this report already, kept by a run that was stopped after it.
    remove_file(tmp);
  }
}

void clear_work(const std::string& work) {
  // The galaxy's own temporary too: gstate_save writes it beside the file.
  const std::string state_temp = std::string(kStateFile) + ".tmp";
  for (const char* n :
       {kReportFile, kOrdersFile, kStateFile, state_temp.c_str(), kNotes,
        kCommitTemp, kOldCommit, kJournalName, kJournalNewName})
    remove_file(work + n);
  if (exists(work)) {
    engio_step();
    fio_rmdir(work.c_str());
  }
}

bool sync_path(const std::string& name, int flags) {
  int fd = fio_open(name.c_str(), flags);
  if (fd < 0) return false;
  engio_step();
  bool ok = fio_fsync(fd) == 0;
  fio_close(fd);
  return ok;
}

// Makes the names created, renamed or removed in a directory durable.
bool sync_dir(const std::string& dir) {
  return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

// What a commit mark holds: whether orders were on, how many the turn
// consumed (orders appended after a stopped run are carried over when it
// is completed) and the operator log's size at the decision.
struct Mark {
  bool orders_on = false;
  std::size_t consumed = 0;
  long long logsize = -1;  // -1: not known (a mark of an earlier version)
};

// The mark is written whole under a temporary name and renamed into the
// game's directory, so that a stop leaves no mark or a whole one; the
// work files it stands for are on the disk before it.
bool write_commit(const std::string& dir, const std::string& work,
                  const Mark& m) {
  for (const char* n : {kReportFile, kOrdersFile, kNotes})
    if (exists(work + n) && !sync_path(work + n, O_RDONLY)) return false;
  if (!sync_dir(work)) return false;
  const std::string temp = work + kCommitTemp;
  engio_step();
  FilePtr f(common_fopen(temp.c_str(), "wb"));
  if (!f) return false;
  engio_step();
  bool ok = std::fprintf(f.get(), "%d %zu %lld\n", m.orders_on ? 1 : 0,
                         m.consumed, m.logsize) > 0;
  ok = std::fflush(f.get()) == 0 && ok;
  engio_step();
  ok = fio_fsync(::fileno(f.get())) == 0 && ok;
  ok = std::fclose(f.release()) == 0 && ok;
  if (ok) engio_step();
  if (!ok || fio_rename(temp.c_str(), (dir + kCommitMark).c_str()) != 0) {
    fio_unlink(temp.c_str());
    return false;
  }
  return sync_dir(dir);
}

// Puts the decided turn's files in place, each by a rename; one that was
// renamed already is not in the work directory any more. Completing a
// stopped run makes the orders file anew from the game's present one,
// which may have grown since; `known` false (a damaged mark) puts the
// work's orders file in place as the turn wrote it. The mark goes last:
// until then a stop leaves a turn that the next run completes.
int put_in_place(const std::string& dir, const std::string& work,
                 const std::string& mark, const Mark& m, bool completing,
                 bool known = true) {
  if (completing && known && m.orders_on && exists(work + kOrdersFile)) {
    int rc = engio_neworders(work, dir, m.consumed);
    if (rc != RC_OK) return rc;
  }
  // Before the new report is in place, whichever run gets there; after
  // it, a report.old.tmp can only be a leftover.
  if (exists(work + kReportFile))
    keep_old_report(dir);
  else
    remove_file(dir + "report.old.tmp");
  for (const char* n : {kReportFile, kStateFile, kOrdersFile}) {
    if (!exists(work + n)) continue;
    engio_step();
    if (quivcli_rename((work + n).c_str(), (dir + n).c_str()) != 0)
      return RC_NOFILE;
  }
  if (exists(work + kNotes) && !append_notes(dir, work, m.logsize))
    return RC_NOFILE;
  if (!sync_dir(dir)) return RC_NOFILE;
  clear_work(work);
  remove_file(mark);
  return RC_OK;
}

// A commit mark is a turn that was stopped while its files were put in
// place: it is completed. A work directory without one is a turn that
// never counted, and its leftovers go. Answers 0 (nothing to complete),
// 1 (completed) or a failure code.
int finish_interrupted(const std::string& dir) {
  const std::string work = engio_workdir(dir);
  // An earlier version kept the mark in the work directory.
  std::string mark = dir + kCommitMark;
  if (!exists(mark)) mark = work + kOldCommit;
  if (!exists(mark)) {
    if (exists(work)) clear_work(work);
    return RC_OK;
  }
  Mark m;
  bool known = false;
  {
    FilePtr f(common_fopenfile(mark.c_str(), "rb"));
    char line[96] = "";
    int orders_on = -1;
    unsigned long long consumed = 0;
    long long logsize = -1;
    char tail = 0;
    if (f && common_readline(f.get(), line, sizeof line - 1, false)) {
      int n = std::sscanf(line, "%d %llu %lld%c", &orders_on, &consumed,
                          &logsize, &tail);
      if (n < 4)
        n = std::sscanf(line, "%d %llu%c", &orders_on, &consumed, &tail) == 3
                ? 2
                : 0;
      known = (n == 4 || n == 2) && tail == '\n' &&
              (orders_on == 0 || orders_on == 1) && logsize >= -1;
    }
    m.orders_on = orders_on == 1;
    m.consumed = static_cast<std::size_t>(consumed);
    m.logsize = logsize;
  }
  if (!known) {
    // Only an earlier version, stopped while it wrote the mark, or a
    // damaged disk leaves one like this. With the report and the galaxy
    // still in the work directory nothing was put in place: the turn is
    // undone and runs again. Otherwise the rest goes in as it stands.
    if (exists(work + kReportFile) && exists(work + kStateFile)) {
      say('?',
          "Damaged commit mark %s: nothing of that turn was in place; it is "
          "undone",
          mark.c_str());
      remove_file(mark);
      clear_work(work);
      return RC_OK;
    }
    say('?',
        "Damaged commit mark %s: the rest of that turn is put in place as it "
        "was "
        "written; orders that came after it may be lost",
        mark.c_str());
    m = Mark{};
    m.orders_on = exists(work + kOrdersFile);
  }
  int rc = put_in_place(dir, work, mark, m, true, known);
  if (rc != RC_OK) {
    say('!', "Cannot complete the interrupted turn of %s", dir.c_str());
    return rc;
  }
  say('*',
      "Completed the turn that a stopped run had decided in %s; no new turn "
      "run",
      dir.c_str());
  return 1;
}

int run_turn(const Args& a) {
  Lock node, game;
  if (int rc = take_locks(a, &node, &game); rc != RC_OK) return rc;
  // A stopped run's decided turn is completed first; it is this run's turn.
  if (int rc = finish_interrupted(a.dir); rc != RC_OK)
    return rc == 1 ? RC_OK : rc;
  Settings s;
  if (int rc = read_settings(a.dir, &s); rc != RC_OK) return rc;
  galaxy g;
  if (int rc = load_galaxy(a.dir, &g); rc != RC_OK) return rc;
  if (g.over) {
    say('!', "Game %s is over: %s has won; no turn run", s.name.c_str(),
        g.victor.c_str());
    return RC_NOTHING;
  }
  std::vector<galorder> orders;
  bool missing = false;
  std::size_t cut = 0;
  if (s.rules.orders) {
    int rc = engio_readorders(a.dir, &orders, &missing, &cut);
    if (rc == RC_NOFILE)
      say('!', "Cannot open file %s%s", a.dir.c_str(), kOrdersFile);
    if (rc == RC_BADHEADER)
      say('!', "Bad orders file %s%s", a.dir.c_str(), kOrdersFile);
    if (rc == RC_NOMEMORY)
      say('!', "Out of memory reading %s%s", a.dir.c_str(), kOrdersFile);
    if (rc != RC_OK) return rc;
  }
  galturn t;
  galaxy_turn(&g, s.rules, orders, &t);

  // Everything new is written in the work directory first; only when all
  // of it stands are the game's files replaced, each by a rename.
  const std::string work = engio_workdir(a.dir);
  if (!exists(work)) engio_step();
  if (fio_mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) {
    say('!', "Cannot create directory %s", work.c_str());
    return RC_NOFILE;
  }
  int rc = engio_writereport(work, t.events);
  if (rc != RC_OK) {
    say('!', "Cannot write file %s%s", work.c_str(), kReportFile);
    clear_work(work);
    return rc == RC_NOMEMORY ? rc : RC_NOFILE;
  }
  if (s.rules.orders &&
      (rc = engio_neworders(work, a.dir, orders.size())) != RC_OK) {
    say('!', "Cannot write file %s%s", work.c_str(), kOrdersFile);
    clear_work(work);
    return rc == RC_NOMEMORY || rc == RC_BADHEADER ? rc : RC_NOFILE;
  }
  if (gstate_save(g, work) != RC_OK) {
    say('!', "Cannot write file %s%s", work.c_str(), kStateFile);
    clear_work(work);
    return RC_NOFILE;
  }
  if (!write_notes(work, g.turn, t.notes)) {
    say('!', "Cannot write file %s%s", work.c_str(), kNotes);
    clear_work(work);
    return RC_NOFILE;
  }
  Mark mark;
  mark.orders_on = s.rules.orders;
  mark.consumed = orders.size();
  mark.logsize = file_size(a.dir + kOperatorLog);
  if (!write_commit(a.dir, work, mark)) {
    say('!', "Cannot write file %s%s", a.dir.c_str(), kCommitMark);
    remove_file(a.dir + kCommitMark);
    clear_work(work);
    return RC_NOFILE;
  }
  // From here the turn is decided: a run stopped before all files are in
  // place is completed by the next run, never run twice or half.
  if (put_in_place(a.dir, work, a.dir + kCommitMark, mark, false) != RC_OK) {
    say('!', "Cannot replace the files of %s; the next turn run completes it",
        a.dir.c_str());
    return RC_NOFILE;
  }
  say('*', "Turn %d of game %s run: %zu orders, %zu reports", g.turn,
      s.name.c_str(), orders.size(), t.events.size());
  // A cut record cannot be carried out, and kept it would swallow the
  // orders appended after it; the sysop is told it was dropped.
  if (cut)
    say('?', "%zu bytes at the end of %s%s are no whole order: dropped", cut,
        a.dir.c_str(), kOrdersFile);
  if (!s.rules.orders)
    say('?', "Orders are switched off: %s%s left as it is", a.dir.c_str(),
        kOrdersFile);
  if (t.ignored)
    say('?', "%d orders from empires not in the game ignored", t.ignored);
  if (!t.notes.empty())
    say('*', "%zu messages for the operator in %s%s", t.notes.size(),
        a.dir.c_str(), kOperatorLog);
  if (g.over) say('*', "%s has won game %s", g.victor.c_str(), s.name.c_str());
  return RC_OK;
}

// ------------------------------------------------------------------ show

// Names came from players' netmail (through orders.data): control bytes
// are shown as velmoradm shows them, never sent to the terminal.
std::string shown(const std::string& name) {
  return common_printable(name, false);
}

int run_show(const Args& a) {
  galaxy g;
  if (int rc = load_galaxy(a.dir, &g); rc != RC_OK) return rc;
  Settings s;
  bool have_settings = read_settings(a.dir, &s) == RC_OK;
  std::printf("Game %s in %s\n", have_settings ? shown(s.name).c_str() : "?",
              a.dir.c_str());
  std::printf("Turns run %d, seed %" PRIu64
              ", next fleet %d, bounds %d..%d x %d..%d\n",
              g.turn, g.seed, g.nextfleet, g.xmin, g.xmax, g.ymin, g.ymax);
  if (have_settings) {
    const galrules& r = s.rules;
    std::printf(
        "maxdist %d, speed %d; movement %s, production %s, victory %s, orders "
        "%s\n",
        r.maxdist, r.speed, r.moves ? "on" : "off", r.prod ? "on" : "off",
        r.vict ? "on" : "off", r.orders ? "on" : "off");
  }
  if (g.over)
    std::printf("The game is over: %s has won.\n", shown(g.victor).c_str());

  struct Tally {
    int planets = 0, fleets = 0;
    int64_t ships = 0, prod = 0;
  };
  std::vector<Tally> tally(g.empires.size());
  for (const galplanet& p : g.planets) {
    if (p.owner < 0) continue;
    ++tally[p.owner].planets;
    tally[p.owner].ships += p.ships;
    tally[p.owner].prod += p.prod;
  }
  for (const galfleet& f : g.fleets) {
    ++tally[f.owner].fleets;
    tally[f.owner].ships += f.ships;
  }
  std::printf("\nEmpires (%zu):\n", g.empires.size());
  std::printf("  %-15s %7s %7s %7s %12s\n", "Name", "planets", "prodn",
              "fleets", "ships");
  for (std::size_t i = 0; i < g.empires.size(); ++i)
    std::printf("  %-15s %7d %7" PRId64 " %7d %12" PRId64 "\n",
                shown(g.empires[i].name).c_str(), tally[i].planets,
                tally[i].prod, tally[i].fleets, tally[i].ships);

  std::printf("\nPlanets (%zu):\n", g.planets.size());
  std::printf("  %-15s %6s %6s %5s %10s  %s\n", "Name", "x", "y", "prodn",
              "ships", "owner");
  for (const galplanet& p : g.planets)
    std::printf(
        "  %-15s %6d %6d %5d %10d  %s\n", shown(p.name).c_str(), p.x, p.y,
        p.prod, p.ships,
        p.owner >= 0 ? shown(g.empires[p.owner].name).c_str() : "(neutral)");

  std::printf("\nFleets under way (%zu):\n", g.fleets.size());
  std::printf("  %10s %-15s %-15s %-15s %10s %5s\n", "Fleet", "empire",
              "origin", "dest", "ships", "dist");
  for (const galfleet& f : g.fleets)
    std::printf("  %10d %-15s %-15s %-15s %10d %5d%s\n", f.fleetno,
                shown(g.empires[f.owner].name).c_str(),
                shown(g.planets[f.origin].name).c_str(),
                shown(g.planets[f.dest].name).c_str(), f.ships, f.remaining,
                f.returning ? "  scout going home" : "");
  return RC_OK;
}

}  // namespace

int quivcli_main(int argc, char** argv) {
  banner();
  Args a = parse(argc, argv);
  if (a.locked_node && a.cmd != kHelp && a.cmd != kError)
    if (int rc = check_base(a.base); rc != RC_OK) return rc;
  switch (a.cmd) {
    case kInit:
      return run_init(a);
    case kTurn:
      return run_turn(a);
    case kShow:
      return run_show(a);
    case kError:
      return command_line_error();
    default:
      help();
      return RC_OK;
  }
}
