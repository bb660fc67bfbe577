// The report file: round trips of every type with exact bytes, the lists
// and their end marks, getters on the wrong type, damaged files and short
// writes.
#include "report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "golden.h"
#include "tempnode.h"

namespace {

using golden::le16;
using golden::le32;
using golden::name16;

// Drives the report calls against in-memory records and a real report.data file in a temporary
// node, and compares the raw bytes as well as the values read back. A shared table of cases pairs
// a record builder with its expected bytes and a check on the record read back; the byte,
// read-back and cut-file tests run over that same table. Records are filled by type first, then
// fields, and for list types an entry before its fields. One file is open at a time behind the
// calls, so create and open come before reading or writing. The explicit length 8 keeps the
// closing NUL in the header.
const std::string kHeader("QVR100R\0", 8);

// Lets unique_ptr hand the record to report_old, so it is released even when a failed ASSERT
// leaves a test early.
struct ReportDeleter {
  void operator()(report* r) const { report_old(r); }
};
using ReportPtr = std::unique_ptr<report, ReportDeleter>;

// The type has to be set before the empire, because setting a type blanks the fields. Without an
// empire the record keeps what report_settype left, and unknown letters such as 'X' or 0 are
// passed on as they are.
ReportPtr make(char type, const char* empire = nullptr) {
  ReportPtr r(report_new());
  report_settype(r.get(), type);
  if (empire) report_setempire(r.get(), empire);
  return r;
}

// Text getters as std::string, "<none>" when the getter answers nothing.
using TextGetter = char* (*)(char*, const report*);
std::string get(TextGetter g, const report* r) {
  char buf[kReportNameSize];
  return g(buf, r) ? std::string(buf) : "<none>";
}

// report_gettext hands out a heap copy that the caller must free. A null answer is handled too, as
// free accepts null.
std::string text_of(const report* r) {
  char* t = report_gettext(r);
  std::string s = t ? t : "<none>";
  std::free(t);
  return s;
}

// The new entry becomes the current one, and the setters after it work on that entry. A failed
// ASSERT here returns only from this helper; the calling test runs on.
void add_planet(report* r, const char* name, int16_t x, int16_t y, int32_t prod,
                int32_t ships) {
  ASSERT_EQ(RC_OK, report_addentry(r));
  report_setname(r, name);
  report_setpos(r, report_pos{x, y});
  report_setprod(r, prod);
  report_setships(r, ships);
}

// A number of 0 can be stored in the record but makes report_write refuse it, since 0 ends the
// fleet list in the file. Negative numbers are allowed.
void add_fleet(report* r, int32_t no, const char* from, const char* to,
               int32_t ships, int32_t dist) {
  ASSERT_EQ(RC_OK, report_addentry(r));
  report_setfleetno(r, no);
  report_setorigin(r, from);
  report_setdest(r, to);
  report_setships(r, ships);
  report_setdist(r, dist);
}

// Sets just the two fields a map entry carries, so production and ships read as -1 in the text
// that entries() builds.
void add_mapped(report* r, const char* name, int16_t x, int16_t y) {
  ASSERT_EQ(RC_OK, report_addentry(r));
  report_setname(r, name);
  report_setpos(r, report_pos{x, y});
}

// Every entry of the list as "name@x,y" or "#no" text, in list order.
std::vector<std::string> entries(report* r) {
  std::vector<std::string> out;
  // The walk moves the record's own current entry. After it there is none, so entry getters answer
  // nothing until report_firstentry or report_addentry is called again.
  for (int rc = report_firstentry(r); rc == RC_OK; rc = report_nextentry(r)) {
    report_pos p = report_getpos(r);
    if (report_gettype(r) == 'F')
      out.push_back("#" + std::to_string(report_getfleetno(r)) + " " +
                    get(report_getorigin, r) + ">" + get(report_getdest, r) +
                    " " + std::to_string(report_getships(r)) + " d" +
                    std::to_string(report_getdist(r)));
    else
      out.push_back(get(report_getname, r) + "@" + std::to_string(p.x) + "," +
                    std::to_string(p.y) + " p" +
                    std::to_string(report_getprod(r)) + " s" +
                    std::to_string(report_getships(r)));
  }
  return out;
}

// One record type or variant. The builder is a function, not a finished record, so that every test
// using the table gets a fresh record of its own.
struct Case {
  const char* what;
  std::function<ReportPtr()> build;
  // Starts with the type letter, which the read-back test takes from want[0].
  std::string want;                    // bytes after the header
  std::function<void(report*)> check;  // on the record read back
};

// The order matters: the read-back test matches the n-th record in the file with the n-th case,
// and the cut test adds up the file length after each one.
std::vector<Case> cases() {
  return {
      {"J join accepted",
       [] {
         auto r = make('J');
         report_settrans(r.get(), 77);
         report_sethomewld(r.get(), "Terra");
         report_setempire(r.get(), "Ignored");  // J has no empire
         return r;
       },
       "J" + le32(77) + name16("Terra"),
       [](report* r) {
         EXPECT_EQ(77, report_gettrans(r));
         EXPECT_EQ("Terra", get(report_gethomewld, r));
         EXPECT_EQ("<none>", get(report_getempire, r));
       }},
      {"j join refused",
       [] {
         auto r = make('j');
         // A negative value is stored as its two's complement, low byte first: -2 is 0xFFFFFFFE,
         // so the bytes are FE FF FF FF.
         report_settrans(r.get(), -2);
         report_seterror(r.get(), 'F');
         return r;
       },
       "j" + le32(0xFFFFFFFEu) + "F",
       [](report* r) {
         EXPECT_EQ(-2, report_gettrans(r));
         EXPECT_EQ('F', report_geterror(r));
       }},
      {"S fleet launched",
       [] {
         auto r = make('S', "Vega");
         report_setfleetno(r.get(), 12);
         report_setorigin(r.get(), "Home");
         report_setdest(r.get(), "Far");
         report_setships(r.get(), 30);
         return r;
       },
       "S" + name16("Vega") + le32(12) + name16("Home") + name16("Far") +
           le32(30),
       [](report* r) {
         EXPECT_EQ("Vega", get(report_getempire, r));
         EXPECT_EQ(12, report_getfleetno(r));
         EXPECT_EQ("Home", get(report_getorigin, r));
         EXPECT_EQ("Far", get(report_getdest, r));
         EXPECT_EQ(30, report_getships(r));
         // A launched fleet has no error field, so the getter answers 0 and not a letter.
         EXPECT_EQ(0, report_geterror(r));
       }},
      {"s send refused",
       [] {
         auto r = make('s', "Vega");
         report_setorigin(r.get(), "Home");
         report_setdest(r.get(), "Nowhere");
         report_setships(r.get(), 99);
         report_seterror(r.get(), 'S');
         report_setfleetno(r.get(), 5);  // s has no fleet number
         return r;
       },
       "s" + name16("Vega") + name16("Home") + name16("Nowhere") + le32(99) +
           "S",
       [](report* r) {
         EXPECT_EQ("Nowhere", get(report_getdest, r));
         EXPECT_EQ(99, report_getships(r));
         EXPECT_EQ('S', report_geterror(r));
         EXPECT_EQ(-1, report_getfleetno(r));
       }},
      {"P planets",
       [] {
         auto r = make('P', "Vega");
         // Coordinates are signed and production is unsigned in 16 bits: -3 is stored as 0xFFFD,
         // and 65535 has to come back as 65535, not as -1.
         add_planet(r.get(), "Home", -3, -2, 65535, 120);
         // Takes both ends of the coordinate range, 0x7FFF and 0x8000. The blank after the last
         // planet in the expected bytes is the end mark, standing where the next name would begin.
         add_planet(r.get(), "Far", 32767, -32768, 0, -1);
         return r;
       },
       "P" + name16("Vega") + name16("Home") + le16(0xFFFD) + le16(0xFFFE) +
           le16(65535) + le32(120) + name16("Far") + le16(0x7FFF) +
           le16(0x8000) + le16(0) + le32(0xFFFFFFFFu) + " ",
       [](report* r) {
         EXPECT_EQ((std::vector<std::string>{"Home@-3,-2 p65535 s120",
                                             "Far@32767,-32768 p0 s-1"}),
                   entries(r));
       }},
      {"P without planets", [] { return make('P', "Vega"); },
       "P" + name16("Vega") + " ",
       [](report* r) {
         // An empty list answers RC_NOTHING; RC_BADHEADER is kept for types that have no list at
         // all.
         EXPECT_EQ(RC_NOTHING, report_firstentry(r));
         EXPECT_EQ(RC_NOTHING, report_nextentry(r));
       }},
      {"F fleets",
       [] {
         auto r = make('F', "Vega");
         add_fleet(r.get(), 7, "Home", "Far", 10, 65535);
         // Fleet number -1 is an ordinary entry, stored as 0xFFFFFFFF. Only the number 0 ends the
         // list.
         add_fleet(r.get(), -1, "Far", "Home", 3, 0);
         return r;
       },
       "F" + name16("Vega") + le32(7) + name16("Home") + name16("Far") +
           le32(10) + le16(65535) + le32(0xFFFFFFFFu) + name16("Far") +
           name16("Home") + le32(3) + le16(0) + le32(0),
       [](report* r) {
         EXPECT_EQ((std::vector<std::string>{"#7 Home>Far 10 d65535",
                                             "#-1 Far>Home 3 d0"}),
                   entries(r));
       }},
      {"F without fleets", [] { return make('F', "Vega"); },
       "F" + name16("Vega") + le32(0),
       [](report* r) { EXPECT_EQ(RC_NOTHING, report_firstentry(r)); }},
      {"M map",
       [] {
         auto r = make('M', "Vega");
         report_setcentre(r.get(), "Home");
         add_mapped(r.get(), "Home", 0, 0);
         add_mapped(r.get(), "Left", -7, 3);
         add_mapped(r.get(), "", 1, -7);  // an empty name is not the end
         return r;
       },
       "M" + name16("Vega") + name16("Home") + name16("Home") + le16(0) +
           le16(0) + name16("Left") + le16(0xFFF9) + le16(3) + name16("") +
           le16(1) + le16(0xFFF9) + " ",
       [](report* r) {
         EXPECT_EQ("Home", get(report_getcentre, r));
         EXPECT_EQ(
             (std::vector<std::string>{"Home@0,0 p-1 s-1", "Left@-7,3 p-1 s-1",
                                       "@1,-7 p-1 s-1"}),
             entries(r));
       }},
      {"m map refused",
       [] {
         auto r = make('m', "Vega");
         report_setcentre(r.get(), "Gone");
         report_seterror(r.get(), 'C');
         return r;
       },
       "m" + name16("Vega") + name16("Gone") + "C",
       [](report* r) {
         EXPECT_EQ("Gone", get(report_getcentre, r));
         EXPECT_EQ('C', report_geterror(r));
         // The refusal has a centre but no list, so the list call fails with RC_BADHEADER and not
         // with RC_NOTHING.
         EXPECT_EQ(RC_BADHEADER, report_firstentry(r));
       }},
      {"W message",
       [] {
         auto r = make('W', "Vega");
         report_setsender(r.get(), "");
         // The text is stored as a 16-bit length and then the bare bytes, without a terminator: 2
         // letters, \r, 5 letters and \r make the length 9.
         report_settext(r.get(), "Hi\rthere\r");
         return r;
       },
       "W" + name16("Vega") + name16("") + le16(9) + "Hi\rthere\r",
       [](report* r) {
         EXPECT_EQ("", get(report_getsender, r));
         EXPECT_EQ("Hi\rthere\r", text_of(r));
       }},
      {"W without text",
       [] {
         auto r = make('W', "Vega");
         // No text is ever set. The file then holds length 0, which reads back as an empty text,
         // not as an absent one.
         report_setsender(r.get(), "Orion");
         return r;
       },
       "W" + name16("Vega") + name16("Orion") + le16(0),
       [](report* r) { EXPECT_EQ("", text_of(r)); }},
      {"w message bounced",
       [] {
         auto r = make('w', "Vega");
         report_setrecip(r.get(), "Nobody");
         report_seterror(r.get(), 'R');
         report_settext(r.get(), "no text in w");
         return r;
       },
       "w" + name16("Vega") + name16("Nobody") + "R",
       [](report* r) {
         EXPECT_EQ("Nobody", get(report_getrecip, r));
         EXPECT_EQ('R', report_geterror(r));
         EXPECT_EQ("<none>", text_of(r));
       }},
      {"V victory",
       [] {
         auto r = make('V', "Vega");
         report_setvictor(r.get(), "Orion");
         return r;
       },
       "V" + name16("Vega") + name16("Orion"),
       [](report* r) {
         EXPECT_EQ("Orion", get(report_getvictor, r));
         EXPECT_EQ(-1, report_getships(r));
       }},
      {"A arrival",
       [] {
         auto r = make('A', "Vega");
         // The largest signed 32-bit number, to show that no bit is lost on the way through the
         // four bytes.
         report_setfleetno(r.get(), 0x7FFFFFFF);
         return r;
       },
       "A" + name16("Vega") + le32(0x7FFFFFFF),
       [](report* r) { EXPECT_EQ(0x7FFFFFFF, report_getfleetno(r)); }},
      {"I intelligence",
       [] {
         auto r = make('I', "Vega");
         report_setfleetno(r.get(), 4);
         report_setowner(r.get(), "");
         report_setprod(r.get(), 65535);
         report_setships(r.get(), 17);
         return r;
       },
       "I" + name16("Vega") + le32(4) + name16("") + le16(65535) + le32(17),
       [](report* r) {
         EXPECT_EQ(4, report_getfleetno(r));
         EXPECT_EQ("", get(report_getowner, r));
         EXPECT_EQ(65535, report_getprod(r));
         EXPECT_EQ(17, report_getships(r));
       }},
      {"B attacker",
       [] {
         auto r = make('B', "Vega");
         report_setfleetno(r.get(), 9);
         report_setowner(r.get(), "Orion");
         report_setships(r.get(), 0);
         report_setenemy(r.get(), 44);
         return r;
       },
       "B" + name16("Vega") + le32(9) + name16("Orion") + le32(0) + le32(44),
       [](report* r) {
         EXPECT_EQ(9, report_getfleetno(r));
         EXPECT_EQ("Orion", get(report_getowner, r));
         EXPECT_EQ(0, report_getships(r));
         EXPECT_EQ(44, report_getenemy(r));
       }},
      {"D defender",
       [] {
         auto r = make('D', "Orion");
         report_setplanet(r.get(), "Sol");
         report_setowner(r.get(), "Vega");
         report_setships(r.get(), 3);
         // A negative enemy count keeps its sign: -4 is stored as 0xFFFFFFFC and read back as -4.
         report_setenemy(r.get(), -4);
         return r;
       },
       "D" + name16("Orion") + name16("Sol") + name16("Vega") + le32(3) +
           le32(0xFFFFFFFCu),
       [](report* r) {
         EXPECT_EQ("Sol", get(report_getplanet, r));
         EXPECT_EQ("Vega", get(report_getowner, r));
         EXPECT_EQ(3, report_getships(r));
         EXPECT_EQ(-4, report_getenemy(r));
         EXPECT_EQ(-1, report_getfleetno(r));
       }},
  };
}

// Gives each test a new node whose report file holds just the header and is already open for
// reading and appending.
class ReportFile : public ::testing::Test {
 protected:
  // Creating the file writes the header, and opening it checks that header. A failed ASSERT in
  // SetUp keeps the test body from running on a closed file.
  void SetUp() override {
    ASSERT_EQ(RC_OK, report_create(node.base().c_str()));
    ASSERT_EQ(RC_OK, report_open(node.base().c_str()));
  }
  // Runs before the fixture's members are destroyed, so the file is closed while the node still
  // exists.
  void TearDown() override {
    report_close();
    common_fopen = saved_fopen;
  }
  // Reads the file by its path while the report calls still hold it open. The tests compare right
  // after a write, so they need a finished write to be visible without a close.
  std::string bytes() const { return node.read("report.data"); }
  // The ASSERT ends only this helper, so a refused record marks the test as failed but does not
  // stop it.
  void put(const ReportPtr& r) { ASSERT_EQ(RC_OK, report_write(r.get())); }

