// The netmail session over a real *.MSG directory, with the configuration
// built through its setters.
#include "iomsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "fileio.h"
#include "journal.h"
#include "msgfile.h"
#include "msglib.h"
#include "posixre.h"
#include "tempnode.h"

namespace {

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    node.mkdir("netmail");
    config_open(node.base().c_str());
    config_setname("Order Desk");
    config_setnetmail(node.path("netmail").c_str());
    // Added first = written first in the file = the primary address.
    config_addaka(2, 250, 1, 0);
    config_addaka(2, 250, 1, 5);
    config_addaka(3, 30, 3, 0);
  }
  void TearDown() override {
    iomsg_close();
    config_close();
    common_fopen = saved_fopen;
    fio_hook = nullptr;
    journal_abort();
  }
  void put(int number, const MsgFile& f) {
    node.write("netmail/" + std::to_string(number) + ".msg", make_msg(f));
  }
  std::string file(int number) const {
    return node.read("netmail/" + std::to_string(number) + ".msg");
  }
  // An order message from Ann at 2:250/7 to the desk at 2:250/1.
  static MsgFile order(const std::string& to = "Order Desk",
                       const std::string& text = "join\r") {
    MsgFile f;
    f.from = "Ann";
    f.to = to;
    f.subject = "Alpha";
    f.orig_net = 250;
    f.orig_node = 7;
    f.dest_net = 250;
    f.dest_node = 1;
    f.text = text;
    return f;
  }
  // The numbers of the messages the session finds, past those it passes
  // over with a reason.
  std::vector<int> found() {
    std::vector<int> v;
    for (int rc = iomsg_first(); rc != 2; rc = iomsg_next()) {
      char subj[kIomsgGameSize];
      if (rc == 0) v.push_back(std::atoi(iomsg_getgame(subj)));
    }
    return v;
  }
  // iomsg_next past the messages passed over with a reason.
  static int next_found() {
    int rc;
    while ((rc = iomsg_next()) == 1) {
    }
    return rc;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> v;
    for (char* l = iomsg_firstline(); l; l = iomsg_nextline()) {
      v.push_back(l);
      std::free(l);
    }
    return v;
  }

  TempNode node;
  common_fopen_fn saved_fopen = common_fopen;
};

}  // namespace

TEST_F(Session, OpenAnswersItsCodes) {
  config_close();  // no address at all
  EXPECT_EQ(2, iomsg_open());
  config_addaka(2, 250, 1, 0);
  config_setnetmail(node.path("nothere").c_str());
  EXPECT_EQ(3, iomsg_open());
  config_setnetmail(node.path("netmail").c_str());
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(2, iomsg_first());
  EXPECT_EQ(2, iomsg_next());
  EXPECT_EQ(0, iomsg_close());
  EXPECT_TRUE(std::filesystem::is_empty(node.path("netmail")));
}

TEST_F(Session, FindsOnlyMessagesMeantForTheDesk) {
  // The subject carries the message's own number, to see which are found.
  auto put_as = [&](int n, MsgFile f) {
    f.subject = std::to_string(n);
    put(n, f);
  };
  put_as(2, order("ORDER DESK"));                  // found: name in any case
  put_as(3, order("Order Desk", "\x01TOPT 7\r"));  // point 7 is not ours
  MsgFile rcvd = order();
  rcvd.attr = 0x0004;
  put_as(4, rcvd);  // received already
  put_as(5, order("Somebody Else"));
  node.write("netmail/6.MSG", make_msg(order()));      // listed, cannot be read
  node.write("netmail/7.msg", std::string(100, 'x'));  // shorter than a header
  put_as(8, order("order desk", "\x01TOPT 5\rjoin\r"));  // found: our point
  put_as(9, order("Order Desk", "\x01INTL 1:250/1 2:250/7\r"));  // zone 1
  MsgFile aka3 = order("Order Desk", "\x01INTL 3:30/3 2:250/7\r");
  aka3.dest_net = 30;  // nets and nodes come from the header
  aka3.dest_node = 3;
  put_as(10, aka3);  // found: 3:30/3.0
  MsgFile half = aka3;
  half.dest_net = 250;
  half.dest_node = 1;
  put_as(12, half);  // 3:250/1.0 is not ours
  MsgFile other = order();
  other.dest_node = 2;
  put_as(11, other);  // 2:250/2 is not ours
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ((std::vector<int>{2, 8, 10}), found());
  iomsg_close();  // a new run: what the scan took is offered again
  ASSERT_EQ(0, iomsg_open());

  ASSERT_EQ(0, iomsg_first());
  char name[kIomsgNameSize];
  EXPECT_STREQ("Ann", iomsg_getfromname(name));
  fidoaddr from = iomsg_getfromaddr();
  fidoaddr to = iomsg_gettoaddr();
  // Without INTL both zones are the primary address's zone.
  EXPECT_EQ((std::vector<int>{2, 250, 7, 0}),
            (std::vector<int>{from.zone, from.net, from.node, from.point}));
  EXPECT_EQ((std::vector<int>{2, 250, 1, 0}),
            (std::vector<int>{to.zone, to.net, to.node, to.point}));
  ASSERT_EQ(0, next_found());
  EXPECT_EQ(5, iomsg_gettoaddr().point);
}

