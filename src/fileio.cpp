// fileio.cpp: the write-class calls, each behind the hook.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

// Puts a gate in front of the system calls that change files: the hook is asked first, and the
// call goes ahead only on 0. Calls by path go through fio_gate; calls by descriptor go through
// fio_gate_fd, which looks the path up in a table that fio_open fills and fio_close clears. A
// descriptor opened elsewhere therefore reaches the hook with an empty path. Reads and size
// queries skip the gate.
fio_hook_fn fio_hook = nullptr;
long fio_syncs = 0;

namespace {

// Path of each descriptor opened here, for the hook's sake.
std::vector<std::string>& fio_names() {
  static std::vector<std::string> names;
  return names;
}

const std::string kNoName;

int hook_fd = -1;  // the descriptor of the call in the hook

// 0 to go on; otherwise errno is set to what the hook said.
int fio_gate(fio_kind kind, const char* path) {
  if (!fio_hook) return 0;
  int e = fio_hook(kind, path ? path : "");
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int fio_gate_fd(fio_kind kind, int fd) {
  if (!fio_hook) return 0;
  hook_fd = fd;
  int rc = fio_gate(kind, fio_path(fd).c_str());
  hook_fd = -1;
  return rc;
}

}  // namespace

int fio_hook_fd() { return hook_fd; }

int fio_open(const char* path, int flags, mode_t mode) {
  // O_TRUNC counts too, since it can empty an existing file; other opens skip the hook.
  if ((flags & (O_CREAT | O_TRUNC)) && fio_gate(FIO_CREATE, path) != 0)
    return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  auto& names = fio_names();
  // The descriptor is the index: fd 7 with 3 entries grows the table to 8, leaving 3 to 6 empty.
  if (static_cast<std::size_t>(fd) >= names.size())
    names.resize(static_cast<std::size_t>(fd) + 1);
  names[static_cast<std::size_t>(fd)] = path;
  return fd;
}

namespace {

// errno for a file of this mode that is not to be read; 0 for a file.
int refused(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISLNK(mode)) return ELOOP;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

int fio_openfile(const char* path, int flags, struct stat* st) {
  // Looked at first: opening some devices does something by itself.
  struct stat pre;
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if ((follow ? ::stat(path, &pre) : ::lstat(path, &pre)) == 0 &&
      refused(pre.st_mode) != 0) {
    errno = refused(pre.st_mode);
    return -1;
  }
  // Then by the descriptor, should the name have been replaced between.
  // O_NONBLOCK: a FIFO's open would wait for a writer; O_NOCTTY: a
  // terminal never becomes ours. No O_CREAT here, so no hook either.
  int fd = fio_open(path, (flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat own;
  if (!st) st = &own;
  int e = ::fstat(fd, st) != 0 ? errno : refused(st->st_mode);
  if (e != 0) {
    fio_close(fd);
    errno = e;
    return -1;
  }
  // Reads of a regular file never block; later users see plain flags.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int fio_close(int fd) {
  auto& names = fio_names();
  // Cleared before the close, so a reused number does not inherit the old path.
  if (fd >= 0 && static_cast<std::size_t>(fd) < names.size())
    names[static_cast<std::size_t>(fd)].clear();
  return ::close(fd);
}

const std::string& fio_path(int fd) {
  auto& names = fio_names();
  if (fd < 0 || static_cast<std::size_t>(fd) >= names.size()) return kNoName;
  return names[static_cast<std::size_t>(fd)];
}

std::FILE* fio_fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  bool update = false;
  for (const char* m = mode + 1; *m; ++m) {
    if (*m == '+') update = true;
    if (*m == 'x') flags |= O_EXCL;
  }
  flags |= update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  int fd = fio_open(path, flags, 0666);
  if (fd < 0) return nullptr;
  // fdopen takes no "x"; the open above carried it out already.
  std::FILE* f = ::fdopen(fd, mode[0] == 'r'   ? (update ? "r+" : "r")
                              : mode[0] == 'w' ? (update ? "w+" : "w")
                                               : (update ? "a+" : "a"));
  if (!f) {
    int e = errno;
    fio_close(fd);
    errno = e;
  }
  return f;
}

namespace {

// Writes all n bytes through put(p, n, off), which answers as write(2),
// in parts if the system cuts one short; a write of nothing is a full disk.
template <class Put>
int write_all(int fd, const void* buf, std::size_t n, off_t off, Put put) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (fio_gate_fd(FIO_WRITE, fd) != 0) return -1;
    ssize_t w = put(p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return 0;
}

}  // namespace

int fio_pwrite(int fd, const void* buf, std::size_t n, off_t off) {
  return write_all(fd, buf, n, off,
                   [fd](const char* p, std::size_t k, off_t at) {
                     return ::pwrite(fd, p, k, at);
                   });
}

int fio_pread(int fd, void* buf, std::size_t n, off_t off, std::size_t* got) {
  char* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *got = done;
      return -1;
    }
    // End of file is a success with a short count.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  *got = done;
  return 0;
}

int fio_ftruncate(int fd, off_t len) {
  if (fio_gate_fd(FIO_TRUNCATE, fd) != 0) return -1;
  return ::ftruncate(fd, len);
}

int fio_truncate(const char* path, off_t len) {
  if (fio_gate(FIO_TRUNCATE, path) != 0) return -1;
  return ::truncate(path, len);
}

int fio_fsync(int fd) {
  if (fio_gate_fd(FIO_SYNC, fd) != 0) return -1;
  // A sync the hook refuses is not counted; one the system fails is.
  ++fio_syncs;
  return ::fsync(fd);
}

int fio_syncfs(int fd) {
  if (fio_gate_fd(FIO_SYNCFS, fd) != 0) return -1;
  ++fio_syncs;
  return ::syncfs(fd);
}

int fio_syncdir(const char* dir) {
  int fd = fio_open(dir && *dir ? dir : ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = fio_fsync(fd);
  // Kept because the close may overwrite the errno of a failed sync.
  int e = errno;
  fio_close(fd);
  errno = e;
  return rc;
}

int fio_rename(const char* from, const char* to) {
  if (fio_gate(FIO_RENAME, to) != 0) return -1;
  return ::rename(from, to);
}

int fio_rename_free(const char* from, const char* to) {
  if (fio_gate(FIO_RENAME, to) != 0) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int fio_link(const char* from, const char* to) {
  if (fio_gate(FIO_LINK, to) != 0) return -1;
  return ::link(from, to);
}

int fio_linkfd(int fd, const char* to) {
  if (fio_gate(FIO_LINK, to) != 0) return -1;
  // Through /proc, as linkat with AT_EMPTY_PATH needs a privilege.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

int fio_unlink(const char* path) {
  if (fio_gate(FIO_UNLINK, path) != 0) return -1;
  return ::unlink(path);
}

int fio_mkdir(const char* path, mode_t mode) {
  if (fio_gate(FIO_CREATE, path) != 0) return -1;
  return ::mkdir(path, mode);
}

int fio_rmdir(const char* path) {
  if (fio_gate(FIO_UNLINK, path) != 0) return -1;
  return ::rmdir(path);
}

int fio_mkdirs(const char* path, mode_t mode) {
  const std::string p = path ? path : "";
  struct stat st;
  for (std::size_t at = p.find_first_not_of('/');
       at != std::string::npos && at <= p.size();) {
    std::size_t end = std::min(p.find('/', at), p.size());
    const std::string dir = p.substr(0, end);
    if (::stat(dir.c_str(), &st) != 0 && fio_mkdir(dir.c_str(), mode) != 0 &&
        errno != EEXIST)
      return -1;
    at = end == p.size() ? std::string::npos : p.find_first_not_of('/', end);
  }
  if (::stat(p.empty() ? "." : p.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int fio_write(int fd, const void* buf, std::size_t n) {
  return write_all(fd, buf, n, 0, [fd](const char* p, std::size_t k, off_t) {
    return ::write(fd, p, k);
  });
}

int fio_size(int fd, off_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // fstat succeeded, so errno has to be set here.
    errno = EINVAL;
    return -1;
  }
  *size = st.st_size;
  return 0;
}

// ---- unnamed files

int fio_opentmp(const char* path, mode_t mode) {
  if (fio_gate(FIO_CREATE, path) != 0) return -1;
  std::string p = path;
  std::size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : p.substr(0, slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  auto& names = fio_names();
  if (static_cast<std::size_t>(fd) >= names.size())
    names.resize(static_cast<std::size_t>(fd) + 1);
  names[static_cast<std::size_t>(fd)] = p;
  return fd;
}
