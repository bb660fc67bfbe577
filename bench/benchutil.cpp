// benchutil.cpp: scratch directories and record-file fixtures.
#include "benchutil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "pfleet.h"
#include "player.h"
#include "user.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// The scratch root lives for the whole run and goes with it.
struct Scratch {
  // Ends in "/", so fresh_dir can append a name to it directly.
  std::string root;
  long serial = 0;
  // mkdtemp replaces the six X's in place, so it needs the writable buffer of tmpl. The "/" is
  // added only afterwards because the template must end in the X's.
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl + "/";
  }
  // The error_code form of remove_all does not throw for a file that cannot be removed, which
  // matters in a destructor run at exit.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built at the first call, so a run that asks for no directory creates no root.
Scratch& scratch() {
  static Scratch s;
  return s;
}

void fail(const std::string& what, int rc) {
  throw std::runtime_error(what + " gave " + std::to_string(rc));
}

}  // namespace

// The serial makes each name new even for a repeated tag: "users" gives users-1/, and a following
// "pfleets" gives pfleets-2/.
std::string fresh_dir(const std::string& tag) {
  Scratch& s = scratch();
  std::string dir = s.root + tag + "-" + std::to_string(++s.serial) + "/";
  fs::create_directories(dir);
  return dir;
}

void remove_dir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Subdirectories are not entered. A file already in `to` under the same name is replaced, so
// copying again restores a changed fixture file.
void copy_files(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file())
      fs::copy_file(e.path(), fs::path(to) / e.path().filename(),
                    fs::copy_options::overwrite_existing);
}

// The directory must exist already. A failed open leaves the stream in a failed state, so the one
// check after the write reports that too.
void write_file(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + name);
}

// i * 7919 mod a prime above every size used: distinct and scattered.
static long scatter(long i) { return (i * 7919L) % 1000003L; }

// For i = 1 the number is 7919, and for i = 127 it is 1005713 - 1000003 = 5710, so names do not
// rise with i.
std::string user_name(long i) { return "Player " + std::to_string(scatter(i)); }
std::string empire_name(long i) { return "Emp" + std::to_string(scatter(i)); }

// The map keeps one directory per size and flag. The returned reference stays valid when other
// sizes are added, as map nodes do not move. The directory is shared by its callers, so copy it
// before changing it.
const std::string& user_fixture(long n, bool deleted) {
  static std::map<std::pair<long, bool>, std::string> built;
  auto it = built.find({n, deleted});
  if (it != built.end()) return it->second;
  std::string dir = fresh_dir("users");
  int rc = user_create(dir.c_str());
  if (rc != 0) fail("user_create", rc);
  if ((rc = user_open(dir.c_str())) != 0) fail("user_open", rc);
  user* u = user_new();
  for (long i = 0; i < n; ++i) {
    user_clear(u);
    user_setnumber(u, static_cast<int32_t>(i + 1));
    user_setname(u, user_name(i).c_str());
    user_setaddr(u, fidoaddr{2, 250, static_cast<int>(i + 1), 0});
    // The delete below acts on the record just written, so it must come before the next
    // user_clear. With `deleted`, odd i are marked, which are the users numbered 2, 4, 6 and so
    // on.
    if ((rc = user_write(u)) != 0) fail("user_write", rc);
    if (deleted && i % 2 == 1 && (rc = user_delete(u)) != 0)
      fail("user_delete", rc);
  }
  user_old(u);
  user_close();
  // Entered only after the whole build, so a build that throws is not found in the cache later.
  return built[{n, deleted}] = dir;
}

const std::string& pfleet_fixture(long n) {
  static std::map<long, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  std::string dir = fresh_dir("pfleets");
  int rc = pfleet_create(dir.c_str());
  if (rc != 0) fail("pfleet_create", rc);
  if ((rc = pfleet_open(dir.c_str())) != 0) fail("pfleet_open", rc);
  pfleet* p = pfleet_new();
  for (long i = 0; i < n; ++i) {
    pfleet_clear(p);
    pfleet_setfleetno(p, static_cast<int32_t>(i + 1));
    // Owners cycle through users 1 to 50: fleet 51 (i = 50) belongs to user 1 again.
    pfleet_setuser(p, static_cast<int32_t>(i % 50 + 1));
    pfleet_setorigin(p, "Alpha");
    pfleet_setdest(p, "Beta");
    pfleet_setships(p, 10);
    if ((rc = pfleet_write(p)) != 0) fail("pfleet_write", rc);
  }
  pfleet_old(p);
  pfleet_close();
  return built[n] = dir;
}

// Numbers rise with i while the empire names are scattered, so the two keys of the set come in
// different orders.
const std::string& player_fixture(long n) {
  static std::map<long, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  std::string dir = fresh_dir("players");
  int rc = player_create(dir.c_str());
  if (rc != 0) fail("player_create", rc);
  if ((rc = player_open(dir.c_str())) != 0) fail("player_open", rc);
  player* p = player_new();
  for (long i = 0; i < n; ++i) {
    player_clear(p);
    player_setnumber(p, static_cast<int32_t>(i + 1));
    player_setempire(p, empire_name(i).c_str());
    if ((rc = player_write(p)) != 0) fail("player_write", rc);
  }
  player_old(p);
  player_close();
  return built[n] = dir;
}

}  // namespace bench