TEST_F(Session, LinesAreCutAtCrLfAndLf) {
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"A\r\nB\nC", {"A", "B", "C"}},
      {"A\rB\r", {"A", "B"}},
      {"A\r\rB", {"A", "", "B"}},
      {"\x01MSGID: 1:1/1 1\r--- x\r", {"\x01MSGID: 1:1/1 1", "--- x"}},
      {"\n", {""}},
      {"", {}},
  };
  int n = 2;
  for (auto& c : cases) put(n++, order("Order Desk", c.text));
  ASSERT_EQ(0, iomsg_open());
  int rc = iomsg_first();
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.want, lines());
    EXPECT_EQ(nullptr, iomsg_nextline());  // stays at the end
    rc = iomsg_next();
  }
  EXPECT_EQ(2, rc);
}

TEST_F(Session, PostedReplyHasTheExactLayout) {
  ASSERT_EQ(0, iomsg_open());
  fidoaddr from{2, 250, 1, 0};
  fidoaddr to{1, 100, 5, 3};
  ASSERT_EQ(0, iomsg_post(from, "Ann", to, "Reply to orders for game \"Alpha\"",
                          0x0101, "You joined.\rTurn 3.\r"));
  ASSERT_TRUE(node.exists("netmail/2.msg"));  // never 1.msg
  const std::string got = file(2);
  ASSERT_GE(got.size(), 190u);

  // Date and serial are the only free parts; check their form, then the
  // whole file byte for byte.
  std::string date = got.substr(144, 20);
  EXPECT_TRUE(
      re_match(date.substr(0, 19),
               "[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
               " [0-9]{2}  [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  EXPECT_EQ('\0', date[19]);
  std::vector<std::string> sm;
  std::string text = got.substr(190);
  ASSERT_TRUE(
      re_match(text, "\x01MSGID: 2:250/1\\.0 ([0-7][0-9a-f]{7})\r.*", &sm));
  MsgFile want;
  want.from = "Velmorant/LX 1.01";
  want.to = "Ann";
  want.subject = "Reply to orders for game \"Alpha\"";
  want.date = date.substr(0, 19);
  want.dest_node = 5;
  want.orig_node = 1;
  want.orig_net = 250;
  want.dest_net = 100;
  want.attr = 0x0002;  // crash; direct goes on the FLAGS line
  want.text = "\x01MSGID: 2:250/1.0 " + sm[1] +
              "\r\x01INTL 1:100/5 2:250/1\r\x01TOPT 3\r\x01"
              "FLAGS DIR\r"
              "You joined.\rTurn 3.\r";
  std::string bytes = make_msg(want);
  EXPECT_EQ(bytes.size(), got.size());
  for (size_t i = 0; i < std::min(bytes.size(), got.size()); ++i)
    ASSERT_EQ(bytes[i], got[i]) << "first difference at offset " << i;
}

TEST_F(Session, ReplyAttributesFollowTheMaskBits) {
  ASSERT_EQ(0, iomsg_open());
  // Bit n of the mask is flag n: crash att hld frq upd kil pvt loc dir era
  // rcv snt; dir and era go on the FLAGS line.
  const int word[12] = {0x0002, 0x0010, 0x0200, 0x0800, 0x8000, 0x0080,
                        0x0001, 0x0100, 0,      0,      0x0004, 0x0008};
  fidoaddr a{2, 250, 7, 0};
  for (int bit = 0; bit < 12; ++bit) {
    SCOPED_TRACE(bit);
    ASSERT_EQ(0, iomsg_post(a, "Ann", a, "x", 1 << bit, "t\r"));
    MsgFile f = parse_msg(file(2 + bit));
    EXPECT_EQ(word[bit], f.attr);
    bool flags = f.text.find(
                     "\x01"
                     "FLAGS") != std::string::npos;
    EXPECT_EQ(bit == 8 || bit == 9, flags);
    if (bit == 8) {
      EXPECT_NE(std::string::npos, f.text.find("\x01"
                                               "FLAGS DIR\r"));
    }
    if (bit == 9) {
      EXPECT_NE(std::string::npos, f.text.find("\x01"
                                               "FLAGS KFS\r"));
    }
  }
  ASSERT_EQ(0, iomsg_post(a, "Ann", a, "x", 0xFFFF, "t\r"));
  EXPECT_EQ(0x8B9F, parse_msg(file(14)).attr);
}

TEST_F(Session, RepliesPostedDuringTheScanAreNotTakenAsOrders) {
  put(2, order());
  ASSERT_EQ(0, iomsg_open());
  ASSERT_EQ(0, iomsg_first());
  // A reply to a user who shares the desk's name, at the desk's address.
  fidoaddr desk{2, 250, 1, 0};
  ASSERT_EQ(0, iomsg_post(desk, "Order Desk", desk, "x", 0, "join\r"));
  ASSERT_TRUE(node.exists("netmail/3.msg"));
  EXPECT_EQ(2, iomsg_next());
}

namespace {
// The journals made, by their paths.
std::vector<std::string> g_journals;
int note_journals(fio_kind kind, const char* path) {
  if (kind == FIO_CREATE && std::strstr(path, "velmora.journal"))
    g_journals.push_back(path);
  return 0;
}
int nowrite_hook(fio_kind kind, const char*) {
  return kind == FIO_CREATE || kind == FIO_WRITE ? EACCES : 0;
}
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : std::filesystem::directory_iterator(dir))
    v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST_F(Session, ReceivedMessagesArePassedOverNextRun) {
  put(2, order("Order Desk", "\x01PID: x\rjoin\r"));
  put(3, order());
  ASSERT_EQ(0, iomsg_open());
  ASSERT_EQ(0, iomsg_first());
  // The mark is two bytes in place: the message stays as its sender
  // wrote it, and nothing is left beside it. Outside a run it is a run of
  // its own, with its journal in the area.
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    std::string before = file(n);
    g_journals.clear();
    fio_hook = note_journals;
    EXPECT_EQ(0, iomsg_rcvd());
    fio_hook = nullptr;
    EXPECT_EQ(
        std::vector<std::string>{node.path("netmail/velmora.journal.new")},
        g_journals);
    EXPECT_EQ((std::vector<std::string>{"2.msg", "3.msg"}),
              names_in(node.path("netmail")));
    std::string after = file(n);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(0x0004, msgfile::get16(after, msgfile::kAttrAt));
    after[msgfile::kAttrAt] = before[msgfile::kAttrAt];
    EXPECT_EQ(before, after);
    if (n == 2) {
      ASSERT_EQ(0, iomsg_next());
    }
  }
  iomsg_close();

  // Closing reads only: nothing changes; the next run finds nothing.
  std::string two = file(2);
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(2, iomsg_first());
  iomsg_close();
  EXPECT_EQ(two, file(2));
}

TEST_F(Session, FailuresAreReportedAndLoseNothing) {
  put(2, order());
  ASSERT_EQ(0, iomsg_open());
  ASSERT_EQ(0, iomsg_first());
  std::string before = file(2);
  fio_hook = nowrite_hook;
  EXPECT_EQ(3, iomsg_rcvd());
  EXPECT_EQ(before, file(2));
  fidoaddr a{2, 250, 7, 0};
  EXPECT_EQ(3, iomsg_post(a, "Ann", a, "x", 0, "t\r"));
  fio_hook = nullptr;
  EXPECT_EQ((std::vector<std::string>{"2.msg"}),
            names_in(node.path("netmail")));
  // The message is still there to be taken by the next run.
  iomsg_close();
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(0, iomsg_first());
}

TEST_F(Session, AMessageThatIsASymbolicLinkIsPassedOverAndNeverWritten) {
  node.write("elsewhere", make_msg(order()));
  const std::string target = node.read("elsewhere");
  std::filesystem::create_symlink(node.path("elsewhere"),
                                  node.path("netmail/2.msg"));
  MsgFile f = order();
  f.subject = "3";
  put(3, f);
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(1, iomsg_first());  // found, but a link
  EXPECT_EQ(2, iomsg_number());
  // The mark would not go through it: it is left out, and said so.
  EXPECT_EQ(0, iomsg_rcvd());
  EXPECT_EQ(2, iomsg_unmarked(0));
  EXPECT_EQ(0, iomsg_next());
  EXPECT_EQ(3, iomsg_number());
  EXPECT_EQ(2, iomsg_next());
  iomsg_close();
  EXPECT_EQ(target, node.read("elsewhere"));
}

// Each message file is met once in a run, however many listings or names
// it has; those the sysop should hear of are passed over with their
// reason, once per run, and again in the next run.
TEST_F(Session, EachFileIsOfferedOrNamedOncePerRun) {
  auto put_as = [&](int n, MsgFile f) {
    f.subject = std::to_string(n);
    put(n, f);
  };
  auto link = [&](int from, const std::string& to) {
    std::filesystem::create_hard_link(
        node.path("netmail/" + std::to_string(from) + ".msg"),
        node.path("netmail/" + to));
  };
  put_as(3, order("Order Desk", "\x01TOPT 7\r"));  // a point not ours
  MsgFile rcvd = order();
  rcvd.attr = 0x0004;
  put_as(4, rcvd);                                      // silent: received
  put_as(5, order("Somebody Else"));                    // silent: not to us
  node.write("netmail/6.MSG", make_msg(order()));       // silent: no 6.msg
  node.write("netmail/7.msg", file(3).substr(0, 187));  // no attribute word
  node.write("netmail/07.msg", "");                     // 7 listed again
  node.mkdir("netmail/9.msg");                          // cannot be read
  node.write("netmail/09.msg", make_msg(order()));      // 9 listed again
  put_as(11, order());
  link(11, "12.msg");                          // 11 under a second name
  link(3, "13.msg");                           // and 3
  node.write("netmail/14.msg.bak", file(11));  // silent: no 14.msg
  put_as(15, order());
  node.write("netmail/015.msg", file(15));  // 15 listed again
  link(7, "16.msg");                        // the short one again

  // (answer, reason, number): 0 for a message offered, by its subject.
  using Met = std::vector<std::vector<int>>;
  auto scan = [] {
    Met met;
    for (int rc = iomsg_first(); rc != 2; rc = iomsg_next()) {
      int number = 0;
      int reason = iomsg_passedover(&number);
      char subj[kIomsgGameSize];
      if (rc == 0) number = std::atoi(iomsg_getgame(subj));
      met.push_back({rc, reason, number});
      if (met.size() > 20) break;
    }
    return met;
  };
  const Met want = {{1, IOMSG_NOTOURS, 3},
                    {1, IOMSG_SHORT, 7},
                    {1, IOMSG_UNREADABLE, 9},
                    {0, 0, 11},
                    {0, 0, 15}};
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(want, scan());
  EXPECT_EQ(Met{}, scan());  // the same run scanning again
  iomsg_close();
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(want, scan());
}

// The highest possible number leaves none for a reply; one below it
// leaves one.
TEST_F(Session, AnAreaAtTheLastNumberSaysSo) {
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(0, iomsg_nonumberleft());  // empty
  iomsg_close();
  put(2147483646, order());
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(0, iomsg_nonumberleft());
  iomsg_close();
  put(2147483647, order("Somebody Else"));
  ASSERT_EQ(0, iomsg_open());
  EXPECT_EQ(2147483647, iomsg_nonumberleft());
}

TEST_F(Session, InARunPostsAndMarksWaitForTheCommit) {
  put(2, order());
  put(3, order());
  MsgFile hw = order("Tosser");
  hw.reply_to = 9;  // the highwater mark of 1.msg
  put(1, hw);
  ASSERT_EQ(0, iomsg_open());
  node.write("netmail/10.msg", "");  // appeared after the scan: stepped over
  const std::vector<std::string> before = names_in(node.path("netmail"));
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  fidoaddr a{2, 250, 7, 0};

  journal_savepoint();
  ASSERT_EQ(0, iomsg_first());
  ASSERT_EQ(0, iomsg_post(a, "Ann", a, "lost", 0, "rolled back\r"));
  ASSERT_EQ(0, iomsg_rcvd());
  journal_rollback();

  journal_savepoint();
  ASSERT_EQ(0, iomsg_next());
  ASSERT_EQ(0, iomsg_post(a, "Ann", a, "one", 0, "first\r"));
  ASSERT_EQ(0, iomsg_post(a, "Ann", a, "two", 0x0100, "second\r"));
  ASSERT_EQ(0, iomsg_rcvd());
  journal_release();
  EXPECT_EQ(before, names_in(node.path("netmail")));
  EXPECT_EQ(0, msgfile::get16(file(3), msgfile::kAttrAt));
  iomsg_close();  // the run still needs the area for its commit

  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(
      0, msgfile::get16(file(2), msgfile::kAttrAt));  // its message rolled back
  EXPECT_EQ(0x0004, msgfile::get16(file(3), msgfile::kAttrAt));
  std::vector<std::string> want = before;
  want.insert(want.end(), {"11.msg", "12.msg"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, names_in(node.path("netmail")));
  EXPECT_EQ("one", parse_msg(file(11)).subject);
  MsgFile two = parse_msg(file(12));
  EXPECT_EQ("two", two.subject);
  EXPECT_NE(std::string::npos, two.text.find("\x01"
                                             "FLAGS DIR\r"))
      << two.text;
  EXPECT_TRUE(two.text.ends_with("second\r"));
}

// An area at the highest message number has room for one more post: the
// post after it fails at once, not the run's commit.
TEST_F(Session, InARunAPostWithoutANumberLeftFailsAtOnce) {
  put(2147483646, order());
  ASSERT_EQ(0, iomsg_open());
  ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
  fidoaddr a{2, 250, 7, 0};
  EXPECT_EQ(0, iomsg_post(a, "Ann", a, "r", 0, "one\r"));
  EXPECT_EQ(3, iomsg_post(a, "Ann", a, "r", 0, "two\r"));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_TRUE(parse_msg(file(2147483647)).text.ends_with("\rone\r"));
}

namespace {
// Another program takes the name just before the commit gives it.
int take_the_name(fio_kind kind, const char* path) {
  if ((kind == FIO_LINK || kind == FIO_RENAME) &&
      std::string(path).ends_with("/4.msg")) {
    std::FILE* f = std::fopen(path, "w");
    if (f) std::fclose(f);
  }
  return 0;
}
// The same on a filesystem that cannot rename without replacing.
int take_the_name_no_rename(fio_kind kind, const char* path) {
  if (kind == FIO_RENAME && std::string(path).ends_with(".msg")) return EINVAL;
  return take_the_name(kind, path);
}
}  // namespace

TEST_F(Session, ANameTakenBeforeTheLinkSendsTheReplyToTheNextFreeNumber) {
  for (fio_hook_fn hook : {take_the_name, take_the_name_no_rename}) {
    SCOPED_TRACE(hook == take_the_name ? "rename" : "link");
    for (const std::string& name : names_in(node.path("netmail")))
      node.remove("netmail/" + name);
    put(2, order());
    put(3, order());
    ASSERT_EQ(0, iomsg_open());
    ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
    fidoaddr a{2, 250, 7, 0};
    journal_savepoint();
    ASSERT_EQ(0, iomsg_first());
    ASSERT_EQ(0, iomsg_rcvd());
    ASSERT_EQ(0, iomsg_post(a, "Ann", a, "r", 0, "reply\r"));
    journal_release();
    const std::string two = file(2);
    fio_hook = hook;
    EXPECT_EQ(RC_OK, journal_commit());
    fio_hook = nullptr;
    iomsg_close();
    EXPECT_NE(two, file(2));  // marked: the run stands
    EXPECT_EQ("", file(4));   // the other program's file stays
    EXPECT_NE(std::string::npos, file(5).find("reply"));
    EXPECT_EQ((std::vector<std::string>{"2.msg", "3.msg", "4.msg", "5.msg"}),
              names_in(node.path("netmail")));
  }
}

namespace {
// What happens to message 2 while the run holds it: the change is made at
// one moment of the run.
enum class Moment { kBeforeRcvd, kBeforeCommit, kAtTheCommit };
enum class Change { kNone, kReplaced, kRemoved, kLinked, kMovedBack };
struct Swap {
  std::string dir;
  Change change = Change::kNone;
  bool done = false;
  void run() {
    if (done) return;
    done = true;
    const std::string name = dir + "/2.msg";
    const std::string away = dir + "/2.away";
    if (change == Change::kNone) return;
    std::rename(name.c_str(), away.c_str());
    if (change == Change::kReplaced) {
      MsgFile f;
      f.from = "Newcomer";
      f.to = "Order Desk";
      f.subject = "new";
      f.dest_net = 250;
      f.dest_node = 1;
      std::FILE* out = std::fopen(name.c_str(), "wb");
      std::string bytes = make_msg(f);
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    } else if (change == Change::kLinked) {
      ASSERT_EQ(0, ::symlink(away.c_str(), name.c_str()));
    } else if (change == Change::kMovedBack) {
      std::rename(away.c_str(), name.c_str());
    }
  }
};
Swap swap;
// The commit's first write-class call: its notes are taken by then.
int swap_at_the_commit(fio_kind, const char*) {
  swap.run();
  return 0;
}
}  // namespace

// The mark goes to the file the message was read from, or to none: a file
// that has come under its name since is left unmarked for the next run,
// and the commit goes on without that mark and says which message it
// left. Once the commit has taken hold of the file that was read (its
// first write-class call comes after), the mark goes to that file,
// wherever it went, and the file under the name is still left alone.
TEST_F(Session, InARunTheMarkGoesOnlyToTheFileThatWasRead) {
  const struct {
    Moment moment;
    Change change;
    bool marked;  // the file that was read is marked received
  } cases[] = {
      {Moment::kBeforeRcvd, Change::kNone, true},
      {Moment::kBeforeRcvd, Change::kReplaced, false},
      {Moment::kBeforeRcvd, Change::kRemoved, false},
      {Moment::kBeforeRcvd, Change::kLinked, false},
      {Moment::kBeforeCommit, Change::kReplaced, false},
      {Moment::kBeforeCommit, Change::kRemoved, false},
      {Moment::kBeforeCommit, Change::kLinked, false},
      {Moment::kBeforeCommit, Change::kMovedBack, true},
      {Moment::kAtTheCommit, Change::kReplaced, true},
      {Moment::kAtTheCommit, Change::kRemoved, true},
      {Moment::kAtTheCommit, Change::kLinked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.moment)) + " " +
                 std::to_string(static_cast<int>(c.change)));
    node.remove("netmail");
    node.mkdir("netmail");
    put(2, order());
    put(3, order());
    const std::string read2 = file(2);
    swap = Swap{node.path("netmail"), c.change};
    ASSERT_EQ(0, iomsg_open());
    ASSERT_EQ(RC_OK, journal_begin(node.base().c_str(), nullptr));
    fidoaddr a{2, 250, 7, 0};
    for (int rc = iomsg_first(); rc == 0; rc = next_found()) {
      journal_savepoint();
      const bool two = iomsg_number() == 2;
      if (two && c.moment == Moment::kBeforeRcvd) swap.run();
      ASSERT_EQ(0, iomsg_reply(a, "Ann", a, "r", 0, "answer\r"));
      ASSERT_EQ(0, iomsg_rcvd());
      journal_release();
    }
    iomsg_close();
    if (c.moment == Moment::kBeforeCommit) swap.run();
    const std::string now2 = file(2);  // what stands under the name then
    fio_hook = swap_at_the_commit;
    ASSERT_EQ(RC_OK, journal_commit());
    fio_hook = nullptr;
    EXPECT_TRUE(swap.done);
    EXPECT_EQ(0x0004, msgfile::get16(file(3), msgfile::kAttrAt));
    // Both replies stand: each message read was answered.
    EXPECT_TRUE(parse_msg(file(4)).text.ends_with("answer\r"));
    EXPECT_TRUE(parse_msg(file(5)).text.ends_with("answer\r"));
    const bool moved =
        c.change != Change::kNone && c.change != Change::kMovedBack;
    std::string read_now =
        node.read(moved ? "netmail/2.away" : "netmail/2.msg");
    ASSERT_EQ(read2.size(), read_now.size());
    EXPECT_EQ(c.marked ? 0x0004 : 0,
              msgfile::get16(read_now, msgfile::kAttrAt));
    read_now[msgfile::kAttrAt] = read2[msgfile::kAttrAt];
    EXPECT_EQ(read2, read_now);  // the mark alone
    // What came under the name is as it was: never marked.
    if (moved && c.moment != Moment::kAtTheCommit) {
      EXPECT_EQ(now2, file(2));
    } else if (moved && c.change == Change::kReplaced) {
      EXPECT_EQ(0, msgfile::get16(file(2), msgfile::kAttrAt));
    } else if (moved && c.change == Change::kRemoved) {
      EXPECT_EQ("", file(2));
    }
    // Said when the mark was left out.
    EXPECT_EQ(c.marked ? 0 : 2, iomsg_unmarked(0));
    EXPECT_EQ(0, iomsg_unmarked(1));
    struct stat st;
    EXPECT_EQ(c.change == Change::kLinked,
              ::lstat(node.path("netmail/2.msg").c_str(), &st) == 0 &&
                  S_ISLNK(st.st_mode));
  }
}

