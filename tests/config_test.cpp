// Configuration file: reading rules, addresses, the written layout.
#include "config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tempnode.h"

namespace {

// Tests the configuration module, which keeps its settings and its address cursor in itself: the
// calls take no handle. SetUp therefore opens it with the defaults for a fresh node, and TearDown
// closes it and puts the file opener back. Reading tests pass bytes to load(), which writes
// velmora.data and reads it, then look at the code, at line and at the getters. Writing tests go
// the other way, from setters through config_write to the bytes of the file. The failure tests
// swap common_fopen for a function that refuses, fills up or breaks off.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { config_open(node.base().c_str()); }
  void TearDown() override {
    config_close();
    // Done here rather than in the tests, so that an ASSERT that leaves a test early cannot hand
    // its failing opener to the next one.
    common_fopen = saved;
  }

  // Reads a file of the given bytes; returns the code, sets line.
  int load(const std::string& bytes) {
    // There is no config_open between two loads of one test, so the second starts with whatever
    // the first left in the module.
    node.write("velmora.data", bytes);
    // No line has this number, so a read that forgets to set the count shows up.
    line = -1;
    return config_read(node.base().c_str(), &line);
  }

  std::string name() {
    char b[kConfigNameSize];
    return config_getname(b);
  }
  std::string netmail() {
    char b[kConfigPathSize];
    return config_getnetmail(b);
  }
  std::string logfile() {
    char b[kConfigPathSize];
    return config_getlogfile(b);
  }
  std::vector<std::string> akas() {
    std::vector<std::string> out;
    fidoaddr a;
    // Uses the module's own cursor, so a call in the middle of a walk made by hand would lose that
    // walk's place.
    for (int rc = config_firstaka(&a); rc == RC_OK; rc = config_nextaka(&a))
      out.push_back(std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
                    std::to_string(a.node) + "." + std::to_string(a.point));
    return out;
  }

  TempNode node;
  int line = -1;
  // Taken while the fixture is built, before a test body can swap the opener.
  common_fopen_fn saved = common_fopen;
};

TEST_F(ConfigTest, OpenSetsDefaultsAndMissingFileKeepsThem) {
  EXPECT_EQ("Velmorant", name());
  EXPECT_EQ(node.base() + "velmora.log", logfile());
  EXPECT_EQ(0, config_getudirect());
  EXPECT_EQ(0x00C0, config_getrattr());
  EXPECT_EQ(0x01C0, config_getdattr());
  // The sevens are marks: with no address to give, config_firstaka must leave the caller's struct
  // as it was.
  fidoaddr a{7, 7, 7, 7};
  EXPECT_EQ(RC_NOTHING, config_firstaka(&a));
  EXPECT_EQ(7, a.zone);

  // Another mark: a file that cannot be opened has no lines, so the count must stay 42.
  line = 42;
  EXPECT_EQ(RC_NOFILE, config_read(node.base().c_str(), &line));
  EXPECT_EQ(42, line);
  EXPECT_EQ("Velmorant", name());
  EXPECT_EQ(0x00C0, config_getrattr());
}

TEST_F(ConfigTest, TextValuesAreTheRestOfTheLine) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"NAME Order Desk\n", "Order Desk"},
      {"name  Desk\n", " Desk"},
      {"name Desk  \n", "Desk  "},
      {"name Bob\r\n", "Bob\r"},
      {"name a;b ; c\n", "a;b ; c"},
      {"   name indented\n", "indented"},
      {"name " + std::string(35, 'x') + "\n", std::string(35, 'x')},
      {"name no line feed", "no line feed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RC_OK, load(c.line)) << c.line;
    EXPECT_EQ(c.want, name()) << c.line;
  }

  ASSERT_EQ(RC_OK, load("netmail /var/mail/net; x\r\nLogFile " +
                        std::string(71, 'L') + "\n"));
  EXPECT_EQ("/var/mail/net; x\r", netmail());
  EXPECT_EQ(std::string(71, 'L'), logfile());
  EXPECT_EQ(2, line);
}

