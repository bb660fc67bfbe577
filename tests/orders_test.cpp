// The orders file: exact record bytes, header checks, appending beside a
// reader, damaged files and short writes.
#include "orders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "faultrun.h"
#include "fileio.h"
#include "golden.h"
#include "journal.h"
#include "tempnode.h"

namespace {

using golden::le16;
using golden::le32;
using golden::name16;

// The length is given because the last of the eight bytes is a NUL: built from the bare literal,
// the string would end after the seven letters.
const std::string kHeader("QVR100O\0", 8);

// Ties orders_old to the pointer's lifetime, so a record is released even when a failed ASSERT
// returns from the test early.
struct OrdersDeleter {
  void operator()(orders* r) const { orders_old(r); }
};
using OrdersPtr = std::unique_ptr<orders, OrdersDeleter>;

// The type has to be set before the fields: a setter for a field the type lacks has no effect, and
// setting the type again clears what was there.
OrdersPtr make(char type) {
  OrdersPtr r(orders_new());
  orders_settype(r.get(), type);
  return r;
}

std::string text_of(const orders* r) {
  char* t = orders_gettext(r);
  std::string s = t ? t : "<none>";
  std::free(t);
  return s;
}

// The getter answers null when the record's type has no empire. The name is copied into the
// returned string before buf goes out of scope.
std::string empire_of(const orders* r) {
  char buf[kOrdersNameSize];
  return orders_getempire(buf, r) ? buf : "<none>";
}

// Each test starts with its own temporary directory holding an orders file that is open and has a
// header but no record, so sizes in the tests count from eight bytes.
class OrdersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a missing file is refused, so the create has to come first.
    ASSERT_EQ(RC_OK, orders_create(node.base().c_str()));
    ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
  }
  // GoogleTest runs this after a failed ASSERT in the body as well, so the module does not carry
  // an open file into the next test.
  void TearDown() override {
    orders_close();
    common_fopen = saved_fopen;
  }
  std::string bytes() const { return node.read("orders.data"); }
  // An ASSERT in a helper returns from the helper alone; the test goes on after a failed write,
  // with the failure recorded.
  void put(const OrdersPtr& r) { ASSERT_EQ(RC_OK, orders_write(r.get())); }

  TempNode node;
  // Taken when the fixture is constructed, before the test body runs, and put back in TearDown.
  common_fopen_fn saved_fopen = common_fopen;
};

// One record in two forms: how to build it through the setters, and the bytes it must become on
// disk. build is a function so that each use gets a fresh record that it owns.
struct Case {
  const char* what;
  std::function<OrdersPtr()> build;
  std::string want;  // the record's bytes after the header
};

