// velmoradm.cpp: the command line, the run lock, init and pack; check and
// the dumps are in admcheck.cpp and admshow.cpp.
#include "velmoradm.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "admrec.h"
#include "common.h"
#include "config.h"
#include "fileio.h"
#include "gamlst.h"
#include "journal.h"
#include "passwd.h"
#include "recfile.h"
#include "recsets.h"
#include "user.h"
#include "velmora.h"

namespace fs = std::filesystem;

// ---- the run lock ----

// Held for the life of a command that changes files, exactly as a job
// holds it, so that no velmora run works on the files meanwhile.
class adm_lock {
 public:
  explicit adm_lock(const std::string& path) : path_(path) {
    // The constructor cannot return a status, so the result is kept in rc_ and the object exists
    // even when the lock was not obtained. Whoever creates one must ask status() before changing
    // anything.
    rc_ = velmora_drop(path_.c_str());
    if (rc_ == RC_OK && velmora_tookover())
      std::printf("? %s%s was left by a stopped run: taken over\n",
                  path_.c_str(), kRunLockFile);
    if (rc_ == RC_OK) velmora_guard(path_.c_str());
  }
  ~adm_lock() {
    // Only a lock this object obtained is lifted. Without the test, a command refused because
    // another run is at work would remove that run's lock file on its way out.
    if (rc_ == RC_OK) velmora_lift(path_.c_str());
  }
  // 0 when held; else the exit status, after saying why.
  int status() const {
    // RC_EXISTS means that another run holds the lock; any other failure means that the lock file
    // could not be made.
    if (rc_ == RC_EXISTS) {
      std::fprintf(stderr,
                   "velmoradm: %s%s exists: another run holds it "
                   "(velmoradm check shows its age); nothing changed\n",
                   path_.c_str(), kRunLockFile);
      return ADM_EXISTS;
    }
    if (rc_ != RC_OK) {
      std::fprintf(stderr, "velmoradm: cannot create %s%s\n", path_.c_str(),
                   kRunLockFile);
      return ADM_NOFILE;
    }
    return ADM_OK;
  }

 private:
  std::string path_;
  int rc_;
};

// ---- init ----

