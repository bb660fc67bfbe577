// orders.h: the orders file (orders.data in a game directory), through
// which the front-end hands accepted orders to the game engine. The `in`
// job appends records; an engine reads them with orders_first/next.
// One file is open at a time, from orders_open to orders_close.
// Records come from orders_new and go back through orders_old; the caller
// owns them, and a W record owns its text.
// Codes: 0 ok, 2 end of file (also a file that ends inside a record: the
// partial record is dropped), 3 cannot open, create or append (no file
// open, or a short write, after which the file is cut back to its former
// length), 4 bad header or unknown type letter, 5 exists, 9 out of memory.
//
// In a run, what orders_create makes and orders_write appends is kept in
// memory, where the reads see it, until the run commits; a message that
// is rolled back takes its records back. Outside a run each of them is a
// run of its own, committed before it returns.
#pragma once

#include <cstdint>

#include "common.h"

struct orders;

// The orders file's name in a game directory: the engine reads it under
// this name (orders_test and quivarin_engio_test spell it out).
inline constexpr char kOrdersFile[] = "orders.data";

// The buffer a name getter fills: a name and its NUL.
constexpr int kOrdersNameSize = kNameSize;

// The file's layout, one row per letter (exfile.h), for what walks the
// bytes without a record: the engine's check for a cut last record.
struct exfile_format;
const exfile_format& orders_format();

// path is the game's directory path with its trailing separator.
int orders_open(const char* path);
int orders_create(const char* path);
int orders_close();

// Appends the record at the end of the file as one piece and returns the
// file position to where it was, so a reader carries on undisturbed.
// 4 for a type letter that is not one of J S P F M W R (nothing written).
int orders_write(const orders* record);
int orders_first(orders* record);
int orders_next(orders* record);

orders* orders_new();  // zero-filled; nullptr when out of memory
void orders_old(orders* record);

// Sets the type and clears every field (a W text is released); call it
// first, right after orders_new.
void orders_settype(orders* record, char type);
char orders_gettype(const orders* record);

// Setters change the record only if its type carries the field. Name
// setters keep at most 15 characters. Integer getters answer -1 and text
// getters nullptr (with dst set to "") when the type lacks the field.
// Text getters copy into dst, which holds kOrdersNameSize bytes.
void orders_settrans(orders* record, int32_t trans);  // J
int32_t orders_gettrans(const orders* record);
void orders_setempire(orders* record, const char* text);  // all seven
char* orders_getempire(char* dst, const orders* record);
void orders_setorigin(orders* record, const char* text);  // S
char* orders_getorigin(char* dst, const orders* record);
void orders_setdest(orders* record, const char* text);  // S
char* orders_getdest(char* dst, const orders* record);
void orders_setships(orders* record, int32_t ships);  // S; 1 for a scout
int32_t orders_getships(const orders* record);
void orders_setcentre(orders* record, const char* text);  // M
char* orders_getcentre(char* dst, const orders* record);
// "*" for all players, "" for the system, else an empire name.
void orders_setrecip(orders* record, const char* text);  // W
char* orders_getrecip(char* dst, const orders* record);
// W: stores a copy (nullptr leaves the record without text); if the copy
// cannot be made the record is left without text. A text of 65,536 bytes
// or more is cut to 65,535 when written.
void orders_settext(orders* record, const char* text);
// A new copy that the caller releases with std::free; nullptr when the
// record holds no text or is not a W record.
char* orders_gettext(const orders* record);
