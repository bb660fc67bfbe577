// config.cpp: velmora.data, one statement per line:
//   name <text> | netmail <dir> | logfile <file> | direct | routed |
//   attr direct|routed <flag>... | address <z:n/f.p>...
// An address may also be written z:n/f, which is point 0; each number
// is 0 to 65535, and nothing may follow the numbers.
// Words are split on the space character only; a value of name, netmail
// or logfile is everything after the one space that ends the keyword.
#include "config.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"

namespace {

// Nodes are made in config_addaka and owned by the config_akas list; config_freeakas and
// config_deleteaka are what delete them.
struct config_aka {
  fidoaddr addr;
  config_aka* next;
};

// The text fields are filled through copy_field, which cuts a long value and zeroes the tail, so
// each is always terminated. rattr and dattr are masks whose bit n stands for kAttrWord[n].
struct config_record {
  char name[kConfigNameSize];
  char netmail[kConfigPathSize];
  char logfile[kConfigPathSize];
  bool udirect;
  int rattr;
  int dattr;
};

// Keywords of bits 0 to 11 and what the generated file says of them.
constexpr const char* kAttrWord[12] = {"cra", "att", "hld", "frq",
                                       "upd", "kil", "pvt", "loc",
                                       "dir", "era", "rcv", "snt"};
// Runs parallel to kAttrWord: config_write prints both by the same bit number, so an entry moved
// in one must move in the other.
constexpr const char* kAttrText[12] = {"crash",
                                       "attached file",
                                       "hold",
                                       "file request",
                                       "file update request",
                                       "kill",
                                       "private",
                                       "local",
                                       "direct",
                                       "erase file when sent",
                                       "received",
                                       "sent"};

}  // namespace

static config_record config_rec = {};
// Newest first, since config_addaka inserts at the head. After reading "address 1:2/3.4 5:6/7.8"
// the head is 5:6/7.8.
static config_aka* config_akas = nullptr;
// The entry last handed out by config_firstaka or config_nextaka, or null when no walk is under
// way. It owns nothing, so whatever deletes its node must clear it.
static config_aka* config_cursor = nullptr;

static std::string config_filename(const char* path) {
  return std::string(path ? path : "") + kConfigFile;
}

static void config_freeakas() {
  while (config_akas) {
    // The link is saved first, since it can't be read once the node is deleted.
    config_aka* next = config_akas->next;
    delete config_akas;
    config_akas = next;
  }
  // The cursor would otherwise point into a deleted node.
  config_cursor = nullptr;
}

int config_open(const char* path) {
  copy_field(config_rec.name, "Velmorant");
  std::string log = std::string(path ? path : "") + kDefaultLog;
  copy_field(config_rec.logfile, log.c_str());
  config_rec.udirect = false;
  config_rec.rattr = 0x00C0;
  config_rec.dattr = 0x01C0;
  config_freeakas();
  return RC_OK;
}

void config_close() { config_freeakas(); }

// Splits a line (without its line feed) into words on spaces.
static std::vector<std::string> config_words(const char* text) {
  std::vector<std::string> words;
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    // Spaces at the end of the line would otherwise yield an empty last word.
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    words.emplace_back(start, p);
  }
  return words;
}

