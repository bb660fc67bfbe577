// transn.h: transaction numbers for a game, from transaction.data in its
// directory (four bytes, least significant first: the next number).
#pragma once

#include <cstdint>

// The next number (1 or more), counting it as used; 0 when the counter
// can be neither read and advanced nor created.
int32_t transn_read(const char* directory);
