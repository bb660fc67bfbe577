// The netmail record, its conversions and the *.MSG area. Stored files are
// built and taken apart with msgfile.h, not with the code under test.
#include "msglib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio.h"
#include "msgfile.h"
#include "posixre.h"
#include "tempnode.h"

namespace {

struct MsgDel {
  void operator()(msg* m) const { msg_old(m); }
};
using MsgPtr = std::unique_ptr<msg, MsgDel>;

MsgPtr new_msg() {
  MsgPtr m(msg_new());
  EXPECT_NE(nullptr, m);
  return m;
}

std::string text_of(const msg* m) {
  char* t = msg_gettext(m);
  std::string s = t ? t : "<none>";
  std::free(t);
  return s;
}

std::string from_of(const msg* m) {
  char b[kMsgNameSize];
  return msg_getfromname(b, m);
}

std::time_t local(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = 0;
  return std::mktime(&t);
}

// A node directory with a netmail area "netmail" in it.
class Area : public ::testing::Test {
 protected:
  void SetUp() override {
    node.mkdir("netmail");
    dir = node.path("netmail");
    msg_init(&base, 2);
  }
  void TearDown() override {
    if (area) msg_close(area);
    common_fopen = saved_fopen;
    fio_hook = nullptr;
  }
  void put(const std::string& name, const MsgFile& f) {
    node.write("netmail/" + name, make_msg(f));
  }
  void open() {
    if (area) msg_close(area);
    area = msg_open(dir.c_str());
    ASSERT_NE(nullptr, area);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(dir))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // Numbers read by a full forward scan; unreadable ones show as -n.
  std::vector<int> scan() {
    std::vector<int> seen;
    MsgPtr m = new_msg();
    int rc = msg_first(m.get(), area);
    while (rc != 1) {
      seen.push_back(rc == 0 ? msg_getnumber(m.get()) : -1);
      rc = msg_next(m.get(), area);
    }
    return seen;
  }
  MsgFile simple(const std::string& from) {
    MsgFile f;
    f.from = from;
    f.to = "Order Desk";
    f.subject = "alpha";
    f.text = "hello\r";
    return f;
  }

  TempNode node;
  std::string dir;
  msg_base base{};
  msg_area* area = nullptr;
  common_fopen_fn saved_fopen = common_fopen;
};

}  // namespace

// ---- Record ----

TEST(MsgRecord, NewIsEmptyAndSettersKeepWithinTheFields) {
  MsgPtr m = new_msg();
  EXPECT_EQ(0, msg_getnumber(m.get()));
  EXPECT_EQ("", from_of(m.get()));
  fidoaddr a = msg_gettoaddr(m.get());
  EXPECT_EQ(0, a.zone + a.net + a.node + a.point);
  EXPECT_EQ(0, msg_getdatetime(m.get()));
  EXPECT_EQ(nullptr, msg_gettext(m.get()));
  EXPECT_EQ(0, msg_getrcvd(m.get()));

  msg_setfromname(m.get(), std::string(40, 'n').c_str());
  EXPECT_EQ(std::string(35, 'n'), from_of(m.get()));
  msg_setsubject(m.get(), std::string(80, 's').c_str());
  char subj[kMsgSubjectSize];
  EXPECT_EQ(std::string(71, 's'), msg_getsubject(subj, m.get()));
  msg_settoaddr(m.get(), 1, 100, 5, 3);
  a = msg_gettoaddr(m.get());
  EXPECT_EQ(1, a.zone);
  EXPECT_EQ(100, a.net);
  EXPECT_EQ(5, a.node);
  EXPECT_EQ(3, a.point);

  msg_settext(m.get(), "one\rtwo");
  EXPECT_EQ("one\rtwo", text_of(m.get()));
  msg_settext(m.get(), "");
  EXPECT_EQ("", text_of(m.get()));  // empty text is still a text

  msg_setdirect(m.get(), 3);
  EXPECT_EQ(1, msg_getdirect(m.get()));
  msg_setdirect(m.get(), 2);  // only bit 0 counts
  EXPECT_EQ(0, msg_getdirect(m.get()));
}

TEST(MsgRecord, EachFlagSetterReachesItsOwnBit) {
  using setter = void (*)(msg*, int);
  using getter = int (*)(const msg*);
  struct {
    setter set;
    getter get;
    int word;  // header bit; 0 for the FLAGS-line pair
  } table[] = {
      {msg_setcrash, msg_getcrash, 0x0002},
      {msg_setattach, msg_getattach, 0x0010},
      {msg_sethold, msg_gethold, 0x0200},
      {msg_setfreq, msg_getfreq, 0x0800},
      {msg_setupdate, msg_getupdate, 0x8000},
      {msg_setkill, msg_getkill, 0x0080},
      {msg_setpvt, msg_getpvt, 0x0001},
      {msg_setlocal, msg_getlocal, 0x0100},
      {msg_setdirect, msg_getdirect, 0},
      {msg_seterase, msg_geterase, 0},
      {msg_setrcvd, msg_getrcvd, 0x0004},
      {msg_setsent, msg_getsent, 0x0008},
  };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    MsgPtr m = new_msg();
    table[i].set(m.get(), 1);
    for (int j = 0; j < 12; ++j) EXPECT_EQ(i == j, table[j].get(m.get()) == 1);
    // Flag n of the record is bit n of the mask.
    EXPECT_EQ(table[i].word, msg_attrout(1 << i));
    if (table[i].word) {
      EXPECT_EQ(1 << i, msg_attrin(table[i].word, ""));
    }
  }
}

