// joinrq.h: one game's join requests awaiting the engine's answer
// (joinrq.data + joinrq.index by transaction number), kept in the game's
// directory. Records come from joinrq_new and go back through
// joinrq_old. Codes as in user.h.
#pragma once

#include <cstdint>

#include "common.h"

struct joinrq;
struct recfile_desc;

// The set's files, for the programs that read their bytes.
extern const recfile_desc joinrq_desc;

// The empire name asked for, with its NUL.
constexpr int kJoinrqEmpireSize = kNameSize;

int joinrq_open(const char* path);
int joinrq_create(const char* path);
int joinrq_close();
int joinrq_pack(const char* path);
// After an undo or damage: cuts a partial record off the data file and
// rebuilds the indices from it, on a closed set: 0 or 3.
int joinrq_mend(const char* path);

joinrq* joinrq_new();
void joinrq_old(joinrq* record);
void joinrq_clear(joinrq* record);

int joinrq_write(joinrq* record);
// index: 0 data-file order, 1 by transaction number; others give 6.
int joinrq_first(joinrq* record, int index);
int joinrq_next(joinrq* record, int index);
int joinrq_prev(joinrq* record, int index);
int joinrq_last(joinrq* record, int index);
int joinrq_find(joinrq* record, int32_t trans);
int joinrq_delete(joinrq* record);
int joinrq_deleted(const joinrq* record);

void joinrq_settrans(joinrq* record, int32_t trans);
int32_t joinrq_gettrans(const joinrq* record);
void joinrq_setuser(joinrq* record, int32_t user);
int32_t joinrq_getuser(const joinrq* record);
// Up to kJoinrqEmpireSize - 1 chars; dst holds kJoinrqEmpireSize.
void joinrq_setempire(joinrq* record, const char* text);
char* joinrq_getempire(char* dst, const joinrq* record);