// The order matters. The read-back test steps through the records one by one in this order and
// expects the end after the last, so a case added here needs a matching step there.
std::vector<Case> cases() {
  return {
      {"join",
       [] {
         auto r = make('J');
         // Four different bytes, so that a wrong byte order would show in the file and in the
         // value read back.
         orders_settrans(r.get(), 0x01020304);
         orders_setempire(r.get(), "Vega");
         return r;
       },
       "J" + le32(0x01020304) + name16("Vega")},
      {"send",
       [] {
         auto r = make('S');
         orders_setempire(r.get(), "Vega");
         orders_setorigin(r.get(), "Home");
         orders_setdest(r.get(), "Far");
         orders_setships(r.get(), 250);
         return r;
       },
       "S" + name16("Vega") + name16("Home") + name16("Far") + le32(250)},
      {"scout",
       [] {
         auto r = make('S');
         orders_setempire(r.get(), "Vega");
         orders_setorigin(r.get(), "Home");
         orders_setdest(r.get(), "Far");
         orders_setships(r.get(), 1);
         return r;
       },
       "S" + name16("Vega") + name16("Home") + name16("Far") + le32(1)},
      {"negative send",
       [] {
         auto r = make('S');
         // Origin and destination are left unset and must be stored as empty names. The count is
         // kept in two's complement: 2^32 - 5 is 0xFFFFFFFB.
         orders_setempire(r.get(), "Vega");
         orders_setships(r.get(), -5);
         return r;
       },
       "S" + name16("Vega") + name16("") + name16("") + le32(0xFFFFFFFBu)},
      {"planets",
       [] {
         auto r = make('P');
         orders_setempire(r.get(), "Vega");
         orders_setorigin(r.get(), "Ignored");  // P has no origin
         return r;
       },
       "P" + name16("Vega")},
      {"fleets",
       [] {
         auto r = make('F');
         orders_setempire(r.get(), "Vega");
         orders_setships(r.get(), 9);  // F has no ships
         return r;
       },
       "F" + name16("Vega")},
      {"map",
       [] {
         auto r = make('M');
         orders_setempire(r.get(), "Vega");
         orders_setcentre(r.get(), "Sol");
         return r;
       },
       "M" + name16("Vega") + name16("Sol")},
      {"write",
       [] {
         auto r = make('W');
         orders_setempire(r.get(), "Vega");
         orders_setrecip(r.get(), "*");
         // Ten bytes: five letters, a carriage return, three letters and another carriage return.
         // The stored length counts both returns and no terminator.
         orders_settext(r.get(), "Hello\rall\r");
         return r;
       },
       "W" + name16("Vega") + name16("*") + le16(10) + "Hello\rall\r"},
      {"write empty",
       [] {
         auto r = make('W');
         orders_setempire(r.get(), "Vega");
         orders_settext(r.get(), "");
         return r;
       },
       "W" + name16("Vega") + name16("") + le16(0)},
      {"write without text",
       [] {
         // No text is stored just like an empty text, with a length of 0, so the file does not
         // keep the difference between the two.
         auto r = make('W');
         orders_setempire(r.get(), "Vega");
         orders_setrecip(r.get(), "Orion");
         return r;
       },
       "W" + name16("Vega") + name16("Orion") + le16(0)},
      {"resign",
       [] {
         auto r = make('R');
         orders_setempire(r.get(), "Vega");
         return r;
       },
       "R" + name16("Vega")},
      {"long names cut to 15",
       [] {
         // The first two names have 19 characters and lose the last four. The third has exactly 15
         // and must stay whole, which pins the limit from both sides. The ship count is never set
         // and is stored as 0.
         auto r = make('S');
         orders_setempire(r.get(), "ABCDEFGHIJKLMNOPQRS");
         orders_setorigin(r.get(), "0123456789abcdefXYZ");
         orders_setdest(r.get(), "exactly15chars!");
         return r;
       },
       "S" + name16("ABCDEFGHIJKLMNO") + name16("0123456789abcde") +
           name16("exactly15chars!") + le32(0)},
  };
}

TEST_F(OrdersFile, EachTypeIsStoredByteForByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Only the bytes past the former end are compared. They are read from disk while the module
    // still has the file open, so a write must have reached the file by the time it returns.
    std::size_t before = bytes().size();
    put(c.build());
    std::string all = bytes();
    // Fatal on a mismatch, because substr throws when its start lies beyond the end of the string.
    ASSERT_EQ(before + c.want.size(), all.size());
    EXPECT_EQ(c.want, all.substr(before));
  }
}

TEST_F(OrdersFile, RecordSizesPerType) {
  // A type letter takes 1 byte, a name 16, a number 4 and the text length 2. So J is 1+4+16 = 21,
  // S is 1+3*16+4 = 53, M is 1+2*16 = 33, W without text is 1+2*16+2 = 35, and the types with just
  // an empire are 1+16 = 17.
  const std::pair<char, std::size_t> sizes[] = {{'J', 21}, {'S', 53}, {'P', 17},
                                                {'F', 17}, {'M', 33}, {'W', 35},
                                                {'R', 17}};
  for (auto [type, size] : sizes) {
    std::size_t before = bytes().size();
    put(make(type));
    EXPECT_EQ(size, bytes().size() - before) << type;
  }
}

