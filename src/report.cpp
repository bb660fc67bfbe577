// report.cpp: the report file.
//
// Layout: an 8-byte header "QVR100R\0", then records back to back until
// the end of the file. Each record is a type byte and its fields; names
// are 16-byte zero-padded fields, integers little-endian; trans, fleetno,
// ships and enemy take 4 bytes, x and y 2 (signed), prod and dist 2
// (unsigned), an error letter 1:
//   J  trans, homewld                                      21
//   j  trans, error                                         6
//   S  empire, fleetno, origin, dest, ships                57
//   s  empire, origin, dest, ships, error                  54
//   P  empire, planet entries, 0x20                        18 + 26 each
//      entry: name, x, y, prod, ships
//   F  empire, fleet entries, fleetno 0                    21 + 42 each
//      entry: fleetno, origin, dest, ships, dist
//   M  empire, centre, map entries, 0x20                   34 + 20 each
//      entry: name, x, y
//   m  empire, centre, error                               34
//   W  empire, sender, length (2), text                    35 + length
//   w  empire, recip, error                                34
//   V  empire, victor                                      33
//   A  empire, fleetno                                     21
//   I  empire, fleetno, owner, prod, ships                 43
//   B  empire, fleetno, owner, ships, enemy                45
//   D  empire, planet, owner, ships, enemy                 57
#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[8] = "QVR100R";
constexpr std::size_t kNameLen = 16;
constexpr std::size_t kMaxText = 65535;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr unsigned char kListEnd = 0x20;


struct report_entry {
  char name[kNameLen];
  report_pos pos;
  int32_t prod;
  int32_t ships;
  int32_t fleetno;
  char origin[kNameLen];
  char dest[kNameLen];
  int32_t dist;
};


}  // namespace

struct report {
  char type;
  int32_t trans;
  char homewld[kNameLen];
  char empire[kNameLen];
  int32_t fleetno;
  char origin[kNameLen];
  char dest[kNameLen];
  int32_t ships;
  char centre[kNameLen];
  char sender[kNameLen];
  char recip[kNameLen];
  char victor[kNameLen];
  char owner[kNameLen];
  char planet[kNameLen];
  int32_t prod;
  int32_t enemy;
  char error;
  TextPtr text;
  std::vector<report_entry> list;
  std::size_t cur = kNone;  // index of the current entry
};

static FilePtr repfile;

static bool report_known(char type) {
  return type && std::strchr("ABDFIJMPSVWjmsw", type);
}

static bool report_has(const report* r, const char* types) {
  return r && r->type && std::strchr(types, r->type);
}

static void report_clear(report& r) {
  // Keep the list's memory: a reader reuses one record for many lists.
  std::vector<report_entry> list = std::move(r.list);
  list.clear();
  r = report{};
  r.list = std::move(list);
}

// ---- file operations ------------------------------------------------------

int report_open(const char* path) {
  return magic_open(repfile, std::string(path) + "report.data", kMagic);
}

int report_create(const char* path) {
  return magic_create(std::string(path) + "report.data", kMagic);
}

int report_close() {
  repfile.reset();
  return RC_OK;
}

// ---- writing --------------------------------------------------------------

// prod and dist are unsigned 16-bit in the file; out-of-range values go to
// the nearest end rather than wrapping to an unrelated number.
static void report_putu16(Bytes& b, int32_t v) {
  bytes_put16(b, static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v));
}

static void report_putpos(Bytes& b, report_pos pos) {
  bytes_put16(b, static_cast<uint16_t>(pos.x));
  bytes_put16(b, static_cast<uint16_t>(pos.y));
}

static void report_putch(Bytes& b, char c) {
  b.push_back(static_cast<unsigned char>(c));
}

static void report_writej(Bytes& b, const report& r) {
  bytes_put32(b, r.trans);
  bytes_putfield(b, r.homewld, kNameLen);
}

static void report_writeje(Bytes& b, const report& r) {
  bytes_put32(b, r.trans);
  report_putch(b, r.error);
}

