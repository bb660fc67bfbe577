// orders.cpp: the orders file.
//
// Layout: an 8-byte header "QVR100O\0", then records back to back until
// the end of the file. Each record is a type byte and its fields; names
// are 16-byte zero-padded fields, integers little-endian:
//   J  trans (4), empire (16)                              21 bytes
//   S  empire (16), origin (16), dest (16), ships (4)      53 bytes
//   P  empire (16)                                         17 bytes
//   F  empire (16)                                         17 bytes
//   M  empire (16), centre (16)                            33 bytes
//   W  empire (16), recip (16), length (2), text           35 + length
//   R  empire (16)                                         17 bytes
#include "orders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[8] = "QVR100O";
constexpr std::size_t kNameLen = 16;
constexpr std::size_t kMaxText = 65535;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using TextPtr = std::unique_ptr<char, FreeDeleter>;

}  // namespace

struct orders {
  char type;
  int32_t trans;
  char empire[kNameLen];
  char origin[kNameLen];
  char dest[kNameLen];
  int32_t ships;
  char centre[kNameLen];
  char recip[kNameLen];
  TextPtr text;
};

static FilePtr ordfile;


static bool orders_known(char type) {
  switch (type) {
    case 'J': case 'S': case 'P': case 'F': case 'M': case 'W': case 'R':
      return true;
    default:
      return false;
  }
}

static void orders_clear(orders& r) {
  r.type = 0;
  r.trans = 0;
  copy_field(r.empire, "");
  copy_field(r.origin, "");
  copy_field(r.dest, "");
  r.ships = 0;
  copy_field(r.centre, "");
  copy_field(r.recip, "");
  r.text.reset();
}

// ---- file operations ------------------------------------------------------

int orders_open(const char* path) {
  return magic_open(ordfile, std::string(path) + "orders.data", kMagic);
}

int orders_create(const char* path) {
  return magic_create(std::string(path) + "orders.data", kMagic);
}

int orders_close() {
  ordfile.reset();
  return RC_OK;
}

// ---- writing --------------------------------------------------------------

static void orders_writej(Bytes& b, const orders& r) {
  bytes_put32(b, r.trans);
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writes(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.origin, kNameLen);
  bytes_putfield(b, r.dest, kNameLen);
  bytes_put32(b, r.ships);
}

static void orders_writep(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writef(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static void orders_writem(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.centre, kNameLen);
}

static void orders_writew(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.recip, kNameLen);
  std::size_t n = r.text ? std::strlen(r.text.get()) : 0;
  if (n > kMaxText) n = kMaxText;
  bytes_put16(b, static_cast<uint16_t>(n));
  if (n) b.insert(b.end(), r.text.get(), r.text.get() + n);
}

static void orders_writer(Bytes& b, const orders& r) {
  bytes_putfield(b, r.empire, kNameLen);
}

static bool orders_writerec(Bytes& b, const orders& r) {
  b.push_back(static_cast<unsigned char>(r.type));
  switch (r.type) {
    case 'J': orders_writej(b, r); return true;
    case 'S': orders_writes(b, r); return true;
    case 'P': orders_writep(b, r); return true;
    case 'F': orders_writef(b, r); return true;
    case 'M': orders_writem(b, r); return true;
    case 'W': orders_writew(b, r); return true;
    case 'R': orders_writer(b, r); return true;
    default: return false;
  }
}