static int adm_init(const std::string& dirarg, const std::string& name,
                    const std::vector<fidoaddr>& addrs,
                    const std::string& netmailarg) {
  // The base must end with a slash because file names are appended to it directly: "games" becomes
  // "games/", and the empty string becomes "./".
  std::string base = dirarg;
  if (base.empty()) base = "./";
  if (base.back() != '/') base += '/';
  // Without -netmail the directory lies below the base, so "games/" gives "games/netmail". Slashes
  // at the end are dropped, but a lone "/" is kept.
  std::string netmail = netmailarg.empty() ? base + "netmail" : netmailarg;
  while (netmail.size() > 1 && netmail.back() == '/') netmail.pop_back();
  // The log file is the base path and "velmora.log" unless configured.
  const std::size_t longest = kPathSize - 1;
  // The lengths are checked before anything is made on disk. One character of kPathSize is left
  // for the closing zero, as buffers of that size hold these paths.
  if (base.size() > longest || netmail.size() > longest ||
      base.size() + std::strlen(kDefaultLog) > longest) {
    std::fprintf(stderr,
                 "velmoradm: %s is too long: the base path, the netmail "
                 "directory and the log file name must each stay within %d "
                 "characters\n",
                 base.c_str(), kPathSize - 1);
    return ADM_BADLINE;
  }
  if (name.size() > kPersonSize - 1) {
    std::fprintf(stderr, "velmoradm: a name has at most %d characters\n",
                 kPersonSize - 1);
    return ADM_BADLINE;
  }
  // The result is not looked at; the test that follows decides. A directory that was there before
  // is therefore as good as a new one.
  fio_mkdirs(base.c_str());
  if (!adm_isdir(base)) {
    std::fprintf(stderr, "velmoradm: cannot make the directory %s\n",
                 base.c_str());
    return ADM_NOFILE;
  }
  // The lock file lies in the base directory, which must exist by now. Taking the lock before the
  // look for existing files keeps two init runs from both finding the place empty. Each return
  // below lifts it through the destructor.
  adm_lock lock(base);
  if (int rc = lock.status()) return rc;
  // One of the two files is enough to refuse, so a node of which only a part is left is not
  // written over either.
  for (const char* f : {kConfigFile, kGamelistFile}) {
    if (fs::exists(base + f)) {
      std::fprintf(stderr,
                   "velmoradm: %s%s exists: %s holds a node already; "
                   "nothing changed\n",
                   base.c_str(), f, base.c_str());
      return ADM_EXISTS;
    }
  }

  config_open(base.c_str());
  // Without -name the setter is not called and the configuration module's own value stands.
  if (!name.empty()) config_setname(name.c_str());
  config_setnetmail(netmail.c_str());
  // The list is written newest first; adding in reverse keeps the order
  // of the command line, so the first address given is the primary one.
  for (auto a = addrs.rbegin(); a != addrs.rend(); ++a) {
    if (config_addaka(a->zone, a->net, a->node, a->point) != RC_OK) {
      config_close();
      std::fprintf(stderr, "velmoradm: out of memory\n");
      return ADM_NOMEMORY;
    }
  }
  int rc = config_write(base.c_str());
  // The configuration is closed whether or not it was written; rc keeps the result for the test
  // below.
  config_close();
  if (rc != RC_OK) {
    std::fprintf(stderr, "velmoradm: cannot create %s%s\n", base.c_str(),
                 kConfigFile);
    return ADM_NOFILE;
  }
  gamlst_close();  // an empty list
  if (gamlst_write(base.c_str()) != RC_OK) {
    std::fprintf(stderr, "velmoradm: cannot create %s%s\n", base.c_str(),
                 kGamelistFile);
    return ADM_NOFILE;
  }
  fio_mkdirs(netmail.c_str());
  if (!adm_isdir(netmail)) {
    std::fprintf(stderr, "velmoradm: cannot make the netmail directory %s\n",
                 netmail.c_str());
    return ADM_NOFILE;
  }
  std::printf(
      "New node in %s: %s, %s and the netmail "
      "directory %s.\n",
      base.c_str(), kConfigFile, kGamelistFile, netmail.c_str());
  if (addrs.empty())
    std::printf(
        "Add the node's address to %s%s (address "
        "zone:net/node.point) before the first run.\n",
        base.c_str(), kConfigFile);
  std::printf(
      "List each game's directory in %s%s, then run "
      "velmoradm check -path %s\n",
      base.c_str(), kGamelistFile, base.c_str());
  return ADM_OK;
}

// ---- pack ----

namespace {

// The first 8 bytes are left out of the count, and the division drops a part record. With a reclen
// of 40, a file of 128 bytes holds (128 - 8) / 40 = 3. An absent file has size -1 and gives 0,
// like any file below 8 bytes.
long records(const std::string& name, long reclen) {
  long size = adm_filesize(name);
  return size < 8 ? 0 : (size - 8) / reclen;
}

// This and the next two functions are handed to recsets_recover together, in the order undone,
// finished, failed. They only report; the failure itself reaches the caller as the return code.
void said_undone(const char* path) {
  std::printf("%s%s: the run that left it was undone\n", path, kJournalName);
}
void said_finished(const char* path) {
  std::printf("%s%s: the commit of the run that left it was finished\n", path,
              kJournalName);
}
void said_failed(const char* path, const char* why) {
  std::fprintf(stderr,
               "velmoradm: %s%s cannot be played back (%s); nothing "
               "changed\n",
               path, kJournalName, why);
}

// Kept for each set that was packed, because the result can only be counted and printed once the
// commit has gone through.
struct packed {
  std::string name;
  long reclen;
  long before;  // records before the pack
};

}  // namespace

