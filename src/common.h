// common.h: what every module shares: the 4D address, the result codes,
// the file handle with its open seam, little-endian byte helpers, the
// one bounded copy into fixed-width text fields and the one line reader.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Widths of the fixed text fields, their NUL included: each holds one
// character less. Stored layouts and getters' buffers are sized by these.
constexpr int kNameSize = 16;    // a game, empire or planet name
constexpr int kPersonSize = 36;  // a person: user, sysop, netmail from and to
constexpr int kPathSize = 72;    // a path, a netmail subject

// The program's identity, "Velmorant/LX 1.01", as netmails and logs show it.
extern char pid[kPersonSize];

// A FidoNet address zone:net/node.point, written "%d:%d/%d.%d".
struct fidoaddr {
  int zone;
  int net;
  int node;
  int point;
};

// Result codes; every module answers with these and only drivers print.
enum {
  RC_OK = 0,         // success
  RC_NOMSG = 1,      // no such message (netmail area)
  RC_NOTHING = 2,    // nothing (more) there: end, not found, no address
  RC_NOFILE = 3,     // a file or directory cannot be opened or created
  RC_BADHEADER = 4,  // header is not the magic, or unknown type letter
  RC_EXISTS = 5,     // file to be created exists, or run lock held
  RC_BADINDEX = 6,   // index number the record file does not have
  RC_BADENTRY = 7,   // index entry missing or inconsistent
  RC_KEYTAKEN = 8,   // a new record's key is taken
  RC_NOMEMORY = 9,   // out of memory
  RC_BADLINE = 10,   // bad line: command line, config, game list, detail
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Every open of a program file goes through this; tests may swap it to
// make an open fail or to hand out a read-only stream.
using common_fopen_fn = std::FILE* (*)(const char* name, const char* mode);
extern common_fopen_fn common_fopen;  // defaults to fio_fopen

// common_fopen for a file that is to be read ("r" modes): a name that
// stands for a directory, a FIFO or a device gives null with errno EISDIR
// or EINVAL, and its open never blocks, since reading one blocks, fails
// half-way or has no size. Without `follow` a symbolic link gives null
// with ELOOP: a file the programs write must be the one its directory
// names.
std::FILE* common_fopenfile(const char* name, const char* mode,
                            bool follow = true);

// Little-endian integers, least significant byte first. Stream forms write
// one fputc per byte and return the first byte's result (EOF on failure).
inline int le_put16(std::FILE* f, uint16_t v) {
  int rc = std::fputc(v & 0xff, f);
  if (std::fputc((v >> 8) & 0xff, f) == EOF) rc = EOF;
  return rc;
}

inline int le_put32(std::FILE* f, uint32_t v) {
  int rc = std::fputc(v & 0xff, f);
  for (int s = 8; s < 32; s += 8)
    if (std::fputc((v >> s) & 0xff, f) == EOF) rc = EOF;
  return rc;
}

// Stream readers: return false when the stream ends before the last byte.
inline bool le_get16(std::FILE* f, uint16_t* v) {
  int a = std::fgetc(f);
  int b = std::fgetc(f);
  if (a == EOF || b == EOF) return false;
  *v = static_cast<uint16_t>(a | (b << 8));
  return true;
}

inline bool le_get32(std::FILE* f, uint32_t* v) {
  uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) {
    int c = std::fgetc(f);
    if (c == EOF) return false;
    r |= static_cast<uint32_t>(c) << s;
  }
  *v = r;
  return true;
}