// ---- Conversions ----

TEST(MsgConvert, AttributeWordKeepsOnlyTheBitsWithFlags) {
  int flags = msg_attrin(0xFFFF, "");
  EXPECT_EQ(0x0FFF & ~(MSG_DIRECT | MSG_ERASE), flags);
  EXPECT_EQ(0x8B9F, msg_attrout(flags));
  EXPECT_EQ(0, msg_attrout(MSG_DIRECT | MSG_ERASE));
}

TEST(MsgConvert, FlagsLineGivesDirectAndErase) {
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"\x01"
       "FLAGS KFS DIR\rbody",
       MSG_DIRECT | MSG_ERASE},
      {"body\r\x01"
       "FLAGS DIR\r",
       MSG_DIRECT},
      {"\x01"
       "FLAGS KFS\r",
       MSG_ERASE},
      {"\x01"
       "FLAGS KFS DIR",
       0},  // no CR after the line
      {"\x01"
       "FLAGS\r DIR KFS\r",
       0},  // words on the next line
      {"\x01"
       "FLAGS IMM\r\x01"
       "FLAGS DIR\r",
       0},  // only the first line counts
      {"no kludge DIR KFS\r", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, msg_attrin(0, c.text));
  }
}

TEST(MsgConvert, IntlFmptToptTakeTheirNumbers) {
  int from = 7, to = 7;
  msg_checkintl(&from, &to, "\x01INTL 1:100/5 2:250/1\r");
  EXPECT_EQ(2, from);
  EXPECT_EQ(1, to);

  from = to = 7;
  msg_checkintl(&from, &to, "no intl here\r");
  EXPECT_EQ(7, from);
  EXPECT_EQ(7, to);

  // One address: the sender's zone stays, even with spaces on later lines.
  msg_checkintl(&from, &to, "\x01INTL 3:1/1\rsome more text");
  EXPECT_EQ(7, from);
  EXPECT_EQ(3, to);
  msg_checkintl(&from, &to, "\x01INTL 4:1/1\nsend 5\n");  // LF ends it too
  EXPECT_EQ(7, from);
  EXPECT_EQ(4, to);

  EXPECT_EQ(3, msg_checkfmpt("x\r\x01"
                             "FMPT 3\r"));
  EXPECT_EQ(0, msg_checkfmpt("\x01TOPT 3\r"));
  EXPECT_EQ(12, msg_checktopt("\x01TOPT 12"));  // at the very end
  EXPECT_EQ(0, msg_checktopt("\x01TOPT"));
  EXPECT_EQ(0, msg_checktopt("\x01TOPT\n3 fleets\n"));
  EXPECT_EQ(0, msg_checktopt(""));
}

TEST(MsgConvert, OverlongNumbersInKludgesStayBounded) {
  int from = 0, to = 0;
  msg_checkintl(&from, &to,
                "\x01INTL 99999999999999999999:1/1 88888888888888888888:2/2\r");
  EXPECT_GT(to, 0);
  EXPECT_GT(from, 0);
  EXPECT_GT(msg_checkfmpt("\x01"
                          "FMPT 123456789012345678901234567890"),
            0);
}

TEST(MsgConvert, ParseDateReadsTheHeaderForm) {
  EXPECT_EQ(local(1997, 2, 5, 14, 3, 9), msg_parsedate("05 Mar 97  14:03:09"));
  EXPECT_EQ(local(2001, 11, 31, 23, 59, 0),
            msg_parsedate("31 Dec 101 23:59:00"));
  for (const char* bad : {"05 MAR 97  14:03:09", "05 March 97  14:03:09",
                          "Mar 97  14:03:09", "05 Mar 97  14 03 09", ""}) {
    SCOPED_TRACE(bad);
    std::time_t before = std::time(nullptr);
    std::time_t got = msg_parsedate(bad);
    EXPECT_GE(got, before);
    EXPECT_LE(got, std::time(nullptr));
  }
}

