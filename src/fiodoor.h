// fiodoor.h: the build puts this in front of every source file of the
// programs but fileio.cpp (-include), so that a write-class system call
// made anywhere else is a compile error naming the fio_* call to use.
// Everything the programs write then passes fileio's hook, which the
// fault sweeps depend on; a raw call would be a write they never see.
//
// The system's own declarations come first; each raw call is declared
// again, the same, but unavailable. The C++ headers that bring these
// names into std (std::rename, std::remove, std::fopen) come after, so
// that their names carry the ban too. Reads, fdopen and the stdio writes
// to a stream fio_fopen opened stay allowed.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define FIO_DOOR(use) \
  __attribute__((__unavailable__("a raw write-class call: use " use)))

extern "C" {
// Every open, even one that only reads, since the flags are a value:
// fio_open, fio_openfile and fio_fopen take them all.
int open(const char*, int, ...) FIO_DOOR("fio_open");
int openat(int, const char*, int, ...) FIO_DOOR("fio_open");
int creat(const char*, mode_t) FIO_DOOR("fio_open");
FILE* fopen(const char* __restrict, const char* __restrict)
    FIO_DOOR("fio_fopen");
FILE* freopen(const char* __restrict, const char* __restrict, FILE* __restrict)
    FIO_DOOR("fio_fopen");
FILE* tmpfile() FIO_DOOR("fio_open");
int mkstemp(char*) FIO_DOOR("fio_open");
int mkostemp(char*, int) FIO_DOOR("fio_open");
int mkstemps(char*, int) FIO_DOOR("fio_open");
#ifdef __USE_LARGEFILE64
int open64(const char*, int, ...) FIO_DOOR("fio_open");
int openat64(int, const char*, int, ...) FIO_DOOR("fio_open");
int creat64(const char*, mode_t) FIO_DOOR("fio_open");
FILE* fopen64(const char* __restrict, const char* __restrict)
    FIO_DOOR("fio_fopen");
FILE* freopen64(const char* __restrict, const char* __restrict,
                FILE* __restrict) FIO_DOOR("fio_fopen");
FILE* tmpfile64() FIO_DOOR("fio_open");
int mkstemp64(char*) FIO_DOOR("fio_open");
ssize_t pwrite64(int, const void*, size_t, __off64_t) FIO_DOOR("fio_pwrite");
int truncate64(const char*, __off64_t) __THROW FIO_DOOR("fio_truncate");
int ftruncate64(int, __off64_t) __THROW FIO_DOOR("fio_ftruncate");
#endif

ssize_t write(int, const void*, size_t) FIO_DOOR("fio_pwrite or fio_write");
ssize_t pwrite(int, const void*, size_t, off_t) FIO_DOOR("fio_pwrite");
ssize_t writev(int, const struct iovec*, int) FIO_DOOR("fio_pwrite");
ssize_t pwritev(int, const struct iovec*, int, off_t) FIO_DOOR("fio_pwrite");
int truncate(const char*, off_t) __THROW FIO_DOOR("fio_truncate");
int ftruncate(int, off_t) __THROW FIO_DOOR("fio_ftruncate");
int fallocate(int, int, off_t, off_t) FIO_DOOR("fio_pwrite");
int posix_fallocate(int, off_t, off_t) FIO_DOOR("fio_pwrite");

int rename(const char*, const char*) __THROW FIO_DOOR("fio_rename");
int renameat(int, const char*, int, const char*) __THROW FIO_DOOR("fio_rename");
int renameat2(int, const char*, int, const char*, unsigned) __THROW
    FIO_DOOR("fio_rename_free");
int link(const char*, const char*) __THROW FIO_DOOR("fio_link");
int linkat(int, const char*, int, const char*, int) __THROW
    FIO_DOOR("fio_link or fio_linkfd");
int symlink(const char*, const char*) __THROW FIO_DOOR("fio_link");
int symlinkat(const char*, int, const char*) __THROW FIO_DOOR("fio_link");
int unlink(const char*) __THROW FIO_DOOR("fio_unlink");
int unlinkat(int, const char*, int) __THROW FIO_DOOR("fio_unlink");
int remove(const char*) __THROW FIO_DOOR("fio_unlink or fio_rmdir");
int mkdir(const char*, mode_t) __THROW FIO_DOOR("fio_mkdir");
int mkdirat(int, const char*, mode_t) __THROW FIO_DOOR("fio_mkdir");
int rmdir(const char*) __THROW FIO_DOOR("fio_rmdir");
int mkfifo(const char*, mode_t) __THROW FIO_DOOR("fileio");
int mknod(const char*, mode_t, dev_t) __THROW FIO_DOOR("fileio");

int fsync(int) FIO_DOOR("fio_fsync or fio_syncdir");
int fdatasync(int) FIO_DOOR("fio_fsync");
int syncfs(int) __THROW FIO_DOOR("fio_syncfs");
void sync() __THROW FIO_DOOR("fio_syncfs");
}

#undef FIO_DOOR

#include <cstdio>
#include <cstdlib>