  TempNode node;
  common_fopen_fn saved_fopen = common_fopen;
};

TEST_F(ReportFile, EveryTypeIsStoredByteForByte) {
  EXPECT_EQ(kHeader, bytes());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Records are appended, so the former file length is the offset where the new record begins.
    std::size_t before = bytes().size();
    put(c.build());
    std::string all = bytes();
    // Checked with ASSERT first, so a record of the wrong length is reported by its size before
    // the bytes are compared.
    ASSERT_EQ(before + c.want.size(), all.size());
    EXPECT_EQ(c.want, all.substr(before));
  }
}

TEST_F(ReportFile, RecordSizesPerType) {
  // Sizes of records with no entries: a name takes 16 bytes, and end marks count. For 'S' that is
  // 1 + 16 + 4 + 16 + 16 + 4 = 57; for 'P' it is 1 + 16 + 1 = 18, the last byte being the end
  // mark.
  const std::pair<char, std::size_t> sizes[] = {
      {'J', 21}, {'j', 6},  {'S', 57}, {'s', 54}, {'P', 18},
      {'F', 21}, {'M', 34}, {'m', 34}, {'W', 35}, {'w', 34},
      {'V', 33}, {'A', 21}, {'I', 43}, {'B', 45}, {'D', 57}};
  for (auto [type, size] : sizes) {
    std::size_t before = bytes().size();
    put(make(type));
    EXPECT_EQ(size, bytes().size() - before) << type;
  }
  // One entry each: a planet adds 26 bytes, a fleet 42, a map entry 20.
  const std::pair<char, std::size_t> with_entry[] = {
      {'P', 18 + 26}, {'F', 21 + 42}, {'M', 34 + 20}};
  for (auto [type, size] : with_entry) {
    auto r = make(type);
    ASSERT_EQ(RC_OK, report_addentry(r.get()));
    // Needed for 'F', whose entry would otherwise keep number 0 and be refused. It changes nothing
    // on 'P' and 'M', which carry no fleet number.
    report_setfleetno(r.get(), 1);
    std::size_t before = bytes().size();
    put(r);
    EXPECT_EQ(size, bytes().size() - before) << type;
  }
}

