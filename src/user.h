// user.h: the user register (user.data + user1.index by number +
// user2.index by name, case-blind), kept under the base path.
// Records come from user_new and go back through user_old; the caller
// owns them. Codes: 0 ok, 2 nothing/end/not found, 3 cannot open or
// write, 4 bad header, 5 exists, 6 bad index number, 7 index entry
// missing or inconsistent, 8 key taken, 9 out of memory.
#pragma once

#include <cstdint>

#include "common.h"

struct user;
struct recfile_desc;

// The register's files, for the programs that read their bytes.
extern const recfile_desc user_desc;

// The name of a user, with its NUL.
constexpr int kUserNameSize = kPersonSize;

int user_open(const char* path);
// An empty register, made by the commit of the run (outside a run, by a
// run of its own); until then an open in the run reads it empty.
int user_create(const char* path);
int user_close();
int user_pack(const char* path);
// After an undo or damage: cuts a partial record off the data file and
// rebuilds the indices from it, on a closed set: 0 or 3.
int user_mend(const char* path);

user* user_new();
void user_old(user* record);
void user_clear(user* record);

int user_write(user* record);
// index: 0 data-file order, 1 by number, 2 by name; other numbers give 6.
int user_first(user* record, int index);
int user_next(user* record, int index);
int user_prev(user* record, int index);
int user_last(user* record, int index);
// A text that starts with a decimal number looks up that number,
// anything else the name, letter case ignored.
int user_find(user* record, const char* text);
// The name alone, letter case ignored, even when it begins with digits.
int user_findname(user* record, const char* name);
int user_delete(user* record);
int user_deleted(const user* record);

void user_setnumber(user* record, int32_t number);
int32_t user_getnumber(const user* record);
// Up to kUserNameSize - 1 chars; dst holds kUserNameSize.
void user_setname(user* record, const char* text);
char* user_getname(char* dst, const user* record);
void user_setaddr(user* record, fidoaddr address);  // low 16 bits kept
fidoaddr user_getaddr(const user* record);
void user_setdirect(user* record, int flag);  // bit 0 counts
int user_getdirect(const user* record);
