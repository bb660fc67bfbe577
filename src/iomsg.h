// iomsg.h: the netmail session: the front-end's view of the *.MSG area
// named in the configuration. It finds the inbound messages meant for the
// front-end (to the configured name, at one of the node's addresses, not
// yet received), hands out their sender, game and lines, posts replies
// and marks each inbound message received. One session per run.
//
// Lines from iomsg_firstline/iomsg_nextline are malloc'ed: free() them.
//
// In a run, posts and received marks are kept in memory and written when
// the run commits (numbered then); a message that is rolled back takes
// back its replies and its mark. Outside a run each is a run of its own,
// committed before it returns.
#pragma once

#include "common.h"

// Buffers of the getters, the NUL included.
constexpr int kIomsgNameSize = kPersonSize;  // iomsg_getfromname
constexpr int kIomsgGameSize = kPathSize;    // iomsg_getgame

// 0 open; 2 no address configured; 3 the area cannot be opened;
// 9 no memory for the message record.
int iomsg_open();
int iomsg_close();  // always 0

// 0 when a message meant for the front-end is current, 2 when none is
// left. A message file is offered once per run, however many names or
// listings the area gives it. 1 when the scan passes over a message that
// the sysop should hear of (iomsg_passedover says which and why); it must
// not be taken (nor marked), and iomsg_next goes on after it. Each such
// message is passed over with 1 once per run, then silently.
int iomsg_first();
int iomsg_next();
int iomsg_number();  // the current message's number, 0 when none

// Why the last iomsg_first/iomsg_next answered 1.
enum {
  IOMSG_LINK = 1,    // meant for us, but a symbolic link
  IOMSG_SHORT,       // too short to hold the word a received mark sets
  IOMSG_UNREADABLE,  // a file stands under its name but cannot be read
  IOMSG_NOTOURS,     // to our name at an address of no node of ours, which
                     // iomsg_gettoaddr gives
};
// The reason, and the number of the message passed over into *number;
// 0 when the scan passed over nothing.
int iomsg_passedover(int* number);
// The highest message number when it leaves no number for a reply (every
// post of the run would fail), else 0.
int iomsg_nonumberleft();

char* iomsg_getfromname(char* dst);  // dst of kIomsgNameSize bytes
char* iomsg_getgame(char* dst);      // the subject; dst of kIomsgGameSize bytes
fidoaddr iomsg_getfromaddr();
fidoaddr iomsg_gettoaddr();  // the node's address the message came to

// The text's lines, CR LF or LF taken as CR; null at the end. An empty
// line comes back as an empty text.
char* iomsg_firstline();
char* iomsg_nextline();

// Posts one netmail from `pid`; attr is an attribute mask (bit 0 crash ..
// bit 11 sent). 0 posted (or queued); 3 the file cannot be written; 9 no
// memory.
int iomsg_post(fidoaddr from, const char* toname, fidoaddr to,
               const char* subject, int attr, const char* text);
// The same for an answer to the current message: it carries ^AREPLY with
// the current message's MSGID, when that has one, so that mail readers
// thread the answer under it.
int iomsg_reply(fidoaddr from, const char* toname, fidoaddr to,
                const char* subject, int attr, const char* text);

// Marks the current message received in its file, setting the bit of its
// attribute word in place at the commit: 0, or 3 when the file cannot be
// written, 9 no memory. Only the file the message was read from is
// marked: another file, or none, standing under its name by the commit
// is passed over, and the commit goes on without that mark
// (iomsg_unmarked).
int iomsg_rcvd();
// The number of the i-th message (from 0) that the last commit answered
// but did not mark received, another file or none standing under its
// name by then; 0 past the last.
int iomsg_unmarked(int i);
