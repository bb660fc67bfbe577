// config.h: the settings of one run, read from velmora.data in the base
// path: receiving name, netmail directory, log file, default routing, the
// reply attribute masks and the node's addresses (newest first).
// One record per process. Codes: 0 ok, 2 no (further) address, 3 file
// cannot be opened or created, 9 out of memory, 10 bad line.
#pragma once

#include "common.h"

// The configuration file in the base path, and the log file a
// configuration without a logfile line writes beside it: the names every
// node's files already have (config_test and log_test spell them out).
inline constexpr char kConfigFile[] = "velmora.data";
inline constexpr char kDefaultLog[] = "velmora.log";

// Fields and the buffers of their getters, the NUL included.
constexpr int kConfigNameSize = kPersonSize;  // name
constexpr int kConfigPathSize = kPathSize;    // netmail, logfile
constexpr int kConfigAttrStrSize = 48;        // all twelve attribute words

int config_open(const char* path);             // defaults; always 0
int config_read(const char* path, int* line);  // 0, 3, 9 or 10 (+ line)
int config_write(const char* path);            // 0 or 3
void config_close();                           // frees the address list
// After config_read answered 10: what is wrong with the line, for the
// sysop (a word of it quoted, control bytes escaped); "" otherwise.
const char* config_why();

char* config_getname(char* dst);     // dst of kConfigNameSize bytes
char* config_getnetmail(char* dst);  // dst of kConfigPathSize bytes
char* config_getlogfile(char* dst);  // dst of kConfigPathSize bytes
int config_getudirect();             // -1 (all bits) direct, 0 routed
int config_getrattr();
int config_getdattr();

// Address iteration: first gives the address added last; 0 or 2.
int config_firstaka(fidoaddr* aka);
int config_nextaka(fidoaddr* aka);
int config_findaka(int zone, int net, int node, int point);  // 0 or 2
// The address to post from to someone in `zone`: the one of that zone
// that the file gives last, else the last one in the same network (zones
// 1 to 6 are one), else the one the file gives last; 0, or 2 when there
// is none. The iteration's cursor stays where it is.
int config_zoneaka(int zone, fidoaddr* aka);
int config_addaka(int zone, int net, int node, int point);     // 0 or 9
int config_deleteaka(int zone, int net, int node, int point);  // 0 or 2

// Setters cut texts to the field's limit.
void config_setname(const char* name);
void config_setnetmail(const char* netmail);
void config_setlogfile(const char* logfile);
int config_setudirect(int direct);  // keeps bit 0; returns as getudirect
void config_setrattr(int mask);
void config_setdattr(int mask);

// An address typed by the sysop, the whole text: zone:net/node.point, or
// zone:net/node for point 0, each number 0 to 65535 and nothing after
// them. 0, or 10 when the text is no address.
int config_parseaddr(const char* text, fidoaddr* addr);

// The keywords of the set bits of mask, in bit order, single spaces
// between; dst holds kConfigAttrStrSize bytes.
char* config_attrstr(char* dst, int mask);
