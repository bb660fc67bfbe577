// trnout.h: the `out` job. Turns one game's report file into netmail:
// every report record becomes text in its player's spool, the player,
// pending fleet and join request files follow what the engine reported,
// and each user gets one netmail with all of that user's text.
#pragma once

// The job; path is the base path, args the ten job argument slots.
// 0 when it posted the report file, found it posted already or found no
// record in it; else the code of what stopped it (2 no such game, 3 a
// file that cannot be opened, read or committed, 4 a bad header, 9 out
// of memory, 10 a command line or configuration error), said on the
// console and in the log. A run that does not post changes no file.
int trnout_main(const char* path, char** args);

// What velmoradm show calls a report of this letter; nullptr for a letter
// the job does not handle.
const char* trnout_reportlabel(char letter);
