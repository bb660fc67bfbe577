// log.h: the run log. One log per process, appended to; each run writes a
// header, each line carries a status character and the time of day.
// Only the message catalogue (scrlog) calls these.
#pragma once

#include <cstdint>

int16_t openlog(const char* path, const char* title);  // 0, or 1: no file
void setlogstatus(uint16_t mask);
int16_t setlogchars(const char* chars);  // 0, or 2: not 16 characters
int16_t writelog(uint16_t level, const char* text);  // 0, or 1: write failed
int16_t closelog();                                  // 0, or 1: close failed
