// turnin.h: the `in` job. Takes every order netmail addressed to this
// system, identifies the sender as a user (registering newcomers), runs
// the message's lines as orders for the game its subject names, appends
// the accepted ones to the game's orders file and posts one reply.
// Only this driver reports: the modules it calls return codes.
#pragma once

#include <cstdint>

struct user;

// Pack flags of the open game: which record files to purge at close.
enum : uint32_t {
  TURNIN_PACKPLAYER = 1,
  TURNIN_PACKPFLEET = 4,
};
extern uint32_t turnin_pack;

// Driver.
int turnin_main(const char* path, char** args);  // 0 or the stopping code
int turnin_open(const char* path);
void turnin_close();
int turnin_processmsg();  // 0, or 9: out of memory looking up the sender
// 0; 9 out of memory; or the code of a failed write of a newcomer.
int turnin_checkuser(user* record, const char* name);
void turnin_duplicateuser(user* record, int zone, int net, int node, int point);
void turnin_gamenotfound(user* record, const char* game);
int turnin_processorderlist(user* record);
int turnin_opengame();
void turnin_closegame();
// Posts what the message's orders spooled, at most 64 KiB of whole
// answers: one that would pass that ends the reply with a note instead.
void turnin_sendreply(user* record);

// Order interpreter. What a line is: one of the orders, in the order of
// the help, or one of the last three, which are no order.
enum turnin_class {
  TURNIN_JOIN,
  TURNIN_SEND,
  TURNIN_SCOUT,
  TURNIN_PLANETS,
  TURNIN_FLEETS,
  TURNIN_MAP,
  TURNIN_WRITE,
  TURNIN_RESIGN,
  TURNIN_INFO,
  TURNIN_DIRECT,
  TURNIN_ROUTED,
  TURNIN_HELP,
  TURNIN_RESEND,
  TURNIN_NOORDER,  // empty, a comment or a control line
  TURNIN_END,      // a tear line: the orders end here
  TURNIN_UNKNOWN,
};
turnin_class turnin_interpretorder(const char* line);
// The word of the order that writes an orders-file record of this letter
// (the first, for a letter two orders write); nullptr for any other letter.
const char* turnin_orderword(char letter);
void turnin_existingplayer(user* record);
void turnin_newplayer(user* record);
void turnin_rejectorder(user* record, const char* line, int number);
void turnin_rejectjoin(user* record, const char* line, int number);
void turnin_error(user* record, const char* line, int number);
// The game's settings; a second info in one message adds nothing.
void turnin_processinfo(user* record);
void turnin_processdirect(user* record);
void turnin_processrouted(user* record);
// The orders this sender may give (player: 1 for a player of the game);
// a second help in one message adds nothing.
void turnin_processhelp(user* record, int player);
// A player's last report again: its copy is read now and posted after
// the reply (turnin_sendcopy); only the first resend of a message counts.
void turnin_processresend(user* record);
void turnin_sendcopy(user* record);

// Game orders, passed on to the engine through the orders file.
void turnin_processjoin(user* record, const char* line);
void turnin_processsend(user* record, const char* line);
void turnin_processscout(user* record, const char* line);
void turnin_processplanets(user* record);
void turnin_processfleets(user* record);
void turnin_processmap(user* record, const char* line);
void turnin_processwrite(user* record, const char* line);
void turnin_processresign(user* record);
