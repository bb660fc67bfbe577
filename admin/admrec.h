// admrec.h: a record file set read from its bytes, as its module's
// description (user_desc, player_desc...) gives them, for check and for
// the read-only commands that must not open a set that would be repaired.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admutil.h"

struct recfile_desc;

// Checks the files of one set in directory dir byte by byte; a set that
// does not exist at all is fine (the jobs create it on first use).
void admrec_check(const recfile_desc& set, const std::string& dir,
                  adm_findings& out);
// The files of a set that an interrupted write or pack leaves behind; a
// module that opens the set would finish or undo them, so read-only
// commands refuse to open such a set.
std::vector<std::string> admrec_leftovers(const recfile_desc& set,
                                          const std::string& dir);
bool admrec_exists(const recfile_desc& set, const std::string& dir);
// The first file of a set whose size does not fit the others (a data file
// ending inside a record, an index without one entry per record), or ""
// when they agree. A module's open cuts and re-indexes such a set, so
// read-only commands refuse to open it.
std::string admrec_misfit(const recfile_desc& set, const std::string& dir);
// The numbers of the users the records of a set belong to (for the user
// set their own), of the live records only or of all, read from its data
// file; false when the file is absent or damaged.
bool admrec_owners(const recfile_desc& set, const std::string& dir,
                   bool live_only, std::vector<int32_t>* numbers);
// The same numbers handed to `each` one by one, for sets too big to hold.
bool admrec_each_owner(const recfile_desc& set, const std::string& dir,
                       bool live_only,
                       const std::function<void(int32_t)>& each);