TEST_F(ReportFile, EveryTypeReadsBackWithItsFields) {
  const auto all = cases();
  for (const Case& c : all) put(c.build());
  auto r = make('W');  // one record for the whole file, as a reader does
  std::size_t i = 0;
  // report_first goes to the first record whatever was written before, and report_next moves on
  // from there. Each call replaces the whole content of r.
  for (int rc = report_first(r.get()); rc == RC_OK;
       rc = report_next(r.get()), ++i) {
    // Guards the indexing below: a reader that finds more records than were written must stop here
    // and not run past the table.
    ASSERT_LT(i, all.size());
    SCOPED_TRACE(all[i].what);
    EXPECT_EQ(all[i].want[0], report_gettype(r.get()));
    all[i].check(r.get());
  }
  // Catches a reader that stops too early, which the checks inside the loop cannot see.
  EXPECT_EQ(all.size(), i);
  // RC_NOTHING is the plain end of the file, while an unknown type letter gives RC_BADHEADER. At
  // the end the record is cleared, so no text is left in it.
  EXPECT_EQ(RC_NOTHING, report_next(r.get()));
  EXPECT_EQ(nullptr, report_gettext(r.get()));
}

TEST(ReportRecord, GettersOnTheWrongTypeAnswerNothing) {
  auto s = make('S', "Vega");
  report_pos p = report_getpos(s.get());
  // A missing position answers (0, 0), which looks the same as a real position there. A caller has
  // to look at the type to tell them apart.
  EXPECT_EQ(0, p.x);
  EXPECT_EQ(0, p.y);
  EXPECT_EQ(-1, report_gettrans(s.get()));
  EXPECT_EQ(-1, report_getprod(s.get()));
  EXPECT_EQ(-1, report_getdist(s.get()));
  EXPECT_EQ(-1, report_getenemy(s.get()));
  EXPECT_EQ(0, report_geterror(s.get()));
  EXPECT_EQ("<none>", get(report_getname, s.get()));
  EXPECT_EQ("<none>", get(report_getcentre, s.get()));
  // With no list to work on, adding and walking answer RC_BADHEADER, which callers can tell from
  // the RC_NOTHING of an empty list.
  EXPECT_EQ(RC_BADHEADER, report_addentry(s.get()));
  EXPECT_EQ(RC_BADHEADER, report_firstentry(s.get()));
  EXPECT_EQ(RC_BADHEADER, report_nextentry(s.get()));

  auto v = make('V', "Vega");
  EXPECT_EQ(-1, report_getships(v.get()));
  auto j = make('J');
  EXPECT_EQ(0, report_geterror(j.get()));
  EXPECT_EQ("<none>", get(report_getempire, j.get()));

  // A failing text getter leaves an empty text in the buffer.
  char buf[kReportNameSize] = "stale";
  EXPECT_EQ(nullptr, report_getvictor(buf, j.get()));
  EXPECT_STREQ("", buf);

  auto f = make('F', "Vega");
  // Each clear call accepts its own list type only; clearing a fleet list that is already empty
  // still succeeds.
  EXPECT_EQ(RC_BADHEADER, report_clearp(f.get()));
  EXPECT_EQ(RC_BADHEADER, report_clearm(f.get()));
  EXPECT_EQ(RC_OK, report_clearf(f.get()));
  add_fleet(f.get(), 3, "A", "B", 1, 2);
  EXPECT_EQ(-1, report_getprod(f.get()));  // no prod in a fleet entry
  EXPECT_EQ("<none>", get(report_getname, f.get()));
  auto m = make('M', "Vega");
  add_mapped(m.get(), "X", 1, 2);
  report_setships(m.get(), 5);  // no ships in a map entry
  EXPECT_EQ(-1, report_getships(m.get()));
  EXPECT_EQ(-1, report_getprod(m.get()));
}

