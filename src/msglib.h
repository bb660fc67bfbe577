// msglib.h: FidoNet netmail. The in-memory message `msg` with its
// accessors and the conversions to its stored forms (FTS-0001 attribute
// word, header date, kludge lines), and a *.MSG area (one n.msg file per
// message) reached only through the table of operations `msg_base`.
//
// Records come from msg_new and go back through msg_old; the record owns
// its text. Texts handed out by msg_gettext are malloc'ed: free() them.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "common.h"

// The twelve attribute flags as one mask, bit n = flag n; the same order
// as the configuration's reply masks and iomsg_post's attr.
enum {
  MSG_CRASH = 0x0001,
  MSG_ATTACH = 0x0002,
  MSG_HOLD = 0x0004,
  MSG_FREQ = 0x0008,
  MSG_UPDATE = 0x0010,
  MSG_KILL = 0x0020,
  MSG_PVT = 0x0040,
  MSG_LOCAL = 0x0080,
  MSG_DIRECT = 0x0100,
  MSG_ERASE = 0x0200,
  MSG_RCVD = 0x0400,
  MSG_SENT = 0x0800,
};

// Fields and the buffers of their getters, the NUL included.
constexpr int kMsgNameSize = kPersonSize;   // from and to names
constexpr int kMsgSubjectSize = kPathSize;  // subject
constexpr int kMsgDateSize = 20;            // header date text: 19 characters
constexpr int kMsgIdSize = 80;              // a MSGID's value: 79 characters
// Where a stored message keeps its two-byte attribute word, the one that
// a received mark changes: the offset tossers and editors read it at.
// tests/msgfile.h holds its own copy, so the message tests fail if it moves.
constexpr int kMsgAttrAt = 186;

// ---- The message record ----

struct msg;

msg* msg_new();  // every field zero or empty; null when out of memory
void msg_old(msg* m);

void msg_setnumber(msg* m, int number);
int msg_getnumber(const msg* m);
// Setters cut names and the subject to what their fields hold.
void msg_setfromname(msg* m, const char* name);
char* msg_getfromname(char* dst, const msg* m);  // dst of kMsgNameSize
void msg_setfromaddr(msg* m, int zone, int net, int node, int point);
fidoaddr msg_getfromaddr(const msg* m);
void msg_settoname(msg* m, const char* name);
char* msg_gettoname(char* dst, const msg* m);  // dst of kMsgNameSize
void msg_settoaddr(msg* m, int zone, int net, int node, int point);
fidoaddr msg_gettoaddr(const msg* m);
void msg_setdatetime(msg* m, std::time_t value);
std::time_t msg_getdatetime(const msg* m);
void msg_setsubject(msg* m, const char* subject);
char* msg_getsubject(char* dst, const msg* m);  // dst of kMsgSubjectSize
// Frees the old text and keeps a copy; null leaves the record without text.
void msg_settext(msg* m, const char* text);
// A malloc'ed copy of the text; null when there is none or no memory.
char* msg_gettext(const msg* m);
// The MSGID of the message this one answers, written as its ^AREPLY line;
// empty for none. A value longer than 79 characters is no MSGID: empty.
void msg_setreply(msg* m, const char* msgid);
char* msg_getreply(char* dst, const msg* m);  // dst of kMsgIdSize bytes

// Flag setters count only bit 0 of `on`; getters answer 0 or 1.
void msg_setcrash(msg* m, int on);
void msg_setattach(msg* m, int on);
void msg_sethold(msg* m, int on);
void msg_setfreq(msg* m, int on);
void msg_setupdate(msg* m, int on);
void msg_setkill(msg* m, int on);
void msg_setpvt(msg* m, int on);
void msg_setlocal(msg* m, int on);
void msg_setdirect(msg* m, int on);
void msg_seterase(msg* m, int on);
void msg_setrcvd(msg* m, int on);
void msg_setsent(msg* m, int on);
int msg_getcrash(const msg* m);
int msg_getattach(const msg* m);
int msg_gethold(const msg* m);
int msg_getfreq(const msg* m);
int msg_getupdate(const msg* m);
int msg_getkill(const msg* m);
int msg_getpvt(const msg* m);
int msg_getlocal(const msg* m);
int msg_getdirect(const msg* m);
int msg_geterase(const msg* m);
int msg_getrcvd(const msg* m);
int msg_getsent(const msg* m);

// ---- Conversions ----

// The flag mask (MSG_*) of a stored message: header word plus ^AFLAGS.
int msg_attrin(int attr, const char* text);
// The header attribute word of a flag mask; direct and erase add nothing.
int msg_attrout(int flags);
// Both zones from the ^AINTL line; left as they are when it is absent.
void msg_checkintl(int* fromzone, int* tozone, const char* text);
int msg_checkfmpt(const char* text);  // sender's point, 0 when none
int msg_checktopt(const char* text);  // addressee's point, 0 when none
// The value of the first ^AMSGID line (after "MSGID: ", to the end of the
// line, trailing blanks cut) into dst of kMsgIdSize bytes; empty when
// there is none, or when it is longer than 79 characters or holds a
// control byte, which no reply could quote.
char* msg_checkmsgid(char* dst, const char* text);
// The local time of "05 Mar 97  14:03:09"; the current time when the text
// does not hold a date.
std::time_t msg_parsedate(const char* date);
char* msg_makedate(char* buf);  // now, 19 characters; buf of >= 20 bytes
// Cuts the first `kludge` with the rest of its line and its CR: 1, else 0.
int msg_stripline(char* text, const char* kludge);
// MSGID, REPLY (when the record answers a message), INTL, FMPT, TOPT and
// FLAGS lines of a record: 0, or 2 when the file cannot be written. INTL
// is written whatever the zones: a tosser takes them from it alone.
int msg_addkludges(std::FILE* f, const msg* m);
// The bytes of m as a stored message dated now: header, kludge lines, the
// text (rid of the kludges that are made anew) and a NUL. 0, or 9.
int msg_encode(msg* m, std::string* out);

