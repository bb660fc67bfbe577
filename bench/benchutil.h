// benchutil.h: throw-away directories and record-file fixtures for the
// benchmarks. Big fixtures cost a sorting pass per record to build, so
// each size is built once per run and copied into place for every use.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// A fresh empty directory under the run's scratch root; ends in "/".
std::string fresh_dir(const std::string& tag);
// Removes a directory made by fresh_dir with everything in it.
void remove_dir(const std::string& dir);
// Copies every regular file of `from` into `to` (both end in "/").
void copy_files(const std::string& from, const std::string& to);
void write_file(const std::string& name, const std::string& bytes);

// Name of user i (0-based): distinct, in an order unrelated to i, so
// that the by-name index gets real work to do.
std::string user_name(long i);
std::string empire_name(long i);  // up to 15 characters, distinct

// A directory holding a user file set of n users numbered 1..n added in
// that order (as the `in` job adds newcomers), address 2:250/(i+1).
// With `deleted`, every second user is marked deleted. Built once.
const std::string& user_fixture(long n, bool deleted = false);
// A game directory holding a pending fleet file of n fleets numbered
// 1..n, and a player file of n players numbered 1..n with empire
// empire_name(i). Built once.
const std::string& pfleet_fixture(long n);
const std::string& player_fixture(long n);

}  // namespace bench