// Every setter on every type, then every getter: a field the type
// carries holds what was set, any other answers -1, nothing, (0, 0) or 0.
// List types are checked on a current entry.
TEST(ReportRecord, EachFieldOnlyOnTheTypesThatCarryIt) {
  // One row per field. The table lets a single loop check all pairs of type and field, so a new
  // field or type needs its letters in carriers.
  struct Field {
    const char* name;
    // The type letters that carry the field, tested with strchr; their order does not matter.
    const char* carriers;
    std::function<void(report*)> set;
    std::function<std::string(const report*)> got;
    // Both are the getter's answer as text. For the error field a missing value is a string of one
    // NUL character, not "", because the getter's character 0 is put into a one-character string.
    std::string want, lacking;
  };
  // These two adapters turn text and number getters into functions that return std::string, so
  // that one comparison fits all rows.
  auto text = [](TextGetter g) {
    return [g](const report* r) { return get(g, r); };
  };
  auto num = [](int32_t (*g)(const report*)) {
    return [g](const report* r) { return std::to_string(g(r)); };
  };
  const Field fields[] = {
      {"trans", "Jj", [](report* r) { report_settrans(r, 11); },
       num(report_gettrans), "11", "-1"},
      {"homewld", "J", [](report* r) { report_sethomewld(r, "Hw"); },
       text(report_gethomewld), "Hw", "<none>"},
      {"empire", "ABDFIMPSVWmsw", [](report* r) { report_setempire(r, "Em"); },
       text(report_getempire), "Em", "<none>"},
      {"fleetno", "ABISF", [](report* r) { report_setfleetno(r, 12); },
       num(report_getfleetno), "12", "-1"},
      {"origin", "SsF", [](report* r) { report_setorigin(r, "Or"); },
       text(report_getorigin), "Or", "<none>"},
      {"dest", "SsF", [](report* r) { report_setdest(r, "De"); },
       text(report_getdest), "De", "<none>"},
      {"ships", "BDISsPF", [](report* r) { report_setships(r, 13); },
       num(report_getships), "13", "-1"},
      {"centre", "Mm", [](report* r) { report_setcentre(r, "Ce"); },
       text(report_getcentre), "Ce", "<none>"},
      {"sender", "W", [](report* r) { report_setsender(r, "Se"); },
       text(report_getsender), "Se", "<none>"},
      {"recip", "w", [](report* r) { report_setrecip(r, "Re"); },
       text(report_getrecip), "Re", "<none>"},
      {"name", "PM", [](report* r) { report_setname(r, "Na"); },
       text(report_getname), "Na", "<none>"},
      {"text", "W", [](report* r) { report_settext(r, "Tx"); }, text_of, "Tx",
       "<none>"},
      {"victor", "V", [](report* r) { report_setvictor(r, "Vi"); },
       text(report_getvictor), "Vi", "<none>"},
      {"owner", "BDI", [](report* r) { report_setowner(r, "Ow"); },
       text(report_getowner), "Ow", "<none>"},
      {"enemy", "BD", [](report* r) { report_setenemy(r, 14); },
       num(report_getenemy), "14", "-1"},
      {"pos", "PM",
       [](report* r) {
         report_setpos(r, report_pos{-5, 6});
       },
       [](const report* r) {
         report_pos p = report_getpos(r);
         return std::to_string(p.x) + "," + std::to_string(p.y);
       },
       "-5,6", "0,0"},
      {"prod", "IP", [](report* r) { report_setprod(r, 15); },
       num(report_getprod), "15", "-1"},
      {"dist", "F", [](report* r) { report_setdist(r, 16); },
       num(report_getdist), "16", "-1"},
      {"planet", "D", [](report* r) { report_setplanet(r, "Pl"); },
       text(report_getplanet), "Pl", "<none>"},
      {"error", "jmsw", [](report* r) { report_seterror(r, 'E'); },
       [](const report* r) { return std::string(1, report_geterror(r)); }, "E",
       std::string(1, '\0')},
  };
  // No letter here is 0. That matters for the strchr calls below, which would find the closing NUL
  // of the list and take such a type as a carrier of every field.
  for (char type : std::string("ABDFIJMPSVWjmsw")) {
    auto r = make(type);
    // Entry fields live in the current entry, so without one the setters would do nothing and the
    // list types would seem to lack their fields.
    if (std::strchr("PFM", type)) {
      ASSERT_EQ(RC_OK, report_addentry(r.get()));
    }
    // All fields are set before one is read. The numbers 11 to 16 and the texts all differ, so a
    // setter that overwrites another field shows up as a wrong value there.
    for (const Field& f : fields) f.set(r.get());
    for (const Field& f : fields) {
      bool has = std::strchr(f.carriers, type) != nullptr;
      EXPECT_EQ(has ? f.want : f.lacking, f.got(r.get()))
          << type << " " << f.name;
    }
  }
}