// Under the lock, like a job: a journal left by a stopped run is played
// back first, then all the packs are one transaction, so that a
// stopped pack is undone or finished by whichever run comes next.
static int adm_pack(const std::string& path, const std::string& game) {
  // The lock lives until the function returns, so it covers the playback, the packs, the commit
  // and the counting afterwards.
  adm_lock lock(path);
  if (int rc = lock.status()) return rc;
  std::string journal = path + kJournalName;
  // The record sets whose indices an undo touched are rebuilt from their
  // data files, as the jobs rebuild them.
  if (recsets_recover(path.c_str(), nullptr,
                      {said_undone, said_finished, said_failed}) != RC_OK)
    return ADM_NOFILE;
  // The games are picked before the journal is begun, so an unknown game name returns without a
  // transaction to abort.
  std::vector<adm_game> games;
  if (int rc = adm_pickgames(path, game, &games)) return rc;
  // Each set is paired with the directory it lies in. The user set belongs to the node, so it is
  // packed only when no game was named; each game adds all the sets of recsets_game in its own
  // directory.
  std::vector<std::pair<const recset*, std::string>> sets;
  if (game.empty()) sets.push_back({&recsets_user, path});
  for (const auto& g : games)
    for (const recset& s : recsets_game) sets.push_back({&s, g.dir});
  if (journal_begin(path.c_str(), recsets_mend) != RC_OK) {
    std::fprintf(stderr, "velmoradm: %s appeared meanwhile; nothing changed\n",
                 journal.c_str());
    return ADM_NOFILE;
  }
  int worst = ADM_OK;
  std::vector<packed> done;
  for (const auto& [p, dir] : sets) {
    // A set that a game has not created yet is passed over in silence and does not affect the
    // status.
    if (!admrec_exists(*p->desc, dir)) continue;
    std::string name = dir + p->desc->data;
    // This count must be taken before the pack, which shrinks the file; the one to set against it
    // is taken after the commit.
    long before = records(name, p->desc->reclen);
    int rc = p->pack(dir.c_str());
    if (rc != RC_OK) {
      // A set that cannot be packed is reported and skipped, while the others are still packed and
      // committed. It is not put in done, so no figures are printed for it.
      std::printf("%s: cannot pack (code %d)%s\n", name.c_str(), rc,
                  rc == RC_BADHEADER ? ": bad header" : "");
      // The int{...} conversions give std::max two arguments of one type. With the bare
      // enumerators it would see an int and an enum and would not compile.
      worst = std::max(worst,
                       rc == RC_BADHEADER ? int{ADM_BADFILE} : int{ADM_NOFILE});
      continue;
    }
    done.push_back({name, p->desc->reclen, before});
  }
  int rc = journal_commit();
  if (rc != RC_OK) {
    // The commit undoes itself; where even that fails, it leaves the
    // journal for the next run to play back.
    std::fprintf(
        stderr, "velmoradm: the packed files cannot be written (code %d); %s\n",
        rc,
        adm_isfile(journal) ? "the next run undoes what was written"
                            : "nothing changed");
    return rc == RC_NOMEMORY ? ADM_NOMEMORY : ADM_NOFILE;
  }
  // The figures are printed only after the commit succeeded. With 10 records before and 7 after,
  // the line says 3 purged and 7 kept.
  for (const auto& d : done) {
    long after = records(d.name, d.reclen);
    std::printf("%s: %ld deleted records purged, %ld kept\n", d.name.c_str(),
                d.before - after, after);
  }
  return worst;
}

// ---- password clear ----

