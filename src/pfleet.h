// pfleet.h: one game's pending fleets (pfleet.data + pfleet.index by
// fleet number), kept in the game's directory. Records come from
// pfleet_new and go back through pfleet_old. Codes as in user.h.
#pragma once

#include <cstdint>

#include "common.h"

struct pfleet;
struct recfile_desc;

// The set's files, for the programs that read their bytes.
extern const recfile_desc pfleet_desc;

// A planet name (origin, destination), with its NUL.
constexpr int kPfleetPlanetSize = kNameSize;

int pfleet_open(const char* path);
int pfleet_create(const char* path);
int pfleet_close();
int pfleet_pack(const char* path);
// After an undo or damage: cuts a partial record off the data file and
// rebuilds the indices from it, on a closed set: 0 or 3.
int pfleet_mend(const char* path);
// The cache of the highest fleet number added (0: unknown), for tests.
int32_t pfleet_gettop();

pfleet* pfleet_new();
void pfleet_old(pfleet* record);
void pfleet_clear(pfleet* record);

int pfleet_write(pfleet* record);
// index: 0 data-file order, 1 by fleet number; other numbers give 6.
int pfleet_first(pfleet* record, int index);
int pfleet_next(pfleet* record, int index);
int pfleet_prev(pfleet* record, int index);
int pfleet_last(pfleet* record, int index);
int pfleet_find(pfleet* record, int32_t fleetno);
int pfleet_delete(pfleet* record);
int pfleet_deleted(const pfleet* record);

void pfleet_setfleetno(pfleet* record, int32_t fleetno);
int32_t pfleet_getfleetno(const pfleet* record);
void pfleet_setuser(pfleet* record, int32_t user);
int32_t pfleet_getuser(const pfleet* record);
// Up to kPfleetPlanetSize - 1 chars; dst holds kPfleetPlanetSize.
void pfleet_setorigin(pfleet* record, const char* text);
char* pfleet_getorigin(char* dst, const pfleet* record);
void pfleet_setdest(pfleet* record, const char* text);
char* pfleet_getdest(char* dst, const pfleet* record);
void pfleet_setships(pfleet* record, int32_t ships);
int32_t pfleet_getships(const pfleet* record);