TEST(MsgConvert, MakeDateWritesNineteenCharacters) {
  char buf[kMsgDateSize + 4];
  std::memset(buf, 'x', sizeof buf);
  std::time_t before = std::time(nullptr);
  msg_makedate(buf);
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(19u, std::strlen(buf));
  EXPECT_EQ('x', buf[20]);  // nothing past the terminator
  EXPECT_TRUE(
      re_match(buf,
               "[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
               "Dec) [0-9][0-9]  [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  bool matches = false;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::time_t t = before; t <= after; ++t) {
    std::tm lt{};
    localtime_r(&t, &lt);
    char want[32];
    std::snprintf(want, sizeof want, "%02d %s %02d  %02d:%02d:%02d", lt.tm_mday,
                  months[lt.tm_mon], lt.tm_year % 100, lt.tm_hour, lt.tm_min,
                  lt.tm_sec);
    matches |= std::string(want) == buf;
  }
  EXPECT_TRUE(matches) << buf;
}

TEST(MsgConvert, StripLineCutsTheFirstKludgeLine) {
  char two[] = "a\r\x01MSGID: 1\rb\r\x01MSGID: 2\rc";
  EXPECT_EQ(1, msg_stripline(two, "\x01MSGID"));
  EXPECT_STREQ("a\rb\r\x01MSGID: 2\rc", two);
  char tail[] = "a\rb\x01PID: x";
  EXPECT_EQ(1, msg_stripline(tail, "\x01PID"));
  EXPECT_STREQ("a\rb", tail);
  char none[] = "a\rb\r";
  EXPECT_EQ(0, msg_stripline(none, "\x01PID"));
  EXPECT_STREQ("a\rb\r", none);
}

namespace {
std::string kludges_of(const msg* m) {
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(0, msg_addkludges(f, m));
  std::string s(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  EXPECT_EQ(s.size(), std::fread(s.data(), 1, s.size(), f));
  std::fclose(f);
  return s;
}
}  // namespace

TEST(MsgConvert, KludgeLinesOfAPointAcrossZones) {
  MsgPtr m = new_msg();
  msg_setfromaddr(m.get(), 2, 250, 1, 0);
  msg_settoaddr(m.get(), 1, 100, 5, 3);
  msg_setdirect(m.get(), 1);
  std::string k = kludges_of(m.get());
  ASSERT_TRUE(
      re_match(k,
               "\x01MSGID: 2:250/1\\.0 ([0-7][0-9a-f]{7})\r\x01INTL 1:100/5 "
               "2:250/1\r\x01TOPT 3\r\x01"
               "FLAGS DIR\r"))
      << k;
  // A new serial for every message written.
  EXPECT_NE(k, kludges_of(m.get()));

  // INTL within one zone too: a tosser of a node in two zones takes the
  // zones from INTL alone, and without it sent 21:1/5 to 2:1/5.
  msg_setfromaddr(m.get(), 2, 250, 1, 4);
  msg_settoaddr(m.get(), 2, 250, 9, 0);
  msg_setdirect(m.get(), 0);
  msg_seterase(m.get(), 1);
  EXPECT_TRUE(
      re_match(kludges_of(m.get()),
               "\x01MSGID: 2:250/1\\.4 [0-9a-f]{8}\r\x01INTL 2:250/9 2:250/1\r"
               "\x01"
               "FMPT 4\r\x01"
               "FLAGS KFS\r"));
  msg_seterase(m.get(), 0);
  msg_setfromaddr(m.get(), 21, 1, 100, 0);
  msg_settoaddr(m.get(), 21, 1, 5, 0);
  EXPECT_TRUE(re_match(
      kludges_of(m.get()),
      "\x01MSGID: 21:1/100\\.0 [0-9a-f]{8}\r\x01INTL 21:1/5 21:1/100\r"));
}

// A reply names the message it answers, so that mail readers thread it.
TEST(MsgConvert, ReplyLineFollowsTheMsgid) {
  MsgPtr m = new_msg();
  msg_setfromaddr(m.get(), 2, 250, 1, 0);
  msg_settoaddr(m.get(), 2, 250, 7, 0);
  msg_setreply(m.get(), "2:250/7 1234abcd");
  char got[kMsgIdSize];
  EXPECT_STREQ("2:250/7 1234abcd", msg_getreply(got, m.get()));
  EXPECT_TRUE(re_match(
      kludges_of(m.get()),
      "\x01MSGID: 2:250/1\\.0 [0-9a-f]{8}\r\x01REPLY: 2:250/7 1234abcd\r"
      "\x01INTL 2:250/7 2:250/1\r"));
  // No MSGID is longer than the field: one that is gives no REPLY line.
  msg_setreply(m.get(), std::string(kMsgIdSize, '1').c_str());
  EXPECT_STREQ("", msg_getreply(got, m.get()));
  EXPECT_EQ(std::string::npos, kludges_of(m.get()).find("REPLY"));
}

TEST(MsgConvert, MsgidOfAText) {
  const std::string longest(kMsgIdSize - 1, '7');
  const struct {
    std::string text, id;
  } cases[] = {
      {"\x01MSGID: 2:250/7 1234abcd\rjoin\r", "2:250/7 1234abcd"},
      {"hello\r\x01MSGID: 1:100/5@fidonet 0badcafe  \n",
       "1:100/5@fidonet 0badcafe"},
      {"\x01MSGID: 2:250/7 1\r\x01MSGID: 2:250/7 2\r",
       "2:250/7 1"},  // the first
      {"\x01MSGID: " + longest + "\r", longest},
      {"\x01MSGID: " + longest + "8\r", ""},  // too long to quote whole
      {"\x01MSGID: 2:250/7 12\x01"
       "34\r",
       ""},  // a control byte
      {"\x01MSGID:", ""},
      {"MSGID: 2:250/7 1234abcd\r", ""},  // not a kludge
      {"", ""},
  };
  for (const auto& c : cases) {
    char id[kMsgIdSize];
    std::memset(id, 'x', sizeof id);
    EXPECT_EQ(c.id, msg_checkmsgid(id, c.text.c_str())) << c.text;
  }
}

// ---- Area ----

TEST_F(Area, OpenRefusesMissingAndOverlongDirectories) {
  EXPECT_EQ(nullptr, msg_open((dir + "/nothere").c_str()));
  std::string longdir = dir + "/" + std::string(130, 'd');
  std::filesystem::create_directories(longdir);
  EXPECT_EQ(nullptr, msg_open(longdir.c_str()));
}

TEST_F(Area, TableHoldsTheTenEntriesInOrder) {
  EXPECT_EQ(&msg_open, base.open);
  EXPECT_EQ(&msg_close, base.close);
  EXPECT_EQ(&msg_first, base.first);
  EXPECT_EQ(&msg_last, base.last);
  EXPECT_EQ(&msg_next, base.next);
  EXPECT_EQ(&msg_prev, base.prev);
  EXPECT_EQ(&msg_goto, base.go_to);
  EXPECT_EQ(&msg_post, base.post);
  EXPECT_EQ(&msg_kill, base.kill);
  EXPECT_EQ(&msg_rewrite, base.rewrite);
}

TEST_F(Area, EmptyAreaAnswersOneAndPostsFromTwo) {
  open();
  MsgPtr m = new_msg();
  EXPECT_EQ(1, msg_first(m.get(), area));
  EXPECT_EQ(1, msg_last(m.get(), area));
  EXPECT_EQ(1, msg_next(m.get(), area));
  EXPECT_EQ(1, msg_goto(m.get(), area, 1));
  msg_setfromname(m.get(), "Velmorant");
  msg_settext(m.get(), "x");
  EXPECT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(2, msg_getnumber(m.get()));
  EXPECT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(3, msg_getnumber(m.get()));
  EXPECT_EQ((std::vector<std::string>{"2.msg", "3.msg"}), files());
  EXPECT_EQ((std::vector<int>{2, 3}), scan());
}

TEST_F(Area, ScanIsNumericAndReadsEveryField) {
  MsgFile a = simple("Ann");
  a.dest_node = 5;
  a.orig_node = 1;
  a.orig_net = 250;
  a.dest_net = 100;
  a.attr = 0x0004 | 0x0001;
  a.date = "05 Mar 97  14:03:09";
  a.text =
      "\x01INTL 1:100/5 3:250/1\r\x01"
      "FMPT 2\r\x01TOPT 9\r\x01"
      "FLAGS DIR\rline\r";
  put("10.msg", a);
  put("3.msg", simple("Bob"));
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  EXPECT_EQ(3, msg_getnumber(m.get()));
  EXPECT_EQ("Bob", from_of(m.get()));
  fidoaddr to = msg_gettoaddr(m.get());
  EXPECT_EQ(2, to.zone);  // the default zone without INTL
  ASSERT_EQ(0, msg_next(m.get(), area));
  EXPECT_EQ(10, msg_getnumber(m.get()));
  EXPECT_EQ("Ann", from_of(m.get()));
  char name[kMsgNameSize], subj[kMsgSubjectSize];
  EXPECT_STREQ("Order Desk", msg_gettoname(name, m.get()));
  EXPECT_STREQ("alpha", msg_getsubject(subj, m.get()));
  fidoaddr from = msg_getfromaddr(m.get());
  to = msg_gettoaddr(m.get());
  EXPECT_EQ((std::vector<int>{3, 250, 1, 2}),
            (std::vector<int>{from.zone, from.net, from.node, from.point}));
  EXPECT_EQ((std::vector<int>{1, 100, 5, 9}),
            (std::vector<int>{to.zone, to.net, to.node, to.point}));
  EXPECT_EQ(1, msg_getrcvd(m.get()));
  EXPECT_EQ(1, msg_getpvt(m.get()));
  EXPECT_EQ(1, msg_getdirect(m.get()));
  EXPECT_EQ(0, msg_getcrash(m.get()));
  EXPECT_EQ(local(1997, 2, 5, 14, 3, 9), msg_getdatetime(m.get()));
  EXPECT_EQ(a.text, text_of(m.get()));  // kludges stay in the text
  EXPECT_EQ(1, msg_next(m.get(), area));
  EXPECT_EQ(0, msg_prev(m.get(), area));
  EXPECT_EQ(3, msg_getnumber(m.get()));
  EXPECT_EQ(1, msg_prev(m.get(), area));
  EXPECT_EQ(0, msg_last(m.get(), area));
  EXPECT_EQ(10, msg_getnumber(m.get()));

  MsgPtr r = new_msg();
  msg_settext(r.get(), "reply");
  EXPECT_EQ(0, msg_post(area, r.get()));
  EXPECT_EQ(11, msg_getnumber(r.get()));
  EXPECT_TRUE(node.exists("netmail/11.msg"));
}

TEST_F(Area, ListingTakesNamesWithMsgAndANumber) {
  for (const char* name : {"0.msg", "abc.msg", "5.msg", "05.msg", "12.msg.bak",
                           "7.MSG", "8.txt", "99999999999.msg", ".vlm1-1.tmp"})
    put(name, simple(name));
  open();
  // 5.msg and 05.msg stand side by side and both read 5.msg; 7.MSG and
  // 12.msg.bak are listed but opened as 7.msg and 12.msg, so their reads
  // fail and the scan goes on past them.
  EXPECT_EQ((std::vector<int>{5, 5, -1, -1}), scan());
  MsgPtr m = new_msg();
  EXPECT_EQ(2, msg_goto(m.get(), area, 12));
  EXPECT_EQ(2, msg_prev(m.get(), area));  // 7: current even though unread
  ASSERT_EQ(0, msg_prev(m.get(), area));
  EXPECT_EQ("5.msg", from_of(m.get()));
}

TEST_F(Area, GotoStopsAboveAMissingNumber) {
  put("3.msg", simple("three"));
  put("10.msg", simple("ten"));
  open();
  MsgPtr m = new_msg();
  for (int start : {3, 10}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(0, msg_goto(m.get(), area, start));
    EXPECT_EQ(1, msg_goto(m.get(), area, 4));
    EXPECT_EQ(1, msg_next(m.get(), area));  // 10 is current: it is the last
    ASSERT_EQ(0, msg_goto(m.get(), area, start));
    EXPECT_EQ(1, msg_goto(m.get(), area, 12));
    EXPECT_EQ(0, msg_prev(m.get(), area));
    EXPECT_EQ("three", from_of(m.get()));
  }
  ASSERT_EQ(0, msg_goto(m.get(), area, 10));
  EXPECT_EQ("ten", from_of(m.get()));
}

TEST_F(Area, KillRemovesFileAndNumber) {
  for (const char* n : {"3.msg", "4.msg", "10.msg"}) put(n, simple(n));
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_goto(m.get(), area, 4));
  EXPECT_EQ(0, msg_kill(area, m.get()));
  EXPECT_FALSE(node.exists("netmail/4.msg"));
  // The current number moved on to 10.
  EXPECT_EQ(0, msg_prev(m.get(), area));
  EXPECT_EQ(3, msg_getnumber(m.get()));
  EXPECT_EQ(0, msg_kill(area, m.get()));
  EXPECT_EQ((std::vector<int>{10}), scan());

  msg_setnumber(m.get(), 4);
  EXPECT_EQ(1, msg_kill(area, m.get()));
  msg_setnumber(m.get(), 11);
  EXPECT_EQ(1, msg_kill(area, m.get()));

  // A file that is gone already cannot be removed: 2, and it stays listed.
  node.remove("netmail/10.msg");
  msg_setnumber(m.get(), 10);
  EXPECT_EQ(2, msg_kill(area, m.get()));
  EXPECT_EQ((std::vector<int>{-1}), scan());
}

TEST_F(Area, RewriteRenewsKludgesAndKeepsTheRest) {
  MsgFile f = simple("Ann");
  f.times_read = 7;
  f.cost = 9;
  f.reply_to = 3;
  f.next_reply = 4;
  f.dest_node = 5;
  f.dest_net = 100;
  f.orig_node = 1;
  f.orig_net = 250;
  f.attr = 0x0001 | 0x0400;  // pvt and a bit without a flag
  f.date = "05 Mar 97  14:03:09";
  f.text =
      "\x01MSGID: 2:250/1 0badcafe\r\x01PID: other 1\r\x01"
      "FLAGS DIR\r"
      "\x01INTL 1:100/5 2:250/1\r\x01TOPT 3\rorder\r\x01Via 1\r\x01Via 2\rend";
  put("6.msg", f);
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  msg_setrcvd(m.get(), 1);
  ASSERT_EQ(0, msg_rewrite(area, m.get()));

  MsgFile g = parse_msg(node.read("netmail/6.msg"));
  EXPECT_EQ("Ann", g.from);
  EXPECT_EQ("Order Desk", g.to);
  EXPECT_EQ("alpha", g.subject);
  EXPECT_NE(f.date, g.date);
  EXPECT_EQ(0x0001 | 0x0004, g.attr);
  EXPECT_EQ(5, g.dest_node);
  EXPECT_EQ(100, g.dest_net);
  EXPECT_EQ(1, g.orig_node);
  EXPECT_EQ(250, g.orig_net);
  EXPECT_EQ(0, g.times_read + g.cost + g.reply_to + g.next_reply);
  EXPECT_TRUE(g.nul_ended);
  std::vector<std::string> sm;
  ASSERT_TRUE(re_match(
      g.text,
      "\x01MSGID: 2:250/1\\.0 ([0-9a-f]{8})\r\x01INTL 1:100/5 2:250/1\r"
      "\x01TOPT 3\r\x01"
      "FLAGS DIR\r\x01"
      "FLAGS DIR\rorder\rend",
      &sm))
      << g.text;
  EXPECT_NE("0badcafe", sm[1]);
  // No temporary file is left behind.
  EXPECT_EQ((std::vector<std::string>{"6.msg"}), files());

  msg_setnumber(m.get(), 0);
  EXPECT_EQ(3, msg_rewrite(area, m.get()));
}

TEST_F(Area, RewriteKeepsTheLinesOfALineFeedText) {
  // Mail programs that end lines with LF alone: a kludge line ends at its
  // LF, or the rewrite would cut away everything up to the next CR.
  MsgFile f = simple("Ann");
  f.text =
      "\x01MSGID: 2:250/7 1234abcd\n\x01PID: x\njoin\nsend 3\n"
      "\x01Via 1\n\x01Via 2\nend\r\n\x01TOPT 4\r\nlast";
  put("2.msg", f);
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  ASSERT_EQ(0, msg_rewrite(area, m.get()));
  std::string text = parse_msg(node.read("netmail/2.msg")).text;
  // A CR still ends a kludge line as before, and the LF after it stays.
  EXPECT_TRUE(
      re_match(text,
               "\x01MSGID: 2:0/0\\.0 [0-9a-f]{8}\r\x01INTL 2:0/0 2:0/0\r"
               "\x01TOPT 4\rjoin\nsend 3\nend\r\n\nlast"))
      << text;
}

TEST_F(Area, RewriteKeepsTheFilesPermissions) {
  // The mail programs sharing the area may rely on a message's mode; a
  // rewrite must not hand them one made from our umask instead.
  namespace fs = std::filesystem;
  put("2.msg", simple("Ann"));
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                         fs::perms::group_read | fs::perms::group_write;
  fs::permissions(dir + "/2.msg", mode);
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  ASSERT_EQ(0, msg_rewrite(area, m.get()));
  EXPECT_EQ(mode, fs::status(dir + "/2.msg").permissions());
}

TEST_F(Area, TextWithoutNulAndShortFilesAreReadAsFarAsTheyGo) {
  std::string whole = make_msg(simple("Ann"));
  whole.pop_back();  // the file ends right after the text
  node.write("netmail/2.msg", whole);
  node.write("netmail/3.msg", whole.substr(0, 40));  // inside the to-name
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  EXPECT_EQ("hello\r", text_of(m.get()));
  ASSERT_EQ(0, msg_next(m.get(), area));
  EXPECT_EQ("Ann", from_of(m.get()));
  char to[kMsgNameSize];
  EXPECT_STREQ("Orde", msg_gettoname(to, m.get()));
  EXPECT_EQ("", text_of(m.get()));
  EXPECT_EQ(0, msg_getrcvd(m.get()));
}

// What a read tells of the file behind the message: one file under two
// names is one file, and only a file that reaches the end of the
// attribute word can be marked received.
TEST_F(Area, ReadTellsTheFileAndWhetherItCanBeMarked) {
  const std::string whole = make_msg(simple("Ann"));
  const std::pair<int, std::size_t> sizes[] = {
      {2, 0}, {3, 187}, {4, 188}, {5, whole.size()}};
  for (const auto& [n, size] : sizes)
    node.write("netmail/" + std::to_string(n) + ".msg", whole.substr(0, size));
  std::filesystem::create_hard_link(dir + "/5.msg", dir + "/7.msg");
  open();
  MsgPtr m = new_msg();
  msg_stored got;
  EXPECT_EQ(1, msg_lastread(area, &got));  // nothing read yet
  std::vector<msg_stored> read;
  for (int rc = msg_first(m.get(), area); rc == 0;
       rc = msg_next(m.get(), area)) {
    ASSERT_EQ(0, msg_lastread(area, &got));
    read.push_back(got);
  }
  ASSERT_EQ(5u, read.size());
  const bool markable[] = {false, false, true, true, true};
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_TRUE(read[i].known) << i;
    EXPECT_EQ(markable[i], read[i].markable) << i;
  }
  EXPECT_EQ(read[3].ino, read[4].ino);  // 5.msg and 7.msg
  EXPECT_EQ(read[3].dev, read[4].dev);
  EXPECT_NE(read[2].ino, read[3].ino);
}

