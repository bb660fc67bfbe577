// fileio.h: the one door through which the programs change their files.
// Every write-class call (a create, a write, a truncation, a rename, a
// link, an unlink, a sync) passes the hook first, so that a test can fail
// any one of them with an errno, stop the process there, count the syncs,
// or keep a model of what a power loss would leave. Calls answer 0 or -1
// with errno set, as the system calls do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

enum fio_kind {
  FIO_CREATE,    // an open that may create the file (O_CREAT)
  FIO_WRITE,     // pwrite, also every part of a longer one
  FIO_TRUNCATE,  // ftruncate or truncate
  FIO_RENAME,
  FIO_LINK,
  FIO_UNLINK,
  FIO_SYNC,  // fsync, fdatasync, syncfs
};

// Called before each write-class call with the path it concerns (for a
// call on a descriptor, the path it was opened by; for a rename or link,
// the target). 0 lets the call go on; anything else fails it with that
// errno, leaving the file as it was.
using fio_hook_fn = int (*)(fio_kind kind, const char* path);
extern fio_hook_fn fio_hook;

// fsync, fdatasync and syncfs calls made by this process so far.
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

// The size of a regular file by descriptor: 0, or -1 with errno EINVAL
// for anything that is not a regular file (a directory, a device).
int fio_size(int fd, off_t* size);

// ---- unnamed files
// Opens a new file without a name (O_TMPFILE, read and write) in the
// directory of `path`, the name fio_linkfd is to give it; passes the hook
// as a create of `path`. -1 with errno; EOPNOTSUPP, EISDIR or EINVAL
// where the filesystem cannot make one.
int fio_opentmp(const char* path, mode_t mode);
