// The engine's orders and reports through the front-end's own modules.
#include <gtest/gtest.h>

#include "common.h"
#include "engio.h"
#include "fileio.h"
#include "quivarin_files.h"
#include "tempnode.h"

namespace {

// Sets just the two fields common to the orders here; the rest keep galorder's defaults, so a test
// names only what matters to its type.
galorder order(char type, const char* empire) {
  galorder o;
  o.type = type;
  o.empire = empire;
  return o;
}

// One order of every type, with fields that show a mix-up.
std::vector<galorder> every_order() {
  // The order of this list matters: other tests pick orders by index, such as 5 and 6 for the two
  // 'W' orders, and rely on there being eight.
  std::vector<galorder> v;
  galorder j = order('J', "New Empire");
  // Too big for 16 bits: a number cut to 16 bits would read back as 4464.
  j.trans = 70000;
  v.push_back(j);
  galorder s = order('S', "Orion");
  s.origin = "Sol";
  s.dest = "Vega";
  // Negative, so that a reader dropping the sign shows up.
  s.ships = -5;
  v.push_back(s);
  v.push_back(order('P', "Orion"));
  v.push_back(order('F', "Orion"));
  galorder m = order('M', "Orion");
  m.centre = "Rigel";
  v.push_back(m);
  galorder w = order('W', "Orion");
  w.recip = "*";
  w.text = "Line one\rLine two\r";
  v.push_back(w);
  // A 'W' order with neither recipient nor text, so that a text of length zero is written and read
  // too.
  galorder empty = order('W', "Orion");
  v.push_back(empty);
  v.push_back(order('R', "Orion"));
  return v;
}

void expect_orders(const std::vector<galorder>& want,
                   const std::vector<galorder>& got) {
  // A fatal check, as the loop indexes got by want's size. It leaves just this helper; the calling
  // test goes on.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].type, got[i].type);
    EXPECT_EQ(want[i].empire, got[i].empire);
    // For types other than 'J' the number read back must be 0, whatever the order in want holds.
    EXPECT_EQ(want[i].type == 'J' ? want[i].trans : 0, got[i].trans);
    EXPECT_EQ(want[i].origin, got[i].origin);
    EXPECT_EQ(want[i].dest, got[i].dest);
    EXPECT_EQ(want[i].ships, got[i].ships);
    EXPECT_EQ(want[i].centre, got[i].centre);
    EXPECT_EQ(want[i].recip, got[i].recip);
    EXPECT_EQ(want[i].text, got[i].text);
  }
}

galevent ev(char type, const char* empire) {
  galevent e;
  e.type = type;
  e.empire = empire;
  return e;
}

}  // namespace

TEST(QuivarinEngio, OrdersOfEveryTypeReadBackAsWritten) {
  TempNode node;
  node.mkdir("g");
  std::string dir = node.path("g/");
  // The orders file does not exist yet; append_orders creates it when opening gives RC_NOFILE.
  append_orders(dir, every_order());
  std::vector<galorder> got;
  // Starts as the opposite of the expected answer, so a call that leaves it alone fails the test.
  bool missing = true;
  ASSERT_EQ(RC_OK, engio_readorders(dir, &got, &missing));
  EXPECT_FALSE(missing);
  expect_orders(every_order(), got);
}

