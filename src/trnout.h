// trnout.h: the `out` job. Turns one game's report file into netmail:
// every report record becomes text in its player's spool, the player,
// pending fleet and join request files follow what the engine reported,
// and each user gets one netmail with all of that user's text.
#pragma once

#include <cstdint>

#include "common.h"

struct report;
struct user;

// Pack flags of the run: which record files to purge at the end.
enum {
  TRNOUT_PACKJOINRQ = 2,  // a join request was deleted
  TRNOUT_PACKPFLEET = 4,  // a pending fleet was deleted
};
extern int trnout_pack;

// The job; path is the base path, args the ten job argument slots.
// 0 when it posted the report file, found it posted already or found no
// record in it; else the code of what stopped it (2 no such game, 3 a
// file that cannot be opened, read or committed, 4 a bad header, 9 out
// of memory, 10 a command line or configuration error), said on the
// console and in the log. A run that does not post changes no file.
int trnout_main(const char* path, char** args);

// Fills game (kNameSize bytes) and from from -game and -from; 0, or 10
// after saying what is wrong (a missing -game too). from stays 0:0/0.0
// without -from: each report then comes from the node's address in its
// zone or its network (config_zoneaka).
int trnout_interpret(char* game, fidoaddr* from, char** args);
// Opens everything of the run and fills gamepath (kPathSize bytes); 0, or
// the failing step's code with everything it had opened closed again.
// A report file posted already or holding no record is said and
// everything closed again, answering 0, with no record set opened or
// made for it: the job ends there.
int trnout_open(char* gamepath, const char* path, const char* game,
                fidoaddr* from);
// Hands one record to the handler of its type letter; others are ignored.
void trnout_processreport(report* record, const char* game);
// Posts the spooled text of one user, if there is any; from 0:0/0.0 is
// the node's address for the user's zone (config_zoneaka).
void trnout_send(const user* record, const char* game, fidoaddr from);
// Posts every user's netmail, closes everything and purges.
void trnout_close(const char* game, fidoaddr from, const char* gamepath,
                  const char* path);

// What velmoradm show calls a report of this letter; nullptr for a letter
// the job does not handle.
const char* trnout_reportlabel(char letter);
