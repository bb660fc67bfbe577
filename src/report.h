// report.h: the report file (report.data in a game directory), through
// which the game engine hands a turn's results back. The `out` job reads
// it with report_first/next; an engine writes it with report_create and
// report_write. One file is open at a time, from report_open to
// report_close.
// Records come from report_new and go back through report_old; the caller
// owns them. A record owns its list entries (P, F, M) and its text (W) and
// releases them when its type changes, before it is read into again and
// when it is released.
// Codes: 0 ok, 2 end of file or of a list (also a file that ends inside a
// record or list: the partial record is dropped), 3 cannot open, create or
// append (no file open, or a short write, after which the file is cut
// back to its former length), 4 bad header, unknown type letter, or a list
// operation on a type without a list, 5 exists, 9 out of memory.
#pragma once

#include <cstdint>

#include "common.h"

struct report;

// The report file's name in a game directory: the engine writes it under
// this name (report_test and quivarin_cli_test spell it out).
inline constexpr char kReportFile[] = "report.data";

// The buffer a name getter fills: a name and its NUL.
constexpr int kReportNameSize = kNameSize;

// The file's layout, one row per letter (exfile.h).
struct exfile_format;
const exfile_format& report_format();

// A planet's position: two signed 16-bit coordinates, x first.
struct report_pos {
  int16_t x;
  int16_t y;
};

// path is the game's directory path with its trailing separator.
int report_open(const char* path);
int report_create(const char* path);
int report_close();

int report_first(report* record);
int report_next(report* record);
// Appends the record at the end of the file as one piece and returns the
// file position to where it was. 4, with nothing written, for a type
// letter outside the fifteen and for a list the file could not hold: a
// fleet entry numbered 0 or a planet or map name beginning with a space
// (either would end the list early when read back).
int report_write(const report* record);

report* report_new();  // zero-filled; nullptr when out of memory
void report_old(report* record);

// Sets the type and clears every field, the list and the text.
void report_settype(report* record, char type);
char report_gettype(const report* record);

// Release all entries of a P, F or M record respectively: 0, or 4 when the
// record is of another type.
int report_clearp(report* record);
int report_clearf(report* record);
int report_clearm(report* record);

// List operations for P, F and M records; any other type answers 4.
// addentry appends at the end, whatever is current, and makes the new
// entry current: 0, or 9 when out of memory (no entry is then current).
int report_addentry(report* record);
int report_firstentry(report* record);  // 0, or 2: the list is empty
int report_nextentry(report* record);   // 0, or 2: no more (none current)

// Setters change the record only if its type carries the field; "entry"
// means the current entry of the list (nothing happens when none is
// current). Name setters keep at most 15 characters. Integer getters
// answer -1, text getters nullptr (with dst set to "") when the type
// lacks the field. Text getters copy into dst, which holds
// kReportNameSize bytes.
void report_settrans(report* record, int32_t trans);  // J j
int32_t report_gettrans(const report* record);
void report_sethomewld(report* record, const char* text);  // J
char* report_gethomewld(char* dst, const report* record);
void report_setempire(report* record, const char* text);  // all but J j
char* report_getempire(char* dst, const report* record);
void report_setfleetno(report* record, int32_t fleetno);  // A B I S, F entry
int32_t report_getfleetno(const report* record);
void report_setorigin(report* record, const char* text);  // S s, F entry
char* report_getorigin(char* dst, const report* record);
void report_setdest(report* record, const char* text);  // S s, F entry
char* report_getdest(char* dst, const report* record);
// B D I S s, P and F entry
void report_setships(report* record, int32_t ships);
int32_t report_getships(const report* record);
void report_setcentre(report* record, const char* text);  // M m
char* report_getcentre(char* dst, const report* record);
void report_setsender(report* record, const char* text);  // W
char* report_getsender(char* dst, const report* record);
void report_setrecip(report* record, const char* text);  // w
char* report_getrecip(char* dst, const report* record);
void report_setname(report* record, const char* text);  // P and M entry
char* report_getname(char* dst, const report* record);
// W: stores a copy (nullptr leaves the record without text); if the copy
// cannot be made the record is left without text. A text of 65,536 bytes
// or more is cut to 65,535 when written.
void report_settext(report* record, const char* text);
// A new copy that the caller releases with std::free; nullptr when the
// record holds no text or is not a W record.
char* report_gettext(const report* record);
void report_setvictor(report* record, const char* text);  // V
char* report_getvictor(char* dst, const report* record);
void report_setowner(report* record, const char* text);  // B D I
char* report_getowner(char* dst, const report* record);
void report_setenemy(report* record, int32_t enemy);  // B D
int32_t report_getenemy(const report* record);
void report_setpos(report* record, report_pos pos);  // P and M entry
report_pos report_getpos(const report* record);      // (0, 0) otherwise
// prod and dist are stored as 16-bit unsigned numbers: values outside
// 0..65535 are written as the nearest end of that range.
void report_setprod(report* record, int32_t prod);  // I, P entry
int32_t report_getprod(const report* record);
void report_setdist(report* record, int32_t dist);  // F entry
int32_t report_getdist(const report* record);
void report_setplanet(report* record, const char* text);  // D
char* report_getplanet(char* dst, const report* record);
void report_seterror(report* record, char error);  // j m s w
char report_geterror(const report* record);        // 0 otherwise