TEST(ReportRecord, ListWalkAndAppendOrder) {
  auto r = make('P', "Vega");
  EXPECT_EQ(RC_NOTHING, report_firstentry(r.get()));
  // Without a current entry the entry setters change nothing.
  report_setname(r.get(), "Nowhere");
  EXPECT_EQ("<none>", get(report_getname, r.get()));
  EXPECT_EQ(-1, report_getships(r.get()));

  add_planet(r.get(), "A", 1, 1, 1, 1);
  add_planet(r.get(), "B", 2, 2, 2, 2);
  // Puts the current entry back on A, so that appending in mid-list can be told apart from
  // inserting after the current entry.
  ASSERT_EQ(RC_OK, report_firstentry(r.get()));
  add_planet(r.get(), "C", 3, 3, 3, 3);  // appended at the end, not after A
  EXPECT_EQ("C", get(report_getname, r.get()));
  EXPECT_EQ(
      (std::vector<std::string>{"A@1,1 p1 s1", "B@2,2 p2 s2", "C@3,3 p3 s3"}),
      entries(r.get()));
  // entries() has walked off the end. Asking again must keep answering RC_NOTHING and must not
  // start over from the first entry.
  EXPECT_EQ(RC_NOTHING, report_nextentry(r.get()));
  EXPECT_EQ(RC_NOTHING, report_nextentry(r.get()));
  EXPECT_EQ("<none>", get(report_getname, r.get()));

  EXPECT_EQ(RC_OK, report_clearp(r.get()));
  EXPECT_EQ(RC_NOTHING, report_firstentry(r.get()));
  // After a clear the list has to start anew; an append that still relied on the old last entry
  // would fail here.
  add_planet(r.get(), "D", 4, 4, 4, 4);
  EXPECT_EQ((std::vector<std::string>{"D@4,4 p4 s4"}), entries(r.get()));

  // A new type drops the list and every field of the old one.
  report_settype(r.get(), 'M');
  EXPECT_EQ(RC_NOTHING, report_firstentry(r.get()));
  EXPECT_EQ("", get(report_getempire, r.get()));
}

