// admutil.cpp: the helpers every velmoradm command shares.
#include "admutil.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "gamlst.h"

// ---- findings ----

static void say(const char* tag, const std::string& what,
                const std::string& text) {
  // The tag column is eight wide and the longest tag, "warning", has seven letters, so a blank
  // always remains before the subject.
  std::printf("%-8s%s: %s\n", tag, what.c_str(), text.c_str());
}

void adm_findings::ok(const std::string& what, const std::string& text) {
  say("ok", what, text);
}
void adm_findings::note(const std::string& what, const std::string& text) {
  say("note", what, text);
}
void adm_findings::warn(const std::string& what, const std::string& text) {
  // Only warn and error count; ok and note just print, so they leave the totals unchanged.
  ++warnings;
  say("warning", what, text);
}
void adm_findings::error(const std::string& what, const std::string& text) {
  ++errors;
  say("error", what, text);
}

// ---- helpers ----

bool adm_isfile(const std::string& name) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one. st is looked at only
  // when the call succeeded.
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool adm_isdir(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long adm_filesize(const std::string& name) {
  struct stat st;
  // The -1 keeps an absent file apart from an empty one, whose size is 0.
  if (::stat(name.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

std::string adm_addr(int zone, int net, int node, int point) {
  // Four ints of at most 11 characters, three separators and the closing zero make 48, so 64 is
  // enough. The point is always written, even when it is 0: 1:2/3.0.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", zone, net, node, point);
  return buf;
}

std::string adm_attrwords(int mask) {
  char words[kConfigAttrStrSize];
  return config_attrstr(words, mask);
}

int adm_neednode(const std::string& path) {
  // The base path and the file name are joined without a separator, so the path must end with its
  // slash or be empty for the current directory.
  if (adm_isfile(path + kConfigFile)) return ADM_OK;
  std::fprintf(stderr,
               "velmoradm: no node at %s: %s%s is missing "
               "(velmoradm init makes a node; -path names another)\n",
               path.empty() ? "./" : path.c_str(), path.c_str(), kConfigFile);
  return ADM_NOFILE;
}

int adm_loadconfig(const std::string& path) {
  config_open(path.c_str());
  int line = 0;
  switch (config_read(path.c_str(), &line)) {
    case RC_OK:
      return ADM_OK;
    case RC_NOFILE:
      std::fprintf(stderr, "velmoradm: cannot read %s%s\n", path.c_str(),
                   kConfigFile);
      return ADM_NOFILE;
    case RC_NOMEMORY:
      std::fprintf(stderr, "velmoradm: out of memory\n");
      config_close();
      return ADM_NOMEMORY;
    default:
      // config_why is asked for its reason before config_close. Any code without a case of its own
      // is reported as a bad line too.
      std::fprintf(stderr, "velmoradm: bad line %d in %s%s: %s\n", line,
                   path.c_str(), kConfigFile, config_why());
      config_close();
      return ADM_BADLINE;
  }
}

int adm_loadgames(const std::string& path, std::vector<adm_game>* games) {
  int line = 0;
  int rc = gamlst_open(path.c_str(), &line);
  if (rc != RC_OK) {
    if (rc == RC_NOFILE)
      std::fprintf(stderr, "velmoradm: cannot open game list %s%s\n",
                   path.c_str(), kGamelistFile);
    else
      std::fprintf(stderr,
                   "velmoradm: the game list %s%s does not load "
                   "(line %d); velmoradm check tells why\n",
                   path.c_str(), kGamelistFile, line);
    return rc == RC_NOFILE ? ADM_NOFILE : ADM_BADFILE;
  }
  // Names and directories are copied into strings, so the games outlive gamlst_close.
  for (int r = gamlst_first(); r == RC_OK; r = gamlst_next()) {
    char name[kNameSize];
    char dir[kPathSize];
    gamlst_getname(name);
    gamlst_getpath(dir);
    games->push_back({name, dir});
  }
  gamlst_close();
  return ADM_OK;
}

int adm_pickgames(const std::string& path, const std::string& name,
                  std::vector<adm_game>* games) {
  // The list is loaded into a vector of its own, so the caller's stays untouched when loading
  // fails or no game matches.
  std::vector<adm_game> all;
  int rc = adm_loadgames(path, &all);
  if (rc != ADM_OK) return rc;
  if (name.empty()) {
    *games = all;
    return ADM_OK;
  }
  // The first in list order wins, as for the jobs.
  for (const auto& g : all) {
    // Only the first match is added, so two entries with the same name never give two games here.
    if (strcasecmp(g.name.c_str(), name.c_str()) == 0) {
      games->push_back(g);
      return ADM_OK;
    }
  }
  std::fprintf(stderr, "velmoradm: no game \"%s\" in %s%s\n", name.c_str(),
               path.c_str(), kGamelistFile);
  return ADM_ERRORS;
}
