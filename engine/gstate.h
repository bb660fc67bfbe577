// gstate.h: the engine's own state file, quivarin.data in the game's
// directory: the whole galaxy between two turns, as versioned text.
//
// Saving writes a temporary file and renames it over the old one, so a
// failed or interrupted save leaves the previous galaxy in place.
// Codes: 0; 3 the file cannot be opened, written or renamed; 4 the file
// is not a galaxy of this version, or its contents do not hold together.
#pragma once

#include <string>

#include "engfiles.h"
#include "galaxy.h"

std::string gstate_encode(const galaxy& g);
int gstate_decode(galaxy* g, const std::string& text);  // 0 or 4

bool gstate_exists(const std::string& dir);
int gstate_load(galaxy* g, const std::string& dir);        // 0, 3, 4
int gstate_save(const galaxy& g, const std::string& dir);  // 0, 3

// Writes `bytes` to dir + name through a temporary file and a rename.
int gstate_replace(const std::string& dir, const std::string& name,
                   const std::string& bytes);  // 0, 3