static void report_writes(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_put32(b, r.fleetno);
  bytes_putfield(b, r.origin, kNameLen);
  bytes_putfield(b, r.dest, kNameLen);
  bytes_put32(b, r.ships);
}

static void report_writese(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.origin, kNameLen);
  bytes_putfield(b, r.dest, kNameLen);
  bytes_put32(b, r.ships);
  report_putch(b, r.error);
}

static void report_writep(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  for (const report_entry& e : r.list) {
    bytes_putfield(b, e.name, kNameLen);
    report_putpos(b, e.pos);
    report_putu16(b, e.prod);
    bytes_put32(b, e.ships);
  }
  b.push_back(kListEnd);
}

static void report_writef(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  for (const report_entry& e : r.list) {
    bytes_put32(b, e.fleetno);
    bytes_putfield(b, e.origin, kNameLen);
    bytes_putfield(b, e.dest, kNameLen);
    bytes_put32(b, e.ships);
    report_putu16(b, e.dist);
  }
  bytes_put32(b, 0);
}

static void report_writem(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.centre, kNameLen);
  for (const report_entry& e : r.list) {
    bytes_putfield(b, e.name, kNameLen);
    report_putpos(b, e.pos);
  }
  b.push_back(kListEnd);
}

static void report_writeme(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.centre, kNameLen);
  report_putch(b, r.error);
}

static void report_writew(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.sender, kNameLen);
  std::size_t n = r.text ? std::strlen(r.text.get()) : 0;
  if (n > kMaxText) n = kMaxText;
  bytes_put16(b, static_cast<uint16_t>(n));
  if (n) b.insert(b.end(), r.text.get(), r.text.get() + n);
}

static void report_writewe(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.recip, kNameLen);
  report_putch(b, r.error);
}

static void report_writev(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.victor, kNameLen);
}

static void report_writea(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_put32(b, r.fleetno);
}

static void report_writei(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_put32(b, r.fleetno);
  bytes_putfield(b, r.owner, kNameLen);
  report_putu16(b, r.prod);
  bytes_put32(b, r.ships);
}

static void report_writeb(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_put32(b, r.fleetno);
  bytes_putfield(b, r.owner, kNameLen);
  bytes_put32(b, r.ships);
  bytes_put32(b, r.enemy);
}

static void report_writed(Bytes& b, const report& r) {
  bytes_putfield(b, r.empire, kNameLen);
  bytes_putfield(b, r.planet, kNameLen);
  bytes_putfield(b, r.owner, kNameLen);
  bytes_put32(b, r.ships);
  bytes_put32(b, r.enemy);
}

static void report_writerec(Bytes& b, const report& r) {
  b.push_back(static_cast<unsigned char>(r.type));
  switch (r.type) {
    case 'J': report_writej(b, r); break;
    case 'j': report_writeje(b, r); break;
    case 'S': report_writes(b, r); break;
    case 's': report_writese(b, r); break;
    case 'P': report_writep(b, r); break;
    case 'F': report_writef(b, r); break;
    case 'M': report_writem(b, r); break;
    case 'm': report_writeme(b, r); break;
    case 'W': report_writew(b, r); break;
    case 'w': report_writewe(b, r); break;
    case 'V': report_writev(b, r); break;
    case 'A': report_writea(b, r); break;
    case 'I': report_writei(b, r); break;
    case 'B': report_writeb(b, r); break;
    case 'D': report_writed(b, r); break;
    default: break;
  }
}

// An entry that would read back as the list's end mark would put every
// later record out of step.
static bool report_storable(const report& r) {
  if (!report_known(r.type)) return false;
  for (const report_entry& e : r.list) {
    if ((r.type == 'P' || r.type == 'M') &&
        static_cast<unsigned char>(e.name[0]) == kListEnd)
      return false;
    if (r.type == 'F' && e.fleetno == 0) return false;
  }
  return true;
}

