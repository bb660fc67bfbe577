// velmoradm seen from outside: check finds what is wrong with a node and
// passes a sound one, the dumps read without changing anything, pack and
// init work under the run lock.
#include "velmoradm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admrec.h"
#include "common.h"
#include "config.h"
#include "exfile.h"
#include "faultrun.h"
#include "joinrq.h"
#include "msgfile.h"
#include "orders.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "repcopy.h"
#include "report.h"
#include "tempnode.h"
#include "user.h"

namespace fs = std::filesystem;

namespace {

// Runs velmoradm in directory `cwd` with the given arguments; returns the
// exit status and gives back stdout and stderr together.
int run_in(const std::string& cwd, const std::string& args, std::string* out) {
  // The command line goes through a shell and args is pasted in as it stands, so a caller must
  // quote whatever holds spaces, as adm does with the path. VELMORA is taken out of the
  // environment and stdin is /dev/null, so the result does not depend on the tester's settings or
  // terminal. 2>&1 merges the error text into the output that the tests search.
  return run_shell("cd " + shell_quote(cwd) + " && env -u VELMORA " +
                       std::string(VELMORADM_BIN) + " " + args +
                       " </dev/null 2>&1",
                   out);
}

// The node's base serves both as working directory and as the -path value, which follows the
// command's own words. Tests that need another path, such as "check -path ./", call run_in
// themselves.
int adm(const TempNode& node, const std::string& args, std::string* out) {
  return run_in(node.base(), args + " -path " + shell_quote(node.base()), out);
}

// When Ann's last report went out.
constexpr int64_t kCopyDate = 1797940800;
// 17 characters, counting the closing space. ShowReportsListsTheKeptCopies expects "17 bytes" in
// the dump, so the two must change together.
const char kCopyText[] = "Fleet 7 arrived. ";

// The map runs from -8 to 8 on both axes, so the planet that build_node reports at (-3, 4) lies on
// it.
const char kDetail[] =
    "name Andromeda\nplanets 12\nxmin -8\nxmax 8\nymin -8\nymax 8\n"
    "maxdist 12\nspeed 3\n";

// The arguments stand in the order in which an address is written: addr(2, 250, 1, 5) is
// 2:250/1.5.
fidoaddr addr(int z, int n, int f, int p) { return fidoaddr{z, n, f, p}; }

// A node with one game and something in every file: two users, two
// players, a fleet under way, a join request, orders, a report and an
// inbound message. Returns the game directory.
std::string build_node(TempNode& node) {
  std::string game;
  // A failed ASSERT_ macro does a plain return, which does not compile in a function that returns
  // a string. The work is therefore done in a void lambda called on the spot. A failure leaves the
  // lambda but not the test: the path is still returned, empty or pointing at a half-built node.
  [&] {
    node.standard();
    // Both the base and the path from add_game end in a slash, so file names are appended to game
    // directly. The part after the base is games/andromeda/, which the tests either spell out or
    // cut off with substr.
    game = node.base() + node.add_game("Andromeda", "andromeda", kDetail);
    const std::string& b = node.base();
    ASSERT_EQ(RC_OK, user_create(b.c_str()));
    ASSERT_EQ(RC_OK, user_open(b.c_str()));
    user* u = user_new();
    const struct {
      int32_t n;
      const char* name;
      fidoaddr a;
    } users[] = {{1, "Ann Archer", addr(2, 250, 1, 5)},
                 {2, "Bob Baxter", addr(1, 100, 5, 0)}};
    // One record object serves both users, so it is cleared first to keep the fields of the
    // previous user out of the next record.
    for (const auto& x : users) {
      user_clear(u);
      user_setnumber(u, x.n);
      user_setname(u, x.name);
      user_setaddr(u, x.a);
      ASSERT_EQ(RC_OK, user_write(u));
    }
    user_old(u);
    user_close();

    ASSERT_EQ(RC_OK, player_create(game.c_str()));
    ASSERT_EQ(RC_OK, player_open(game.c_str()));
    player* p = player_new();
    const char* empires[] = {"Sirius League", "Orion Compact"};
    // The number of a player is that of the user who owns it: Sirius League belongs to user 1,
    // Ann, and Orion Compact to user 2, Bob. The "player of no user" case below breaks this link
    // on purpose.
    for (int i = 0; i < 2; ++i) {
      player_clear(p);
      player_setnumber(p, i + 1);
      player_setempire(p, empires[i]);
      ASSERT_EQ(RC_OK, player_write(p));
    }
    player_old(p);
    player_close();

    ASSERT_EQ(RC_OK, pfleet_create(game.c_str()));
    ASSERT_EQ(RC_OK, pfleet_open(game.c_str()));
    pfleet* f = pfleet_new();
    // Fleet 7 of user 1 also appears in the arrival report below and in the dumps the tests look
    // for. pfleet_find in the pack test uses the same number.
    pfleet_setfleetno(f, 7);
    pfleet_setuser(f, 1);
    pfleet_setorigin(f, "Kalordor");
    pfleet_setdest(f, "Belvin");
    pfleet_setships(f, 12);
    ASSERT_EQ(RC_OK, pfleet_write(f));
    pfleet_old(f);
    pfleet_close();

    ASSERT_EQ(RC_OK, joinrq_create(game.c_str()));
    ASSERT_EQ(RC_OK, joinrq_open(game.c_str()));
    joinrq* j = joinrq_new();
    // The request carries transaction number 3 and belongs to user 2. ShowsOneLinePerRecord
    // expects both values, and the pack test finds the record again by the 3.
    joinrq_settrans(j, 3);
    joinrq_setuser(j, 2);
    joinrq_setempire(j, "Orion Compact");
    ASSERT_EQ(RC_OK, joinrq_write(j));
    joinrq_old(j);
    joinrq_close();

    ASSERT_EQ(RC_OK, orders_create(game.c_str()));
    ASSERT_EQ(RC_OK, orders_open(game.c_str()));
    orders* o = orders_new();
    // Two orders are written from one object: a send and a message to everyone, whose recipient
    // "*" the dump prints as "all". Lines of the text end in a carriage return, so this one counts
    // as 2 lines.
    orders_settype(o, 'S');
    orders_setempire(o, "Sirius League");
    orders_setorigin(o, "Kalordor");
    orders_setdest(o, "Belvin");
    orders_setships(o, 4);
    orders_write(o);
    orders_settype(o, 'W');
    orders_setempire(o, "Sirius League");
    orders_setrecip(o, "*");
    orders_settext(o, "Greetings\rfrom Sirius\r");
    orders_write(o);
    orders_old(o);
    orders_close();

    ASSERT_EQ(RC_OK, report_create(game.c_str()));
    ASSERT_EQ(RC_OK, report_open(game.c_str()));
    report* r = report_new();
    // The planet report needs report_addentry before the planet's name, position, production and
    // ships are set. With the arrival that follows, the file holds two records, which is why a
    // stray letter appended to it is reported as record 3.
    report_settype(r, 'P');
    report_setempire(r, "Sirius League");
    report_addentry(r);
    report_setname(r, "Kalordor");
    report_setpos(r, report_pos{-3, 4});
    report_setprod(r, 10);
    report_setships(r, 50);
    report_write(r);
    report_settype(r, 'A');
    report_setempire(r, "Sirius League");
    report_setfleetno(r, 7);
    report_write(r);
    report_old(r);
    report_close();

    ASSERT_EQ(RC_OK, repcopy_keep(game.c_str(), 1, kCopyDate, kCopyText));
    repcopy_close();

    // The header has fields for net and node but the test sets no zone or point there: those come
    // from the control lines in the text. MSGID supplies zone 2 and FMPT supplies point 5, so the
    // sender is listed as 2:250/1.5.
    MsgFile m;
    m.from = "Ann Archer";
    m.to = "Velmorant";
    m.subject = "Andromeda";
    m.orig_net = 250;
    m.orig_node = 1;
    m.dest_net = 250;
    m.dest_node = 1;
    m.attr = 0x0001;
    // The literal is split before FMPT because F is a hexadecimal digit: written in one piece, the
    // escape would be read as \x01F and swallow the letter. M is no such digit, so MSGID needs no
    // split.
    m.text =
        "\x01MSGID: 2:250/1.5 1234abcd\r\x01"
        "FMPT 5\rjoin as Sirius\rinfo\r";
    node.write("netmail/2.msg", make_msg(m));
  }();
  return game;
}

// Googletest makes a new fixture object for each test, so every test here starts from a freshly
// built node and may damage it without putting it right afterwards.
class AdmNode : public ::testing::Test {
 protected:
  void SetUp() override { game = build_node(node); }

  // Runs check on the node, gives back what it printed and puts its exit status in *status. In the
  // cases below 0 stands for a sound node, 1 for warnings and 2 for errors.
  std::string check(int* status) {
    std::string out;
    *status = adm(node, "check", &out);
    return out;
  }