TEST(QuivarinEngio, MissingEmptyAndBadOrdersFiles) {
  TempNode node;
  node.mkdir("g");
  std::string dir = node.path("g/");
  // Starts with three stale orders, and missing as false: a missing file must still clear the list
  // and set the flag, though the call returns RC_OK.
  std::vector<galorder> got(3);
  bool missing = false;
  EXPECT_EQ(RC_OK, engio_readorders(dir, &got, &missing));
  EXPECT_TRUE(missing);
  EXPECT_TRUE(got.empty());
  // The length is given because the header's eighth byte is a null, at which a plain string
  // literal would end.
  node.write("g/orders.data", std::string("QVR100O\0", 8));
  EXPECT_EQ(RC_OK, engio_readorders(dir, &got, &missing));
  EXPECT_FALSE(missing);
  EXPECT_TRUE(got.empty());
  // Differs from a good orders header in the seventh byte alone, 'R' for 'O'.
  node.write("g/orders.data", std::string("QVR100R\0", 8));
  EXPECT_EQ(RC_BADHEADER, engio_readorders(dir, &got, &missing));
  // A record of unknown type after a good one: the rest cannot be read.
  node.write("g/orders.data", std::string("QVR100O\0", 8) + "PPlayer" +
                                  std::string(10, '\0') + "Zjunk");
  EXPECT_EQ(RC_BADHEADER, engio_readorders(dir, &got, &missing));
  // Nothing stays open after a refusal: the next open works.
  append_orders(dir, {});
}

TEST(QuivarinEngio, BytesAfterTheLastWholeOrderAreCounted) {
  TempNode node;
  node.mkdir("g");
  std::string dir = node.path("g/");
  append_orders(dir, every_order());
  // Kept as the length of the good part: each cut below is measured from its end.
  const std::string whole = node.read("g/orders.data");
  galorder w = order('W', "Orion");
  w.text = "Twelve bytes";
  append_orders(dir, {w});
  const std::string with_w = node.read("g/orders.data");
  // The new record takes 47 bytes: 12 of text and 35 for everything before it.
  ASSERT_EQ(whole.size() + 47, with_w.size());
  // Cut inside the empire, inside the length, inside the text; and whole.
  for (std::size_t keep : {1u, 20u, 34u, 40u, 46u, 47u}) {
    SCOPED_TRACE(keep);
    // Rewrites the file from the saved bytes for each case, so that no cut builds on the one
    // before.
    node.write("g/orders.data", with_w.substr(0, whole.size() + keep));
    std::vector<galorder> got;
    bool missing;
    // A value no case expects, so a count left unset is noticed.
    std::size_t cut = 99;
    ASSERT_EQ(RC_OK, engio_readorders(dir, &got, &missing, &cut));
    // A partial record is no error: with 20 of its 47 bytes kept, the call returns RC_OK and
    // counts 20. The whole record leaves 0.
    EXPECT_EQ(keep == 47 ? 0u : keep, cut);
    // The comparison adds 1 when the record is whole: nine orders then, eight for each shorter
    // cut.
    EXPECT_EQ(every_order().size() + (keep == 47), got.size());
  }
}

