// log.h: the run log. One log per process, appended to; each run writes a
// header, each line carries a status character and the time of day.
// Only the message catalogue (scrlog) calls these.
#pragma once

#include <cstdint>

#include "common.h"  // RC_*

int openlog(const char* path, const char* title);  // RC_OK, or RC_NOFILE
void setlogstatus(uint16_t mask);
// RC_OK, or RC_BADLINE (the table left alone) when not 16 characters.
int setlogchars(const char* chars);
int writelog(uint16_t level, const char* text);  // RC_OK, or RC_NOFILE
int closelog();                                  // RC_OK, or RC_NOFILE
