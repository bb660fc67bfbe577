// tempnode.cpp: the black-box helper.
#include "tempnode.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempNode::TempNode() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-node-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl + "/";
}

TempNode::~TempNode() {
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

std::string TempNode::read(const std::string& name) const {
  std::ifstream f(base_ + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempNode::exists(const std::string& name) const {
  return fs::exists(base_ + name);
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
  if (!address.empty()) config += "address " + address + "\n";
  write("velmora.data", config + extra_config);
  if (!exists("gamelist.data")) write("gamelist.data", "");
}

std::string TempNode::add_game(const std::string& name, const std::string& dir,
                               const std::string& detail) {
  std::string gamedir = "games/" + dir + "/";
  mkdir(gamedir);
  write(gamedir + "detail.data", detail.empty() ? "name " + name + "\n" : detail);
  append("gamelist.data", base_ + gamedir + "\n");
  return gamedir;
}

static std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

int TempNode::run(const std::string& args, std::string* out) const {
  std::string cmd = "env -u VELMORA " + std::string(VELMORA_BIN) + " " + args + " -path " +
                    quote(base_) + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