// The engine writes the events and the front-end's reader takes them back through read_report, so
// both sides must agree on the layout. Lower-case types carry an error code.
TEST(QuivarinEngio, EveryReportTypeRoundTripsThroughTheReader) {
  std::vector<galevent> events;
  galevent j;
  j.type = 'J';
  j.trans = 123456;
  j.homewld = "Sol";
  events.push_back(j);
  galevent jr;
  jr.type = 'j';
  jr.trans = 9;
  jr.error = 'D';
  events.push_back(jr);
  galevent s = ev('S', "Orion");
  s.fleetno = 77;
  s.origin = "Sol";
  s.dest = "Vega";
  s.ships = 12;
  events.push_back(s);
  galevent sr = ev('s', "Orion");
  sr.origin = "Nowhere";
  sr.dest = "Vega";
  sr.ships = -2;
  sr.error = 'O';
  events.push_back(sr);
  galevent p = ev('P', "Orion");
  // Gives x from -3 to -1, prod from 65535 down, the top of an unsigned 16-bit number, and ships
  // from 0 to 2000, so lost signs and cut values show.
  for (int i = 0; i < 3; ++i) {
    galentry en;
    en.name = "Planet" + std::to_string(i);
    en.x = -3 + i;
    en.y = 12 - i;
    en.prod = 65535 - i;
    en.ships = 1000 * i;
    p.entries.push_back(en);
  }
  events.push_back(p);
  // A list without entries must come back as an event of its own and not take entries from its
  // neighbours.
  events.push_back(ev('P', "Empty"));
  galevent f = ev('F', "Orion");
  for (int i = 1; i <= 2; ++i) {
    galentry en;
    en.fleetno = i * 10;
    en.origin = "Sol";
    en.dest = "Rigel";
    en.ships = i;
    en.dist = 40 - i;
    f.entries.push_back(en);
  }
  events.push_back(f);
  events.push_back(ev('F', "Empty"));
  galevent m = ev('M', "Orion");
  m.centre = "Sol";
  galentry me;
  me.name = "Sol";
  me.x = 10;
  me.y = 20;
  m.entries.push_back(me);
  // push_back copied the first entry, so the same variable can be refilled.
  me.name = "Rigel";
  me.x = 4;
  me.y = 15;
  m.entries.push_back(me);
  events.push_back(m);
  galevent mr = ev('m', "Orion");
  mr.centre = "Pluto";
  mr.error = 'C';
  events.push_back(mr);
  galevent w = ev('W', "Vega");
  w.sender = "Orion";
  w.text = "Hello\rthere\r";
  events.push_back(w);
  galevent wr = ev('w', "Orion");
  wr.recip = "Nobody";
  wr.error = 'R';
  events.push_back(wr);
  galevent v = ev('V', "Vega");
  v.victor = "Orion";
  events.push_back(v);
  galevent a = ev('A', "Orion");
  a.fleetno = 5;
  events.push_back(a);
  galevent in = ev('I', "Orion");
  in.fleetno = 6;
  in.owner = "";
  in.prod = 7;
  in.ships = 33;
  events.push_back(in);
  galevent b = ev('B', "Orion");
  b.fleetno = 8;
  b.owner = "Vega";
  // Zero here and 14 for enemy, the reverse of the 'D' event below, so swapped fields cannot pass.
  b.ships = 0;
  b.enemy = 14;
  events.push_back(b);
  galevent d = ev('D', "Vega");
  d.planet = "Rigel";
  d.owner = "Orion";
  d.ships = 14;
  d.enemy = 0;
  events.push_back(d);

  TempNode node;
  node.mkdir("w");
  std::string work = node.path("w/");
  ASSERT_EQ(RC_OK, engio_writereport(work, events));
  std::vector<galevent> got = read_report(work);
  ASSERT_EQ(events.size(), got.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const galevent& e = events[i];
    const galevent& g = got[i];
    SCOPED_TRACE(std::string(1, e.type));
    EXPECT_EQ(e.type, g.type);
    const std::string lower = "jsmw";
    if (e.type == 'J' || e.type == 'j') {
      EXPECT_EQ(e.trans, g.trans);
    }
    if (e.type != 'J' && e.type != 'j') {
      EXPECT_EQ(e.empire, g.empire);
    }
    // The string fields from here to text are compared for every type: one the event did not set
    // must read back empty. read_report turns a null from a getter into an empty string.
    EXPECT_EQ(e.homewld, g.homewld);
    EXPECT_EQ(e.centre, g.centre);
    EXPECT_EQ(e.sender, g.sender);
    EXPECT_EQ(e.recip, g.recip);
    EXPECT_EQ(e.victor, g.victor);
    EXPECT_EQ(e.owner, g.owner);
    EXPECT_EQ(e.planet, g.planet);
    EXPECT_EQ(e.text, g.text);
    // Numbers are compared just for the types listed, since the event structure has fields that
    // other types do not fill.
    if (std::string("ABIS").find(e.type) != std::string::npos) {
      EXPECT_EQ(e.fleetno, g.fleetno);
    }
    if (std::string("BDISs").find(e.type) != std::string::npos) {
      EXPECT_EQ(e.ships, g.ships);
    }
    if (std::string("BD").find(e.type) != std::string::npos) {
      EXPECT_EQ(e.enemy, g.enemy);
    }
    if (e.type == 'I') {
      EXPECT_EQ(e.prod, g.prod);
    }
    if (e.type == 'S' || e.type == 's') {
      EXPECT_EQ(e.origin, g.origin);
      EXPECT_EQ(e.dest, g.dest);
    }
    if (lower.find(e.type) != std::string::npos) {
      EXPECT_EQ(e.error, g.error);
    }
    // Checked for every type, so an event without a list must yield no entries; fatal because the
    // loop indexes both lists.
    ASSERT_EQ(e.entries.size(), g.entries.size());
    for (std::size_t k = 0; k < e.entries.size(); ++k) {
      const galentry& a1 = e.entries[k];
      const galentry& b1 = g.entries[k];
      if (e.type == 'F') {
        EXPECT_EQ(a1.fleetno, b1.fleetno);
        EXPECT_EQ(a1.origin, b1.origin);
        EXPECT_EQ(a1.dest, b1.dest);
        EXPECT_EQ(a1.ships, b1.ships);
        EXPECT_EQ(a1.dist, b1.dist);
      } else {
        EXPECT_EQ(a1.name, b1.name);
        EXPECT_EQ(a1.x, b1.x);
        EXPECT_EQ(a1.y, b1.y);
        // Map entries, type 'M', set name and position only, so production and ships are left to
        // 'P'.
        if (e.type == 'P') {
          EXPECT_EQ(a1.prod, b1.prod);
          EXPECT_EQ(a1.ships, b1.ships);
        }
      }
    }
  }
  // A second turn's report replaces one left behind in the work directory.
  ASSERT_EQ(RC_OK, engio_writereport(work, {a}));
  // The first report held 17 events; appending would give 18 here.
  EXPECT_EQ(1u, read_report(work).size());
}