// One number of an address: decimal digits only, at most what the 16-bit
// fields of a stored message and of the user file hold. A sign or a
// larger number would be stored as some other address.
static bool config_number(const char*& p, int* out) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + (*p - '0');
    if (v > UINT16_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// The whole text is zone:net/node.point, or zone:net/node for point 0;
// anything after the numbers makes it no address, so that a typing error
// (2:250/1.0xyz, or a comma between two addresses) is never taken for
// another address.
int config_parseaddr(const char* text, fidoaddr* addr) {
  const char* p = text ? text : "";
  fidoaddr f{};
  if (!config_number(p, &f.zone) || *p++ != ':') return RC_BADLINE;
  if (!config_number(p, &f.net) || *p++ != '/') return RC_BADLINE;
  if (!config_number(p, &f.node)) return RC_BADLINE;
  if (*p == '.' && !config_number(++p, &f.point)) return RC_BADLINE;
  if (*p != '\0') return RC_BADLINE;
  *addr = f;
  return RC_OK;
}

static int config_attrbit(const std::string& word) {
  for (int bit = 0; bit < 12; ++bit)
    if (strcasecmp(word.c_str(), kAttrWord[bit]) == 0) return bit;
  return -1;
}

// Why the last config_read stopped at a bad line, for the sysop.
static std::string config_why_text;

static int config_bad(const std::string& why) {
  config_why_text = why;
  return RC_BADLINE;
}

// A word of the file as the sysop's terminal can show it, and short.
static std::string config_quote(const std::string& word) {
  constexpr std::size_t kShown = 40;
  std::string shown = common_printable(word.substr(0, kShown), false);
  return "\"" + shown + (word.size() > kShown ? "...\"" : "\"");
}

// A value that does not fit its field is refused, never cut: a cut log
// name logs to another file, a cut netmail path reads another directory.
static int config_value(char* field, std::size_t size, const char* value,
                        const char* what) {
  if (std::strlen(value) > size - 1)
    return config_bad(std::string(what) + " is longer than " +
                      std::to_string(size - 1) + " characters");
  copy_field(field, size, value);
  return RC_OK;
}

// Handles one line (its line feed removed): 0, 9 or 10.
static int config_statement(const char* text) {
  std::vector<std::string> words = config_words(text);
  if (words.empty()) return config_bad("a line of spaces only");
  const std::string& key = words[0];
  const char* k = key.c_str();

  if (strcasecmp(k, "name") == 0 || strcasecmp(k, "netmail") == 0 ||
      strcasecmp(k, "logfile") == 0) {
    const char* p = text;
    while (*p == ' ') ++p;
    p += key.size();
    if (*p != ' ' || p[1] == '\0')
      return config_bad(config_quote(key) + " without a value");
    ++p;
    if (strcasecmp(k, "name") == 0)
      return config_value(config_rec.name, sizeof config_rec.name, p,
                          "the name");
    if (strcasecmp(k, "netmail") == 0)
      return config_value(config_rec.netmail, sizeof config_rec.netmail, p,
                          "the netmail directory");
    return config_value(config_rec.logfile, sizeof config_rec.logfile, p,
                        "the log file name");
  }
  if (strcasecmp(k, "direct") == 0) {
    config_rec.udirect = true;
    return RC_OK;
  }
  if (strcasecmp(k, "routed") == 0) {
    config_rec.udirect = false;
    return RC_OK;
  }
  if (strcasecmp(k, "attr") == 0) {
    if (words.size() < 2) return config_bad("attr without direct or routed");
    bool direct = strcasecmp(words[1].c_str(), "direct") == 0;
    if (!direct && strcasecmp(words[1].c_str(), "routed") != 0)
      return config_bad("attr " + config_quote(words[1]) +
                        ": the kind is direct or routed");
    int mask = 0;
    for (std::size_t i = 2; i < words.size(); ++i) {
      int bit = config_attrbit(words[i]);
      if (bit < 0)
        return config_bad(config_quote(words[i]) + " is no attribute keyword");
      mask |= 1 << bit;
    }
    (direct ? config_rec.dattr : config_rec.rattr) = mask;
    return RC_OK;
  }
  if (strcasecmp(k, "address") == 0) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      fidoaddr a;
      if (config_parseaddr(words[i].c_str(), &a) != RC_OK)
        return config_bad(config_quote(words[i]) +
                          " is not an address: zone:net/node.point, or "
                          "zone:net/node for point 0, each number 0 to " +
                          std::to_string(UINT16_MAX));
      int rc = config_addaka(a.zone, a.net, a.node, a.point);
      if (rc != RC_OK) return rc;
    }
    return RC_OK;
  }
  return config_bad(config_quote(key) + " is no keyword");
}

int config_read(const char* path, int* line) {
  config_why_text.clear();
  FilePtr f(common_fopenfile(config_filename(path).c_str(), "r"));
  if (!f) return RC_NOFILE;
  config_freeakas();
  // Stopping at a read error is not reaching the end of the file: 3.
  return common_statements(f.get(), line, config_statement);
}