// Removes a user's password, for a player who forgot it: under the lock
// and in a run of its own, like pack.
static int adm_password_clear(const std::string& path, const std::string& who) {
  // The node is looked for before the lock is taken, so a mistyped path is named as such and no
  // lock file is tried there.
  if (int rc = adm_neednode(path)) return rc;
  adm_lock lock(path);
  if (int rc = lock.status()) return rc;
  if (recsets_recover(path.c_str(), nullptr,
                      {said_undone, said_finished, said_failed}) != RC_OK)
    return ADM_NOFILE;
  // From here until the commit, each way out has to call journal_abort, or the transaction would
  // be left open. A new return in between needs the same.
  if (journal_begin(path.c_str(), recsets_mend) != RC_OK) {
    std::fprintf(stderr,
                 "velmoradm: %s%s appeared meanwhile; nothing changed\n",
                 path.c_str(), kJournalName);
    return ADM_NOFILE;
  }
  // By number or by name, as the user file looks them up.
  int rc = user_open(path.c_str());
  if (rc != RC_OK) {
    journal_abort();
    std::fprintf(stderr, "velmoradm: %s%s: %s\n", path.c_str(), user_desc.data,
                 rc == RC_BADHEADER ? "bad header" : "cannot be opened");
    return rc == RC_BADHEADER ? ADM_BADFILE : ADM_NOFILE;
  }
  user* u = user_new();
  if (!u) {
    user_close();
    journal_abort();
    std::fprintf(stderr, "velmoradm: out of memory\n");
    return ADM_NOMEMORY;
  }
  rc = user_find(u, who.c_str());
  // Name and number are copied out while the user record and its set are still open, as both are
  // released before the password file is touched.
  char name[kUserNameSize] = "";
  long number = 0;
  if (rc == RC_OK) {
    user_getname(name, u);
    number = user_getnumber(u);
  }
  // The record and the set are released before the result of the search is tested, so both
  // outcomes share one cleanup.
  user_old(u);
  user_close();
  if (rc != RC_OK) {
    journal_abort();
    std::fprintf(stderr, "velmoradm: no user %s in %s%s; nothing changed\n",
                 common_printable(who, false).c_str(), path.c_str(),
                 user_desc.data);
    return ADM_ERRORS;
  }
  std::string shown = "user " + std::to_string(number) + " \"" +
                      common_printable(name, false) + "\"";
  rc = passwd_open(path.c_str());
  // passwd_clear runs only after a good open, so rc holds the first failure of the two and the
  // tests below cover both steps.
  if (rc == RC_OK) rc = passwd_clear(static_cast<int32_t>(number));
  // A user without a password is no error: the command ends with ADM_OK, and the transaction is
  // aborted because there is nothing to write.
  if (rc == RC_NOTHING) {
    passwd_close();
    journal_abort();
    std::printf("%s has no password; nothing changed\n", shown.c_str());
    return ADM_OK;
  }
  if (rc != RC_OK) {
    // passwd_why is asked before passwd_close, while the module still has the reason. Lack of
    // memory gets its own text instead.
    std::fprintf(stderr, "velmoradm: %s%s %s; nothing changed\n", path.c_str(),
                 kPasswdFile,
                 rc == RC_NOMEMORY ? "out of memory" : passwd_why());
    passwd_close();
    journal_abort();
    return rc == RC_NOMEMORY  ? ADM_NOMEMORY
           : rc == RC_BADLINE ? ADM_BADFILE
                              : ADM_NOFILE;
  }
  // The change counts only once the commit has succeeded, so success is reported after it and not
  // after passwd_clear.
  rc = journal_commit();
  passwd_close();
  if (rc != RC_OK) {
    std::fprintf(stderr, "velmoradm: %s%s cannot be written (code %d); %s\n",
                 path.c_str(), kPasswdFile, rc,
                 adm_isfile(path + kJournalName)
                     ? "the next run undoes what was written"
                     : "nothing changed");
    return rc == RC_NOMEMORY ? ADM_NOMEMORY : ADM_NOFILE;
  }
  std::printf(
      "Password of %s cleared: the next message need not begin with it, and "
      "a password order sets a new one\n",
      shown.c_str());
  return ADM_OK;
}

// ---- command line ----

static void usage(std::FILE* to) {
  // The stream is chosen by the caller: help that was asked for goes to stdout, while a usage text
  // after an error goes to stderr.
  std::fputs(
      "usage: velmoradm init <dir> [-name <name>] [-address <z:n/f[.p]>]... "
      "[-netmail <dir>]\n"
      "       velmoradm check [-path <p>]\n"
      "       velmoradm show users|players|fleets|joins|orders|reports "
      "[<game>] [-path <p>]\n"
      "       velmoradm msgs [<number>] [-path <p>]\n"
      "       velmoradm pack [<game>] [-path <p>]\n"
      "       velmoradm password clear <user> [-path <p>]\n"
      "The base path <p> is used as given (a directory ends with /); "
      "without -path\n"
      "the environment variable VELMORA is used, and without that the "
      "current directory.\n",
      to);
}