int report_write(const report* record) {
  if (!repfile) return RC_NOFILE;
  if (!record || !report_storable(*record)) return RC_BADHEADER;
  Bytes b;
  try {
    b.reserve(64 + record->list.size() * 42);
    report_writerec(b, *record);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return bytes_append(repfile.get(), b);
}

// ---- reading --------------------------------------------------------------

namespace {

// Takes a record's fields apart from bytes already read in full.
struct Dec {
  const unsigned char* p;
  void name(char (&field)[kNameLen]) {
    copy_field(field, reinterpret_cast<const char*>(p));
    p += kNameLen;
  }
  int32_t i32() {
    int32_t v = static_cast<int32_t>(le_dec32(p));
    p += 4;
    return v;
  }
  int32_t u16() {
    int32_t v = le_dec16(p);
    p += 2;
    return v;
  }
  int16_t s16() {
    int16_t v = static_cast<int16_t>(le_dec16(p));
    p += 2;
    return v;
  }
  char ch() { return static_cast<char>(*p++); }
};

}  // namespace

// Reads exactly n bytes; false when the file ends first.
static bool report_get(unsigned char* p, std::size_t n) {
  return std::fread(p, 1, n, repfile.get()) == n;
}

static int report_readj(report& r) {
  unsigned char b[20];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  r.trans = d.i32();
  d.name(r.homewld);
  return RC_OK;
}

static int report_readje(report& r) {
  unsigned char b[5];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  r.trans = d.i32();
  r.error = d.ch();
  return RC_OK;
}

static int report_reads(report& r) {
  unsigned char b[56];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  r.fleetno = d.i32();
  d.name(r.origin);
  d.name(r.dest);
  r.ships = d.i32();
  return RC_OK;
}

static int report_readse(report& r) {
  unsigned char b[53];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.origin);
  d.name(r.dest);
  r.ships = d.i32();
  r.error = d.ch();
  return RC_OK;
}

static int report_push(report& r, const report_entry& e) {
  try {
    r.list.push_back(e);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

// Planet and map lists: a first name byte of 0x20 ends the list. An entry
// is the name, x and y, and rest_len - 4 bytes that decode takes apart.
static int report_readnamedlist(report& r, std::size_t rest_len,
                                void (*decode)(Dec&, report_entry&)) {
  for (;;) {
    int c = std::fgetc(repfile.get());
    if (c == EOF) return RC_NOTHING;
    if (c == kListEnd) return RC_OK;
    unsigned char b[kNameLen + 10];
    b[0] = static_cast<unsigned char>(c);
    if (!report_get(b + 1, kNameLen - 1 + rest_len)) return RC_NOTHING;
    report_entry e{};
    Dec d{b};
    d.name(e.name);
    e.pos.x = d.s16();
    e.pos.y = d.s16();
    decode(d, e);
    if (int rc = report_push(r, e)) return rc;
  }
}

static int report_readp(report& r) {
  unsigned char b[kNameLen];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  return report_readnamedlist(r, 10, [](Dec& ed, report_entry& e) {
    e.prod = ed.u16();
    e.ships = ed.i32();
  });
}

static int report_readf(report& r) {
  unsigned char b[kNameLen];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  for (;;) {
    unsigned char n[4];
    if (!report_get(n, sizeof n)) return RC_NOTHING;
    int32_t fleetno = static_cast<int32_t>(le_dec32(n));
    if (fleetno == 0) return RC_OK;
    unsigned char e_b[38];
    if (!report_get(e_b, sizeof e_b)) return RC_NOTHING;
    report_entry e{};
    Dec ed{e_b};
    e.fleetno = fleetno;
    ed.name(e.origin);
    ed.name(e.dest);
    e.ships = ed.i32();
    e.dist = ed.u16();
    if (int rc = report_push(r, e)) return rc;
  }
}

static int report_readm(report& r) {
  unsigned char b[2 * kNameLen];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.centre);
  return report_readnamedlist(r, 4, [](Dec&, report_entry&) {});
}

static int report_readme(report& r) {
  unsigned char b[33];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.centre);
  r.error = d.ch();
  return RC_OK;
}