// Buffer forms, for records assembled or taken apart in memory.
inline void le_enc16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void le_enc32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t le_dec16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le_dec32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Sizes, offsets and identities in the journal are 64 bits wide.
inline void le_enc64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t le_dec64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Cut to N-1 chars, always terminate, zero the tail so files are
// byte-for-byte reproducible. A null source gives an empty field.
template <std::size_t N>
char* copy_field(char (&dst)[N], const char* src) {
  std::size_t n = src ? strnlen(src, N - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
  return dst;
}

// The same for a field known only by pointer and size (size >= 1).
inline char* copy_field(char* dst, std::size_t size, const char* src) {
  std::size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
  return dst;
}

// Files that begin with an 8-byte header: seven magic characters and NUL.
// Opens for reading and updating: 0, 3 (cannot open) or 4 (not the
// magic, closed again); on 0 the stream stands just after the header.
int magic_open(FilePtr& out, const std::string& name, const char (&magic)[8]);
// Makes a file holding only the header, never replacing one that exists:
// 0, 5 (exists) or 3 (cannot be made; nothing is left behind).
int magic_create(const std::string& name, const char (&magic)[8]);

// A record assembled in memory, to be appended in one piece.
using Bytes = std::vector<unsigned char>;
inline void bytes_put16(Bytes& b, uint16_t v) {
  unsigned char p[2];
  le_enc16(p, v);
  b.insert(b.end(), p, p + 2);
}
inline void bytes_put32(Bytes& b, uint32_t v) {
  unsigned char p[4];
  le_enc32(p, v);
  b.insert(b.end(), p, p + 4);
}
inline void bytes_put64(Bytes& b, uint64_t v) {
  unsigned char p[8];
  le_enc64(p, v);
  b.insert(b.end(), p, p + 8);
}
inline void bytes_putfield(Bytes& b, const char* field, std::size_t width) {
  b.insert(b.end(), field, field + width);
}
// Appends the bytes at the end of the file as one piece: 0, or 3 with the
// file cut back to its former length. The stream's position is kept.
int bytes_append(std::FILE* f, const Bytes& b);

// A malloc'ed copy that the caller frees, or null when memory ran out.
char* copy_text(const char* text);

// Owns a malloc'ed text, such as copy_text and the text getters hand out.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using TextPtr = std::unique_ptr<char, FreeDeleter>;

// Text from a stranger made fit for the sysop's terminal: control bytes,
// C0 and C1 alike, come out as ^X or \xNN, so that no escape sequence
// reaches it. With `lines`, line feeds and tabs stay as they are.
std::string common_printable(const std::string& text, bool lines);

// The next line of a text file into buf, which holds max + 1 bytes: at
// most max characters, the newline kept, then a NUL. Bytes are counted as
// read, so a NUL inside a line hides neither its newline nor the next
// line. A longer line comes in pieces of max characters, or with `cut` as
// its first max, the rest up to its newline thrown away. Answers how many
// characters were stored; 0 at the end of the file or on a read error
// (ferror tells which): a line the error broke off is not handed out.
std::size_t common_readline(std::FILE* f, char* buf, std::size_t max, bool cut);

// A file of statements, as the configuration and the game list are: a
// line longer than kStatementChars comes in pieces, each counted and
// handled as a line of its own, with or without a newline; a line that is
// empty or begins with ';' or a NUL says nothing. Every other one goes to
// handle(text), its newline removed, which answers 0 to go on. *line
// (when given) counts the lines read, up to INT_MAX. Answers handle's
// first other code, else 0 at the end, or 3 when reading failed before.
constexpr std::size_t kStatementChars = 1022;
template <class Handle>
int common_statements(std::FILE* f, int* line, Handle&& handle) {
  int spare = 0;
  if (!line) line = &spare;
  *line = 0;
  char buf[kStatementChars + 1];
  while (common_readline(f, buf, kStatementChars, false)) {
    if (*line < INT_MAX) ++*line;
    if (buf[0] == '\n' || buf[0] == ';' || buf[0] == '\0') continue;
    std::size_t n = std::strlen(buf);
    if (buf[n - 1] == '\n') buf[n - 1] = '\0';
    int rc = handle(static_cast<const char*>(buf));
    if (rc != RC_OK) return rc;
  }
  return std::ferror(f) ? RC_NOFILE : RC_OK;
}