TEST_F(Area, PostStepsOverFilesThatAppearedAfterTheScan) {
  put("3.msg", simple("three"));
  open();
  put("4.msg", simple("stranger"));
  const std::string before = node.read("netmail/4.msg");
  MsgPtr m = new_msg();
  msg_settext(m.get(), "ours");
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(5, msg_getnumber(m.get()));
  EXPECT_EQ(before, node.read("netmail/4.msg"));
  EXPECT_TRUE(parse_msg(node.read("netmail/5.msg")).text.ends_with("\rours"));
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(6, msg_getnumber(m.get()));
}

TEST_F(Area, PostHonoursTheHighwaterMarkOfOneMsg) {
  MsgFile hw = simple("tosser");
  hw.reply_to = 40;
  put("1.msg", hw);
  put("10.msg", simple("ten"));
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(41, msg_getnumber(m.get()));
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(42, msg_getnumber(m.get()));

  // A mark below the highest message changes nothing.
  hw.reply_to = 5;
  put("1.msg", hw);
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(43, msg_getnumber(m.get()));
}

namespace {
// Every create fails, as on a full disk.
int nocreate_hook(fio_kind kind, const char*) {
  return kind == FIO_CREATE ? ENOSPC : 0;
}
// The file is made, but every write to it fails.
int nowrite_hook(fio_kind kind, const char*) {
  return kind == FIO_WRITE ? ENOSPC : 0;
}
}  // namespace

