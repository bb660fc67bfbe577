// detail.h: a game's detail.data (name, galaxy bounds, travel limits and
// four switches), read only. detail_open hands out a record that the
// caller releases with detail_close. Codes: 0 ok, 3 the file cannot be
// opened or read, 9 out of memory, 10 a bad line or values that break
// the rules.
#pragma once

#include <cstdint>

#include "common.h"

// The detail file in a game's directory, which the engine reads too
// (detail_test and quivarin_cli_test spell it out).
inline constexpr char kDetailFile[] = "detail.data";

// The buffer of detail_getname, the NUL included.
constexpr int kDetailNameSize = kNameSize;

struct detail;

int detail_open(detail** record, const char* directory);
void detail_close(detail* record);

// name of kDetailNameSize bytes
char* detail_getname(char* name, const detail* record);
int32_t detail_getplanets(const detail* record);
int32_t detail_getxmin(const detail* record);
int32_t detail_getxmax(const detail* record);
int32_t detail_getymin(const detail* record);
int32_t detail_getymax(const detail* record);
int32_t detail_getmaxdist(const detail* record);
int32_t detail_getspeed(const detail* record);
int32_t detail_getmoves(const detail* record);
int32_t detail_getprod(const detail* record);
int32_t detail_getvict(const detail* record);
int32_t detail_getorders(const detail* record);