// A value cut to its field would name another log file, another netmail
// directory or another receiving name: the line is refused instead, and
// the value read before it stays.
TEST_F(ConfigTest, ValuesLongerThanTheirFieldAreBadLines) {
  ASSERT_EQ(RC_OK, load("name Kept\nnetmail /kept\nlogfile /kept.log\n"));
  const struct {
    std::string line;
    const char* why;
  } cases[] = {
      {"name " + std::string(36, 'x'), "the name is longer than 35 characters"},
      {"name  " + std::string(35, 'x'), "the name is longer than 35"},
      {"netmail /" + std::string(71, 'm'),
       "the netmail directory is longer than 71 characters"},
      {"logfile /" + std::string(71, 'l'),
       "the log file name is longer than 71 characters"},
      {"name " + std::string(1017, 'A'), "the name is longer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RC_BADLINE, load("direct\n" + c.line + "\n")) << c.line;
    EXPECT_EQ(2, line) << c.line;
    EXPECT_NE(std::string::npos, std::string(config_why()).find(c.why))
        << c.line << ": " << config_why();
  }
  EXPECT_EQ("Kept", name());
  EXPECT_EQ("/kept", netmail());
  EXPECT_EQ("/kept.log", logfile());
  ASSERT_EQ(RC_OK, load("name Kept\n"));
  EXPECT_STREQ("", config_why());
}

TEST_F(ConfigTest, CommentsBlankLinesAndRouting) {
  ASSERT_EQ(RC_OK, load("; comment\n\nDirect ; ignored words\n;\n"));
  // On reads back as -1 and not as 1, so callers must test for nonzero.
  EXPECT_EQ(-1, config_getudirect());
  // Comments and blank lines count too, so that a reported number matches what an editor shows.
  EXPECT_EQ(4, line);
  ASSERT_EQ(RC_OK, load("direct\nrouted whatever\n"));
  EXPECT_EQ(0, config_getudirect());
}

TEST_F(ConfigTest, AttrLinesSetWholeMasks) {
  ASSERT_EQ(RC_OK, load("attr direct cra CRA pvt\nattr routed\n"));
  // cra is 0x0001 and pvt 0x0040, together 0x0041; the repeated CRA sets the same bit again. The
  // bare "attr routed" line gives a mask of 0.
  EXPECT_EQ(0x0041, config_getdattr());
  EXPECT_EQ(0, config_getrattr());
  ASSERT_EQ(RC_OK, load("attr ROUTED   snt  hld \nattr routed kil\n"));
  // The second line replaces the mask and does not add to it: snt and hld (0x0804) are gone and
  // kil (0x0020) is left.
  EXPECT_EQ(0x0020, config_getrattr());
  ASSERT_EQ(RC_OK,
            load("attr direct cra att hld frq upd kil pvt loc dir era rcv "
                 "snt\n"));
  // Twelve words for the twelve low bits, listed in bit order from cra (0x0001) to snt (0x0800).
  EXPECT_EQ(0x0FFF, config_getdattr());
}

// Shows where the reader is strict. A semicolon starts a comment in the first column but not after
// blanks, a CR makes "direct" an unknown word, a line of blanks is no blank line, and a keyword
// that needs a value is refused without one.
TEST_F(ConfigTest, BadLinesGiveTheirNumber) {
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"name x\n  ; indented comment\n", 2},
      {"direct\r\n", 1},
      {"colour blue\n", 1},
      {"   \n", 1},
      {"name\n", 1},
      {"name \n", 1},
      {"; ok\nnetmail\n", 2},
      {"attr\n", 1},
      {"attr both pvt\n", 1},
      {"attr routed pvt xyz\n", 1},
      {"attr routed pvt ;\n", 1},
      {"\n\naddress 2:250/1x\n", 3},
      {"address 2:250/1.\n", 1},
      {"address 2:250\n", 1},
      {"address 2:250/1.0 ;\n", 1},
      {"address 2:250.1/0\n", 1},
      {"address 99999999999:250/1.0\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RC_BADLINE, load(c.text)) << c.text;
    EXPECT_EQ(c.line, line) << c.text;
  }
}

