// jobframe.h: what both jobs stand in. A run reads the configuration,
// opens the log, undoes or finishes a stopped run, begins its own
// transaction, opens the netmail area, reads the game list and opens the
// user file; it ends by closing these in reverse and committing. Every
// step says on the console and in the log what failed.
#pragma once

// Opens the frame of a run for the base path; banner logs the job's first
// line as soon as the log is open. 0, or the failing step's code with all
// it had opened closed again and the transaction dropped (3 when a
// stopped run's journal could not be played: nothing may run then).
// make_users: a missing user file is made (in); without it (out) a
// missing one is left missing and jobframe_hasusers says so, for the job
// to refuse once it knows it has reports that no one could be sent.
int jobframe_open(const char* path, void (*banner)(), bool make_users);
// False when the run's jobframe_open found no user file and made none.
bool jobframe_hasusers();
// Closes the user file, the game list, the netmail area and the
// configuration; the run's transaction stays for the commit.
void jobframe_close();
// Drops the run's pending changes and removes the files its opens made
// (recsets_openfile).
void jobframe_undo();
// jobframe_close after a failure: the run's pending changes go too.
void jobframe_abort();
// Commits the run: 0, or 3 with every change undone, said so; the files
// its opens made go too.
int jobframe_commit();
