// passwd.cpp: passwd.data, read whole on first use in a run and written
// whole by the run's commit.
#include "passwd.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "common.h"
#include "fileio.h"
#include "journal.h"

namespace {

struct Table {
  std::map<int32_t, std::string> hashes;  // by user number
  bool changed = false;
};

struct Undo {
  int32_t user;
  bool had;
  std::string old;
  bool changed;
};

// The run's one table, held under the file's name: the commit replaces
// the file whole, mode 0600 whatever the umask would have given.
class passwd_part : public journal_store<Table, Undo> {
 public:
  int changes(journal_changes& c) override {
    try {
      for (auto& [file, t] : held) {
        if (!t.changed) continue;
        journal_bytes b;
        for (const auto& [user, hash] : t.hashes) {
          b.held += std::to_string(static_cast<long>(user));
          b.held += ' ';
          b.held += hash;
          b.held += '\n';
        }
        c.replace(file, std::move(b), 0600);
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }

 protected:
  void revert(const Undo& u) override {
    for (auto& entry : held) {
      Table& t = entry.second;
      if (u.had)
        t.hashes[u.user] = u.old;
      else
        t.hashes.erase(u.user);
      t.changed = u.changed;
    }
  }
};

passwd_part passwd_tx;
std::string passwd_base;  // the base path of the table held
std::string passwd_reason;

Table* table() {
  auto it = passwd_tx.held.find(passwd_base + kPasswdFile);
  return it == passwd_tx.held.end() ? nullptr : &it->second;
}

int refuse(int rc, const std::string& why) {
  try {
    passwd_reason = why;
  } catch (const std::bad_alloc&) {
    passwd_reason.clear();
  }
  return rc;
}

bool hash_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '$';
}

// One line without its '\n': false when it is not "<number> <hash>".
bool parse_line(const std::string& line, int32_t* user, std::string* hash) {
  std::size_t sp = line.find(' ');
  if (sp == std::string::npos || sp == 0 || sp > 11) return false;
  std::size_t i = line[0] == '-' ? 1 : 0;
  if (i == sp) return false;
  long long v = 0;
  for (; i < sp; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + (line[i] - '0');
  }
  if (line[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  std::string h = line.substr(sp + 1);
  if (h.size() < 2 || h.size() >= CRYPT_OUTPUT_SIZE || h[0] != '$')
    return false;
  for (char c : h)
    if (!hash_char(c)) return false;
  *user = static_cast<int32_t>(v);
  *hash = std::move(h);
  return true;
}

// The table of the file `name`, read whole.
int read_table(const std::string& name, Table* t) {
  struct stat st;
  int fd = fio_openfile(name.c_str(), O_RDONLY | O_NOFOLLOW, &st);
  if (fd < 0) {
    if (errno == ENOENT) return RC_OK;
    return refuse(RC_NOFILE,
                  errno == EISDIR || errno == EINVAL || errno == ELOOP
                      ? "is not a regular file"
                      : std::string("cannot be read: ") + std::strerror(errno));
  }
  // A secret's hash that others can read can be guessed at leisure; one
  // they can write lets them set any player's password.
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
    fio_close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return refuse(RC_NOFILE, std::string("may be read or written by other "
                                         "users (mode ") +
                                 mode + "): chmod 600 it");
  }
  if (static_cast<uint64_t>(st.st_size) > kPasswdMaxFile) {
    fio_close(fd);
    return refuse(RC_BADLINE, "is larger than " +
                                  std::to_string(kPasswdMaxFile) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  int rc =
      bytes.empty() ? 0 : fio_pread(fd, bytes.data(), bytes.size(), 0, &got);
  fio_close(fd);
  if (rc != 0 || got != bytes.size())
    return refuse(RC_NOFILE, "cannot be read whole");
  std::size_t at = 0;
  for (int line = 1; at < bytes.size(); ++line) {
    std::size_t end = bytes.find('\n', at);
    int32_t user = 0;
    std::string hash;
    if (end == std::string::npos ||
        !parse_line(bytes.substr(at, end - at), &user, &hash) ||
        !t->hashes.emplace(user, std::move(hash)).second)
      return refuse(RC_BADLINE,
                    "line " + std::to_string(line) +
                        (end == std::string::npos
                             ? " has no line end"
                             : " is not a user number and a hash, or names "
                               "a user again"));
    at = end + 1;
  }
  return RC_OK;
}

// crypt_r's working area is 32 KiB: on the heap.
using CryptData = std::unique_ptr<crypt_data>;

// The hash of secret with the setting (a salt, or a stored hash); "" when
// the library refuses it.
std::string hash_of(crypt_data* d, const char* secret, const char* setting) {
  const char* h = crypt_r(secret, setting, d);
  // A failure is null or a string that begins with '*'.
  if (!h || h[0] != '$') return "";
  return h;
}

// Equal strings, in a time that depends on their lengths alone.
bool same(const std::string& a, const std::string& b) {
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() != b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Puts the user's new entry (or none, for an empty hash) in the table, in
// the run's transaction or in a run of its own.
int change(int32_t user, const std::string& hash) {
  Table* t = table();
  if (!t) return RC_NOFILE;
  journal_auto run(passwd_base);
  Table after;
  try {
    auto it = t->hashes.find(user);
    passwd_tx.join();
    passwd_tx.keep({user, it != t->hashes.end(),
                    it != t->hashes.end() ? it->second : std::string(),
                    t->changed});
    if (hash.empty())
      t->hashes.erase(user);
    else
      t->hashes[user] = hash;
    t->changed = true;
    // Inside a job's run the table stays held; only a run of its own
    // forgets it at its end, and keeps a copy for after.
    if (run.own()) after.hashes = t->hashes;
  } catch (const std::bad_alloc&) {
    return run.done(RC_NOMEMORY);
  }
  int rc = run.done(RC_OK);
  // A run of its own forgets its table when it ends: what it committed is
  // the file's now, and what it could not commit is gone from the file.
  if (rc == RC_OK && !table()) {
    try {
      passwd_tx.held.emplace(passwd_base + kPasswdFile, std::move(after));
    } catch (const std::bad_alloc&) {
      // Read again on the next passwd_open.
    }
  }
  return rc;
}

}  // namespace

bool passwd_valid(const char* secret) {
  std::size_t n = std::strlen(secret);
  if (n < kPasswdMinLen || n > kPasswdMaxLen) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

int passwd_open(const char* path) {
  try {
    std::string base = path ? path : "";
    if (table() && base == passwd_base) return RC_OK;
    if (passwd_tx.joined())
      return refuse(RC_NOFILE, "is held for another node");
    passwd_tx.held.clear();
    passwd_base = base;
    Table t;
    int rc = read_table(passwd_base + kPasswdFile, &t);
    if (rc != RC_OK) return rc;
    passwd_tx.held.emplace(passwd_base + kPasswdFile, std::move(t));
  } catch (const std::bad_alloc&) {
    passwd_tx.held.clear();
    return refuse(RC_NOMEMORY, "cannot be held: out of memory");
  }
  return RC_OK;
}

const char* passwd_why() { return passwd_reason.c_str(); }

void passwd_close() {
  if (!passwd_tx.joined()) passwd_tx.held.clear();
}

bool passwd_has(int32_t user) {
  Table* t = table();
  return t && t->hashes.count(user) != 0;
}

int passwd_check(int32_t user, const char* secret) {
  Table* t = table();
  if (!t) return RC_NOTHING;
  auto it = t->hashes.find(user);
  if (it == t->hashes.end()) return RC_NOTHING;
  CryptData d(new (std::nothrow) crypt_data());
  if (!d) return RC_NOMEMORY;
  std::string h;
  try {
    h = hash_of(d.get(), secret, it->second.c_str());
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  // Not even the failure of a stored hash that is no hash says more.
  bool ok = !h.empty() && same(h, it->second);
  explicit_bzero(d.get(), sizeof *d);
  return ok ? RC_OK : RC_NOTHING;
}

int passwd_set(int32_t user, const char* secret) {
  if (!passwd_valid(secret)) return RC_BADLINE;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", kPasswdCost, nullptr, 0, salt, sizeof salt))
    return RC_NOFILE;
  CryptData d(new (std::nothrow) crypt_data());
  if (!d) return RC_NOMEMORY;
  std::string h;
  try {
    h = hash_of(d.get(), secret, salt);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  explicit_bzero(d.get(), sizeof *d);
  if (h.empty()) return RC_NOFILE;
  return change(user, h);
}

int passwd_clear(int32_t user) {
  if (!passwd_has(user)) return RC_NOTHING;
  return change(user, "");
}

std::vector<int32_t> passwd_users() {
  std::vector<int32_t> out;
  if (Table* t = table())
    for (const auto& entry : t->hashes) out.push_back(entry.first);
  return out;
}
