// plytxt.h: the reply spool. Text for a user is appended to
// "%08lx.tmp" (the user number in hex) in the spool directory and read
// back in one piece, which removes the file. Codes: 0 ok, 3 the file
// cannot be created or written.
#pragma once

#include <cstdint>

// Makes directory (at most 71 characters, ending in "/") the spool after
// checking that a file can be made there. On 3 there is no spool until
// the next successful open: writes answer 3 and reads give null.
int plytxt_open(const char* directory);
int plytxt_write(int32_t user, const char* text);  // appends as given
// The whole text, malloc'ed and NUL-ended (free() it), and the file
// removed; null when there is no file, or no memory (the file stays).
char* plytxt_read(int32_t user);
void plytxt_close();
