// tempnode.h: a throw-away node for black-box tests: a temporary base
// directory with configuration, game list, game directories and a netmail
// area, and a way to run the real velmora binary on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common.h"

// A word the shell takes as it stands, whatever bytes it holds.
std::string shell_quote(const std::string& s);
// Runs `cmd` through the shell; returns its exit status (-1 when it did
// not exit) and gives back everything it printed.
int run_shell(const std::string& cmd, std::string* out = nullptr);

// The names of the files that differ between two TempNode::files(), ""
// when none does. With `empty_sets`, a record set that only `b` holds and
// that holds only its header (an open made it) is no difference.
std::string file_differences(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b,
                             bool empty_sets = false);

class TempNode {
 public:
  TempNode();   // mkdtemp; base() ends in "/"
  ~TempNode();  // removes the whole tree

  const std::string& base() const { return base_; }
  std::string path(const std::string& name) const { return base_ + name; }

  // Files relative to the base path; directories are made as needed.
  void write(const std::string& name, const std::string& bytes) const;
  void append(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;  // "" when absent
  bool exists(const std::string& name) const;
  void mkdir(const std::string& name) const;
  void remove(const std::string& name) const;
  // The run lock `name` (made if absent) held as a live run holds it,
  // until the node goes.
  void hold(const std::string& name);

  // A working node: velmora.data naming the netmail area "netmail" and the
  // given address lines, an empty game list and the netmail directory.
  void standard(const std::string& extra_config = "",
                const std::string& address = "2:250/1.0");
  // A game in directory "games/<dir>/" with a detail file of the given
  // body (default: just its name), listed in gamelist.data.
  std::string add_game(const std::string& name, const std::string& dir,
                       const std::string& detail = "");

  // Records written through the record modules themselves, making the
  // set on first use; a failure throws.
  void add_user(int32_t number, const std::string& name, fidoaddr addr,
                bool direct = false) const;
  void add_player(const std::string& gamedir, int32_t number,
                  const std::string& empire, bool deleted = false) const;
  // The user's password, set through the password module.
  void set_password(int32_t number, const std::string& secret) const;

  // Runs the real binary with "-path <base>" after `args`; returns the
  // exit status and gives back everything it printed.
  int run(const std::string& args, std::string* out = nullptr) const;
  std::string log() const { return read("velmora.log"); }
  // Every file of the node but the log, by its path below the base.
  std::map<std::string, std::string> files() const;

 private:
  std::string base_;
  std::vector<int> held_;
};
