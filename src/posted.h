// posted.h: the posted stamp. report.posted beside a game's report file
// says which report file a run of `out` posted: its length, modification
// time and CRC-32. A run over the same report file again posts nothing.
//
// The stamp is one line, "length seconds.nanoseconds crc\n", every field
// of fixed width (kPostedStampLen bytes), so that a later run overwrites
// it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kPostedName[] = "report.posted";
inline constexpr std::size_t kPostedStampLen = 20 + 1 + 20 + 1 + 9 + 1 + 8 + 1;

// The CRC-32 (the reflected 0xEDB88320 one) of n more bytes after `crc`,
// the value of the bytes before (0 for none).
uint32_t posted_crc32(uint32_t crc, const unsigned char* p, std::size_t n);

// The stamp of the report file in gamepath (a directory with its trailing
// separator), or "" when it cannot be read whole.
std::string posted_stamp(const char* gamepath);
// True when gamepath's report.posted holds this stamp.
bool posted_already(const char* gamepath, const std::string& stamp);
// The stamp goes into gamepath's report.posted with the run's commit
// (outside a run, in a run of its own): 0, 3 or 9, as the commit answers.
int posted_record(const char* gamepath, const std::string& stamp);
