// repcopy.h: the kept copies of the reports, for the players' `resend`.
// One file per game, reports.copy in the game's directory, holds for each
// user the text of the last report that `out` posted to them and when.
// Only the front-end reads it; the engine never does.
//
// A game's copies are read once and then kept in memory, where the run's
// own changes are seen. In a run the file is rewritten whole when the run
// commits, if anything changed, and a message that is rolled back takes
// its changes back. Outside a run each change is a run of its own,
// written before it returns; what was read stays until repcopy_close.
//
// Codes: 0 ok; 2 no copy; 3 the file cannot be read or is no regular
// file: its copies are not used, and nothing is kept or dropped there;
// 4 the file is damaged: it is taken as holding no copy, and the next
// change rebuilds it; 9 out of memory.
#pragma once

#include <cstdint>

inline constexpr char kRepcopyName[] = "reports.copy";

// Takes up a game's copies; dir is the game's directory with its trailing
// separator. 0, 3, 4 or 9, said once: a game already taken up answers 0.
// The other calls take the game up by themselves when needed.
int repcopy_open(const char* dir);
// The user's copy: 0 with *text (malloc'ed and NUL-ended: free() it) and
// *date (seconds since 1970); 2 when there is none; 9.
int repcopy_read(const char* dir, int32_t user, char** text, int64_t* date);
// The report just posted to the user becomes their copy, in place of the
// one before: 0; 3 not kept (see above, or too long to keep: the copy
// before is dropped then); 9. An empty text drops the copy.
int repcopy_keep(const char* dir, int32_t user, int64_t date, const char* text);
// The user's copy goes (a resignation): 0, also when there was none; 3; 9.
int repcopy_drop(const char* dir, int32_t user);
// The users with a copy, in ascending number, with its date and length:
// 0 and the three set, or 2 when there is none (more). next takes the
// user after *user.
int repcopy_first(const char* dir, int32_t* user, int64_t* date,
                  uint32_t* length);
int repcopy_next(const char* dir, int32_t* user, int64_t* date,
                 uint32_t* length);
// Forgets the copies read, but for those a run has changed.
void repcopy_close();