TEST(QuivarinEngio, FreshOrdersFileKeepsOnlyLateOrders) {
  TempNode node;
  node.mkdir("g/quivarin.tmp");
  std::string dir = node.path("g/");
  std::string work = engio_workdir(dir);
  std::vector<galorder> all = every_order();
  // The first three orders, 'J', 'S' and 'P', stand for those the turn has read.
  append_orders(dir, {all.begin(), all.begin() + 3});
  std::vector<galorder> read;
  bool missing;
  ASSERT_EQ(RC_OK, engio_readorders(dir, &read, &missing));
  ASSERT_EQ(3u, read.size());
  // Two orders arrive while the turn runs; a journal a stopped turn left
  // in the work directory is a leftover like its orders file.
  append_orders(dir, {all.begin() + 5, all.begin() + 7});
  node.write("g/quivarin.tmp/velmora.journal", "left by a stop");
  // The counter runs on through earlier calls, so only the difference across the next call counts.
  long syncs = fio_syncs;
  // read.size() is the number of leading orders to leave out: 3 of the 5 now in the file, so the
  // last 2 are carried over.
  ASSERT_EQ(RC_OK, engio_neworders(work, dir, read.size()));
  // The late orders go in as one run, not one run a record.
  EXPECT_EQ(4, fio_syncs - syncs);
  EXPECT_FALSE(node.exists("g/quivarin.tmp/velmora.journal"));
  std::vector<galorder> late;
  ASSERT_EQ(RC_OK, engio_readorders(work, &late, &missing));
  // The two late orders are the 'W' pair, one with text and one without, so copying must cope with
  // records of different length.
  expect_orders({all.begin() + 5, all.begin() + 7}, late);
  // With nothing late the new file holds just the header.
  ASSERT_EQ(RC_OK, engio_neworders(work, dir, 5));
  EXPECT_EQ(std::string("QVR100O\0", 8),
            node.read("g/quivarin.tmp/orders.data"));
  // And so it does when the game has no orders file at all.
  node.remove("g/orders.data");
  ASSERT_EQ(RC_OK, engio_neworders(work, dir, 0));
  EXPECT_EQ(std::string("QVR100O\0", 8),
            node.read("g/quivarin.tmp/orders.data"));
}
