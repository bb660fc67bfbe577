// turnin.h: the `in` job. Takes every order netmail addressed to this
// system, identifies the sender as a user (registering newcomers), runs
// the message's lines as orders for the game its subject names, appends
// the accepted ones to the game's orders file and posts one reply.
// Only this driver reports: the modules it calls return codes.
#pragma once

struct user;

int turnin_main(const char* path, char** args);  // 0 or the stopping code

// Order interpreter. A class letter: ';' nothing, '-' end of orders,
// 'J' join, 'S' send, 'C' scout, 'P' planets, 'F' fleets, 'M' map,
// 'W' write, 'I' info, 'R' routed, 'D' direct, 'Q' resign, 'H' help,
// 'A' resend (a report again), '!' unknown.
char turnin_interpretorder(const char* line);

// The game's settings; a second info in one message adds nothing.
void turnin_processinfo(user* record);
