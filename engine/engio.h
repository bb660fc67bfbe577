// engio.h: the engine's side of the exchange files: the players' orders
// read from orders.data, the turn's events written as report.data, and a
// fresh orders file for the next turn, all through the front-end's own
// orders and report modules.
//
// New files are first written into a work directory, so that the game's
// directory only ever sees finished files put in place by a rename.
// Codes as everywhere: 0; 3 a file cannot be opened, created or written;
// 4 a bad header or a record of unknown type; 9 out of memory.
#pragma once

#include <string>
#include <vector>

#include "galaxy.h"

// The work directory inside a game's directory (with its separator).
std::string engio_workdir(const std::string& dir);

// Called before every write-class step of a turn (a file made, written,
// synced, renamed, linked or removed, a directory made or removed), so
// that a test can stop the engine at each one. Null: nothing is called.
using engio_step_fn = void (*)();
extern engio_step_fn engio_stephook;
inline void engio_step() {
  if (engio_stephook) engio_stephook();
}

// Reads every order in file order. A missing orders file is no orders
// (and *missing says so); a file whose header or a record of which is
// not an orders file's refuses the whole turn. *cut, when given, gets the
// number of bytes after the last whole record: a record cut short, which
// cannot be carried out.
int engio_readorders(const std::string& dir, std::vector<galorder>* out,
                     bool* missing, std::size_t* cut = nullptr);

// Writes the events as report.data in the work directory (a left-over
// file of an interrupted turn is replaced).
int engio_writereport(const std::string& work,
                      const std::vector<galevent>& events);

// Writes a fresh orders.data in the work directory that carries on the
// orders that reached `dir`'s orders file after the first `consumed`.
int engio_neworders(const std::string& work, const std::string& dir,
                    std::size_t consumed);