static int report_readw(report& r) {
  unsigned char b[34];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.sender);
  std::size_t n = static_cast<std::size_t>(d.u16());
  TextPtr text(static_cast<char*>(std::malloc(n + 1)));
  if (!text) {
    // Step over the text so that the next read stays in step.
    std::fseek(repfile.get(), static_cast<long>(n), SEEK_CUR);
    return RC_NOMEMORY;
  }
  // A length beyond the end of the file is a truncated record.
  if (!report_get(reinterpret_cast<unsigned char*>(text.get()), n))
    return RC_NOTHING;
  text.get()[n] = 0;
  r.text = std::move(text);
  return RC_OK;
}

static int report_readwe(report& r) {
  unsigned char b[33];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.recip);
  r.error = d.ch();
  return RC_OK;
}

static int report_readv(report& r) {
  unsigned char b[32];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.victor);
  return RC_OK;
}

static int report_reada(report& r) {
  unsigned char b[20];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  r.fleetno = d.i32();
  return RC_OK;
}

static int report_readi(report& r) {
  unsigned char b[42];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  r.fleetno = d.i32();
  d.name(r.owner);
  r.prod = d.u16();
  r.ships = d.i32();
  return RC_OK;
}

static int report_readb(report& r) {
  unsigned char b[44];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  r.fleetno = d.i32();
  d.name(r.owner);
  r.ships = d.i32();
  r.enemy = d.i32();
  return RC_OK;
}

static int report_readd(report& r) {
  unsigned char b[56];
  if (!report_get(b, sizeof b)) return RC_NOTHING;
  Dec d{b};
  d.name(r.empire);
  d.name(r.planet);
  d.name(r.owner);
  r.ships = d.i32();
  r.enemy = d.i32();
  return RC_OK;
}

static int report_readrec(report& r) {
  int c = std::fgetc(repfile.get());
  if (c == EOF) return RC_NOTHING;
  r.type = static_cast<char>(c);
  switch (r.type) {
    case 'J': return report_readj(r);
    case 'j': return report_readje(r);
    case 'S': return report_reads(r);
    case 's': return report_readse(r);
    case 'P': return report_readp(r);
    case 'F': return report_readf(r);
    case 'M': return report_readm(r);
    case 'm': return report_readme(r);
    case 'W': return report_readw(r);
    case 'w': return report_readwe(r);
    case 'V': return report_readv(r);
    case 'A': return report_reada(r);
    case 'I': return report_readi(r);
    case 'B': return report_readb(r);
    case 'D': return report_readd(r);
    default: return RC_BADHEADER;
  }
}

// Every answer but 0 and 4 leaves the record as report_new made it; a 4
// leaves only the unknown letter. No entry is current after a read.
static int report_read(report* record) {
  if (!record) return RC_NOTHING;
  report_clear(*record);
  if (!repfile) return RC_NOFILE;
  int rc = report_readrec(*record);
  if (rc != RC_OK && rc != RC_BADHEADER) report_clear(*record);
  return rc;
}

int report_first(report* record) {
  if (repfile && std::fseek(repfile.get(), 8, SEEK_SET) != 0) {
    if (record) report_clear(*record);
    return RC_NOTHING;
  }
  return report_read(record);
}

int report_next(report* record) { return report_read(record); }

// ---- the record and its list ----------------------------------------------

report* report_new() { return new (std::nothrow) report{}; }

void report_old(report* record) { delete record; }

void report_settype(report* record, char type) {
  if (!record) return;
  report_clear(*record);
  record->type = type;
}

char report_gettype(const report* record) { return record ? record->type : 0; }

static int report_clearlist(report* record, char type) {
  if (!record || record->type != type) return RC_BADHEADER;
  record->list.clear();
  record->cur = kNone;
  return RC_OK;
}

