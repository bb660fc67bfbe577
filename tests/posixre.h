// posixre.h: regular expressions for the tests through the C library's
// <regex.h>. The standard library's <regex> makes g++ 12 warn of
// uninitialised members inside its own code at -O2 with the sanitizers,
// which -Werror turns into a failed build.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

// True when `ere` (POSIX extended syntax) matches the whole text; with
// `groups`, (*groups)[i] is the text of the i-th parenthesised group.
inline bool re_match(const std::string& text, const std::string& ere,
                     std::vector<std::string>* groups = nullptr) {
  regex_t re;
  if (regcomp(&re, ("^(" + ere + ")$").c_str(), REG_EXTENDED) != 0)
    return false;
  std::vector<regmatch_t> m(re.re_nsub + 1);
  bool ok = regexec(&re, text.c_str(), m.size(), m.data(), 0) == 0;
  if (ok && groups) {
    groups->clear();
    groups->push_back(text);
    for (std::size_t i = 2; i < m.size(); ++i)
      groups->push_back(m[i].rm_so < 0
                            ? std::string()
                            : text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
  }
  regfree(&re);
  return ok;
}