TEST_F(Area, FailedWritesLeaveTheOldFileWhole) {
  MsgFile f = simple("Ann");
  f.text = std::string(5000, 'o') + "\r";
  put("3.msg", f);
  const std::string before = node.read("netmail/3.msg");
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  msg_setrcvd(m.get(), 1);
  for (fio_hook_fn hook : {&nocreate_hook, &nowrite_hook}) {
    fio_hook = hook;
    EXPECT_EQ(2, msg_rewrite(area, m.get()));
    EXPECT_EQ(before, node.read("netmail/3.msg"));
    EXPECT_EQ(2, msg_post(area, m.get()));
    EXPECT_EQ((std::vector<std::string>{"3.msg"}), files());
    fio_hook = nullptr;
  }
  // The failed posts took no number.
  ASSERT_EQ(0, msg_post(area, m.get()));
  EXPECT_EQ(4, msg_getnumber(m.get()));
}

TEST_F(Area, HostileFilesNeitherCrashNorStopTheScan) {
  // Every field filled to its width, no NUL anywhere, numbers at 0xFFFF.
  std::string full(190, 'A');
  full +=
      "\x01INTL 99999999999999999999:1/1\r\x01"
      "FMPT 99999999999999999999999\r";
  full += "\x01TOPT";  // a kludge with nothing after it, at the end
  node.write("netmail/2.msg", full);
  node.write("netmail/3.msg", std::string(17, '\xff'));  // truncated header
  MsgFile big = simple("Big");
  big.date = "99999999999 Mar 99999999999 99999999:99999:9999";
  big.text = std::string(3 << 20, 'x') +
             "\x01"
             "FLAGS DIR KFS";  // 3 MiB
  put("4.msg", big);
  MsgFile via = simple("Via");
  for (int i = 0; i < 20000; ++i) via.text += "\x01Via 2:250/1 @20261222\r";
  via.text += "\x01INTL 1:1/1";
  put("5.msg", via);
  node.write("netmail/6.msg", "");
  node.mkdir("netmail/7.msg");
  put("8.msg", simple("good"));
  open();

  MsgPtr m = new_msg();
  std::vector<std::string> names;
  std::vector<int> unreadable;
  int rc = msg_first(m.get(), area);
  while (rc != 1) {
    if (rc == 0) {
      names.push_back(from_of(m.get()));
      fidoaddr a = msg_getfromaddr(m.get());
      EXPECT_GE(a.zone, 0);
      EXPECT_GE(a.point, 0);
      EXPECT_EQ(0, msg_rewrite(area, m.get()));
    } else {
      unreadable.push_back(rc);
    }
    rc = msg_next(m.get(), area);
  }
  EXPECT_EQ(
      (std::vector<std::string>{std::string(35, 'A'), std::string(17, '\xff'),
                                "Big", "Via", "", "good"}),
      names);
  // 7.msg is a directory: it opens, but cannot be read.
  EXPECT_EQ((std::vector<int>{2}), unreadable);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/7.msg"));
  // The Via lines are gone from the rewritten file, the INTL remade.
  MsgFile v = parse_msg(node.read("netmail/5.msg"));
  EXPECT_EQ(std::string::npos, v.text.find("\x01Via"));
  EXPECT_EQ(0, msg_goto(m.get(), area, 2));
  char subj[kMsgSubjectSize];
  EXPECT_EQ(std::string(71, 'A'), msg_getsubject(subj, m.get()));
  EXPECT_EQ(0, msg_goto(m.get(), area, 4));
  EXPECT_EQ(0, msg_getdirect(m.get()));  // FLAGS without a CR
}

