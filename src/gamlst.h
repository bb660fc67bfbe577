// gamlst.h: the games on offer, loaded from gamelist.data in the base
// path (one game directory per line; each game's name comes from its
// detail.data). The list is held newest first, so it runs backwards
// through the file, with one cursor. Codes: 0 ok, 2 nothing there (end,
// not found, no current entry, bad detail file), 3 the file cannot be
// opened, read or created, 9 out of memory, 10 bad line.
#pragma once

#include <string>
#include <vector>

#include "common.h"

// The game list in the base path, as every node names it (gamlst_test
// spells it out).
inline constexpr char kGamelistFile[] = "gamelist.data";

// Buffers of the getters, the NUL included.
constexpr int kGamlstNameSize = kNameSize;  // gamlst_getname
constexpr int kGamlstPathSize = kPathSize;  // gamlst_getpath

int gamlst_open(const char* path, int* line);  // 0, 2, 3, 9 or 10 (+ line)
void gamlst_close();                           // the list is empty after
// The game directories the file names, as written, whether or not a game
// is there (the list is left alone): 0, 3, 9 or 10.
int gamlst_dirs(const char* path, std::vector<std::string>* dirs);

int gamlst_first();
int gamlst_next();
int gamlst_find(const char* name);  // case-blind; cursor kept when none

// Empty when there is no current entry.
char* gamlst_getname(char* name);      // name of kGamlstNameSize bytes
char* gamlst_getpath(char* path);      // path of kGamlstPathSize bytes
int gamlst_setname(const char* name);  // 0, or 2 with no current entry
int gamlst_setpath(const char* path);

int gamlst_new();  // empty entry at the front, made current; 0 or 9
int gamlst_old();  // drops the current entry; 0 or 2
int gamlst_write(const char* path);  // 0 or 3
