// player.h: one game's players (player.data + player1.index by user
// number + player2.index by empire name, case-blind), kept in the game's
// directory. Records come from player_new and go back through
// player_old. Codes as in user.h.
#pragma once

#include <cstdint>

#include "common.h"

struct player;
struct recfile_desc;

// The set's files, for the programs that read their bytes.
extern const recfile_desc player_desc;

// An empire name, with its NUL.
constexpr int kPlayerEmpireSize = kNameSize;

int player_open(const char* path);
int player_create(const char* path);
int player_close();
int player_pack(const char* path);
// After an undo or damage: cuts a partial record off the data file and
// rebuilds the indices from it, on a closed set: 0 or 3.
int player_mend(const char* path);

player* player_new();
void player_old(player* record);
void player_clear(player* record);

int player_write(player* record);
// index: 0 data-file order, 1 by number, 2 by empire; other numbers give 6.
int player_first(player* record, int index);
int player_next(player* record, int index);
int player_prev(player* record, int index);
int player_last(player* record, int index);
// A text that starts with a decimal number looks up that user number,
// anything else the empire name, letter case ignored.
int player_find(player* record, const char* text);
// The empire name alone, letter case ignored, even when it begins with
// digits.
int player_findempire(player* record, const char* empire);
int player_delete(player* record);
int player_deleted(const player* record);

void player_setnumber(player* record, int32_t number);
int32_t player_getnumber(const player* record);
// Up to kPlayerEmpireSize - 1 chars; dst holds kPlayerEmpireSize.
void player_setempire(player* record, const char* text);
char* player_getempire(char* dst, const player* record);