// dst must hold kConfigAttrStrSize bytes. Bits above 11 have no word and are left out; 0x01C0
// comes out as "pvt loc dir".
char* config_attrstr(char* dst, int mask) {
  std::string s;
  for (int bit = 0; bit < 12; ++bit) {
    if (!(mask & (1 << bit))) continue;
    if (!s.empty()) s += ' ';
    s += kAttrWord[bit];
  }
  return copy_field(dst, kConfigAttrStrSize, s.c_str());
}

int config_write(const char* path) {
  // Written beside the file and moved over it, so that a full disk
  // leaves the old configuration whole.
  std::string file = config_filename(path);
  std::string temp = file + ".tmp";
  FilePtr f(common_fopen(temp.c_str(), "w"));
  if (!f) return RC_NOFILE;
  std::FILE* o = f.get();
  char words[kConfigAttrStrSize];

  std::fprintf(o, ";   Velmorant Configuration File %s\n", file.c_str());
  std::fprintf(o, ";   automatically generated by %s\n\n", pid);
  std::fprintf(o, "; name <username>\n");
  std::fprintf(o, ";   sets Velmorant to answer to <username>.\n\n");
  std::fprintf(o, "name %s\n\n", config_rec.name);
  std::fprintf(o, "; netmail <netdir>\n");
  std::fprintf(o, ";   sets the *.MSG netmail area to <netdir>.\n\n");
  // A netmail line without a directory is a bad line: none is written.
  if (config_rec.netmail[0])
    std::fprintf(o, "netmail %s\n\n", config_rec.netmail);
  std::fprintf(o, "; logfile <logname>\n");
  std::fprintf(o,
               ";   sets the log output file to <logname>.  No trailing "
               "slash, please.\n");
  std::fprintf(o, "logfile %s\n\n", config_rec.logfile);
  std::fprintf(o, "; direct\n");
  std::fprintf(o, ";   sends replies direct as default.\n\n");
  std::fprintf(o, "%sdirect\n\n", config_rec.udirect ? "" : ";");
  std::fprintf(o, "; routed\n");
  std::fprintf(o, ";   sends replies routed as default.\n\n");
  std::fprintf(o, "%srouted\n\n", config_rec.udirect ? ";" : "");
  std::fprintf(o, "; attr <routed|direct> flag...\n");
  std::fprintf(o, ";   sets attributes for routed and direct replies:\n");
  for (int bit = 0; bit < 12; ++bit)
    std::fprintf(o, ";     %s = %s%s\n", kAttrWord[bit], kAttrText[bit],
                 bit == 11 ? "." : ",");
  std::fprintf(o, "\nattr routed %s\n",
               config_attrstr(words, config_rec.rattr));
  std::fprintf(o, "attr direct %s\n\n",
               config_attrstr(words, config_rec.dattr));
  std::fprintf(o, "; address <fido>...\n");
  std::fprintf(o, ";    specifies one or more fidonet addresses.\n");
  std::fprintf(o, ";    multiple address lines may be used, and each\n");
  std::fprintf(o, ";    address line may have more than one address.\n");
  std::fprintf(o, ";    an address is zone:net/node.point, or zone:net/node\n");
  std::fprintf(o, ";    for point 0; each number is 0 to %d.\n\n", UINT16_MAX);
  for (config_aka* a = config_akas; a; a = a->next)
    std::fprintf(o, "address %d:%d/%d.%d\n", a->addr.zone, a->addr.net,
                 a->addr.node, a->addr.point);

  bool bad = std::ferror(o) != 0;
  if (std::fclose(f.release()) != 0) bad = true;
  if (bad || fio_rename(temp.c_str(), file.c_str()) != 0) {
    fio_unlink(temp.c_str());
    return RC_NOFILE;
  }
  return RC_OK;
}

const char* config_why() { return config_why_text.c_str(); }

// Copies the full width of the field, padding included, so dst must hold kConfigNameSize bytes
// however short the name is.
char* config_getname(char* dst) {
  std::memcpy(dst, config_rec.name, sizeof config_rec.name);
  return dst;
}

char* config_getnetmail(char* dst) {
  std::memcpy(dst, config_rec.netmail, sizeof config_rec.netmail);
  return dst;
}

