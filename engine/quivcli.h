// quivcli.h: the engine program: its command line, its locks, the three
// commands init, turn and show, and every message it prints.
//
// Exit statuses follow the front-end's result codes: 0 done; 2 the game
// is over, no turn run; 3 a file cannot be opened, created or written;
// 4 a damaged galaxy or orders file; 5 a galaxy exists already, or a run
// lock is held; 9 out of memory; 10 a command line error or a detail file
// that the engine cannot use. A failure before a turn is decided changes
// nothing in the game's directory; a decided turn that was stopped is
// completed by the next turn run.
#pragma once

int quivcli_main(int argc, char** argv);

// Every rename that puts a turn's files in place goes through this; tests
// may swap it to stop a turn between two renames.
using quivcli_rename_fn = int (*)(const char* from, const char* to);
extern quivcli_rename_fn quivcli_rename;  // defaults to fio_rename