TEST_F(ConfigTest, BadAttrLineKeepsTheEarlierMask) {
  EXPECT_EQ(RC_BADLINE, load("attr routed cra\nattr routed hld bogus\n"));
  // The first line took effect before the second failed and is not rolled back. The hld of the bad
  // line (0x0004) is not stored, although it came before the bad word.
  EXPECT_EQ(0x0001, config_getrattr());
}

TEST_F(ConfigTest, AddressesComeNewestFirst) {
  ASSERT_EQ(RC_OK, load("address 2:250/1.0\naddress\n"
                        "address 2:250/2.0 1:100/5.3 0:0/0.0\n"));
  EXPECT_EQ((std::vector<std::string>{"0:0/0.0", "1:100/5.3", "2:250/2.0",
                                      "2:250/1.0"}),
            akas());
  fidoaddr a;
  ASSERT_EQ(RC_OK, config_firstaka(&a));
  ASSERT_EQ(RC_OK, config_nextaka(&a));
  ASSERT_EQ(RC_OK, config_nextaka(&a));
  ASSERT_EQ(RC_OK, config_nextaka(&a));
  EXPECT_EQ(RC_NOTHING, config_nextaka(&a));
  EXPECT_EQ(1, a.node);  // untouched at the end

  // A repeated read starts from an empty list; addresses before a bad
  // word of the same line stay.
  EXPECT_EQ(RC_BADLINE, load("address 3:3/3.3 3:3/\n"));
  EXPECT_EQ((std::vector<std::string>{"3:3/3.3"}), akas());
}

// An address is taken whole or not at all, on an address line as in
// -from: what follows the numbers, a sign or a number that a 16-bit
// field cannot hold would otherwise become some other address. The sysop
// types a node's address as zone:net/node as often as not: point 0.
TEST_F(ConfigTest, AnAddressIsAllNumbersOrABadLine) {
  const struct {
    const char* text;
    const char* want;  // null: no address
  } cases[] = {
      {"2:250/1.0", "2:250/1.0"},
      {"2:250/1.4", "2:250/1.4"},
      {"2:250/1", "2:250/1.0"},
      {"21:1/100.0", "21:1/100.0"},
      {"0:0/0.0", "0:0/0.0"},
      {"65535:65535/65535.65535", "65535:65535/65535.65535"},
      {"002:0250/01.00", "2:250/1.0"},
      {"2:250/1.0xyz", nullptr},
      {"2:250/1.0x", nullptr},
      {"2:250/1x", nullptr},
      {"3:3/3.0,4:4/4", nullptr},
      {"2:250/1.0;", nullptr},
      {"2:250/1.0\r", nullptr},
      {"-2:250/1.0", nullptr},
      {"2:-250/1.0", nullptr},
      {"2:250/-1.0", nullptr},
      {"2:250/1.-1", nullptr},
      {"+2:250/1.0", nullptr},
      {"65536:250/1.0", nullptr},
      {"2:65536/1.0", nullptr},
      {"2:250/65536.0", nullptr},
      {"2:250/1.65536", nullptr},
      {"2:250/1.4294967296", nullptr},
      {"99999999999:250/1.0", nullptr},
      {"2:250/1.", nullptr},
      {"2:250/.1", nullptr},
      {"2:250", nullptr},
      {"2:250.1/0", nullptr},
      {"250/1.0", nullptr},
      {"Alpha", nullptr},
      {";", nullptr},
      {"", nullptr},
  };
  auto text = [](const fidoaddr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
           std::to_string(a.node) + "." + std::to_string(a.point);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fidoaddr a{9, 9, 9, 9};
    EXPECT_EQ(c.want ? RC_OK : RC_BADLINE, config_parseaddr(c.text, &a));
    EXPECT_EQ(c.want ? c.want : "9:9/9.9", text(a));

    // The same word on an address line, after a good address.
    int rc = load(std::string("name x\naddress 1:1/1.0 ") + c.text + "\n");
    if (!*c.text) {
      EXPECT_EQ(RC_OK, rc);  // a line with one address only
      continue;
    }
    if (c.want) {
      EXPECT_EQ(RC_OK, rc);
      EXPECT_EQ((std::vector<std::string>{c.want, "1:1/1.0"}), akas());
    } else {
      EXPECT_EQ(RC_BADLINE, rc);
      EXPECT_EQ(2, line);
      EXPECT_EQ((std::vector<std::string>{"1:1/1.0"}), akas());
      EXPECT_EQ(0u, std::string(config_why())
                        .find("\"" + common_printable(c.text, false) +
                              "\" is not an address"))
          << config_why();
    }
  }
  fidoaddr a{};
  EXPECT_EQ(RC_BADLINE, config_parseaddr(nullptr, &a));
}