char* config_getlogfile(char* dst) {
  std::memcpy(dst, config_rec.logfile, sizeof config_rec.logfile);
  return dst;
}

// True is answered as -1, not 1; config_setudirect looks at the lowest bit and so takes either.
int config_getudirect() { return config_rec.udirect ? -1 : 0; }
int config_getrattr() { return config_rec.rattr; }
int config_getdattr() { return config_rec.dattr; }

// Starts a walk. There is a single cursor for the whole program, so a second walk begun inside
// another moves the first one too.
int config_firstaka(fidoaddr* aka) {
  if (!config_akas) return RC_NOTHING;
  config_cursor = config_akas;
  *aka = config_cursor->addr;
  return RC_OK;
}

int config_nextaka(fidoaddr* aka) {
  // At the end the cursor stays on the last entry, so further calls keep answering 2. Without a
  // config_firstaka before it there is nothing to continue from.
  if (!config_cursor || !config_cursor->next) return RC_NOTHING;
  config_cursor = config_cursor->next;
  *aka = config_cursor->addr;
  return RC_OK;
}

static bool config_same(const fidoaddr& a, int zone, int net, int node,
                        int point) {
  return a.zone == zone && a.net == net && a.node == node && a.point == point;
}

// FidoNet's zones 1 to 6 are one network (a node there routes between
// them); every other zone is an othernet of its own.
static int config_network(int zone) {
  return zone >= 1 && zone <= 6 ? 1 : zone;
}

int config_zoneaka(int zone, fidoaddr* aka) {
  // The list is newest first: the first match is the file's last.
  for (config_aka* a = config_akas; a; a = a->next) {
    if (a->addr.zone == zone) {
      *aka = a->addr;
      return RC_OK;
    }
  }
  for (config_aka* a = config_akas; a; a = a->next) {
    if (config_network(a->addr.zone) == config_network(zone)) {
      *aka = a->addr;
      return RC_OK;
    }
  }
  if (!config_akas) return RC_NOTHING;
  *aka = config_akas->addr;
  return RC_OK;
}

int config_findaka(int zone, int net, int node, int point) {
  for (config_aka* a = config_akas; a; a = a->next)
    if (config_same(a->addr, zone, net, node, point)) return RC_OK;
  return RC_NOTHING;
}

int config_addaka(int zone, int net, int node, int point) {
  // The nothrow form gives null instead of throwing, so a lack of memory can be answered as 9.
  config_aka* a = new (std::nothrow) config_aka;
  if (!a) return RC_NOMEMORY;
  a->addr = fidoaddr{zone, net, node, point};
  // No check for duplicates: an address added twice is listed twice. A walk under way doesn't meet
  // the new entry, which goes in before the cursor.
  a->next = config_akas;
  config_akas = a;
  return RC_OK;
}

int config_deleteaka(int zone, int net, int node, int point) {
  // link is the pointer that leads to the current node, be it the list head or a next field, so
  // removing the first entry needs no case of its own. One matching entry is removed per call.
  for (config_aka** link = &config_akas; *link; link = &(*link)->next) {
    config_aka* a = *link;
    if (!config_same(a->addr, zone, net, node, point)) continue;
    // An iteration standing on the removed address ends there.
    if (config_cursor == a) config_cursor = nullptr;
    *link = a->next;
    delete a;
    return RC_OK;
  }
  return RC_NOTHING;
}

void config_setname(const char* name) { copy_field(config_rec.name, name); }

void config_setnetmail(const char* netmail) {
  copy_field(config_rec.netmail, netmail);
}

void config_setlogfile(const char* logfile) {
  copy_field(config_rec.logfile, logfile);
}

int config_setudirect(int direct) {
  // Only the lowest bit counts: 1 and -1 mean direct, 0 and 2 mean routed.
  config_rec.udirect = (direct & 1) != 0;
  return config_getudirect();
}

// Stored unchecked; bits above 11 stay in the mask, but config_attrstr does not show them.
void config_setrattr(int mask) { config_rec.rattr = mask; }
void config_setdattr(int mask) { config_rec.dattr = mask; }