TEST(ReportRecord, TextOwnership) {
  auto r = make('W', "Vega");
  report_settext(r.get(), "first");
  report_settext(r.get(), "second");
  char* copy = report_gettext(r.get());
  ASSERT_NE(nullptr, copy);
  // Writes into the returned copy to show that the record's own text does not change with it.
  copy[0] = 'X';
  EXPECT_EQ("second", text_of(r.get()));
  std::free(copy);
  // Null drops the text altogether, so the getter then answers null and not an empty string.
  report_settext(r.get(), nullptr);
  EXPECT_EQ("<none>", text_of(r.get()));
  report_settext(r.get(), "kept until the type changes");
  // Setting the same type again also counts as a change and drops the text.
  report_settype(r.get(), 'W');
  EXPECT_EQ("<none>", text_of(r.get()));
}

TEST_F(ReportFile, ReadingReleasesWhatTheRecordHeld) {
  auto w1 = make('W', "Vega");
  report_settext(w1.get(), "one");
  put(w1);
  auto w2 = make('W', "Vega");
  report_settext(w2.get(), "two");
  put(w2);
  auto p = make('P', "Vega");
  add_planet(p.get(), "A", 0, 0, 0, 0);
  put(p);
  put(make('F', "Vega"));

  // The record already owns a planet list when the first read puts a message over it. The reads
  // that follow go from text to text, from text to list, and from one list type to another.
  auto r = make('P', "Held");
  add_planet(r.get(), "Old", 0, 0, 0, 0);
  ASSERT_EQ(RC_OK, report_first(r.get()));
  EXPECT_EQ("one", text_of(r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));  // W over W: old text released
  EXPECT_EQ("two", text_of(r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));
  EXPECT_EQ((std::vector<std::string>{"A@0,0 p0 s0"}), entries(r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));  // F: the planets are gone
  EXPECT_EQ(RC_NOTHING, report_firstentry(r.get()));
  EXPECT_EQ(RC_NOTHING, report_next(r.get()));
}

// Reading and appending share one open file, so a write must not move the place where the next
// read goes on. The reader has taken record 1 when the map is appended; it must still get 2 and 3
// and then the map, whose missing fleet number reads as -1.
TEST_F(ReportFile, AppendingLeavesAHalfWayReaderInStep) {
  for (int32_t no : {1, 2, 3}) {
    auto a = make('A', "Vega");
    report_setfleetno(a.get(), no);
    put(a);
  }
  auto r = make('A');
  ASSERT_EQ(RC_OK, report_first(r.get()));
  auto late = make('M', "Vega");
  add_mapped(late.get(), "Sol", 0, 0);
  put(late);
  std::vector<int32_t> rest;
  while (report_next(r.get()) == RC_OK)
    rest.push_back(report_getfleetno(r.get()));
  EXPECT_EQ((std::vector<int32_t>{2, 3, -1}), rest);
  EXPECT_EQ('\0', report_gettype(r.get()));  // end of file: record cleared
}