int orders_write(const orders* record) {
  if (!ordfile) return RC_NOFILE;
  if (!record || !orders_known(record->type)) return RC_BADHEADER;
  Bytes b;
  try {
    b.reserve(64);
    orders_writerec(b, *record);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return bytes_append(ordfile.get(), b);
}

// ---- reading --------------------------------------------------------------

// Reads exactly n bytes; false when the file ends first.
static bool orders_get(unsigned char* p, std::size_t n) {
  return std::fread(p, 1, n, ordfile.get()) == n;
}

static bool orders_getname(char (&field)[kNameLen]) {
  unsigned char p[kNameLen];
  if (!orders_get(p, kNameLen)) return false;
  copy_field(field, reinterpret_cast<const char*>(p));
  return true;
}

static bool orders_get32(int32_t* v) {
  unsigned char p[4];
  if (!orders_get(p, 4)) return false;
  *v = static_cast<int32_t>(le_dec32(p));
  return true;
}

static int orders_readj(orders& r) {
  return orders_get32(&r.trans) && orders_getname(r.empire) ? RC_OK
                                                            : RC_NOTHING;
}

static int orders_reads(orders& r) {
  return orders_getname(r.empire) && orders_getname(r.origin) &&
                 orders_getname(r.dest) && orders_get32(&r.ships)
             ? RC_OK
             : RC_NOTHING;
}

static int orders_readp(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readf(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readm(orders& r) {
  return orders_getname(r.empire) && orders_getname(r.centre) ? RC_OK
                                                              : RC_NOTHING;
}

static int orders_readw(orders& r) {
  unsigned char p[2];
  if (!orders_getname(r.empire) || !orders_getname(r.recip) ||
      !orders_get(p, 2))
    return RC_NOTHING;
  std::size_t n = le_dec16(p);
  TextPtr text(static_cast<char*>(std::malloc(n + 1)));
  if (!text) {
    // Step over the text so that the next read stays in step.
    std::fseek(ordfile.get(), static_cast<long>(n), SEEK_CUR);
    return RC_NOMEMORY;
  }
  // A length beyond the end of the file is a truncated record.
  if (!orders_get(reinterpret_cast<unsigned char*>(text.get()), n))
    return RC_NOTHING;
  text.get()[n] = 0;
  r.text = std::move(text);
  return RC_OK;
}

static int orders_readr(orders& r) {
  return orders_getname(r.empire) ? RC_OK : RC_NOTHING;
}

static int orders_readrec(orders& r) {
  int c = std::fgetc(ordfile.get());
  if (c == EOF) return RC_NOTHING;
  r.type = static_cast<char>(c);
  switch (r.type) {
    case 'J': return orders_readj(r);
    case 'S': return orders_reads(r);
    case 'P': return orders_readp(r);
    case 'F': return orders_readf(r);
    case 'M': return orders_readm(r);
    case 'W': return orders_readw(r);
    case 'R': return orders_readr(r);
    default: return RC_BADHEADER;
  }
}

// Every answer but 0 and 4 leaves the record as orders_new made it; a 4
// leaves only the unknown letter.
static int orders_read(orders* record) {
  if (!record) return RC_NOTHING;
  orders_clear(*record);
  if (!ordfile) return RC_NOFILE;
  int rc = orders_readrec(*record);
  if (rc != RC_OK && rc != RC_BADHEADER) orders_clear(*record);
  return rc;
}

int orders_first(orders* record) {
  if (ordfile && std::fseek(ordfile.get(), 8, SEEK_SET) != 0) {
    if (record) orders_clear(*record);
    return RC_NOTHING;
  }
  return orders_read(record);
}

int orders_next(orders* record) { return orders_read(record); }

// ---- the record -----------------------------------------------------------

orders* orders_new() {
  orders* r = new (std::nothrow) orders{};
  return r;
}

void orders_old(orders* record) { delete record; }

void orders_settype(orders* record, char type) {
  if (!record) return;
  orders_clear(*record);
  record->type = type;
}

char orders_gettype(const orders* record) { return record ? record->type : 0; }

static bool orders_has(const orders* r, const char* types) {
  return r && r->type && std::strchr(types, r->type);
}

static char* orders_gettextfield(char* dst, const orders* r, const char* types,
                                 const char (orders::*field)[kNameLen]) {
  if (!orders_has(r, types)) {
    if (dst) dst[0] = 0;
    return nullptr;
  }
  if (!dst) return nullptr;
  std::memcpy(dst, r->*field, kNameLen);
  return dst;
}

static void orders_settextfield(orders* r, const char* types,
                                char (orders::*field)[kNameLen],
                                const char* text) {
  if (orders_has(r, types)) copy_field(r->*field, text);
}

void orders_settrans(orders* record, int32_t trans) {
  if (orders_has(record, "J")) record->trans = trans;
}

int32_t orders_gettrans(const orders* record) {
  return orders_has(record, "J") ? record->trans : -1;
}

void orders_setempire(orders* record, const char* text) {
  orders_settextfield(record, "FJMPRSW", &orders::empire, text);
}

char* orders_getempire(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "FJMPRSW", &orders::empire);
}

void orders_setorigin(orders* record, const char* text) {
  orders_settextfield(record, "S", &orders::origin, text);
}

char* orders_getorigin(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "S", &orders::origin);
}

void orders_setdest(orders* record, const char* text) {
  orders_settextfield(record, "S", &orders::dest, text);
}

char* orders_getdest(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "S", &orders::dest);
}

void orders_setships(orders* record, int32_t ships) {
  if (orders_has(record, "S")) record->ships = ships;
}

int32_t orders_getships(const orders* record) {
  return orders_has(record, "S") ? record->ships : -1;
}

void orders_setcentre(orders* record, const char* text) {
  orders_settextfield(record, "M", &orders::centre, text);
}

char* orders_getcentre(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "M", &orders::centre);
}

void orders_setrecip(orders* record, const char* text) {
  orders_settextfield(record, "W", &orders::recip, text);
}

char* orders_getrecip(char* dst, const orders* record) {
  return orders_gettextfield(dst, record, "W", &orders::recip);
}

void orders_settext(orders* record, const char* text) {
  if (!orders_has(record, "W")) return;
  record->text.reset(text ? copy_text(text) : nullptr);
}

char* orders_gettext(const orders* record) {
  if (!orders_has(record, "W") || !record->text) return nullptr;
  return copy_text(record->text.get());
}