int report_clearp(report* record) { return report_clearlist(record, 'P'); }
int report_clearf(report* record) { return report_clearlist(record, 'F'); }
int report_clearm(report* record) { return report_clearlist(record, 'M'); }

int report_addentry(report* record) {
  if (!report_has(record, "PFM")) return RC_BADHEADER;
  record->cur = kNone;
  if (int rc = report_push(*record, report_entry{})) return rc;
  record->cur = record->list.size() - 1;
  return RC_OK;
}

int report_firstentry(report* record) {
  if (!report_has(record, "PFM")) return RC_BADHEADER;
  record->cur = record->list.empty() ? kNone : 0;
  return record->cur == kNone ? RC_NOTHING : RC_OK;
}

int report_nextentry(report* record) {
  if (!report_has(record, "PFM")) return RC_BADHEADER;
  if (record->cur == kNone) return RC_NOTHING;
  if (++record->cur >= record->list.size()) {
    record->cur = kNone;
    return RC_NOTHING;
  }
  return RC_OK;
}

// The current entry, if the record is of one of the types and has one.
static report_entry* report_entry_of(report* r, const char* types) {
  if (!report_has(r, types) || r->cur == kNone) return nullptr;
  return &r->list[r->cur];
}

static const report_entry* report_entry_of(const report* r,
                                           const char* types) {
  return report_entry_of(const_cast<report*>(r), types);
}

static char* report_out(char* dst, const char* field) {
  if (!dst) return nullptr;
  std::memcpy(dst, field, kNameLen);
  return dst;
}

static char* report_none(char* dst) {
  if (dst) dst[0] = 0;
  return nullptr;
}

// Name fields held by the record itself.
static void report_setname16(report* r, const char* types,
                             char (report::*field)[kNameLen],
                             const char* text) {
  if (report_has(r, types)) copy_field(r->*field, text);
}

static char* report_getname16(char* dst, const report* r, const char* types,
                              const char (report::*field)[kNameLen]) {
  if (!report_has(r, types)) return report_none(dst);
  return report_out(dst, r->*field);
}

void report_settrans(report* record, int32_t trans) {
  if (report_has(record, "Jj")) record->trans = trans;
}

int32_t report_gettrans(const report* record) {
  return report_has(record, "Jj") ? record->trans : -1;
}

void report_sethomewld(report* record, const char* text) {
  report_setname16(record, "J", &report::homewld, text);
}

char* report_gethomewld(char* dst, const report* record) {
  return report_getname16(dst, record, "J", &report::homewld);
}

static constexpr const char* kEmpireTypes = "ABDFIMPSVWmsw";

void report_setempire(report* record, const char* text) {
  report_setname16(record, kEmpireTypes, &report::empire, text);
}

char* report_getempire(char* dst, const report* record) {
  return report_getname16(dst, record, kEmpireTypes, &report::empire);
}

void report_setfleetno(report* record, int32_t fleetno) {
  if (report_has(record, "ABIS"))
    record->fleetno = fleetno;
  else if (report_entry* e = report_entry_of(record, "F"))
    e->fleetno = fleetno;
}

int32_t report_getfleetno(const report* record) {
  if (report_has(record, "ABIS")) return record->fleetno;
  if (const report_entry* e = report_entry_of(record, "F")) return e->fleetno;
  return -1;
}

void report_setorigin(report* record, const char* text) {
  if (report_has(record, "Ss"))
    copy_field(record->origin, text);
  else if (report_entry* e = report_entry_of(record, "F"))
    copy_field(e->origin, text);
}

char* report_getorigin(char* dst, const report* record) {
  if (report_has(record, "Ss")) return report_out(dst, record->origin);
  if (const report_entry* e = report_entry_of(record, "F"))
    return report_out(dst, e->origin);
  return report_none(dst);
}

void report_setdest(report* record, const char* text) {
  if (report_has(record, "Ss"))
    copy_field(record->dest, text);
  else if (report_entry* e = report_entry_of(record, "F"))
    copy_field(e->dest, text);
}