// Returns the exit status, so a caller can report the error and leave in one statement.
static int badline(const char* why) {
  std::fprintf(stderr, "velmoradm: %s\n", why);
  usage(stderr);
  return ADM_BADLINE;
}

int velmoradm_main(int argc, char** argv) {
  std::string path;
  // The environment is read before the arguments, so a -path given there replaces it; of several
  // -path options the last one wins.
  if (const char* env = std::getenv("VELMORA")) path = env;
  std::string name, netmail;
  std::vector<fidoaddr> addrs;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option takes the next argument as its value whatever it looks like: in "-name -path" the
    // name becomes "-path".
    bool has_value = i + 1 < argc;
    if (strcasecmp(a, "-path") == 0) {
      if (!has_value) return badline("-path needs a value");
      path = argv[++i];
    } else if (strcasecmp(a, "-name") == 0) {
      if (!has_value) return badline("-name needs a value");
      name = argv[++i];
    } else if (strcasecmp(a, "-netmail") == 0) {
      if (!has_value) return badline("-netmail needs a value");
      netmail = argv[++i];
    } else if (strcasecmp(a, "-address") == 0) {
      fidoaddr addr;
      if (!has_value)
        return badline("-address needs an address, zone:net/node.point");
      if (config_parseaddr(argv[++i], &addr) != RC_OK)
        return badline(("-address \"" + std::string(argv[i]) +
                        "\" is not an address: zone:net/node.point, or "
                        "zone:net/node for point 0")
                           .c_str());
      // Addresses are kept in command line order. adm_init relies on that when it adds them in
      // reverse to make the first one the primary.
      addrs.push_back(addr);
    } else {
      // Words and options may be mixed in any order. An unknown option lands here as well, so
      // "check -x" is refused for having a word too many.
      words.push_back(a);
    }
  }
  if (path.size() > kPathSize - 1)
    return badline(("the base path is longer than " +
                    std::to_string(kPathSize - 1) + " characters")
                       .c_str());
  // Without a command nothing was asked for: an error, not a success.
  if (words.empty()) return badline("no command given");
  if (words[0] == "?" || strcasecmp(words[0].c_str(), "help") == 0) {
    usage(stdout);
    return ADM_OK;
  }
  const std::string& cmd = words[0];
  auto is = [&](const char* w) { return strcasecmp(cmd.c_str(), w) == 0; };
  if (is("init")) {
    if (words.size() != 2) return badline("init takes one directory");
    return adm_init(words[1], name, addrs, netmail);
  }
  // init has returned above, so for each other command these options are refused instead of being
  // silently ignored.
  if (!name.empty() || !netmail.empty() || !addrs.empty())
    return badline("-name, -address and -netmail belong to init");
  if (is("check")) {
    if (words.size() != 1) return badline("check takes no further words");
    return adm_check(path);
  }
  if (is("show")) {
    // The count includes the command itself: two words are show and its subject, three add a game.
    // An empty game name means all games.
    if (words.size() < 2 || words.size() > 3)
      return badline("show takes what to show and an optional game");
    return adm_show(path, words[1], words.size() == 3 ? words[2] : "");
  }
  if (is("msgs")) {
    if (words.size() > 2) return badline("msgs takes an optional number");
    int number = 0;
    if (words.size() == 2) {
      char* end = nullptr;
      // "12x" leaves end on the x, and an empty word gives 0; both are refused. The upper limit is
      // the largest 32-bit int, so the cast to int loses nothing.
      long n = std::strtol(words[1].c_str(), &end, 10);
      if (*end || n < 1 || n > 2147483647L)
        return badline("a message number is a whole number from 1 up");
      number = static_cast<int>(n);
    }
    return adm_msgs(path, number);
  }
  if (is("pack")) {
    if (words.size() > 2) return badline("pack takes an optional game");
    return adm_pack(path, words.size() == 2 ? words[1] : "");
  }
  if (is("password")) {
    // The word clear is required although it is the only action, so "password" followed by just a
    // user does not remove anything.
    if (words.size() != 3 || strcasecmp(words[1].c_str(), "clear") != 0)
      return badline("password takes clear and a user's number or name");
    return adm_password_clear(path, words[2]);
  }
  return badline("unknown command");
}