TEST_F(OrdersFile, EveryTypeReadsBackWithItsFields) {
  for (const Case& c : cases()) put(c.build());
  // One record object is used for the whole walk, so each read has to replace the type and fields
  // of the one before it.
  auto r = make('P');
  char buf[kOrdersNameSize];
  std::vector<std::string> seen;
  // This pass checks that reading reaches every record; the fields are checked in the second pass,
  // which starts over with orders_first.
  for (int rc = orders_first(r.get()); rc == RC_OK; rc = orders_next(r.get()))
    seen.push_back(std::string(1, orders_gettype(r.get())) + "|" +
                   empire_of(r.get()));
  ASSERT_EQ(cases().size(), seen.size());

  ASSERT_EQ(RC_OK, orders_first(r.get()));  // join
  EXPECT_EQ(0x01020304, orders_gettrans(r.get()));
  EXPECT_EQ("Vega", empire_of(r.get()));  // the empire after trans
  // A join carries no ships, and a missing number reads as -1.
  EXPECT_EQ(-1, orders_getships(r.get()));
  EXPECT_EQ(nullptr, orders_getorigin(buf, r.get()));

  ASSERT_EQ(RC_OK, orders_next(r.get()));  // send
  EXPECT_EQ(-1, orders_gettrans(r.get()));
  EXPECT_EQ(250, orders_getships(r.get()));
  EXPECT_STREQ("Home", orders_getorigin(buf, r.get()));
  EXPECT_STREQ("Far", orders_getdest(buf, r.get()));
  EXPECT_EQ(nullptr, orders_getcentre(buf, r.get()));
  // buf still held "Far" from the call before. A getter that answers null must also empty the
  // buffer, so a caller who ignores the result sees no stale name.
  EXPECT_STREQ("", buf);

  ASSERT_EQ(RC_OK, orders_next(r.get()));  // scout
  EXPECT_EQ(1, orders_getships(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // negative send
  // The sign survives the trip through the file, and -5 stays distinct from the -1 that marks a
  // missing field.
  EXPECT_EQ(-5, orders_getships(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // planets
  EXPECT_EQ(-1, orders_getships(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // fleets
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // map
  EXPECT_STREQ("Sol", orders_getcentre(buf, r.get()));
  EXPECT_EQ(nullptr, orders_gettext(r.get()));

  ASSERT_EQ(RC_OK, orders_next(r.get()));  // write
  EXPECT_STREQ("*", orders_getrecip(buf, r.get()));
  EXPECT_EQ("Hello\rall\r", text_of(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // write empty: an empty text
  EXPECT_EQ("", text_of(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // write without text
  EXPECT_STREQ("Orion", orders_getrecip(buf, r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // resign
  EXPECT_EQ('R', orders_gettype(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));  // long names
  EXPECT_STREQ("ABCDEFGHIJKLMNO", orders_getempire(buf, r.get()));

  EXPECT_EQ(RC_NOTHING, orders_next(r.get()));
  EXPECT_EQ(RC_NOTHING, orders_next(r.get()));  // and stays there
  EXPECT_EQ(nullptr, orders_gettext(r.get()));
}

// Reading and appending share one open file. An append goes to the end, and the reader must still
// carry on from where it stood.
TEST_F(OrdersFile, AppendingLeavesAHalfWayReaderInStep) {
  for (const char* e : {"One", "Two", "Three"}) {
    auto r = make('R');
    orders_setempire(r.get(), e);
    put(r);
  }
  auto r = make('R');
  ASSERT_EQ(RC_OK, orders_first(r.get()));
  EXPECT_EQ("One", empire_of(r.get()));

  // A W record with five bytes of text is 35+5 = 40 bytes long against 17 for the others, so a
  // reader that lost its place would not land on a record start by chance.
  auto extra = make('W');
  orders_setempire(extra.get(), "Four");
  orders_settext(extra.get(), "late\r");
  put(extra);

  std::vector<std::string> rest;
  while (orders_next(r.get()) == RC_OK) rest.push_back(empire_of(r.get()));
  EXPECT_EQ((std::vector<std::string>{"Two", "Three", "Four"}), rest);

  // A reader that already met the end sees what is appended after it.
  auto more = make('P');
  orders_setempire(more.get(), "Five");
  put(more);
  // Meeting the end is not final: the next call looks at the file again and finds the new record.
  ASSERT_EQ(RC_OK, orders_next(r.get()));
  EXPECT_EQ("Five", empire_of(r.get()));
  EXPECT_EQ(RC_NOTHING, orders_next(r.get()));
}

TEST_F(OrdersFile, HeaderOnlyFileHoldsNoRecord) {
  auto r = make('W');
  // Gives the record a text to lose: a read that finds nothing must still drop the old contents.
  orders_settext(r.get(), "old");
  EXPECT_EQ(RC_NOTHING, orders_first(r.get()));
  EXPECT_EQ(nullptr, orders_gettext(r.get()));  // released, safe to free
}

TEST_F(OrdersFile, CreateNeverOverwrites) {
  put(make('R'));
  EXPECT_EQ(RC_EXISTS, orders_create(node.base().c_str()));
  // The 8 header bytes and one R record of 17 are still there.
  EXPECT_EQ(kHeader.size() + 17, bytes().size());
  // The contents play no part: a file that is no orders file at all still blocks the create and is
  // left as it is.
  node.write("other/orders.data", "garbage");
  EXPECT_EQ(RC_EXISTS, orders_create(node.path("other/").c_str()));
  EXPECT_EQ("garbage", node.read("other/orders.data"));
  // Create makes the file but not the directories leading to it.
  EXPECT_EQ(RC_NOFILE, orders_create(node.path("missing/dir/").c_str()));
}

// The header must match in all eight bytes. The table varies the length, the final byte, one
// letter and the case; one entry even has a well-formed record behind the bad header, which must
// not help it.
TEST(OrdersOpen, RefusesMissingFilesAndBadHeaders) {
  TempNode node;
  EXPECT_EQ(RC_NOFILE, orders_open(node.base().c_str()));
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"short", "QVR100O"},
      {"wrong eighth byte", std::string("QVR100OX")},
      {"eighth byte a space", std::string("QVR100O ") + "R" + name16("A")},
      {"report magic", std::string("QVR100R\0", 8)},
      {"lower case", std::string("qvr100o\0", 8)},
  };
  for (const auto& [what, content] : bad) {
    SCOPED_TRACE(what);
    node.write("orders.data", content);
    EXPECT_EQ(RC_BADHEADER, orders_open(node.base().c_str()));
    // Closed again: nothing can be read or appended.
    auto r = make('R');
    EXPECT_EQ(RC_NOFILE, orders_first(r.get()));
    EXPECT_EQ(RC_NOFILE, orders_write(r.get()));
    // Neither the refused open nor the refused write may have touched the file.
    EXPECT_EQ(content, node.read("orders.data"));
  }
}

TEST_F(OrdersFile, UnknownTypeLetterStopsReading) {
  put(make('R'));
  // Added behind the module's back, since orders_write refuses such a type.
  node.append("orders.data", "X" + name16("junk"));
  auto r = make('R');
  ASSERT_EQ(RC_OK, orders_first(r.get()));
  // The length of a record follows from its type, so after an unknown letter there is no way to
  // find the next one. That is reported as an error, not as the end of the records.
  EXPECT_EQ(RC_BADHEADER, orders_next(r.get()));
  EXPECT_EQ('X', orders_gettype(r.get()));
  // A record of an unknown type is not written at all.
  std::size_t size = bytes().size();
  EXPECT_EQ(RC_BADHEADER, orders_write(make('X').get()));
  // Zero is the type of a fresh record, so one whose type was never set is refused too.
  EXPECT_EQ(RC_BADHEADER, orders_write(make(0).get()));
  EXPECT_EQ(size, bytes().size());
}

// A file cut anywhere gives the whole records before the cut, then 2.
TEST(OrdersDamage, CutAnywhereDropsOnlyThePartialRecord) {
  TempNode node;
  ASSERT_EQ(RC_OK, orders_create(node.base().c_str()));
  ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
  // ends[i] is the length of the file after record i. The join ends at 8+21 = 29 and the send at
  // 29+53 = 82, so a cut at 28 leaves no whole record, a cut at 29 or 81 leaves one, and a cut at
  // 82 leaves two.
  std::vector<std::size_t> ends;
  for (const Case& c : cases()) {
    ASSERT_EQ(RC_OK, orders_write(c.build().get()));
    ends.push_back(node.read("orders.data").size());
  }
  orders_close();
  const std::string full = node.read("orders.data");
  // Starts at the header's length, because a shorter file would already fail to open, and stops
  // short of the full length, so the last record is always incomplete.
  for (std::size_t cut = kHeader.size(); cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    node.write("orders.data", full.substr(0, cut));
    ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    auto r = make('W');
    std::size_t got = 0;
    int rc = orders_first(r.get());
    // The bound on got ends the loop even if the reader kept answering RC_OK; the count would then
    // fail the check below.
    for (; rc == RC_OK && got <= ends.size(); rc = orders_next(r.get())) ++got;
    // A partial record at the tail counts as the end of the records, not as an error.
    EXPECT_EQ(RC_NOTHING, rc);
    EXPECT_EQ(whole, got);
    // Holds for cuts inside a text as well: the part already read must not stay in the record.
    EXPECT_EQ(nullptr, orders_gettext(r.get()));
    orders_close();
  }
}

TEST_F(OrdersFile, WriteLengthBeyondTheEndIsATruncatedRecord) {
  // The length claims 65535 bytes where three follow. The reader must not hand out the three bytes
  // as a shorter text.
  node.append("orders.data",
              "W" + name16("A") + name16("B") + le16(0xFFFF) + "abc");
  auto r = make('W');
  EXPECT_EQ(RC_NOTHING, orders_first(r.get()));
  EXPECT_EQ(nullptr, orders_gettext(r.get()));
}

TEST_F(OrdersFile, OversizedTextIsCutTo65535Bytes) {
  std::string big(70000, 'x');
  // Index 65534 is the 65535th byte, the last one that a 16-bit length can cover. Finding 'y' at
  // the end shows that the cut falls neither a byte early nor late.
  big[65534] = 'y';
  auto w = make('W');
  orders_settext(w.get(), big.c_str());
  put(w);
  // 8 for the header, 35 for the fixed part of a W record and 65535 of text.
  EXPECT_EQ(kHeader.size() + 35 + 65535, bytes().size());
  put(make('R'));  // still in step after the cut text
  auto r = make('R');
  ASSERT_EQ(RC_OK, orders_first(r.get()));
  std::string got = text_of(r.get());
  EXPECT_EQ(65535u, got.size());
  EXPECT_EQ('y', got.back());
  ASSERT_EQ(RC_OK, orders_next(r.get()));
  EXPECT_EQ('R', orders_gettype(r.get()));
}

TEST(OrdersRecord, TypeChangeAndTextOwnership) {
  auto r = make('W');
  orders_setempire(r.get(), "Vega");
  orders_settext(r.get(), "first");
  orders_settext(r.get(), "second");  // replaces, no leak
  EXPECT_EQ("second", text_of(r.get()));
  char* copy = orders_gettext(r.get());
  copy[0] = 'S';  // the caller's own copy
  EXPECT_EQ("second", text_of(r.get()));
  std::free(copy);
  // Null removes the text, whereas an empty string would leave an empty one.
  orders_settext(r.get(), nullptr);
  EXPECT_EQ("<none>", text_of(r.get()));
  orders_settext(r.get(), "again");
  // Setting the type clears the record even when the letter stays the same.
  orders_settype(r.get(), 'W');  // the text goes with the old contents
  EXPECT_EQ("<none>", text_of(r.get()));
  EXPECT_EQ("", empire_of(r.get()));

  auto p = make('P');
  // The text is dropped, not kept aside: turning the record into a W afterwards does not bring it
  // back.
  orders_settext(p.get(), "not a W");
  EXPECT_EQ(nullptr, orders_gettext(p.get()));
  orders_settype(p.get(), 'W');
  EXPECT_EQ(nullptr, orders_gettext(p.get()));

  auto fresh = OrdersPtr(orders_new());  // no type yet: no field at all
  orders_setempire(fresh.get(), "Vega");
  EXPECT_EQ(0, orders_gettype(fresh.get()));
  EXPECT_EQ("<none>", empire_of(fresh.get()));
  EXPECT_EQ(-1, orders_gettrans(fresh.get()));
}

// Every setter on every type, then every getter: a field the type
// carries holds what was set, any other answers -1 or nothing.
TEST(OrdersRecord, EachFieldOnlyOnTheTypesThatCarryIt) {
  using TextGetter = char* (*)(char*, const orders*);
  auto text = [](TextGetter g) {
    return [g](const orders* r) {
      char buf[kOrdersNameSize];
      return g(buf, r) ? std::string(buf) : "<none>";
    };
  };
  auto num = [](int32_t (*g)(const orders*)) {
    return [g](const orders* r) { return std::to_string(g(r)); };
  };
  const struct {
    const char* name;
    // The letters of the types that have this field; any type not listed must give the lacking
    // value.
    const char* carriers;
    std::function<void(orders*)> set;
    std::function<std::string(const orders*)> got;
    std::string want, lacking;
  } fields[] = {
      {"trans", "J", [](orders* r) { orders_settrans(r, 11); },
       num(orders_gettrans), "11", "-1"},
      {"empire", "FJMPRSW", [](orders* r) { orders_setempire(r, "Em"); },
       text(orders_getempire), "Em", "<none>"},
      {"origin", "S", [](orders* r) { orders_setorigin(r, "Or"); },
       text(orders_getorigin), "Or", "<none>"},
      {"dest", "S", [](orders* r) { orders_setdest(r, "De"); },
       text(orders_getdest), "De", "<none>"},
      {"ships", "S", [](orders* r) { orders_setships(r, 12); },
       num(orders_getships), "12", "-1"},
      {"centre", "M", [](orders* r) { orders_setcentre(r, "Ce"); },
       text(orders_getcentre), "Ce", "<none>"},
      {"recip", "W", [](orders* r) { orders_setrecip(r, "Re"); },
       text(orders_getrecip), "Re", "<none>"},
      {"text", "W", [](orders* r) { orders_settext(r, "Tx"); }, text_of, "Tx",
       "<none>"},
  };
  for (char type : std::string("JSPFMWR")) {
    auto r = make(type);
    // All setters run before the first getter, so a setter that wrote over another field, or
    // stored one the type does not have, would show up.
    for (const auto& f : fields) f.set(r.get());
    for (const auto& f : fields) {
      // strchr also matches the terminating NUL, so this test holds only for a non-zero type, as
      // all those in the loop are.
      bool has = std::strchr(f.carriers, type) != nullptr;
      EXPECT_EQ(has ? f.want : f.lacking, f.got(r.get()))
          << type << " " << f.name;
    }
  }
}

// Every write to the orders file fails, as on a file without write access.
int fail_order_writes(fio_kind kind, const char* path) {
  // A non-zero result is the errno the call fails with, and 0 lets it through. The name is looked
  // for anywhere in the path, so orders files in subdirectories fail too, while reads are left
  // alone.
  return kind == FIO_WRITE && std::strstr(path, "orders.data") ? EIO : 0;
}

TEST(OrdersFault, FailedAppendIsReportedAndLeavesTheFileAsItWas) {
  TempNode node;
  ASSERT_EQ(RC_OK, orders_create(node.base().c_str()));
  ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
  ASSERT_EQ(RC_OK, orders_write(make('R').get()));
  orders_close();
  const std::string before = node.read("orders.data");

  // Set before the open, which shows that opening and reading work without being able to write.
  fio_hook = fail_order_writes;
  ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
  auto r = make('R');
  ASSERT_EQ(RC_OK, orders_first(r.get()));
  EXPECT_EQ(RC_NOFILE, orders_write(make('J').get()));
  // The reader stood after the one R record; nothing of the failed append may appear behind it.
  EXPECT_EQ(RC_NOTHING, orders_next(r.get()));
  orders_close();
  // The hook stays set until it is cleared, and would make the orders writes of later tests fail.
  fio_hook = nullptr;
  EXPECT_EQ(before, node.read("orders.data"));
}

// Lists the empires in file order, each followed by ";". A file without records gives "", one that
// can't be opened "<closed>". It may be called while another orders file is open, and it leaves
// dir's file open, so the caller has to close it.
std::string empire_list(const char* dir) {
  std::string out;
  if (orders_open(dir) != RC_OK) return "<closed>";
  auto r = make('R');
  for (int rc = orders_first(r.get()); rc == RC_OK; rc = orders_next(r.get()))
    out += empire_of(r.get()) + ";";
  return out;
}

OrdersPtr resign(const char* empire) {
  auto r = make('R');
  orders_setempire(r.get(), empire);
  return r;
}

// In a run the files take the appends only at the commit; until then the
// module's own reads see them, and a rolled-back message takes its back.
TEST(OrdersRun, AppendsWaitForTheCommitAndRollBackWithTheirMessage) {
  TempNode node;
  // Two directories cover both kinds of change: g/ has a file that gets appends, h/ has none and
  // gets one created.
  node.mkdir("g/");
  node.mkdir("h/");
  std::string g = node.path("g/"), h = node.path("h/");
  ASSERT_EQ(RC_OK, orders_create(g.c_str()));
  ASSERT_EQ(RC_OK, orders_open(g.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("Old").get()));
  orders_close();
  const std::string before = node.read("g/orders.data");

  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  // Marks the start of the first message; the rollback below undoes everything done after this
  // point, in both directories.
  journal_savepoint();
  ASSERT_EQ(RC_OK, orders_open(g.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("A").get()));
  orders_close();
  ASSERT_EQ(RC_NOFILE, orders_open(h.c_str()));
  ASSERT_EQ(RC_OK, orders_create(h.c_str()));
  // The file exists only within the run so far, yet a second create must already see it.
  EXPECT_EQ(RC_EXISTS, orders_create(h.c_str()));
  ASSERT_EQ(RC_OK, orders_open(h.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("H").get()));
  // Called while h's orders file is still open.
  journal_rollback();
  EXPECT_EQ("Old;", empire_list(g.c_str()));
  EXPECT_EQ("<closed>", empire_list(h.c_str()));  // made by that message

  journal_savepoint();
  ASSERT_EQ(RC_OK, orders_open(g.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("B").get()));
  // Succeeds again, because the rollback took the first create with it.
  ASSERT_EQ(RC_OK, orders_create(h.c_str()));
  ASSERT_EQ(RC_OK, orders_open(h.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("H2").get()));
  // Keeps the second message's changes as part of the run, which still has to be committed.
  journal_release();
  EXPECT_EQ("Old;B;", empire_list(g.c_str()));
  // node.read looks at the disk, past the module, and there nothing has changed yet. The line
  // above shows the same file through the module with B already in it.
  EXPECT_EQ(before, node.read("g/orders.data"));
  EXPECT_FALSE(node.exists("h/orders.data"));
  orders_close();
  ASSERT_EQ(RC_OK, journal_commit());

  EXPECT_EQ("Old;B;", empire_list(g.c_str()));
  // Appended: the old bytes stay as they were, one record after them.
  EXPECT_EQ(before, node.read("g/orders.data").substr(0, before.size()));
  // B is one R record of 17 bytes. The record A from the rolled-back message has left no gap.
  EXPECT_EQ(before.size() + 17, node.read("g/orders.data").size());
  EXPECT_EQ("H2;", empire_list(h.c_str()));
  orders_close();
}

TEST(OrdersRun, AFailedCommitLeavesTheFilesAsTheyWere) {
  TempNode node;
  node.mkdir("h/");
  // g is the very directory the run was begun in, and h lies beneath it.
  std::string g = node.base(), h = node.path("h/");
  ASSERT_EQ(RC_OK, orders_create(g.c_str()));
  const std::string before = node.read("orders.data");
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  ASSERT_EQ(RC_OK, orders_create(h.c_str()));
  ASSERT_EQ(RC_OK, orders_open(h.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("H").get()));
  // Opens g's file without closing h's first; the append to h must still be part of the run.
  ASSERT_EQ(RC_OK, orders_open(g.c_str()));
  ASSERT_EQ(RC_OK, orders_write(resign("G").get()));
  orders_close();
  // Set only now, so that the create and the appends succeed and it is the commit that meets the
  // failing writes.
  fio_hook = fail_order_writes;
  EXPECT_NE(RC_OK, journal_commit());
  fio_hook = nullptr;
  EXPECT_EQ(before, node.read("orders.data"));
  EXPECT_FALSE(node.exists("h/orders.data"));
  // Empty, not "<closed>": the file still opens and has its header but no record.
  EXPECT_EQ("", empire_list(g.c_str()));
  orders_close();
}

// A disk that fills up part-way through a record: the file size limit
// lets the first bytes through and refuses the rest. The file is long
// enough first that the run's journal still fits under the limit.
TEST(OrdersFault, ShortWriteIsCutBackToTheFormerLength) {
  TempNode node;
  ASSERT_EQ(RC_OK, orders_create(node.base().c_str()));
  ASSERT_EQ(RC_OK, orders_open(node.base().c_str()));
  auto first = make('W');
  orders_setempire(first.get(), "First");
  // The record takes 35+2000 = 2035 bytes and the file 2043.
  orders_settext(first.get(), std::string(2000, 't').c_str());
  ASSERT_EQ(RC_OK, orders_write(first.get()));
  const std::string before = node.read("orders.data");

  auto send = make('S');
  orders_setempire(send.get(), "Lost");
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  // By default SIGXFSZ kills the process; when it is ignored, the write past the limit fails with
  // an error that the module can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // The limit is 2053 bytes. The S record needs 53 and would end at 2096, so 10 of its bytes fit
  // and the rest don't. Only the soft limit is lowered, which allows it to be raised again.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
  int rc = orders_write(send.get());
  // Limit and handler are put back before anything is checked, since both apply to the whole
  // process and a failed check could leave the test early.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(RC_NOFILE, rc);
  EXPECT_EQ(before, node.read("orders.data"));
  // The next append lands where the lost one would have, in step.
  auto last = make('P');
  orders_setempire(last.get(), "Last");
  ASSERT_EQ(RC_OK, orders_write(last.get()));
  auto r = make('R');
  ASSERT_EQ(RC_OK, orders_first(r.get()));
  EXPECT_EQ("First", empire_of(r.get()));
  ASSERT_EQ(RC_OK, orders_next(r.get()));
  EXPECT_EQ("Last", empire_of(r.get()));
  EXPECT_EQ(RC_NOTHING, orders_next(r.get()));
  orders_close();
  // Neither the failed append nor the good one after it may leave a journal behind.
  EXPECT_FALSE(node.exists(kJournalName));
}

// Outside a run a create or an append is a run of its own: stopped at any
// write-class call, it leaves, once its journal is played, the file of
// before or the file of after, and nothing beside it.
TEST(OrdersFault, AStopAnywhereOutsideARunLeavesTheOldOrTheNewFile) {
  TempNode node;
  // The append case goes from the 8 header bytes to 8+17 = 25.
  const std::string head = kHeader, one = head + "R" + name16("One");
  const struct {
    const char* what;
    std::string before;  // "<none>": no file
    std::string after;
  } cases[] = {
      {"create", "<none>", head},
      {"append", head, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool saw_old = false, saw_new = false;
    // Round n stops the change at its nth write-class call, so the rounds together cover each
    // point where it can be cut off. The loop has no upper bound of its own; it ends when a round
    // runs through.
    for (long n = 1;; ++n) {
      SCOPED_TRACE(n);
      // Each round starts from the same state, whatever the round before left.
      node.remove("orders.data");
      if (c.before != "<none>") node.write("orders.data", c.before);
      fault_outcome o = fault_run({kStop, n, ""}, [&] {
        const char* dir = node.base().c_str();
        if (c.before == "<none>") return orders_create(dir);
        int rc = orders_open(dir);
        if (rc == RC_OK) rc = orders_write(resign("One").get());
        orders_close();
        return rc;
      });
      ASSERT_TRUE(o.status == 0 || o.status == kStopped) << o.status;
      // Plays any journal the stop left. There may be none, so every result but RC_NOFILE is
      // accepted.
      ASSERT_NE(RC_NOFILE, journal_recover(node.base().c_str(), nullptr, {}));
      std::string now =
          node.exists("orders.data") ? node.read("orders.data") : "<none>";
      if (now == c.before) {
        saw_old = true;
      } else {
        EXPECT_EQ(c.after, now);
        saw_new = true;
      }
      // The directory must hold the orders file alone, or nothing when the create did not take
      // effect, so a leftover journal or other file fails the check.
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(node.base()))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(now == "<none>" ? std::vector<std::string>{}
                                : std::vector<std::string>{"orders.data"},
                names);
      if (o.status == 0) break;  // the change got through before call n
    }
    // Both outcomes must have occurred; otherwise the rounds would not have reached both sides of
    // the point where the change takes hold.
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
}

}  // namespace