TEST(ReportOpen, RefusesMissingFilesAndBadHeaders) {
  TempNode node;
  EXPECT_EQ(RC_NOFILE, report_open(node.base().c_str()));
  // The header must match in all 8 bytes, so the 7 bytes of "short" fail as well. In the third row
  // the "A" is added separately, as "\x01A" in one literal would be read as the single byte 0x1A.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"short", "QVR100R"},
      {"wrong eighth byte",
       std::string("QVR100R\x01") + "A" + name16("V") + le32(1)},
      {"orders magic", std::string("QVR100O\0", 8)},
  };
  for (const auto& [what, content] : bad) {
    SCOPED_TRACE(what);
    node.write("report.data", content);
    EXPECT_EQ(RC_BADHEADER, report_open(node.base().c_str()));
    auto r = make('A');
    // A refused open leaves no file open, so reading and writing answer RC_NOFILE and the damaged
    // file keeps its content.
    EXPECT_EQ(RC_NOFILE, report_first(r.get()));
    EXPECT_EQ(RC_NOFILE, report_write(r.get()));
    EXPECT_EQ(content, node.read("report.data"));
  }
  // An existing file is never overwritten, even if it is no report file: the content is still that
  // of the last row, bad[3].
  EXPECT_EQ(RC_EXISTS, report_create(node.base().c_str()));
  EXPECT_EQ(bad[3].second, node.read("report.data"));
  // A directory that does not exist gives RC_NOFILE, not RC_EXISTS.
  EXPECT_EQ(RC_NOFILE, report_create(node.path("no/such/").c_str()));
}

TEST_F(ReportFile, HeaderOnlyFileHoldsNoRecord) {
  auto r = make('W');
  report_settext(r.get(), "old");
  // Even when there is nothing to read, the call clears the record, and the old text goes with it.
  EXPECT_EQ(RC_NOTHING, report_first(r.get()));
  EXPECT_EQ(nullptr, report_gettext(r.get()));
}

TEST_F(ReportFile, RecordsTheFileCannotHoldAreRefused) {
  auto f = make('F', "Vega");
  add_fleet(f.get(), 5, "A", "B", 1, 1);
  ASSERT_EQ(RC_OK, report_addentry(f.get()));  // fleet number left at 0
  auto p = make('P', "Vega");
  // A name that starts with a blank would be read back as the end mark of the list, so the record
  // is refused and not stored in a form that cannot be read.
  add_planet(p.get(), " Spaced", 0, 0, 0, 0);
  auto m = make('M', "Vega");
  add_mapped(m.get(), " ", 0, 0);
  auto x = make('X', "Vega");
  auto none = make(0);
  for (report* r : {f.get(), p.get(), m.get(), x.get(), none.get()})
    EXPECT_EQ(RC_BADHEADER, report_write(r)) << report_gettype(r);
  // Nothing at all was appended, not even the good first fleet of f.
  EXPECT_EQ(kHeader, bytes());
}

// Values outside 0 to 65535 are held at the nearest end and do not wrap. Keeping only the low 16
// bits would turn 70000 into 4464, -5 into 65531 and 1 << 20 into 0.
TEST_F(ReportFile, ProductionAndDistanceStayWithinSixteenBits) {
  auto i = make('I', "Vega");
  report_setprod(i.get(), 70000);
  put(i);
  auto p = make('P', "Vega");
  add_planet(p.get(), "Neg", 0, 0, -5, 0);
  put(p);
  auto f = make('F', "Vega");
  add_fleet(f.get(), 1, "A", "B", 1, 1 << 20);
  put(f);
  auto r = make('I');
  ASSERT_EQ(RC_OK, report_first(r.get()));
  EXPECT_EQ(65535, report_getprod(r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));
  ASSERT_EQ(RC_OK, report_firstentry(r.get()));
  EXPECT_EQ(0, report_getprod(r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));
  ASSERT_EQ(RC_OK, report_firstentry(r.get()));
  EXPECT_EQ(65535, report_getdist(r.get()));
}

// The length field has 16 bits, so 65535 is the longest text. The 65636 bytes set here would wrap
// to a length of 100 if they were not cut.
TEST_F(ReportFile, OversizedTextIsCutTo65535Bytes) {
  std::string big(65536 + 100, 'x');
  auto w = make('W', "Vega");
  report_settext(w.get(), big.c_str());
  put(w);
  put(make('V', "Vega"));
  // Header 8, message without text 35, text 65535 and victory record 33 make 65611 bytes.
  EXPECT_EQ(kHeader.size() + 35 + 65535 + 33, bytes().size());
  auto r = make('W');
  ASSERT_EQ(RC_OK, report_first(r.get()));
  EXPECT_EQ(65535u, text_of(r.get()).size());
  // Reaching the next record shows that the stored length and the bytes written agree.
  ASSERT_EQ(RC_OK, report_next(r.get()));
  EXPECT_EQ('V', report_gettype(r.get()));
}

