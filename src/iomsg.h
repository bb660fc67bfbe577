// iomsg.h: the netmail session: the front-end's view of the *.MSG area
// named in the configuration. It finds the inbound messages meant for the
// front-end (to the configured name, at one of the node's addresses, not
// yet received), hands out their sender, game and lines, posts replies
// and marks each inbound message received. One session per run.
//
// Lines from iomsg_firstline/iomsg_nextline are malloc'ed: free() them.
#pragma once

#include "common.h"

// 0 open; 2 no address configured; 3 the area cannot be opened;
// 9 no memory for the message record.
int iomsg_open();
int iomsg_close();  // always 0

// 0 when a message meant for the front-end is current, 2 when none is
// left. Messages that cannot be read are passed over.
int iomsg_first();
int iomsg_next();

char* iomsg_getfromname(char* dst);  // dst of at least 36 bytes
char* iomsg_getgame(char* dst);      // the subject; dst of at least 72
fidoaddr iomsg_getfromaddr();
fidoaddr iomsg_gettoaddr();  // the node's address the message came to

// The text's lines, CR LF or LF taken as CR; null at the end. An empty
// line comes back as an empty text.
char* iomsg_firstline();
char* iomsg_nextline();

// Posts one netmail from `pid`; attr is an attribute mask (bit 0 crash ..
// bit 11 sent). 0 posted; 3 the file cannot be written; 9 no memory.
int iomsg_post(fidoaddr from, const char* toname, fidoaddr to,
               const char* subject, int attr, const char* text);
// The same for an answer to the current message: it carries ^AREPLY with
// the current message's MSGID, when that has one, so that mail readers
// thread the answer under it.
int iomsg_reply(fidoaddr from, const char* toname, fidoaddr to,
                const char* subject, int attr, const char* text);

// Marks the current message received in its file: 0, or 3 when neither
// the rewrite nor setting the bit in place could be done.
int iomsg_rcvd();