TEST_F(Area, MarkReceivedInPlaceChangesOnlyTheReceivedBit) {
  MsgFile f = simple("Ann");
  f.attr = 0x8101;
  put("2.msg", f);
  node.write("netmail/3.msg",
             std::string(187, 'x'));  // no whole attribute word
  open();
  MsgPtr m = new_msg();
  ASSERT_EQ(0, msg_first(m.get(), area));
  std::string before = node.read("netmail/2.msg");
  EXPECT_EQ(0, msg_markrcvd(area, m.get()));
  std::string after = node.read("netmail/2.msg");
  EXPECT_EQ(0x8105, msgfile::get16(after, msgfile::kAttrAt));
  after[msgfile::kAttrAt] = before[msgfile::kAttrAt];
  EXPECT_EQ(before, after);
  ASSERT_EQ(0, msg_next(m.get(), area));
  EXPECT_EQ(2, msg_markrcvd(area, m.get()));
  EXPECT_EQ(std::string(187, 'x'), node.read("netmail/3.msg"));
}

// With the identity of the file that was read, the word is read and
// written only while its name still holds that file: 1 for anything else
// standing there (never blocking on a FIFO), which is left as it is.
TEST_F(Area, TheAttributeWordIsTouchedOnlyInTheFileThatWasRead) {
  const char* const kinds[] = {"same", "another",   "none",
                               "FIFO", "directory", "link"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    node.remove("netmail");
    node.mkdir("netmail");
    put("2.msg", simple("Ann"));
    open();
    MsgPtr m = new_msg();
    ASSERT_EQ(0, msg_first(m.get(), area));
    msg_stored read;
    ASSERT_EQ(0, msg_lastread(area, &read));
    ASSERT_TRUE(read.known);
    const std::string name = dir + "/2.msg";
    const std::string kind_s = kind;
    if (kind_s != "same") std::rename(name.c_str(), (dir + "/away").c_str());
    if (kind_s == "another") {
      put("2.msg", simple("Bob"));
    } else if (kind_s == "FIFO") {
      ASSERT_EQ(0, ::mkfifo(name.c_str(), 0644));
    } else if (kind_s == "directory") {
      node.mkdir("netmail/2.msg");
    } else if (kind_s == "link") {
      ASSERT_EQ(0, ::symlink((dir + "/away").c_str(), name.c_str()));
    }
    const int want = kind_s == "same" ? 0 : 1;
    unsigned char old[2] = {0xff, 0xff};
    EXPECT_EQ(want, msg_readattr(area, 2, old, &read));
    const unsigned char word[2] = {0x04, 0x00};
    EXPECT_EQ(want, msg_writeattr(area, 2, word, false, &read));
    EXPECT_EQ(want == 0 ? 0 : 2, msg_markrcvd(area, m.get(), &read));
    if (kind_s == "same") {
      EXPECT_EQ(0, old[0] | old[1]);
      EXPECT_EQ(0x0004,
                msgfile::get16(node.read("netmail/2.msg"), msgfile::kAttrAt));
    } else {
      EXPECT_EQ(0, msgfile::get16(node.read("netmail/away"), msgfile::kAttrAt));
    }
    if (kind_s == "another") {
      EXPECT_EQ(0,
                msgfile::get16(node.read("netmail/2.msg"), msgfile::kAttrAt));
    }
  }
}

