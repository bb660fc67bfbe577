// turnin.h: the `in` job. Takes every order netmail addressed to this
// system, identifies the sender as a user (registering newcomers), runs
// the message's lines as orders for the game its subject names, appends
// the accepted ones to the game's orders file and posts one reply.
// Only this driver reports: the modules it calls return codes.
#pragma once

struct user;

int turnin_main(const char* path, char** args);  // 0 or the stopping code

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
  TURNIN_PASSWORD,
  TURNIN_NOORDER,  // empty, a comment or a control line
  TURNIN_END,      // a tear line: the orders end here
  TURNIN_UNKNOWN,
};
turnin_class turnin_interpretorder(const char* line);
// The word of the order that writes an orders-file record of this letter
// (the first, for a letter two orders write); nullptr for any other letter.
const char* turnin_orderword(char letter);

// The game's settings; a second info in one message adds nothing.
void turnin_processinfo(user* record);