namespace {
int opens = 0;  // every file open of the session, counted
std::FILE* counting_fopen(const char* name, const char* mode) {
  ++opens;
  return std::fopen(name, mode);
}
}  // namespace

TEST_F(Session, BigAreaIsScannedOnceWithRepliesOnTheWay) {
  // 5000 messages, every 50th for the desk, every 700th unreadable; each
  // one found gets a reply and is marked received during the scan.
  const int kCount = 5000;
  std::vector<int> want;
  for (int n = 2; n < 2 + kCount; ++n) {
    MsgFile f = order(n % 50 == 0 ? "Order Desk" : "Somebody Else");
    f.subject = std::to_string(n);
    if (n % 700 == 0) {  // listed, but no file that can be read
      node.mkdir("netmail/" + std::to_string(n) + ".msg");
      continue;
    }
    put(n, f);
    if (n % 50 == 0) want.push_back(n);
  }
  ASSERT_EQ(0, iomsg_open());
  common_fopen = counting_fopen;
  opens = 0;
  std::vector<int> got;
  fidoaddr desk{2, 250, 1, 0};
  for (int rc = iomsg_first(); rc != 2; rc = iomsg_next()) {
    if (rc == 1) continue;  // the unreadable ones
    char subj[kIomsgGameSize];
    got.push_back(std::atoi(iomsg_getgame(subj)));
    ASSERT_EQ(0, iomsg_post(desk, "Ann", iomsg_getfromaddr(), "r", 0, "ok\r"));
    ASSERT_EQ(0, iomsg_rcvd());
  }
  EXPECT_EQ(want, got);
  // One open per message read, a few per reply and per mark: nothing is
  // read again, and the replies at the end are not read through.
  EXPECT_LE(opens, kCount + 4 * static_cast<int>(got.size())) << opens;
  common_fopen = saved_fopen;
  iomsg_close();
  ASSERT_EQ(0, iomsg_open());
  EXPECT_TRUE(found().empty());
  EXPECT_TRUE(node.exists(
      "netmail/" + std::to_string(2 + kCount + got.size() - 1) + ".msg"));
}