namespace {
// A read-only stream that hands out the first `good` bytes of a string and
// then fails, as a disk does with a bad sector.
struct FailingRead {
  std::string bytes;
  size_t good;
  size_t at = 0;
};
ssize_t failing_read(void* c, char* buf, size_t size) {
  auto* s = static_cast<FailingRead*>(c);
  if (s->at >= s->bytes.size()) return 0;
  if (s->at >= s->good) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min({size, s->good - s->at, s->bytes.size() - s->at});
  std::memcpy(buf, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}
int failing_close(void* c) {
  delete static_cast<FailingRead*>(c);
  return 0;
}
std::string slurp(const std::string& name) {
  std::string bytes;
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}
size_t fail_after = 0;  // bytes of 2.msg that read before the error
std::FILE* badsector_fopen(const char* name, const char* mode) {
  std::string n = name;
  if (mode[0] != 'r' || !n.ends_with("/2.msg")) return std::fopen(name, mode);
  auto* s = new FailingRead{slurp(n), fail_after};
  return fopencookie(s, "rb", {failing_read, nullptr, nullptr, failing_close});
}
}  // namespace

TEST_F(Area, ReadErrorsMakeTheMessageUnreadable) {
  // Reading half a message and taking it for the whole would process half
  // the orders and, on rewrite, cut the file to that half.
  MsgFile f = simple("Ann");
  f.text = std::string(200000, 'o') + "\rlast order\r";
  put("2.msg", f);
  put("3.msg", simple("good"));
  open();
  MsgPtr m = new_msg();
  common_fopen = badsector_fopen;
  for (size_t good : {size_t{100}, size_t{190}, size_t{70000}}) {
    SCOPED_TRACE(good);
    fail_after = good;
    ASSERT_EQ(0, msg_last(m.get(), area));
    EXPECT_EQ(2, msg_first(m.get(), area));
    EXPECT_EQ("good", from_of(m.get()));  // the record keeps what it had
    EXPECT_EQ(3, msg_getnumber(m.get()));
    ASSERT_EQ(0, msg_next(m.get(), area));
  }
  fail_after = SIZE_MAX;  // no error: the whole message reads
  ASSERT_EQ(0, msg_first(m.get(), area));
  EXPECT_EQ(f.text, text_of(m.get()));
}