// out's -from is refused as a whole: the run ends with 10 before it
// opens or posts anything.
TEST(ConfigCli, OutRefusesAFromThatIsNoAddress) {
  TempNode node;
  node.standard();
  node.add_game("Alpha", "alpha");
  const auto before = node.files();
  for (const char* from : {"2:250/1.0xyz", "3:3/3.0,4:4/4", "-2:250/1.0",
                           "2:250/70000.0", "2:250/1.65536"}) {
    std::string out;
    EXPECT_EQ(10, node.run("out -game Alpha -from " + shell_quote(from), &out))
        << from << "\n"
        << out;
    EXPECT_NE(std::string::npos,
              out.find("-from \"" + std::string(from) + "\" is not an address"))
        << out;
    EXPECT_EQ("", file_differences(before, node.files())) << from;
  }
}

// What the jobs do with a line that is refused: stop with 10 before the
// log is opened, naming the line on a console line of its own.
TEST(ConfigCli, InStopsAtARefusedLine) {
  // A log file name one character too long, inside the node: cut, it
  // would name velmora.lo there.
  auto long_log = [](const TempNode& n) {
    return "logfile " + n.base() +
           std::string(kConfigPathSize - n.base().size() - 12, 'v') +
           "/velmora.log";
  };
  const std::function<std::string(const TempNode&)> cases[] = {
      [](const TempNode&) { return "address 2:250/1.0xyz"; },
      [](const TempNode&) { return "address 3:3/3.0,4:4/4"; },
      [](const TempNode&) { return "address 2:250/1.70000"; },
      long_log,
      [](const TempNode&) { return "netmail /" + std::string(71, 'n'); },
      [](const TempNode&) { return "name " + std::string(36, 'x'); },
  };
  for (const auto& c : cases) {
    TempNode node;
    const std::string bad = c(node);
    SCOPED_TRACE(bad);
    node.mkdir(std::string(kConfigPathSize - node.base().size() - 12, 'v'));
    node.standard(bad + "\n");
    const auto before = node.files();
    std::string out;
    EXPECT_EQ(10, node.run("in", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("! Bad command in line 4 of " +
                                          node.base() + "velmora.data\n"))
        << out;
    EXPECT_EQ("", file_differences(before, node.files()));
    EXPECT_FALSE(node.exists("velmora.log"));
  }
}

// A node in two zones posts to each zone from its address there; to a
// zone it is not in, from its last address in that zone's network
// (FidoNet's zones 1 to 6 are one), else from its last address.
TEST_F(ConfigTest, ZoneAkaIsTheZonesElseTheNetworksElseTheLastAddress) {
  fidoaddr a{};
  EXPECT_EQ(RC_NOTHING, config_zoneaka(2, &a));
  ASSERT_EQ(RC_OK, load("address 2:250/1.0 2:250/9.0\naddress 21:1/100.0\n"));
  ASSERT_EQ(RC_OK, config_firstaka(&a));
  const struct {
    int zone;
    const char* from;
  } cases[] = {{2, "2:250/9.0"}, {21, "21:1/100.0"}, {1, "2:250/9.0"},
               {6, "2:250/9.0"}, {7, "21:1/100.0"},  {22, "21:1/100.0"},
               {0, "21:1/100.0"}};
  for (const auto& c : cases) {
    ASSERT_EQ(RC_OK, config_zoneaka(c.zone, &a));
    EXPECT_EQ(c.from, std::to_string(a.zone) + ":" + std::to_string(a.net) +
                          "/" + std::to_string(a.node) + "." +
                          std::to_string(a.point))
        << "zone " << c.zone;
  }
  // The walk that was under way goes on from where it stood.
  ASSERT_EQ(RC_OK, config_nextaka(&a));
  EXPECT_EQ(9, a.node);
}

TEST_F(ConfigTest, FindAddAndDeleteAddresses) {
  ASSERT_EQ(RC_OK, config_addaka(2, 250, 1, 0));
  ASSERT_EQ(RC_OK, config_addaka(2, 250, 1, 1));
  // Duplicates are not refused, so the list now holds 1.0, 1.1, 1.0, newest first.
  ASSERT_EQ(RC_OK, config_addaka(2, 250, 1, 0));
  EXPECT_EQ(RC_OK, config_findaka(2, 250, 1, 1));
  EXPECT_EQ(RC_NOTHING, config_findaka(2, 250, 1, 2));
  EXPECT_EQ(RC_NOTHING, config_findaka(1, 250, 1, 0));

  EXPECT_EQ(RC_OK, config_deleteaka(2, 250, 1, 0));  // one of the two
  // The newest copy went: had the older one been removed, the order would be 1.0, 1.1.
  EXPECT_EQ((std::vector<std::string>{"2:250/1.1", "2:250/1.0"}), akas());
  EXPECT_EQ(RC_NOTHING, config_deleteaka(2, 250, 9, 0));

  // Deleting the address under the cursor ends the iteration.
  fidoaddr a;
  ASSERT_EQ(RC_OK, config_firstaka(&a));
  EXPECT_EQ(RC_OK, config_deleteaka(a.zone, a.net, a.node, a.point));
  EXPECT_EQ(RC_NOTHING, config_nextaka(&a));
  EXPECT_EQ((std::vector<std::string>{"2:250/1.0"}), akas());
  // Closing empties the list, and TearDown closes once more afterwards, so a second close must do
  // no harm.
  config_close();
  EXPECT_EQ(RC_NOTHING, config_firstaka(&a));
}

TEST_F(ConfigTest, LongLinesAreReadInPieces) {
  // The first piece is 1022 characters; "direct" starts the second.
  std::string first = "attr routed" + std::string(1008, ' ') + "hld";
  ASSERT_EQ(RC_OK, load(first + "direct\naddress 1:1/1.0\n"));
  EXPECT_EQ(3, line);
  EXPECT_EQ(0x0004, config_getrattr());
  EXPECT_EQ(-1, config_getudirect());

  // A long comment's tail is a line of its own, and no keyword.
  EXPECT_EQ(RC_BADLINE, load(";" + std::string(1500, 'c') + "\n"));
  EXPECT_EQ(2, line);
}

TEST_F(ConfigTest, AttributeWords) {
  // Has to hold twelve words of three letters with eleven blanks between them, 47 characters, and
  // the NUL.
  char b[kConfigAttrStrSize];
  EXPECT_STREQ("", config_attrstr(b, 0));
  EXPECT_STREQ("cra snt", config_attrstr(b, 0x0801));
  EXPECT_STREQ("pvt loc", config_attrstr(b, 0x00C0));
  // The four bits above 0x0FFF have no word and are left out without an error.
  EXPECT_STREQ("", config_attrstr(b, 0xF000));
  EXPECT_STREQ("cra att hld frq upd kil pvt loc dir era rcv snt",
               config_attrstr(b, 0xFFFF));
}

TEST_F(ConfigTest, SettersCutAndSetUdirectKeepsBitZero) {
  config_setname(std::string(50, 'n').c_str());
  config_setnetmail(std::string(90, 'm').c_str());
  config_setlogfile(std::string(90, 'l').c_str());
  EXPECT_EQ(std::string(35, 'n'), name());
  EXPECT_EQ(std::string(71, 'm'), netmail());
  EXPECT_EQ(std::string(71, 'l'), logfile());
  // Only bit 0 counts: 2 has it clear and gives 0, 3 has it set and gives -1.
  EXPECT_EQ(0, config_setudirect(2));
  EXPECT_EQ(-1, config_setudirect(3));
  EXPECT_EQ(-1, config_getudirect());
}

TEST_F(ConfigTest, WriteGivesTheDocumentedLayout) {
  config_setnetmail("/fido/net");
  config_setlogfile("/fido/velmora.log");
  config_setrattr(0);
  config_setdattr(0x0801);
  config_addaka(2, 250, 1, 0);
  config_addaka(2, 250, 2, 0);
  ASSERT_EQ(RC_OK, config_write(node.base().c_str()));
  const std::string want =
      ";   Velmorant Configuration File " + node.base() +
      "velmora.data\n"
      ";   automatically generated by Velmorant/LX 1.01\n"
      "\n"
      "; name <username>\n"
      ";   sets Velmorant to answer to <username>.\n"
      "\n"
      "name Velmorant\n"
      "\n"
      "; netmail <netdir>\n"
      ";   sets the *.MSG netmail area to <netdir>.\n"
      "\n"
      "netmail /fido/net\n"
      "\n"
      "; logfile <logname>\n"
      ";   sets the log output file to <logname>.  No trailing slash, "
      "please.\n"
      "logfile /fido/velmora.log\n"
      "\n"
      "; direct\n"
      ";   sends replies direct as default.\n"
      "\n"
      ";direct\n"
      "\n"
      "; routed\n"
      ";   sends replies routed as default.\n"
      "\n"
      "routed\n"
      "\n"
      "; attr <routed|direct> flag...\n"
      ";   sets attributes for routed and direct replies:\n"
      ";     cra = crash,\n"
      ";     att = attached file,\n"
      ";     hld = hold,\n"
      ";     frq = file request,\n"
      ";     upd = file update request,\n"
      ";     kil = kill,\n"
      ";     pvt = private,\n"
      ";     loc = local,\n"
      ";     dir = direct,\n"
      ";     era = erase file when sent,\n"
      ";     rcv = received,\n"
      ";     snt = sent.\n"
      "\n"
      "attr routed \n"
      "attr direct cra snt\n"
      "\n"
      "; address <fido>...\n"
      ";    specifies one or more fidonet addresses.\n"
      ";    multiple address lines may be used, and each\n"
      ";    address line may have more than one address.\n"
      ";    an address is zone:net/node.point, or zone:net/node\n"
      ";    for point 0; each number is 0 to 65535.\n"
      "\n"
      "address 2:250/2.0\n"
      "address 2:250/1.0\n";
  EXPECT_EQ(want, node.read("velmora.data"));
}

TEST_F(ConfigTest, WrittenFileReadsBackToTheSameSettings) {
  config_setname("Order Desk");
  config_setnetmail("/fido/net");
  config_setlogfile("/fido/log");
  config_setudirect(1);
  config_setrattr(0x0023);
  config_setdattr(0x0FFF);
  config_addaka(1, 100, 5, 3);
  config_addaka(2, 250, 1, 0);
  ASSERT_EQ(RC_OK, config_write(node.base().c_str()));
  std::string first = node.read("velmora.data");
  EXPECT_NE(std::string::npos, first.find("\ndirect\n\n; routed"));
  EXPECT_NE(std::string::npos, first.find("\n;routed\n"));

  // Back to the defaults first, or the values left by the setters would hide a setting the file
  // lost.
  config_open(node.base().c_str());
  ASSERT_EQ(RC_OK, config_read(node.base().c_str(), &line));
  EXPECT_EQ("Order Desk", name());
  EXPECT_EQ("/fido/net", netmail());
  EXPECT_EQ("/fido/log", logfile());
  // Set as 1 above, read as -1: the file carries just on or off.
  EXPECT_EQ(-1, config_getudirect());
  EXPECT_EQ(0x0023, config_getrattr());
  EXPECT_EQ(0x0FFF, config_getdattr());
  // Written newest first, so reading turns the order round once more.
  EXPECT_EQ((std::vector<std::string>{"1:100/5.3", "2:250/1.0"}), akas());
}

// A netmail line without a directory is refused on reading, so a file
// written without one leaves the line out and still reads back.
TEST_F(ConfigTest, WriteLeavesOutAnEmptyNetmailLine) {
  config_setnetmail("");
  ASSERT_EQ(RC_OK, config_write(node.base().c_str()));
  std::string file = node.read("velmora.data");
  EXPECT_EQ(std::string::npos, file.find("\nnetmail")) << file;
  EXPECT_NE(std::string::npos,
            file.find(";   sets the *.MSG netmail area to <netdir>.\n\n"
                      "; logfile <logname>\n"))
      << file;
  config_setnetmail("/old");
  ASSERT_EQ(RC_OK, config_read(node.base().c_str(), &line));
  EXPECT_EQ("/old", netmail());  // nothing read changes it
}

std::FILE* open_fails(const char*, const char*) { return nullptr; }
// The open succeeds on this device and the writes fail for lack of space. With a buffered stream
// that may first show at the flush or the close, so config_write has to check those as well.
std::FILE* open_full(const char*, const char* mode) {
  return std::fopen("/dev/full", mode);
}

// A stream that reads the first line of a file and then fails.
ssize_t first_line_then_error(void* cookie, char* buf, size_t size) {
  auto* rest = static_cast<std::string*>(cookie);
  if (rest->empty()) {
    errno = EIO;
    return -1;
  }
  // Counts the newline in: the first call gives "name Desk\n", 10 bytes.
  size_t n = std::min(size, rest->find('\n') + 1);
  std::memcpy(buf, rest->data(), n);
  // Drops the address line as well, so the next call finds nothing and reports EIO.
  rest->clear();
  return static_cast<ssize_t>(n);
}
int drop_cookie(void* cookie) {
  delete static_cast<std::string*>(cookie);
  return 0;
}
std::FILE* open_badsector(const char*, const char*) {
  return fopencookie(new std::string("name Desk\naddress 2:250/1.0\n"), "r",
                     {first_line_then_error, nullptr, nullptr, drop_cookie});
}

TEST_F(ConfigTest, ReadErrorIsNoEndOfFile) {
  // Half a configuration taken for the whole would run with default
  // masks or without the later addresses.
  common_fopen = open_badsector;
  EXPECT_EQ(RC_NOFILE, config_read(node.base().c_str(), &line));
}

TEST_F(ConfigTest, FailedWriteKeepsTheOldFile) {
  node.write("velmora.data", "name Kept\n");
  common_fopen = open_fails;
  EXPECT_EQ(RC_NOFILE, config_write(node.base().c_str()));
  common_fopen = open_full;  // every byte written is refused
  EXPECT_EQ(RC_NOFILE, config_write(node.base().c_str()));
  // Checked after both kinds of failure: the old settings must stand until a new file has been
  // written in full.
  EXPECT_EQ("name Kept\n", node.read("velmora.data"));
  EXPECT_FALSE(node.exists("velmora.data.tmp"));
}

}  // namespace