// ---- The *.MSG area ----

struct msg_area;
struct msg_node;

// Codes of the entries: 0 done; 1 no such message (empty, end or start
// reached, number not listed); 2 the message file cannot be opened,
// created or removed; 3 the record has no number.
struct msg_base {
  msg_area* (*open)(const char* dir);
  void (*close)(msg_area* area);
  int (*first)(msg* m, msg_area* area);
  int (*last)(msg* m, msg_area* area);
  int (*next)(msg* m, msg_area* area);
  int (*prev)(msg* m, msg_area* area);
  int (*go_to)(msg* m, msg_area* area, int number);  // the goto entry
  int (*post)(msg_area* area, msg* m);
  int (*kill)(msg_area* area, msg* m);
  int (*rewrite)(msg_area* area, msg* m);
};

// Fills the table with the functions below and sets the default zone
// that messages read from a *.MSG area get for both addresses.
void msg_init(msg_base* base, int zone);

// Null when the directory cannot be opened, its name is longer than 127
// characters, or no memory is left.
msg_area* msg_open(const char* dir);
void msg_close(msg_area* area);
// Each read moves the current number first, so after a 2 a further next
// or prev goes on from the unreadable message.
int msg_first(msg* m, msg_area* area);
int msg_last(msg* m, msg_area* area);
int msg_next(msg* m, msg_area* area);
int msg_prev(msg* m, msg_area* area);
int msg_goto(msg* m, msg_area* area, int number);
// Takes a new number (never 1, above the highwater mark of 1.msg, never
// an existing file's) and writes m as that message: 0 or 2.
int msg_post(msg_area* area, msg* m);
int msg_kill(msg_area* area, msg* m);     // 0, 1 or 2
int msg_rewrite(msg_area* area, msg* m);  // 0, 2 or 3

struct msg_stored;

// Sets the received bit in the attribute word of m's file in place, a
// two-byte write that needs no free space, and syncs it. 0, or 2 when the
// file cannot be changed, holds no such word, is a symbolic link or (with
// `want`) is no longer the file that was read.
int msg_markrcvd(msg_area* area, const msg* m,
                 const msg_stored* want = nullptr);

// The pieces of a mark and of a post for a caller that defers them (the
// netmail session inside the run's transaction); none of them syncs.
// With `want` (from msg_lastread) they touch message `number` only while
// its name holds that very file: 1 when it holds another one, a link,
// anything but a regular file, or nothing, since the message that was
// read is not there to be marked.
// The attribute word of message `number`, from a regular file that can
// be written and is no symbolic link: 0, 1 or 2.
int msg_readattr(msg_area* area, int number, unsigned char old[2],
                 const msg_stored* want = nullptr);
// The word with the received bit set.
void msg_rcvdword(const unsigned char old[2], unsigned char word[2]);
// Writes the word in place, never through a symbolic link: 0, 1 or 2.
int msg_writeattr(msg_area* area, int number, const unsigned char word[2],
                  bool sync, const msg_stored* want = nullptr);
// 1 when the file of message `number` is a symbolic link.
int msg_islink(msg_area* area, int number);
// 1 when anything stands under the name of message `number`: a listing
// such as 12.msg.bak with no 12.msg beside it names no message.
int msg_exists(const msg_area* area, int number);
// The current number, 0 when there is none; after a read that failed it
// is the number of the message that could not be read.
int msg_current(const msg_area* area);
// The highest listed number, 0 when the area is empty.
int msg_highest(const msg_area* area);

// The file behind the last message read well: its device and inode, to
// tell one file under two names (when the system gave them: known), and
// whether it is long enough to hold the attribute word (a shorter one can
// never be marked received).
struct msg_stored {
  bool known = false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  bool markable = false;
};
// 0, or 1 when no message has been read since the area was opened.
int msg_lastread(const msg_area* area, msg_stored* out);
// The number the next post takes (as msg_post does: above the list and
// the highwater mark, never 1, skipping names that exist), listed from
// now on; 0 when none is free.
int msg_reserve(msg_area* area);
// How many numbers are left for posts at least (names that exist aside).
long msg_room(const msg_area* area);
std::string msg_pathof(const msg_area* area, int number);
std::string msg_dirof(const msg_area* area);
// A free name in the area that no scan lists.
std::string msg_tempname(const msg_area* area);
// The path of a number free now in the area `dir`, above every message
// there; "" when none can be had.
std::string msg_freepath(const std::string& dir);
// Writes bytes as a new file, which must not exist: 0, or 2.
int msg_writenew(const std::string& name, const std::string& bytes);

// Internal to the area, declared for its entries and for tests.
int msg_read(msg* m, msg_area* area);     // the current number: 0 or 2
int msg_write(const char* path, msg* m);  // path/number.msg: 0 or 2
msg_node* msg_insert(msg_node* node, int number);