TEST_F(ReportFile, UnknownTypeLetterStopsReading) {
  put(make('V', "Vega"));
  node.append("report.data", "Z" + name16("junk"));
  auto r = make('V');
  ASSERT_EQ(RC_OK, report_first(r.get()));
  // Record lengths follow from the type, so an unknown letter gives no way to find the next
  // record. The letter stays in the record for the caller to see.
  EXPECT_EQ(RC_BADHEADER, report_next(r.get()));
  EXPECT_EQ('Z', report_gettype(r.get()));
}

// A file cut anywhere, lists and W texts included, gives the whole
// records before the cut and then 2, never a partial one.
TEST(ReportDamage, CutAnywhereDropsOnlyThePartialRecord) {
  TempNode node;
  ASSERT_EQ(RC_OK, report_create(node.base().c_str()));
  ASSERT_EQ(RC_OK, report_open(node.base().c_str()));
  // File length after each record, header included: the first case takes 21 bytes, so ends[0] is
  // 29, and the second takes 6, so ends[1] is 35.
  std::vector<std::size_t> ends;
  for (const Case& c : cases()) {
    ASSERT_EQ(RC_OK, report_write(c.build().get()));
    ends.push_back(node.read("report.data").size());
  }
  report_close();
  const std::string full = node.read("report.data");
  // Starts as a list type, so the RC_BADHEADER from the list call at the end of each round shows
  // that the type was cleared.
  auto r = make('P');
  // Begins at the bare header, as anything shorter would already fail in report_open, and ends one
  // byte before the full file.
  for (std::size_t cut = kHeader.size(); cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    node.write("report.data", full.substr(0, cut));
    ASSERT_EQ(RC_OK, report_open(node.base().c_str()));
    // Counts the records that end at or before the cut. Cuts at 29 to 34 leave one whole record,
    // and a cut at 35 leaves two.
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    std::size_t got = 0;
    int rc = report_first(r.get());
    // The bound on got ends the loop even if the reader never reports the end of the file.
    for (; rc == RC_OK && got <= ends.size(); rc = report_next(r.get())) ++got;
    EXPECT_EQ(RC_NOTHING, rc);
    EXPECT_EQ(whole, got);
    EXPECT_EQ(RC_BADHEADER, report_firstentry(r.get()));  // record cleared
    report_close();
  }
}

TEST_F(ReportFile, DamagedListsAndLengthsEndAsTruncated) {
  // Each tail stops where the reader still needs bytes. In the map, 45 bytes after the centre make
  // two entries of 20 and 5 bytes of a third, with no end mark.
  const std::string damaged[] = {
      // planets without the end mark
      "P" + name16("Vega") + name16("A") + le16(1) + le16(2) + le16(3) +
          le32(4),
      // fleets without the zero fleet number
      "F" + name16("Vega") + le32(9) + name16("A") + name16("B") + le32(1) +
          le16(1),
      // a map whose names run to the end
      "M" + name16("Vega") + name16("C") + std::string(45, 'x'),
      // a text length far beyond the end
      "W" + name16("Vega") + name16("") + le16(0xFFFF) + "short",
  };
  for (const std::string& tail : damaged) {
    SCOPED_TRACE(tail[0]);
    node.write("report.data", kHeader + "V" + name16("A") + name16("B") + tail);
    // The fixture still has the earlier file open, so it is closed and opened again to read the
    // new content from its start.
    report_close();
    ASSERT_EQ(RC_OK, report_open(node.base().c_str()));
    auto r = make('V');
    ASSERT_EQ(RC_OK, report_first(r.get()));
    // The good record before the damage is still delivered. The second report_next below must stay
    // at the end and not take the broken bytes for a new record.
    EXPECT_EQ(RC_NOTHING, report_next(r.get()));
    EXPECT_EQ(nullptr, report_gettext(r.get()));
    EXPECT_EQ(RC_NOTHING, report_next(r.get()));
  }
}

TEST(ReportFault, ShortWriteIsCutBackToTheFormerLength) {
  TempNode node;
  ASSERT_EQ(RC_OK, report_create(node.base().c_str()));
  ASSERT_EQ(RC_OK, report_open(node.base().c_str()));
  ASSERT_EQ(RC_OK, report_write(make('V', "First").get()));
  const std::string before = node.read("report.data");

  auto big = make('P', "Lost");
  // 50 planets make a record of 18 + 50 * 26 = 1318 bytes, far more than the room left below.
  for (int i = 0; i < 50; ++i) add_planet(big.get(), "P", 0, 0, 0, 0);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with an error that report_write can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // The file is 8 + 33 = 41 bytes long, so the limit is 141 and the big record breaks off part
  // way. Only the soft limit is lowered, which lets the process raise it again afterwards.
  tight.rlim_cur = before.size() + 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
  int rc = report_write(big.get());
  // Limit and signal handler are put back before the result is checked, so a failing check cannot
  // leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(RC_NOFILE, rc);
  EXPECT_EQ(before, node.read("report.data"));
  // A new record must land directly behind the first one; leftover bytes of the failed write would
  // put the reader out of step.
  ASSERT_EQ(RC_OK, report_write(make('A', "Last").get()));
  auto r = make('V');
  ASSERT_EQ(RC_OK, report_first(r.get()));
  EXPECT_EQ("First", get(report_getempire, r.get()));
  ASSERT_EQ(RC_OK, report_next(r.get()));
  EXPECT_EQ("Last", get(report_getempire, r.get()));
  EXPECT_EQ(RC_NOTHING, report_next(r.get()));
  report_close();
}

}  // namespace