char* report_getdest(char* dst, const report* record) {
  if (report_has(record, "Ss")) return report_out(dst, record->dest);
  if (const report_entry* e = report_entry_of(record, "F"))
    return report_out(dst, e->dest);
  return report_none(dst);
}

void report_setships(report* record, int32_t ships) {
  if (report_has(record, "BDISs"))
    record->ships = ships;
  else if (report_entry* e = report_entry_of(record, "PF"))
    e->ships = ships;
}

int32_t report_getships(const report* record) {
  if (report_has(record, "BDISs")) return record->ships;
  if (const report_entry* e = report_entry_of(record, "PF")) return e->ships;
  return -1;
}

void report_setcentre(report* record, const char* text) {
  report_setname16(record, "Mm", &report::centre, text);
}

char* report_getcentre(char* dst, const report* record) {
  return report_getname16(dst, record, "Mm", &report::centre);
}

void report_setsender(report* record, const char* text) {
  report_setname16(record, "W", &report::sender, text);
}

char* report_getsender(char* dst, const report* record) {
  return report_getname16(dst, record, "W", &report::sender);
}

void report_setrecip(report* record, const char* text) {
  report_setname16(record, "w", &report::recip, text);
}

char* report_getrecip(char* dst, const report* record) {
  return report_getname16(dst, record, "w", &report::recip);
}

void report_setname(report* record, const char* text) {
  if (report_entry* e = report_entry_of(record, "PM")) copy_field(e->name, text);
}

char* report_getname(char* dst, const report* record) {
  if (const report_entry* e = report_entry_of(record, "PM"))
    return report_out(dst, e->name);
  return report_none(dst);
}

void report_settext(report* record, const char* text) {
  if (!report_has(record, "W")) return;
  record->text.reset(text ? copy_text(text) : nullptr);
}

char* report_gettext(const report* record) {
  if (!report_has(record, "W") || !record->text) return nullptr;
  return copy_text(record->text.get());
}

void report_setvictor(report* record, const char* text) {
  report_setname16(record, "V", &report::victor, text);
}

char* report_getvictor(char* dst, const report* record) {
  return report_getname16(dst, record, "V", &report::victor);
}

void report_setowner(report* record, const char* text) {
  report_setname16(record, "BDI", &report::owner, text);
}

char* report_getowner(char* dst, const report* record) {
  return report_getname16(dst, record, "BDI", &report::owner);
}

void report_setenemy(report* record, int32_t enemy) {
  if (report_has(record, "BD")) record->enemy = enemy;
}

int32_t report_getenemy(const report* record) {
  return report_has(record, "BD") ? record->enemy : -1;
}

void report_setpos(report* record, report_pos pos) {
  if (report_entry* e = report_entry_of(record, "PM")) e->pos = pos;
}

report_pos report_getpos(const report* record) {
  if (const report_entry* e = report_entry_of(record, "PM")) return e->pos;
  return report_pos{0, 0};
}

void report_setprod(report* record, int32_t prod) {
  if (report_has(record, "I"))
    record->prod = prod;
  else if (report_entry* e = report_entry_of(record, "P"))
    e->prod = prod;
}

int32_t report_getprod(const report* record) {
  if (report_has(record, "I")) return record->prod;
  if (const report_entry* e = report_entry_of(record, "P")) return e->prod;
  return -1;
}

void report_setdist(report* record, int32_t dist) {
  if (report_entry* e = report_entry_of(record, "F")) e->dist = dist;
}

int32_t report_getdist(const report* record) {
  if (const report_entry* e = report_entry_of(record, "F")) return e->dist;
  return -1;
}

void report_setplanet(report* record, const char* text) {
  report_setname16(record, "D", &report::planet, text);
}

char* report_getplanet(char* dst, const report* record) {
  return report_getname16(dst, record, "D", &report::planet);
}

void report_seterror(report* record, char error) {
  if (report_has(record, "jmsw")) record->error = error;
}

char report_geterror(const report* record) {
  return report_has(record, "jmsw") ? record->error : 0;
}
