// tempnode.cpp: the black-box helper.
#include "tempnode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "passwd.h"
#include "player.h"
#include "user.h"

namespace fs = std::filesystem;

// Builds a node in a fresh temporary directory, fills it with files and records, runs the real
// binary on it and reads back what it left. Names passed to the methods are simply appended to
// base_, which ends in a slash, so they are relative paths. Typically standard() comes first, then
// add_game(), whose result is the directory name that add_player() takes, then run() and files()
// or file_differences(). Failed set-up of the directory, a lock or a record throws, which fails
// the test.
TempNode::TempNode() {
  std::string tmpl =
      (fs::temp_directory_path() / "velmora-node-XXXXXX").string();
  // mkdtemp() writes the name it chose over the X characters in place, so it needs the string's
  // own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl + "/";
}

TempNode::~TempNode() {
  // Closing the descriptors gives up the locks taken by hold().
  for (int fd : held_) close(fd);
  // With an error code remove_all() reports a failure there instead of throwing, which a
  // destructor must not do.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void TempNode::write(const std::string& name, const std::string& bytes) const {
  fs::path p = base_ + name;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

void TempNode::append(const std::string& name, const std::string& bytes) const {
  fs::path p = base_ + name;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << bytes;
}

// An absent file and an empty one both give an empty string; exists() tells them apart.
std::string TempNode::read(const std::string& name) const {
  std::ifstream f(base_ + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempNode::exists(const std::string& name) const {
  return fs::exists(base_ + name);
}

void TempNode::hold(const std::string& name) {
  // Close-on-exec keeps the descriptor out of programs started by run(). An flock lock belongs to
  // the open file, so a child that inherited it would share the lock.
  int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Does not wait: if the lock is already held elsewhere, the test fails at once instead of
  // hanging.
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("cannot hold " + name);
  held_.push_back(fd);
}

void TempNode::mkdir(const std::string& name) const {
  fs::create_directories(base_ + name);
}

void TempNode::remove(const std::string& name) const {
  std::error_code ec;
  fs::remove_all(base_ + name, ec);
}

void TempNode::standard(const std::string& extra_config,
                        const std::string& address) {
  mkdir("netmail");
  std::string config = "name Velmorant\nnetmail " + base_ + "netmail\n";
  // An empty address leaves the line out, which gives a node without a primary address.
  if (!address.empty()) config += "address " + address + "\n";
  write("velmora.data", config + extra_config);
  // An existing list is kept, so games added before this call stay listed.
  if (!exists("gamelist.data")) write("gamelist.data", "");
}

// The directory "alpha" gives "games/alpha/", which is returned relative to the base, while the
// game list receives the full path. A detail text passed in replaces the default whole, including
// its name line.
std::string TempNode::add_game(const std::string& name, const std::string& dir,
                               const std::string& detail) {
  std::string gamedir = "games/" + dir + "/";
  mkdir(gamedir);
  write(gamedir + "detail.data",
        detail.empty() ? "name " + name + "\n" : detail);
  append("gamelist.data", base_ + gamedir + "\n");
  return gamedir;
}

// Within single quotes the shell treats only the quote itself as special. It is written by closing
// the word, adding an escaped quote and opening the word again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

int run_shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Called only after the output was read to its end, since a command with more to print than the
  // pipe holds would otherwise be cut off or block.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A record module that fails here fails the test that set the node up.
static void must(int rc, const char* what) {
  if (rc != RC_OK)
    throw std::runtime_error(std::string(what) +
                             " failed: " + std::to_string(rc));
}

void TempNode::add_user(int32_t number, const std::string& name, fidoaddr addr,
                        bool direct) const {
  // Opening is tried first, so that later calls add to the set that the first one created.
  if (user_open(base_.c_str()) != RC_OK) {
    must(user_create(base_.c_str()), "user_create");
    must(user_open(base_.c_str()), "user_open");
  }
  user* u = user_new();
  user_setnumber(u, number);
  user_setname(u, name.c_str());
  user_setaddr(u, addr);
  user_setdirect(u, direct ? 1 : 0);
  // The result is kept and checked last: must() may throw, and the record has to be freed and the
  // set closed before that.
  int rc = user_write(u);
  user_old(u);
  user_close();
  must(rc, "user_write");
}

void TempNode::add_player(const std::string& gamedir, int32_t number,
                          const std::string& empire, bool deleted) const {
  std::string dir = path(gamedir);
  if (player_open(dir.c_str()) != RC_OK) {
    must(player_create(dir.c_str()), "player_create");
    must(player_open(dir.c_str()), "player_open");
  }
  player* p = player_new();
  player_setnumber(p, number);
  player_setempire(p, empire.c_str());
  int rc = player_write(p);
  // A deleted player is first written like a live one and then deleted, so the set has gone
  // through both steps.
  if (rc == RC_OK && deleted) rc = player_delete(p);
  player_old(p);
  player_close();
  must(rc, deleted ? "player_write or player_delete" : "player_write");
}

void TempNode::set_password(int32_t number, const std::string& secret) const {
  // Unlike the record sets above, nothing is created here when the open fails; that is an error.
  must(passwd_open(base_.c_str()), "passwd_open");
  int rc = passwd_set(number, secret.c_str());
  passwd_close();
  must(rc, "passwd_set");
}

// The arguments go to the shell unquoted, so they can hold several words, and a caller must quote
// special characters. The variable VELMORA is removed so that the tester's own setting has no
// effect, and input comes from /dev/null so that the program cannot wait for the terminal.
int TempNode::run(const std::string& args, std::string* out) const {
  return run_shell("env -u VELMORA " + std::string(VELMORA_BIN) + " " + args +
                       " -path " + shell_quote(base_) + " </dev/null 2>&1",
                   out);
}

std::map<std::string, std::string> TempNode::files() const {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().string().substr(base_.size());
    if (name != "velmora.log") out[name] = read(name);
  }
  return out;
}

// user.data, player1.index, ... in any directory, holding its header only.
static bool empty_set(const std::string& name, const std::string& bytes) {
  // A header takes 8 bytes; a longer file holds records and counts as a real difference.
  if (bytes.size() != 8) return false;
  // Only the last part of the path is compared, so the sets of any game directory match as well as
  // those in the base.
  std::string file = fs::path(name).filename().string();
  for (const char* stem : {"user", "player", "pfleet", "joinrq"})
    for (const char* end : {".data", ".index", "1.index", "2.index"})
      if (file == std::string(stem) + end) return true;
  return false;
}

std::string file_differences(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b,
                             bool empty_sets) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end())
      out += "gone: " + name + "\n";
    else if (it->second != bytes)
      out += "changed: " + name + "\n";
  }
  // The exception for empty sets covers new files alone: a set that vanished or changed was
  // already reported by the first loop.
  for (const auto& [name, bytes] : b)
    if (!a.count(name) && !(empty_sets && empty_set(name, bytes)))
      out += "new: " + name + "\n";
  return out;
}
