// fileio.h: the one door through which the programs change their files.
// Every write-class call (a create, a write, a truncation, a rename, a
// link, an unlink, a sync) passes the hook first, so that a test can fail
// any one of them with an errno, stop the process there, count the syncs,
// or keep a model of what a power loss would leave. fiodoor.h, put in
// front of every other source file by the build, makes the raw calls
// compile errors, so that no write can go around this door.
//
// Calls answer 0 or -1 with errno set, as the system calls do, and not
// RC_*: each stands for one system call, and its callers tell apart what
// an RC_* would merge (an unlink of a name already gone, ENOENT, from a
// failed one; EEXIST, a name taken; EINVAL, a filesystem without a rename
// that never replaces); the hook's own answer is an errno. The modules
// above turn a failure into their RC_* where they answer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

enum fio_kind {
  FIO_CREATE,    // an open that may create the file (O_CREAT), a mkdir
  FIO_WRITE,     // pwrite, also every part of a longer one
  FIO_TRUNCATE,  // ftruncate or truncate
  FIO_RENAME,
  FIO_LINK,
  FIO_UNLINK,  // also the removal of an empty directory
  FIO_SYNC,    // fsync of one file or directory: its bytes, or its names
  FIO_SYNCFS,  // syncfs: everything written to the filesystem
};

// Called before each write-class call with the path it concerns (for a
// call on a descriptor, the path it was opened by; for a rename or link,
// the target). 0 lets the call go on; anything else fails it with that
// errno, leaving the file as it was.
using fio_hook_fn = int (*)(fio_kind kind, const char* path);
extern fio_hook_fn fio_hook;

// Inside the hook: the descriptor the call is made on (so that a sync can
// be told by its file, even one opened unnamed), -1 for a call by path.
int fio_hook_fd();

// fsync and syncfs calls made by this process so far.
extern long fio_syncs;

// open(2); an O_CREAT open passes the hook as FIO_CREATE. Never follows
// a symbolic link at the last component when O_NOFOLLOW is given.
int fio_open(const char* path, int flags, mode_t mode = 0644);
int fio_close(int fd);
// Opens a file that is to be read (flags O_RDONLY or O_RDWR, perhaps with
// O_NOFOLLOW) without blocking on a FIFO, and keeps it only when it is a
// regular file: the descriptor, or -1 with errno (EISDIR for a directory,
// EINVAL for a FIFO or a device, ELOOP for a symbolic link under
// O_NOFOLLOW). A name seen to stand for anything but a file is not even
// opened. *st, when given, is the open file's own status.
int fio_openfile(const char* path, int flags, struct stat* st = nullptr);
// The path a descriptor of fio_open was opened by ("" if unknown).
const std::string& fio_path(int fd);
// fopen(3) through fio_open: "r", "w", "a", each perhaps with "+", and
// "b" and "x" (never replace a file) as fopen takes them. A create passes
// the hook; the stream's own writes go to the file as stdio buffers them.
std::FILE* fio_fopen(const char* path, const char* mode);

// Writes all n bytes at off, in parts if the system cuts it short: 0, or
// -1 (errno) with the bytes written so far left where they fell.
int fio_pwrite(int fd, const void* buf, std::size_t n, off_t off);
// Reads up to n bytes at off; *got says how many (fewer at the end of the
// file). 0, or -1 (errno) on a read error. Not a write: no hook.
int fio_pread(int fd, void* buf, std::size_t n, off_t off, std::size_t* got);

int fio_ftruncate(int fd, off_t len);
int fio_truncate(const char* path, off_t len);
int fio_fsync(int fd);
// Syncs the whole filesystem that holds fd (the file, its directory and
// everything else written there); one call for many files.
int fio_syncfs(int fd);
// Syncs a directory, so that the names created, renamed or removed in it
// are on the disk.
int fio_syncdir(const char* dir);
int fio_rename(const char* from, const char* to);
// A rename that never replaces: EEXIST when `to` is taken, EINVAL where
// the filesystem cannot tell.
int fio_rename_free(const char* from, const char* to);
int fio_link(const char* from, const char* to);
// Gives a file opened unnamed (O_TMPFILE) the name `to`, in one step and
// only if that name is free (EEXIST); passes the hook as a link to `to`.
int fio_linkfd(int fd, const char* to);
int fio_unlink(const char* path);
// mkdir(2), passing the hook as a create; rmdir(2), as an unlink.
int fio_mkdir(const char* path, mode_t mode = 0755);
int fio_rmdir(const char* path);
// Makes every missing directory of path, as mkdir -p does: 0 once path is
// a directory, or -1 with errno.
int fio_mkdirs(const char* path, mode_t mode = 0755);
// Writes all n bytes at the descriptor's place: for a stream that is no
// file of the programs' (a terminal, a pipe), where no offset applies.
// Safe in a signal handler while no hook is set.
int fio_write(int fd, const void* buf, std::size_t n);

// The size of a regular file by descriptor: 0, or -1 with errno EINVAL
// for anything that is not a regular file (a directory, a device).
int fio_size(int fd, off_t* size);
