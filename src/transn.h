// transn.h: transaction numbers for a game, from transaction.data in its
// directory (four bytes, least significant first: the next number).
//
// In a run the counter of each directory is read once and then kept in
// memory; the file is written when the run commits, and a message that is
// rolled back gives its numbers back. Outside a run each number is a run
// of its own, committed before it is handed out.
#pragma once

#include <cstdint>

// The counter file in a game's directory, as every node names it
// (transn_test spells it out).
inline constexpr char kTransnFile[] = "transaction.data";

// The next number (1 or more), counting it as used; 0 when the counter
// can be neither read and advanced nor created.
int32_t transn_read(const char* directory);