  TempNode node;
  std::string game;  // the game directory, with the base path
};

TEST_F(AdmNode, CheckPassesASoundNode) {
  int status;
  std::string out = check(&status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("0 errors, 0 warnings")) << out;
  EXPECT_NE(std::string::npos, out.find("1 messages, 1 waiting")) << out;
}

// velmoradm reads the record sets by their modules' descriptions: those
// must fit the bytes the modules write (names, magics, lengths, where the
// keys and the owning user lie), and what they call leftovers must be what
// the next open settles.
TEST_F(AdmNode, RecordSetDescriptionsFitTheFilesTheModulesWrite) {
  // The directory within the node, games/andromeda/, because node.read and node.write take names
  // relative to the base while the modules and admrec calls take full paths.
  const std::string g = game.substr(node.base().size());
  // One row per record set. The owners are user numbers in the order in which build_node wrote the
  // records, and their count doubles as the expected number of records. A record added there needs
  // its owner added here.
  const struct {
    const recfile_desc* set;
    std::string dir;  // within the node
    int (*open)(const char*);
    int (*close)();
    std::vector<int32_t> owners;  // of the records build_node adds
  } sets[] = {{&user_desc, "", user_open, user_close, {1, 2}},
              {&player_desc, g, player_open, player_close, {1, 2}},
              {&pfleet_desc, g, pfleet_open, pfleet_close, {1}},
              {&joinrq_desc, g, joinrq_open, joinrq_close, {2}}};
  for (const auto& s : sets) {
    const recfile_desc& d = *s.set;
    SCOPED_TRACE(d.data);
    const std::string data = node.read(s.dir + d.data);
    const std::size_t n = s.owners.size();
    ASSERT_EQ(std::string(d.magic, 8), data.substr(0, 8));
    // A data file is an 8-byte header followed by records of fixed length with nothing after them,
    // so n records give exactly 8 + n * reclen bytes.
    ASSERT_EQ(8 + n * d.reclen, data.size());
    std::vector<int32_t> owners;
    ASSERT_TRUE(admrec_owners(d, node.base() + s.dir, true, &owners));
    EXPECT_EQ(s.owners, owners);
    for (int i = 0; i < d.nind; ++i) {
      const recfile_index_desc& ix = d.ind[i];
      SCOPED_TRACE(ix.file);
      const std::string idx = node.read(s.dir + ix.file);
      // An index entry is a 4-byte little-endian position followed by a copy of the key. For a
      // 4-byte key that makes 8 bytes, so two users give a number index of 8 + 2 * 8 = 24 bytes.
      const std::size_t el = 4 + ix.keylen;
      ASSERT_EQ(std::string(ix.magic, 8), idx.substr(0, 8));
      ASSERT_EQ(8 + n * el, idx.size());
      for (std::size_t e = 8; e < idx.size(); e += el) {
        // The position counts from the start of the data file, header included, so the first
        // record is at 8. The bound is asserted before the comparison because substr throws when
        // it starts past the end of the string.
        std::size_t pos =
            le_dec32(reinterpret_cast<const unsigned char*>(idx.data() + e));
        ASSERT_LE(pos + d.reclen, data.size());
        EXPECT_EQ(data.substr(pos + ix.keyoff, ix.keylen),
                  idx.substr(e + 4, ix.keylen));
      }
    }
    // The commit mark with temporaries would move them into place, so the
    // rest go first and the mark alone after them.
    const std::vector<std::string> left = recfile_names(d, s.dir).leftovers();
    const std::string commit = recfile_names(d, s.dir).commit;
    // The first pass writes the leftovers other than the commit mark, the second writes the mark
    // alone. In both, admrec_leftovers must name exactly the files just written, and the module's
    // own open must then clear them away without touching the data.
    for (bool marked : {false, true}) {
      std::vector<std::string> put;
      for (const auto& name : left) {
        // Skips the mark in the first pass and everything but the mark in the second.
        if ((name == commit) != marked) continue;
        node.write(name, "x");
        put.push_back(node.base() + name);
      }
      EXPECT_EQ(put, admrec_leftovers(d, node.base() + s.dir));
      ASSERT_EQ(RC_OK, s.open((node.base() + s.dir).c_str()));
      s.close();
      // The whole list is checked in both passes, so the second also shows that no file of the
      // first has come back.
      for (const auto& name : left) EXPECT_FALSE(node.exists(name)) << name;
      EXPECT_EQ(data, node.read(s.dir + d.data));
    }
  }
}

// A data file that gives a key twice: the job's mend keeps every record
// and says which index holds the later ones, and check says the same,
// as a warning, of the mended set.
TEST_F(AdmNode, CheckAndMendAgreeOnAKeyGivenTwice) {
  const std::string set = "games/andromeda/player";
  std::string d = node.read(set + ".data");
  std::string again = d.substr(8 + 21, 21);  // player 2 under another empire
  again.replace(5, 16, std::string("Third Empire\0\0\0\0", 16));
  node.write(set + ".data", d + again);
  ASSERT_EQ(0, node.run("in"));
  const std::string said = set + "1.index: 1 repeated keys, first used";
  EXPECT_NE(std::string::npos,
            node.log().find("Index of " + node.base() + said))
      << node.log();
  EXPECT_EQ(d + again, node.read(set + ".data"));
  int status;
  std::string out = check(&status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find(said)) << out;
  EXPECT_EQ(std::string::npos, out.find("given twice")) << out;
  EXPECT_NE(std::string::npos, out.find("0 errors")) << out;
}

// check counts the bytes of every record it reads to tell a whole file
// from a cut one: every letter of both exchange files, with its text and
// its entries, must add up to the file the writer made.
TEST_F(AdmNode, CheckReadsEveryLetterOfTheExchangeFilesToTheEnd) {
  for (const exfile_format* fmt : {&orders_format(), &report_format()}) {
    SCOPED_TRACE(fmt->file);
    const std::string name = game + fmt->file;
    const std::string rel = name.substr(node.base().size());
    // The file from build_node is dropped so that the new one holds one record for each row of the
    // format, and the number of rows is the count check must print.
    node.remove(rel);
    exfile_stream file(*fmt);
    ASSERT_EQ(RC_OK, file.create(game.c_str()));
    ASSERT_EQ(RC_OK, file.open(game.c_str()));
    // Numbers of 1 and names of letters: no entry begins with an end mark.
    auto fill = [](std::initializer_list<exfile_field> fields, char c,
                   exfile_values& v) {
      // Names are made from the letter and the slot, such as S0, so that different slots hold
      // different names. Text and list fields are passed over because the loop below puts them
      // into rec.text and rec.list.
      for (const exfile_field& f : fields)
        if (f.kind == exfile_kind::kName)
          std::snprintf(v.names[f.slot], kNameSize, "%c%d", c, f.slot);
        else if (f.kind != exfile_kind::kText && f.kind != exfile_kind::kList)
          v.nums[f.slot] = 1;
    };
    for (const exfile_row& row : fmt->rows) {
      // A new record for each letter, so nothing carries over from the one before. Text and two
      // entries are set whatever the letter, and entries are filled through the same lambda with
      // the row's entry fields.
      exfile_rec rec;
      exfile_settype(&rec, row.letter);
      fill(row.fields, row.letter, rec.v);
      rec.text.reset(copy_text("a text\rof two lines\r"));
      for (int e = 0; e < 2; ++e) {
        rec.list.push_back(exfile_values{});
        fill(row.entry, row.letter, rec.list.back());
      }
      ASSERT_EQ(RC_OK, file.write(&rec)) << row.letter;
    }
    file.close();
    const std::string whole =
        std::to_string(fmt->rows.size()) + " records, readable to the end";
    int status;
    std::string out = check(&status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(name + ": " + whole)) << out;
    const std::string b = node.read(rel);
    // One byte less is enough to leave the last record unfinished, and check must then fail with 2
    // instead of counting it as read.
    node.write(rel, b.substr(0, b.size() - 1));
    out = check(&status);
    EXPECT_EQ(2, status) << out;
    EXPECT_NE(std::string::npos, out.find(name + ": ends inside a record"))
        << out;
    // The whole file is put back because the loop goes on to the other format. With the orders
    // file still cut, the first check of the report file would end with 2 instead of 0.
    node.write(rel, b);
  }
}

// Overwrites `bytes` at `offset` of a file of the node.
void patch(const TempNode& node, const std::string& name, long offset,
           const std::string& bytes) {
  // The file is read, changed in memory and written back whole. The assertion keeps the patch
  // inside the file, so its length stays the same and a case tests the changed bytes rather than a
  // changed size. When it fails, it ends this function but not the calling test.
  std::string b = node.read(name);
  ASSERT_LE(offset + bytes.size(), b.size()) << name;
  b.replace(offset, bytes.size(), bytes);
  node.write(name, b);
}

TEST(AdmCheck, NamesEachFault) {
  const struct {
    const char* what;
    void (*spoil)(TempNode&);
    int status;
    const char* says;
  } cases[] = {
      {"index entries out of order",
       [](TempNode& n) {
         // Swap the two entries of the number index.
         std::string b = n.read("user1.index");
         std::string e0 = b.substr(8, 8), e1 = b.substr(16, 8);
         patch(n, "user1.index", 8, e1 + e0);
       },
       2, "is out of order"},
      {"index entry with the wrong key",
       [](TempNode& n) {
         patch(n, "games/andromeda/player1.index", 12,
               std::string("\x09\0\0\0", 4));
       },
       2, "whose key is"},
      {"index entry pointing between records",
       [](TempNode& n) {
         patch(n, "games/andromeda/pfleet.index", 8,
               std::string("\x09\0\0\0", 4));
       },
       2, "where no record starts"},
      {"index missing an entry",
       [](TempNode& n) {
         std::string b = n.read("user2.index");
         n.write("user2.index", b.substr(0, b.size() - 40));
       },
       2, "1 entries for 2 records"},
      {"bad data header",
       [](TempNode& n) { patch(n, "games/andromeda/joinrq.data", 7, "X"); }, 2,
       "bad header"},
      {"bad detail file",
       [](TempNode& n) {
         n.write("games/andromeda/detail.data", "planets 12\n");
       },
       2, "detail.data: a bad line"},
      {"routed mask without loc",
       [](TempNode& n) { n.append("velmora.data", "attr routed pvt\n"); }, 1,
       "\"pvt\" lacks loc"},
      {"direct mask holding snt",
       [](TempNode& n) {
         n.append("velmora.data", "attr direct pvt loc dir snt\n");
       },
       1, "holds snt"},
      {"bad configuration line",
       [](TempNode& n) { n.append("velmora.data", "colour blue\n"); }, 2,
       "bad line 4: velmora in stops with status 10, velmora out with 10"},
      {"leftover spool file",
       [](TempNode& n) {
         n.write("games/andromeda/0000001a.tmp", "Fleet 7 of 2");
       },
       1, "reply text of user 26 (12 bytes)"},
      {"orders file cut inside a record",
       [](TempNode& n) {
         std::string b = n.read("games/andromeda/orders.data");
         n.write("games/andromeda/orders.data", b.substr(0, b.size() - 3));
       },
       2, "ends inside a record"},
      {"report with an unknown type letter",
       [](TempNode& n) { n.append("games/andromeda/report.data", "Z"); }, 2,
       "record 3 has an unknown type letter"},
      {"player of no user",
       [](TempNode& n) {
         // Player 2 becomes user 9's, in the record and in its entry.
         patch(n, "games/andromeda/player.data", 8 + 21 + 1,
               std::string("\x09\0\0\0", 4));
         patch(n, "games/andromeda/player1.index", 8 + 8 + 4,
               std::string("\x09\0\0\0", 4));
       },
       1, "holds a player of user 9, who is not in user.data"},
      {"engine's lock left in the game",
       [](TempNode& n) { n.write("games/andromeda/quivarin.sem", ""); }, 1,
       "left by a quivarin run that was stopped; the next quivarin run takes "
       "it over"},
      {"no address", [](TempNode& n) { n.standard("", ""); }, 2,
       "no address line"},
      {"a turn stopped after it was decided",
       [](TempNode& n) {
         n.write("games/andromeda/quivarin.commit", "1 0 0\n");
         n.write("games/andromeda/quivarin.tmp/report.data", "QVR100R");
       },
       2, "a turn was stopped after it was decided"},
      {"a turn stopped before it was decided",
       [](TempNode& n) {
         n.write("games/andromeda/quivarin.tmp/report.data", "QVR");
       },
       1, "left by a turn stopped before it was decided"},
      {"a journal that is none",
       [](TempNode& n) { n.write("velmora.journal", "x"); }, 2,
       "velmora.journal: cannot be played back: it is no journal"},
      {"a configuration that cannot be read",
       [](TempNode& n) {
         n.remove("velmora.data");
         n.mkdir("velmora.data");
       },
       2, "velmora in stops with status 3, velmora out with 3"},
  };
  for (const auto& c : cases) {
    TempNode node;
    build_node(node);
    c.spoil(node);
    std::string out;
    int status = adm(node, "check", &out);
    EXPECT_EQ(c.status, status) << c.what << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.what << "\n" << out;
  }
}

// What the jobs refuse in velmora.data, check names with the line.
TEST(AdmCheck, NamesWhatIsWrongWithAConfigLine) {
  const struct {
    std::string line;
    std::string says;
  } cases[] = {
      {"colour blue", "line 4: \"colour\" is no keyword"},
      {"address 2:250/1.0xyz", "line 4: \"2:250/1.0xyz\" is not an address"},
      {"address 3:3/3.0,4:4/4", "line 4: \"3:3/3.0,4:4/4\" is not an address"},
      {"address -2:250/1.0", "line 4: \"-2:250/1.0\" is not an address"},
      {"address 2:65536/1.0", "line 4: \"2:65536/1.0\" is not an address"},
      {"address 2:250/1\x1b[2J", "line 4: \"2:250/1^[[2J\" is not an address"},
      {"name " + std::string(36, 'n'), "line 4: the name is longer than 35"},
      {"netmail /" + std::string(71, 'm'),
       "line 4: the netmail directory is longer than 71"},
      {"logfile /" + std::string(71, 'l'),
       "line 4: the log file name is longer than 71"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempNode node;
    build_node(node);
    node.append("velmora.data", c.line + "\n");
    std::string out;
    EXPECT_EQ(2, adm(node, "check", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("bad line 4: velmora in stops"))
        << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    // The other commands load the configuration the same way.
    EXPECT_EQ(10, adm(node, "msgs", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("bad line 4 in " + node.base() +
                                          "velmora.data: " + c.says.substr(8)))
        << out;
  }
}

// A lock that no process holds is a stopped run's, which the next run
// takes over; one that a run holds is that run at work.
TEST_F(AdmNode, CheckTellsALeftoverLockFromAHeldOneWithItsAge) {
  const struct {
    bool held;
    int status;
    const char* says;
  } cases[] = {
      {false, 1,
       "present, 3 h 5 min old, and held by no process: left by a velmora "
       "run that was stopped; the next velmora run takes it over"},
      {true, 0,
       "present, 3 h 5 min old, and held by a velmora run at work: every "
       "other velmora run ends at once with status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempNode other;
    build_node(other);
    if (c.held)
      other.hold("velmora.sem");
    else
      other.write("velmora.sem", "");
    struct utimbuf t;
    t.actime = t.modtime = std::time(nullptr) - (3 * 3600 + 5 * 60 + 10);
    ASSERT_EQ(0, utime(other.path("velmora.sem").c_str(), &t));
    std::string out;
    EXPECT_EQ(c.status, adm(other, "check", &out)) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    EXPECT_TRUE(other.exists("velmora.sem"));  // check only reports it
  }
}

// The files may hold part of the run that left a journal: check says so,
// and leaves the journal to the run that plays it back; one the run would
// refuse is told apart.
TEST_F(AdmNode, CheckReportsAJournalLeftByAStoppedRun) {
  // An in stopped at its first call with the journal in place.
  std::string base = node.base();
  for (long at = 1; !node.exists("velmora.journal"); ++at) {
    fault_outcome o = fault_run({kStop, at, ""},
                                [base] { return fault_velmora(base, "in"); });
    ASSERT_TRUE(o.hit) << "in ran through without a journal";
    node.remove("velmora.sem");
  }
  const std::string journal = node.read("velmora.journal");
  int status;
  std::string out = check(&status);
  EXPECT_EQ(2, status) << out;
  EXPECT_NE(std::string::npos,
            out.find("velmora.journal: left by a run that did not finish its "
                     "commit"))
      << out;
  EXPECT_NE(std::string::npos, out.find("(they undo the run)")) << out;
  EXPECT_EQ(journal, node.read("velmora.journal"));
  std::string damaged = journal;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  node.write("velmora.journal", damaged);
  out = check(&status);
  EXPECT_EQ(2, status) << out;
  EXPECT_NE(std::string::npos,
            out.find("velmora.journal: cannot be played back: it is damaged: "
                     "its notes do not match their checksum"))
      << out;
  EXPECT_EQ(damaged, node.read("velmora.journal"));
  node.remove("velmora.journal");
  out = check(&status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("velmora.journal: absent")) << out;
}

// Every file of the node with its bytes and modification time.
std::map<std::string, std::pair<std::string, long>> snapshot(
    const TempNode& n) {
  // Keyed by path within the node, so two snapshots differ when a file is added, removed, changed,
  // or rewritten with the same bytes at a later time. Directories are skipped, so a new empty one
  // goes unnoticed.
  std::map<std::string, std::pair<std::string, long>> files;
  for (const auto& e : fs::recursive_directory_iterator(n.base())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), n.base()).string();
    struct stat st;
    stat(e.path().c_str(), &st);
    files[rel] = {n.read(rel),
                  static_cast<long>(st.st_mtim.tv_nsec) +
                      static_cast<long>(st.st_mtime) * 1000000000L};
  }
  return files;
}

TEST_F(AdmNode, ReadOnlyCommandsChangeNothing) {
  // One snapshot before and one after the whole list: a mismatch shows that some command wrote to
  // the node but not which one. The directory-wide comparison also catches a lock or temporary
  // file left behind.
  auto before = snapshot(node);
  const char* commands[] = {
      "check",      "show users",  "show players", "show fleets",
      "show joins", "show orders", "show reports", "show players andromeda",
      "msgs",       "msgs 2"};
  for (const char* c : commands) {
    std::string out;
    EXPECT_EQ(0, adm(node, c, &out)) << c << "\n" << out;
  }
  EXPECT_EQ(before, snapshot(node));
}

// A directory, a FIFO or a link to a device in place of a file the sysop's
// tool reads: the command neither blocks nor reads it, ends as it does
// for the directory (a file that cannot be opened), and changes nothing.
TEST(AdmStandIns, FilesThatAreNoFilesAreRefusedAndNeverBlock) {
  const struct {
    const char* file;  // below the base path
    const char* command;
  } cases[] = {
      {"velmora.data", "check"},
      {"gamelist.data", "check"},
      {"user.data", "show users"},
      {"user.data", "check"},
      {"games/andromeda/player.data", "show players"},
      {"games/andromeda/pfleet.data", "show fleets"},
      {"games/andromeda/orders.data", "show orders"},
      {"games/andromeda/orders.data", "check"},
      {"games/andromeda/report.data", "check"},
      {"games/andromeda/reports.copy", "show reports"},
      {"games/andromeda/detail.data", "check"},
      {"netmail/2.msg", "msgs 2"},
      {"netmail/2.msg", "check"},
  };
  for (const auto& c : cases) {
    int refused = -1;  // the status with a directory there
    for (const char* kind : {"directory", "FIFO", "link to /dev/zero"}) {
      SCOPED_TRACE(std::string(c.command) + ", " + c.file + " as a " + kind);
      TempNode node;
      build_node(node);
      node.write("games/andromeda/orders.data", std::string("QVR100O\0", 8));
      std::string at = node.path(c.file);
      node.remove(c.file);
      if (kind[0] == 'd')
        node.mkdir(c.file);
      else if (kind[0] == 'F')
        ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
      else
        ASSERT_EQ(0, symlink("/dev/zero", at.c_str()));
      auto before = snapshot(node);
      std::string out;
      // timeout ends with 124 if the command blocks on the FIFO.
      int status =
          run_shell("timeout 20 env -u VELMORA " + std::string(VELMORADM_BIN) +
                        " " + c.command + " -path " + shell_quote(node.base()) +
                        " </dev/null 2>&1",
                    &out);
      EXPECT_NE(124, status) << out;
      if (refused < 0) refused = status;
      EXPECT_EQ(refused, status) << out;
      EXPECT_EQ(before, snapshot(node));
      struct stat st;
      ASSERT_EQ(0, lstat(at.c_str(), &st));
      EXPECT_TRUE(kind[0] == 'd'   ? S_ISDIR(st.st_mode)
                  : kind[0] == 'F' ? S_ISFIFO(st.st_mode)
                                   : S_ISLNK(st.st_mode));
    }
  }
}

TEST_F(AdmNode, ShowsOneLinePerRecord) {
  // The expected pieces include the padding between columns, so a change of column width in a dump
  // fails here even when the values are right.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"show users",
       "     2  \"Bob Baxter\"                          1:100/5.0"},
      {"show players", "\"Orion Compact\"   user 2 \"Bob Baxter\""},
      {"show fleets", "fleet 7          12 ships  \"Kalordor\""},
      {"show joins", "trans 3      as \"Orion Compact\"   user 2"},
      {"show orders", "write    \"Sirius League\" to all: 2 lines"},
      {"show reports", "planets  \"Sirius League\": 1 planets"},
      {"msgs", "Ann Archer           2:250/1.5"},
      {"msgs 2", "Subject: Andromeda\n"},
      {"msgs 2", "^AFMPT 5\njoin as Sirius\ninfo\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(0, adm(node, c.args, &out)) << c.args;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << "\n" << out;
  }
  // A game or message that does not exist gives 2. A kind of dump that does not exist is a mistake
  // in the command line and gives 10, the status CommandLineErrors expects.
  std::string out;
  EXPECT_EQ(2, adm(node, "show players Nowhere", &out)) << out;
  EXPECT_EQ(2, adm(node, "msgs 9", &out)) << out;
  EXPECT_EQ(10, adm(node, "show planets", &out)) << out;
}

// Which users have a password, whether the file is sound, and clearing
// one for a player who forgot it.
TEST_F(AdmNode, PasswordsAreShownCheckedAndCleared) {
  std::string out;
  ASSERT_EQ(0, adm(node, "show users", &out));
  const std::string plain = out;
  EXPECT_EQ(std::string::npos, plain.find("password")) << plain;
  node.set_password(2, "Sesame42");
  ASSERT_EQ(0, adm(node, "show users", &out));
  EXPECT_NE(std::string::npos,
            out.find("1:100/5.0            routed  (password)\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("$y$")) << out;
  int status;
  out = check(&status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1 users with a password")) << out;

  // What velmora in would refuse, check and show refuse too.
  ::chmod(node.path("passwd.data").c_str(), 0640);
  out = check(&status);
  EXPECT_EQ(2, status) << out;
  EXPECT_NE(std::string::npos, out.find("chmod 600")) << out;
  EXPECT_EQ(3, adm(node, "show users", &out)) << out;
  ::chmod(node.path("passwd.data").c_str(), 0600);
  node.set_password(9, "Stray999");
  out = check(&status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("a password for user 9, who is not"))
      << out;

  // Under the run lock, by name or number.
  node.hold("velmora.sem");
  auto before = snapshot(node);
  EXPECT_EQ(5, adm(node, "password clear 2", &out)) << out;
  EXPECT_EQ(before, snapshot(node));
  node.remove("velmora.sem");
  const struct {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"password clear 'bob baxter'", 0,
       "Password of user 2 \"Bob Baxter\" cleared"},
      {"password clear 2", 0, "user 2 \"Bob Baxter\" has no password"},
      {"password clear 1", 0, "user 1 \"Ann Archer\" has no password"},
      {"password clear 9", 2, "no user 9"},
      {"password clear Nobody", 2, "no user Nobody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, adm(node, c.args, &out)) << c.args << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << "\n" << out;
  }
  EXPECT_EQ(0, adm(node, "show users", &out));
  EXPECT_EQ(plain, out);
  EXPECT_EQ(0u, node.read("passwd.data").rfind("9 $y$", 0));
  struct stat st;
  ASSERT_EQ(0, ::stat(node.path("passwd.data").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(node.exists("velmora.sem"));
}

TEST_F(AdmNode, ShowReportsListsTheKeptCopies) {
  // The date is formatted in local time, as the dump prints it. The program inherits the time zone
  // of the test, so both sides agree wherever the test runs.
  std::time_t t = kCopyDate;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out;
  EXPECT_EQ(0, adm(node, "show reports", &out)) << out;
  const std::string kept = "  copy kept for user 1 \"Ann Archer\": posted " +
                           std::string(date) + ", 17 bytes\n";
  EXPECT_NE(std::string::npos,
            out.find("arrival  \"Sirius League\": fleet 7\n" + kept))
      << out;

  const std::string copies = "games/andromeda/reports.copy";
  // 9 bytes, with the length given because of the zero in the middle. The dump must still print
  // its other lines, report the damage with status 4 and leave the file as it is.
  const std::string damaged("VLM10RC\0\x01", 9);
  node.write(copies, damaged);
  EXPECT_EQ(4, adm(node, "show reports", &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("  " + game +
                     "reports.copy is damaged: no copy in it is used "
                     "(the next out run rebuilds it)\n"))
      << out;
  EXPECT_EQ(damaged, node.read(copies));

  // A missing file is an ordinary state, unlike a damaged one: the dump says that no copies are
  // kept and ends with 0.
  node.remove(copies);
  EXPECT_EQ(0, adm(node, "show reports", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("fleet 7\n  no report copies kept\n"))
      << out;
}

// show names a record as the jobs name its letter, whatever its fields
// hold; a letter no job knows is shown as unknown, with the records
// before it, and ends the listing, since its length is not known.
TEST_F(AdmNode, ShowNamesEveryLetterAndAnUnknownOneAsUnknown) {
  const struct {
    const char* args;
    const exfile_format* fmt;
    std::map<char, std::string> label;
  } files[] = {
      {"show orders",
       &orders_format(),
       {{'J', "join"},
        {'S', "send"},
        {'P', "planets"},
        {'F', "fleets"},
        {'M', "map"},
        {'W', "write"},
        {'R', "resign"}}},
      {"show reports",
       &report_format(),
       {{'J', "join"},
        {'j', "join"},
        {'S', "launch"},
        {'s', "send"},
        {'P', "planets"},
        {'F', "fleets"},
        {'M', "map"},
        {'m', "map"},
        {'W', "message"},
        {'w', "bounced"},
        {'V', "victory"},
        {'A', "arrival"},
        {'I', "scout"},
        {'B', "battle"},
        {'D', "defence"}}},
  };
  // Unknown letters, and how they are shown: no control byte reaches the
  // terminal, and none is taken for an order that writes no record.
  const std::pair<char, std::string> unknown[] = {
      {'Z', "Z"}, {'\0', "^@"}, {'\n', "^J"}};
  for (const auto& f : files) {
    ASSERT_EQ(f.label.size(), f.fmt->rows.size());
    const std::string rel = game.substr(node.base().size()) + f.fmt->file;
    for (const auto& [letter, shown] : unknown) {
      SCOPED_TRACE(std::string(f.args) + ", letter " + shown);
      node.remove(rel);
      exfile_stream file(*f.fmt);
      ASSERT_EQ(RC_OK, file.create(game.c_str()));
      ASSERT_EQ(RC_OK, file.open(game.c_str()));
      for (const exfile_row& row : f.fmt->rows) {
        exfile_rec rec;
        exfile_settype(&rec, row.letter);
        ASSERT_EQ(RC_OK, file.write(&rec)) << row.letter;
      }
      file.close();
      node.append(rel, std::string(1, letter));

      std::string out;
      EXPECT_EQ(4, adm(node, f.args, &out)) << out;
      std::istringstream lines(out);
      std::string line;
      std::getline(lines, line);  // the game's heading
      int n = 0;
      auto numbered = [&n](std::string label) {
        char head[16];
        std::snprintf(head, sizeof head, "  %4d  ", ++n);
        label.resize(std::max<std::size_t>(label.size(), 9), ' ');
        return head + label;
      };
      for (const exfile_row& row : f.fmt->rows) {
        ASSERT_TRUE(std::getline(lines, line)) << out;
        EXPECT_EQ(0u, line.rfind(numbered(f.label.at(row.letter)), 0))
            << row.letter << ": " << line;
      }
      ASSERT_TRUE(std::getline(lines, line)) << out;
      EXPECT_EQ(numbered("unknown  letter \"" + shown + "\""), line);
      ASSERT_TRUE(std::getline(lines, line)) << out;
      EXPECT_EQ("  record " + std::to_string(n) +
                    " has an unknown type letter; the rest cannot be read",
                line);
    }
  }
}

TEST_F(AdmNode, MsgsKeepsEscapesFromTheTerminal) {
  MsgFile m;
  // An escape sequence that would set the window title on many terminals, placed in a header
  // field. Control characters must come out in caret notation, the code with bit 0x40 flipped:
  // 0x1b becomes ^[ and 0x07 becomes ^G.
  m.from = "Mallory\x1b]0;owned\x07";
  m.to = "Velmorant";
  m.subject = "Andromeda";
  // 0x9b is a one-byte form of ESC [, so filtering 0x1b alone would not be enough; it is expected
  // as the four characters \x9b. The literal is split because the 1 after it would otherwise be
  // read as part of the hexadecimal escape.
  m.text =
      "\x1b[2Jclear\x9b"
      "1m\r";
  node.write("netmail/3.msg", make_msg(m));
  for (const char* args : {"msgs", "msgs 3"}) {
    std::string out;
    EXPECT_EQ(0, adm(node, args, &out)) << args;
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << args;
    EXPECT_EQ(std::string::npos, out.find('\x9b')) << args;
    EXPECT_NE(std::string::npos, out.find("Mallory^[]0;owned^G")) << out;
  }
  std::string out;
  adm(node, "msgs 3", &out);
  EXPECT_NE(std::string::npos, out.find("^[[2Jclear\\x9b1m\n")) << out;
}

// A player's password in an inbound message is shown as replies show it.
TEST_F(AdmNode, MsgsHidesPasswords) {
  MsgFile m;
  m.from = "Ann Archer";
  m.to = "Velmorant";
  m.subject = "Andromeda";
  m.text = "password Sesame42\r\nPASSWORDS x\rplanets password Y\r\npassword";
  node.write("netmail/3.msg", make_msg(m));
  std::string out;
  EXPECT_EQ(0, adm(node, "msgs 3", &out));
  EXPECT_NE(std::string::npos,
            out.find("\npassword ********\npassword ********\nplanets "
                     "password Y\npassword ********"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("Sesame42")) << out;
}

TEST_F(AdmNode, ShowRefusesASetLeftByAnInterruptedWrite) {
  node.write("games/andromeda/player.busy", "");
  // Taken after the busy mark is written, so the comparison at the end also demands that the mark
  // is still there.
  auto before = snapshot(node);
  std::string out;
  EXPECT_EQ(4, adm(node, "show players", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("player.busy")) << out;
  EXPECT_EQ(before, snapshot(node));
}

// A set whose files disagree in size is mended (cut and re-indexed) by the
// record modules' open, so the dumps must not open it either.
TEST_F(AdmNode, ShowRefusesASetThatOpeningWouldMend) {
  // The file name is used twice: as the file to damage and as the text the output must contain. In
  // the "show players" row with user2.index the dump ends with 0 but must still name the damaged
  // file.
  const struct {
    const char* file;
    int cut;  // bytes cut off the end; negative: bytes appended
    const char* args;
    int status;  // a dump that only borrows the user names goes on
  } cases[] = {
      {"user1.index", 1, "show users", 4},
      {"user2.index", 40, "show players", 0},
      {"games/andromeda/player.data", -3, "show players", 4},
      {"games/andromeda/pfleet.index", 3, "show fleets", 4},
      {"games/andromeda/joinrq.data", 10, "show joins", 4},
  };
  for (const auto& c : cases) {
    std::string bytes = node.read(c.file);
    // Makes sure that more than the 8-byte header remains after the cut, so the case tests a wrong
    // size and not a missing header.
    ASSERT_GT(bytes.size(), 8u + (c.cut > 0 ? c.cut : 0)) << c.file;
    std::string damaged = c.cut > 0 ? bytes.substr(0, bytes.size() - c.cut)
                                    : bytes + std::string(-c.cut, 'x');
    node.write(c.file, damaged);
    auto before = snapshot(node);
    std::string out;
    EXPECT_EQ(c.status, adm(node, c.args, &out)) << c.file << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(c.file)) << c.file << "\n" << out;
    EXPECT_EQ(before, snapshot(node)) << c.file;
    // Puts the sound bytes back for the next row. This gives the file a new modification time,
    // which does no harm because the snapshot is taken anew in each round.
    node.write(c.file, bytes);
  }
}

// A dump names the file of a set whose header is bad, index or data.
TEST_F(AdmNode, ShowNamesTheFileWithTheBadHeader) {
  const struct {
    const char* file;
    const char* args;
  } cases[] = {
      {"user.data", "show users"},
      {"user2.index", "show users"},
      {"games/andromeda/player1.index", "show players"},
      {"games/andromeda/pfleet.index", "show fleets"},
      {"games/andromeda/joinrq.index", "show joins"},
  };
  for (const auto& c : cases) {
    std::string bytes = node.read(c.file);
    node.write(c.file, "VLM10XX" + bytes.substr(7));
    std::string out;
    EXPECT_EQ(4, adm(node, c.args, &out)) << c.file << "\n" << out;
    EXPECT_NE(std::string::npos,
              out.find("velmoradm: " + node.path(c.file) + ": bad header\n"))
        << c.file << "\n"
        << out;
    node.write(c.file, bytes);
  }
}

// Runs velmoradm check on the node directly, to learn how much memory
// that one run took; returns the exit status.
int check_measured(const TempNode& node, std::string* out, long* max_kb) {
  // Started without a shell, so the resource usage belongs to velmoradm alone. The output goes to
  // a file because nobody reads a pipe while the process runs.
  std::string outfile = node.base() + "check.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions are carried out in the order in which they are added: descriptor 1 is opened on
  // the file first, then copied to 2. The other way round, the error text would go to the old
  // stdout.
  posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string path = node.base();
  char* argv[] = {const_cast<char*>(VELMORADM_BIN), const_cast<char*>("check"),
                  const_cast<char*>("-path"), path.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, VELMORADM_BIN, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and does not report through errno, so anything but
  // 0 means that no child exists to wait for.
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  // wait4 collects the child and its usage in one call. On Linux ru_maxrss is the peak resident
  // size in kilobytes, the unit of *max_kb.
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  *max_kb = ru.ru_maxrss;
  *out = node.read("check.out");
  node.remove("check.out");
  // A run killed by a signal has no exit status and comes back as -1, which matches no status a
  // test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files far larger than any node holds, full of zeros: check must read
// them piece by piece and say what is wrong in a few lines, not load them
// whole or print a line per record.
TEST_F(AdmNode, CheckCopesWithHugeRecordFiles) {
  // 314572800 bytes, enlarged by resize_file, which fills the new part with zeros. At 25 bytes a
  // record that is over 12 million join requests. The limit of 150 MB is half of one file, so
  // loading either file whole would exceed it, and the 200-line limit rules out a message per
  // record.
  const long kHuge = 300L * 1024 * 1024;
  fs::resize_file(node.path("games/andromeda/player1.index"), kHuge);
  // Whole records of a user no one knows: every one of them is live.
  fs::resize_file(node.path("games/andromeda/joinrq.data"),
                  8 + (kHuge / 25) * 25);
  std::string out;
  long max_kb = 0;
  EXPECT_EQ(2, check_measured(node, &out, &max_kb)) << out.substr(0, 4000);
  EXPECT_LT(max_kb, 150L * 1024) << "kB at most";
  EXPECT_NE(std::string::npos, out.find("player1.index"))
      << out.substr(0, 4000);
  EXPECT_NE(std::string::npos, out.find("joinrq.data")) << out.substr(0, 4000);
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 200)
      << out.substr(0, 4000);
}

// The orders the player's guide shows, each as it stands in the guide,
// go through a real velmora in without a word of complaint. A message
// from a player and one from a newcomer (whose orders the guide's
// "Joining a game" table lists).
TEST_F(AdmNode, PlayersGuideExamplesAreAccepted) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/docs/PLAYERS.md");
  const std::string guide((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // A guide that could not be opened reads as empty. Stopping here gives one clear failure instead
  // of one for each order below.
  ASSERT_FALSE(guide.empty());
  const char* player[] = {"send 12 ships from Kalordor to Belvin",
                          "scout Belvin from Kalordor",
                          "planets",
                          "list planets",
                          "list fleets",
                          "fleets",
                          "map Kalordor",
                          "send 12 Kalordor Belvin",
                          ("write to Orion Compact\n"
                           "Shall we share the spoils of Belvin?\nReply by the "
                           "next turn.\n\nfleets"),
                          "write to all",
                          "write to system",
                          "info",
                          "direct",
                          "routed",
                          "resign"};
  const char* newcomer[] = {"join as Sirius League\ninfo", "direct", "routed"};
  for (const char* o : player)
    EXPECT_NE(std::string::npos, guide.find(o)) << "the guide lost: " << o;
  for (const char* o : newcomer)
    EXPECT_NE(std::string::npos, guide.find(o)) << "the guide lost: " << o;

  // Builds the body of a message from the orders, with carriage returns as line ends and a closing
  // tear line.
  auto text = [](const char* const* orders, std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) {
      // A copy, because the newlines are replaced in it. That has to happen before the search for
      // a carriage return below, which is how a write that brings its own text is told from a bare
      // one.
      std::string o = orders[i];
      for (char& c : o)
        if (c == '\n') c = '\r';
      // A write takes the lines up to an empty one as its message.
      bool bare_write = o.rfind("write", 0) == 0 && o.find('\r') == o.npos;
      // "write to all" becomes "write to all", "Hello" and an empty line. Without the empty line
      // the orders after it would be taken as part of the message and be missing from the count at
      // the end.
      t += o + (bare_write ? "\rHello\r\r" : "\r");
    }
    return t + "--- \r";
  };
  MsgFile m;
  m.to = "Velmorant";
  m.subject = "Andromeda";
  m.orig_net = m.dest_net = 250;
  m.orig_node = m.dest_node = 1;
  m.from = "Ann Archer";  // player Sirius League, at the point 2:250/1.5
  m.text =
      "\x01"
      "FMPT 5\r" +
      text(player, std::size(player));
  node.write("netmail/5.msg", make_msg(m));
  // The same object is reused for the second message, so the subject and the destination carry
  // over. Its text has no FMPT line, and Cyd Corr is not among the users of build_node, which
  // makes this the newcomer.
  m.from = "Cyd Corr";
  m.orig_node = 7;
  m.text = text(newcomer, std::size(newcomer));
  node.write("netmail/6.msg", make_msg(m));
  // The message from build_node would bring a third reply. Without the old join request files the
  // newcomer's request is numbered from the start, hence "trans 1" below.
  node.remove("netmail/2.msg");
  node.remove("games/andromeda/joinrq.data");
  node.remove("games/andromeda/joinrq.index");

  std::string out;
  ASSERT_EQ(0, node.run("in", &out)) << out;
  const std::string game = "games/andromeda/";
  int replies = 0;
  for (const auto& e : fs::directory_iterator(node.path("netmail"))) {
    // Incoming and outgoing mail share the directory, so replies are picked out by their subject.
    // The number found is checked after the loop, or a run that answered nobody would pass.
    MsgFile r = parse_msg(node.read("netmail/" + e.path().filename().string()));
    if (r.subject != "Reply to orders for game \"Andromeda\"") continue;
    ++replies;
    for (const char* complaint :
         {"Cannot understand", "Error in", "not valid", "You need", "already"})
      EXPECT_EQ(std::string::npos, r.text.find(complaint)) << r.to << ":\n"
                                                           << r.text;
  }
  EXPECT_EQ(2, replies);
  ASSERT_EQ(0, adm(node, "show orders", &out));
  // Every player's order but info, direct and routed (the fleets after
  // the message included), the newcomer's join, and the fixture's two.
  EXPECT_EQ(13 + 1 + 2, std::count(out.begin(), out.end(), '\n') - 1) << out;
  EXPECT_NE(std::string::npos,
            out.find("join     trans 1 as \"Sirius League\""))
      << out;
  EXPECT_NE(std::string::npos, out.find("resign   \"Sirius League\"")) << out;
}

// A lock that a stopped run left stops no pack: it is taken over, said,
// and gone with the pack.
TEST_F(AdmNode, PackTakesOverALockAStoppedRunLeft) {
  node.write("velmora.sem", "");
  std::string out;
  EXPECT_EQ(0, adm(node, "pack", &out)) << out;
  EXPECT_EQ(0u, out.find("? " + node.base() +
                         "velmora.sem was left by a stopped run: taken over\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("user.data: 0 deleted records purged"))
      << out;
  EXPECT_FALSE(node.exists("velmora.sem"));
}

TEST_F(AdmNode, PackPurgesDeletedRecordsUnderTheLock) {
  ASSERT_EQ(RC_OK, player_open(game.c_str()));
  player* p = player_new();
  ASSERT_EQ(RC_OK, player_find(p, "Sirius League"));
  ASSERT_EQ(RC_OK, player_delete(p));
  player_old(p);
  player_close();

  node.hold("velmora.sem");
  auto before = snapshot(node);
  std::string out;
  EXPECT_EQ(5, adm(node, "pack", &out)) << out;
  EXPECT_EQ(before, snapshot(node));
  node.remove("velmora.sem");

  EXPECT_EQ(0, adm(node, "pack Andromeda", &out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("player.data: 1 deleted records purged, 1 kept"))
      << out;
  EXPECT_FALSE(node.exists("velmora.sem"));
  EXPECT_EQ(0, adm(node, "show players", &out));
  EXPECT_EQ(std::string::npos, out.find("Sirius")) << out;
  EXPECT_NE(std::string::npos, out.find("Orion")) << out;
  int status;
  out = check(&status);
  EXPECT_EQ(0, status) << out;
}

// velmoradm itself, in this process, with its words and then -path.
int adm_here(const std::string& base, const std::string& args) {
  return fault_main(velmoradm_main, "velmoradm", base, args);
}

// A node with something to purge in each of the four sets.
void build_packable(TempNode& fixture) {
  std::string game = build_node(fixture);
  fixture.remove("netmail/2.msg");  // the in job below has nothing to do
  ASSERT_EQ(RC_OK, user_open(fixture.base().c_str()));
  user* u = user_new();
  ASSERT_EQ(RC_OK, user_find(u, "2"));
  ASSERT_EQ(RC_OK, user_delete(u));
  user_old(u);
  user_close();
  ASSERT_EQ(RC_OK, player_open(game.c_str()));
  player* p = player_new();
  ASSERT_EQ(RC_OK, player_find(p, "Sirius League"));
  ASSERT_EQ(RC_OK, player_delete(p));
  player_old(p);
  player_close();
  ASSERT_EQ(RC_OK, pfleet_open(game.c_str()));
  pfleet* f = pfleet_new();
  ASSERT_EQ(RC_OK, pfleet_find(f, 7));
  ASSERT_EQ(RC_OK, pfleet_delete(f));
  pfleet_old(f);
  pfleet_close();
  ASSERT_EQ(RC_OK, joinrq_open(game.c_str()));
  joinrq* j = joinrq_new();
  ASSERT_EQ(RC_OK, joinrq_find(j, 3));
  ASSERT_EQ(RC_OK, joinrq_delete(j));
  joinrq_old(j);
  joinrq_close();
}

// A pack failed or stopped at any write-class call leaves the node to the
// next run, velmora or velmoradm, which finds it as before the pack or as
// after it; a pack then leaves what one clean pack leaves.
TEST(AdmPack, AFailedOrStoppedPackIsUndoneOrFinishedByTheNextRun) {
  TempNode fixture;
  ASSERT_NO_FATAL_FAILURE(build_packable(fixture));
  auto pack = [](const TempNode& n) {
    std::string base = n.base();
    return [base] { return adm_here(base, "pack"); };
  };
  auto in = [](const TempNode& n) {
    std::string base = n.base();
    return [base] { return fault_velmora(base, "in"); };
  };
  const node_view before = view_node(fixture.base());
  node_view packed;
  long total = 0;
  {
    TempNode n;
    copy_node(fixture.base(), n.base());
    fault_outcome clean = fault_run({}, pack(n));
    ASSERT_EQ(0, clean.status) << clean.output;
    packed = view_node(n.base());
    total = clean.calls;
  }
  ASSERT_NE("", diff_nodes(packed, before));
  ASSERT_GT(total, 0) << "pack changes its files without the I/O seam";

  const std::pair<fault_mode, const char*> modes[] = {
      {kFull, "full disk"}, {kEio, "EIO"}, {kStop, "stop"}};
  for (const auto& [mode, label] : modes) {
    int failed = 0;
    for (long at = 1;; at = fault_next(at, total)) {
      TempNode n;
      copy_node(fixture.base(), n.base());
      fault_plan plan{mode, at, n.base()};
      fault_outcome first = fault_run(plan, pack(n));
      if (!first.hit) break;
      std::string problems;
      // A pack that ends says what it did: all of it, or nothing (unless
      // it could not even undo, and left that to the next run).
      if (mode != kStop &&
          (first.status == 0 || !n.exists("velmora.journal"))) {
        std::string d = diff_nodes(view_node(n.base()),
                                   first.status == 0 ? packed : before, true);
        if (!d.empty())
          problems += "  the pack ended with " + std::to_string(first.status) +
                      ", yet:\n" + d;
      }
      // The next run is velmora in, or (every other call) pack itself,
      // with nothing done in between: a lock the first left is taken over.
      bool left = n.exists("velmora.journal");
      fault_outcome next;
      if (at % 2 == 0) {
        next = fault_run({}, in(n));
        node_view got = view_node(n.base());
        std::string undone = diff_nodes(got, before),
                    done = diff_nodes(got, packed);
        if (next.status != 0)
          problems +=
              "  the next in ended with " + std::to_string(next.status) + "\n";
        if (!undone.empty() && !done.empty())
          problems +=
              "  neither undone:\n" + undone + "  nor finished:\n" + done;
      }
      fault_outcome again = fault_run({}, pack(n));
      if (again.status != 0)
        problems +=
            "  the next pack ended with " + std::to_string(again.status) + "\n";
      if (at % 2 && left &&
          again.output.find("velmora.journal: the ") == std::string::npos)
        problems += "  the next pack did not say it played back the journal\n";
      problems += diff_nodes(view_node(n.base()), packed);
      if (!problems.empty() && ++failed <= 3)
        ADD_FAILURE() << fault_where(plan, first) << ":\n"
                      << problems << "--- the pack printed:\n"
                      << first.output << "--- the next run printed:\n"
                      << next.output << again.output;
    }
    EXPECT_EQ(0, failed) << label;
  }
}

// A pack stopped with its journal in place, then a pack failed or stopped
// at any of its calls (its recovery among them), then a clean pack: the
// node is what one clean pack leaves. One test a kind of second fault.
class AdmPackDoubleFault : public ::testing::TestWithParam<fault_mode> {};

TEST_P(AdmPackDoubleFault,
       ASecondFaultAfterAStoppedPackIsFinishedByTheNextPack) {
  TempNode fixture;
  ASSERT_NO_FATAL_FAILURE(build_packable(fixture));
  auto pack = [](const std::string& base) {
    return [base] { return adm_here(base, "pack"); };
  };
  node_view packed;
  fault_journal at;
  long total = 0;
  {
    TempNode n;
    copy_node(fixture.base(), n.base());
    at = fault_journal_calls(pack(n.base()));
    TempNode m;
    copy_node(fixture.base(), m.base());
    fault_outcome clean = fault_run({}, pack(m.base()));
    ASSERT_EQ(0, clean.status) << clean.output;
    packed = view_node(m.base());
  }
  ASSERT_GT(at.marked, at.changed);
  int failed = 0;
  // Stopped at every call from its first change to past its mark, then
  // the next pack stopped or failed at every one of its calls.
  for (long stop : fault_journal_stops(at)) {
    TempNode n;
    const std::string base = n.base();
    auto stopped = [&] {
      std::filesystem::remove_all(base);
      std::filesystem::create_directory(base);
      copy_node(fixture.base(), base);
      fault_outcome o = fault_run({kStop, stop, base}, pack(base));
      n.remove("velmora.sem");
      return o.status == kStopped && n.exists("velmora.journal");
    };
    ASSERT_TRUE(stopped()) << stop;
    total = fault_run({}, pack(base)).calls;
    const fault_mode mode = GetParam();
    {
      for (long m = 1; m <= total; m = fault_next(m, total)) {
        ASSERT_TRUE(stopped());
        fault_outcome second = fault_run({mode, m, base}, pack(base));
        n.remove("velmora.sem");
        fault_outcome last = fault_run({}, pack(base));
        std::string d = diff_nodes(view_node(base), packed);
        if ((last.status != 0 || !d.empty()) && ++failed <= 3)
          ADD_FAILURE() << "pack stopped at call " << stop << ", then "
                        << fault_where({mode, m, base}, second)
                        << "; the last pack ended with " << last.status << ":\n"
                        << d << last.output;
      }
    }
  }
  EXPECT_EQ(0, failed);
}

INSTANTIATE_TEST_SUITE_P(Adm, AdmPackDoubleFault,
                         ::testing::Values(kStop, kFull, kEio),
                         [](const auto& info) {
                           return std::string(info.param == kStop   ? "stop"
                                              : info.param == kFull ? "full"
                                                                    : "eio");
                         });

TEST(AdmInit, MakesANodeTheJobsCanRun) {
  TempNode t;
  std::string dir = t.base() + "node";
  std::string out;
  ASSERT_EQ(
      0, run_in(t.base(),
                "init " + shell_quote(dir) +
                    " -address 2:250/1.0 -address 1:100/99 -name 'Order Desk'",
                &out))
      << out;
  EXPECT_TRUE(t.exists("node/netmail"));
  EXPECT_FALSE(t.exists("node/velmora.sem"));
  std::string config = t.read("node/velmora.data");
  // Comparing the result of find with 0 demands that the file begins with this line, which names
  // the directory as it was given to init.
  EXPECT_EQ(0u, config.find(";   Velmorant Configuration File " + dir +
                            "/velmora.data\n"));
  // The first address given is the primary one: written first; one
  // without a point is point 0.
  EXPECT_NE(std::string::npos,
            config.find("address 2:250/1.0\naddress 1:100/99.0\n"))
      << config;
  EXPECT_NE(std::string::npos, config.find("\nname Order Desk\n"));
  EXPECT_EQ(0u,
            t.read("node/gamelist.data").find("; Quivarin Game List File\n"));

  // A node with no game yet: only the warning about the empty list; the
  // in job runs on it and makes the user file.
  EXPECT_EQ(1, run_in(t.base(), "check -path " + shell_quote(dir + "/"), &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("0 errors, 1 warnings")) << out;
  std::string in = "env -u VELMORA " + std::string(VELMORA_BIN) + " in -path " +
                   shell_quote(dir + "/") + " >/dev/null 2>&1";
  EXPECT_EQ(0, WEXITSTATUS(std::system(in.c_str())));
  EXPECT_TRUE(t.exists("node/user.data"));

  // A second init leaves the node as it is.
  t.append("node/velmora.data", "; mine\n");
  std::string mine = t.read("node/velmora.data");
  EXPECT_EQ(5, run_in(t.base(), "init " + shell_quote(dir), &out)) << out;
  EXPECT_EQ(mine, t.read("node/velmora.data"));
}

// The example node as shipped: sound, and its configuration in exactly
// the layout that config_write gives.
TEST(AdmExample, ExampleNodeChecksClean) {
  // Everything below works on a copy, so the shipped example is not changed by the test.
  TempNode t;
  fs::copy(std::string(VELMORA_SOURCE_DIR) + "/examples/node", t.base(),
           fs::copy_options::recursive);
  std::string out;
  EXPECT_EQ(0, run_in(t.base(), "check -path ./", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("3 messages, 3 waiting")) << out;

  config_open("./");
  int line = 0;
  ASSERT_EQ(RC_OK, config_read(t.base().c_str(), &line));
  // A second directory, so the written file does not replace the one it is compared with.
  // config_write is given a directory and nothing else: what it writes is the configuration that
  // config_read has just loaded, so config_close must come after it.
  TempNode w;
  ASSERT_EQ(RC_OK, config_write(w.base().c_str()));
  config_close();
  std::string shipped = t.read("velmora.data");
  std::string written = w.read("velmora.data");
  // Only the first line differs: it names the file written.
  ASSERT_NE(std::string::npos, written.find('\n'));
  EXPECT_EQ(";   Velmorant Configuration File ./velmora.data",
            shipped.substr(0, shipped.find('\n')));
  // Both sides are compared from their first line end onwards, which leaves out the one line that
  // carries a path.
  EXPECT_EQ(shipped.substr(shipped.find('\n')),
            written.substr(written.find('\n')));
}

#ifdef QUIVARIN_BIN
// Three turns of the example game through the real programs leave a node
// that check passes, with the players and answers the demo shows.
TEST(AdmExample, CheckStaysCleanThroughThreeTurns) {
  TempNode t;
  fs::copy(std::string(VELMORA_SOURCE_DIR) + "/examples/node", t.base(),
           fs::copy_options::recursive);
  // Runs a program inside the node and returns its exit status. The output of all steps is
  // appended to run.log, which is printed when a step fails.
  auto sh = [&](const std::string& cmd) {
    std::string full = "cd " + shell_quote(t.base()) + " && env -u VELMORA " +
                       cmd + " >>run.log 2>&1";
    return WEXITSTATUS(std::system(full.c_str()));
  };
  const std::string velmora = VELMORA_BIN, quivarin = QUIVARIN_BIN;
  ASSERT_EQ(0, sh(quivarin + " init games/andromeda/ -seed 42 -path ./"));
  // Later turns' mail arrives under the next free numbers, as a tosser
  // puts it there.
  auto next = [&] {
    // strtol reads the leading digits, so 12.msg counts as 12 and the next name is 13. A name that
    // does not begin with a digit counts as 0. The directory is read again for each message,
    // because the copy before it has taken a number.
    long top = 1;
    for (const auto& e : fs::directory_iterator(t.path("netmail")))
      top =
          std::max(top, std::strtol(e.path().filename().c_str(), nullptr, 10));
    return std::to_string(top + 1);
  };
  for (int turn = 1; turn <= 3; ++turn) {
    // The first turn uses the mail that ships with the node; turns 2 and 3 add one message from
    // each player.
    if (turn > 1)
      for (const char* who : {"ann", "bob", "cyd"})
        fs::copy_file(
            t.path("turns/" + std::to_string(turn) + "/" + who + ".msg"),
            t.path("netmail/" + next() + ".msg"));
    // One turn is these three steps in this order: take in the mail, play the turn, send out the
    // reports. Each needs what the one before it left, so a failure ends the test, while a
    // complaint from check is recorded and the next turn still runs.
    ASSERT_EQ(0, sh(velmora + " in -path ./")) << t.read("run.log");
    ASSERT_EQ(0, sh(quivarin + " turn games/andromeda/ -path ./"))
        << t.read("run.log");
    ASSERT_EQ(0, sh(velmora + " out -game Andromeda -path ./"))
        << t.read("run.log");
    std::string out;
    EXPECT_EQ(0, run_in(t.base(), "check -path ./", &out))
        << "turn " << turn << "\n"
        << out;
  }
  std::string out;
  EXPECT_EQ(0, run_in(t.base(), "show players -path ./", &out));
  for (const char* p : {"\"Sirius League\"   user 1 \"Ann Archer\"",
                        "\"Orion Compact\"   user 2 \"Bob Baxter\"",
                        "\"Vega Union\"      user 3 \"Cyd Corr\""})
    EXPECT_NE(std::string::npos, out.find(p)) << out;
  EXPECT_EQ(0, run_in(t.base(), "msgs -path ./", &out));
  EXPECT_NE(std::string::npos, out.find("-> Bob Baxter           1:100/5.0"))
      << out;
  EXPECT_NE(std::string::npos, out.find("-> Ann Archer           2:250/1.5"))
      << out;
}
#endif

TEST(AdmInstall, InstallsProgramsManPagesAndExamples) {
  // DESTDIR puts the whole installation below the temporary directory, so --prefix /usr ends up in
  // its usr/ and the real system is not touched.
  TempNode dest;
  std::string cmd = "DESTDIR=" + shell_quote(dest.base()) + " " +
                    VELMORA_CMAKE + " --install " +
                    shell_quote(VELMORA_BUILD_DIR) +
                    " --prefix /usr >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::vector<std::string> files = {
      "usr/bin/velmora",
      "usr/bin/velmoradm",
      "usr/share/man/man1/velmora.1",
      "usr/share/man/man1/velmoradm.1",
      "usr/share/man/man5/velmora.data.5",
      "usr/share/man/man6/quivarin.6",
      "usr/share/doc/velmorant/PLAYERS.md",
      "usr/share/doc/velmorant/copyright",
      "usr/share/doc/velmorant/engine/README.md",
      "usr/share/doc/velmorant/engine/RULES.md",
      "usr/share/doc/velmorant/examples/node/velmora.data",
      "usr/share/doc/velmorant/examples/node/games/andromeda/detail.data",
      "usr/share/doc/velmorant/examples/node/netmail/2.msg",
  };
#ifdef QUIVARIN_BIN
  files.push_back("usr/bin/quivarin");
#endif
  for (const auto& f : files) EXPECT_TRUE(dest.exists(f)) << f;
  EXPECT_EQ(0, access(dest.path("usr/bin/velmoradm").c_str(), X_OK));
  // The skip comes after the checks on the files, so a machine without man still tests the
  // installation itself.
  if (std::system("command -v man >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "man is not installed: the pages are not rendered";
  for (const char* page : {"man1/velmora.1", "man1/velmoradm.1",
                           "man5/velmora.data.5", "man6/quivarin.6"}) {
    // The page is rendered twice. The first time, 2>&1 before >/dev/null sends the warnings into
    // the pipe and drops the page, so one warning makes grep succeed and the command end with 1.
    // The second time the page itself must contain SEE ALSO, and that grep sets the exit status.
    std::string render = "man -l " +
                         shell_quote(dest.path("usr/share/man/") + page) +
                         " 2>&1 >/dev/null | grep -q . && exit 1; man -l " +
                         shell_quote(dest.path("usr/share/man/") + page) +
                         " | grep -q 'SEE ALSO'";
    EXPECT_EQ(0, std::system(render.c_str())) << page;
  }
}

TEST(AdmCli, CommandLineErrors) {
  TempNode t;
  const char* bad[] = {"",
                       "-path nowhere/",
                       "frobnicate",
                       "init",
                       "check extra",
                       "msgs x",
                       "show",
                       "pack a b",
                       "password",
                       "password clear",
                       "password show 1",
                       "password clear 1 2",
                       "check -address 2:1/1",
                       "init d -address 2:250",
                       "init d -address 2:250/1.0x",
                       "init d -address -2:250/1.0",
                       "init d -address 2:250/65536",
                       "init d -address 2:250/1.0,2:250/2.0",
                       "init d -address"};
  for (const char* args : bad) {
    std::string out;
    EXPECT_EQ(10, run_in(t.base(), args, &out)) << args << "\n" << out;
  }
  std::string out;
  // A value that is no address is named.
  EXPECT_EQ(10, run_in(t.base(), "init d -address 2:250", &out));
  EXPECT_NE(std::string::npos, out.find("-address \"2:250\" is not an address"))
      << out;
  EXPECT_FALSE(t.exists("d"));
  EXPECT_EQ(0, run_in(t.base(), "?", &out));
  EXPECT_NE(std::string::npos, out.find("usage: velmoradm init")) << out;
  // Run bare, it says what it takes.
  EXPECT_EQ(10, run_in(t.base(), "", &out));
  EXPECT_NE(std::string::npos, out.find("velmoradm: no command given\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("usage: velmoradm init")) << out;
}

// A -path that names no node is said so, not shown as an empty node.
TEST(AdmShow, ABasePathWithNoNodeIsAnError) {
  TempNode t;
  t.mkdir("empty");
  const std::string base = t.base() + "empty/";
  for (const char* what : {"users", "players", "fleets", "joins", "orders",
                           "reports", "players Andromeda"}) {
    std::string out;
    EXPECT_EQ(
        3, run_in(t.base(),
                  std::string("show ") + what + " -path " + shell_quote(base),
                  &out))
        << what << "\n"
        << out;
    EXPECT_EQ("velmoradm: no node at " + base + ": " + base +
                  "velmora.data is missing (velmoradm init makes a node; "
                  "-path names another)\n",
              out)
        << what;
  }
  EXPECT_TRUE(fs::is_empty(base));
}

}  // namespace
