// jobframe.h: what both jobs stand in. A run reads the configuration,
// opens the log, undoes or finishes a stopped run, begins its own
// transaction, opens the netmail area, reads the game list and opens the
// user file; it ends by closing these in reverse and committing. Every
// step says on the console and in the log what failed.
#pragma once

#include <string>
#include <vector>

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
// The node's directories that a stopped run's journal may name, as
// configured: `netmail` and every game directory of the base path's
// gamelist.data (none when it cannot be read; fewer when memory runs
// out, so that the recovery refuses notes beyond them).
std::vector<std::string> jobframe_nodedirs(const char* path,
                                           const char* netmail);
// The same with the netmail area of the base path's velmora.data (none
// when it cannot be read), for a program that holds no configuration:
// the config module is left closed.
std::vector<std::string> jobframe_nodedirs(const char* path);
// Closes the user file, the game list, the netmail area and the
// configuration; the run's transaction stays for the commit.
void jobframe_close();
// Drops the run's pending changes and removes the files its opens made.
void jobframe_undo();
// jobframe_close after a failure: the run's pending changes go too.
void jobframe_abort();
// Commits the run: 0, or 3 with every change undone, said so; the files
// its opens made go too.
int jobframe_commit();

// Opens the record set in dir through open, making it with create when
// it is missing, and says so: 0, or the open's code (3 when it can be
// neither opened nor made). name is its data file, operation the open's
// name for a "Bad return code" line. A set made here is removed again by
// a run that does not stand. quiet: the set was opened before in
// this run, which said so; only a set made now is said to be opened.
int jobframe_openset(int (*open)(const char*), int (*create)(const char*),
                     const char* dir, const char* name, const char* operation,
                     bool quiet);
