// plytxt.h: the reply spool. Text for a user is gathered in memory, per
// spool directory, and read back in one piece, which takes it out of the
// spool. Nothing of it is stored: what a run spools either goes out in a
// netmail of that run or not at all. Above a bound on the bytes held in
// memory (32 MiB) further texts go to one spill file in the spool
// directory, which has no name from the moment it is made. Codes: 0 ok,
// 3 no spool open or the spill file cannot be written, 9 out of memory.
//
// In a run the spool takes part in its savepoints: a message that is rolled
// back takes back what it spooled and gives back what it read.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes directory (one that fits a path field, kPathSize) the spool; 3
// for a directory that is null or too long, after which there is no
// spool until the next successful open: writes answer 3 and reads give
// null.
int plytxt_open(const char* directory);
int plytxt_write(int32_t user, const char* text);  // appends as given
// The whole text, malloc'ed and NUL-ended (free() it), taken out of the
// spool; null when nothing was written for the user, or no memory (the
// text then stays).
char* plytxt_read(int32_t user);
// 1 when the user has text in the open spool (an empty one counts), else 0.
int plytxt_hastext(int32_t user);
// The users of the open spool that hold text, in ascending number:
// 0 and *user set, or 2 when there is none (more).
int plytxt_firstuser(int32_t* user);
int plytxt_nextuser(int32_t* user);  // the one after *user
void plytxt_close();
// The bound on the bytes held in memory; 0 puts back the default.
void plytxt_setbound(std::size_t bytes);
