// The message catalogue: console forms, log levels and the text limit.
#include "scrlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"

namespace {

// Checks the messages twice over: the exact bytes printed on the console, caught by StdoutCapture,
// and the lines left in a log file. The fixture opens a log named after the process id before a
// test and deletes it afterwards. Its tests make their calls, take the captured text and then call
// loglines(), which closes the log before reading it back, so a call whose log line matters must
// come before that. The banner test stands outside the fixture and opens no log.
class ScrlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (std::filesystem::temp_directory_path() /
             ("velmora-scrlog-" + std::to_string(::getpid()) + ".log"))
                .string();
    // The name is the same for every test of one process, and loglines() skips a fixed number of
    // header lines, so a leftover file must not be there when the log is opened.
    std::remove(file_.c_str());
    ASSERT_EQ(0, scrlog_openlog(file_.c_str(), 0xFFFF));
  }
  void TearDown() override {
    // After loglines() this is a second close; a test that stopped early on a failed assertion
    // gets its only close here.
    scrlog_close();
    std::remove(file_.c_str());
  }
  // The log's lines after the header, without their times.
  std::string loglines() {
    // Closed first, so that the file is complete when it is read.
    scrlog_close();
    std::ifstream f(file_, std::ios::binary);
    std::string line, out;
    // The header takes two lines; both are read and dropped.
    std::getline(f, line);
    std::getline(f, line);
    // Column 0 holds the level mark and columns 1 to 11 the time, so the text starts at column 12.
    // The min() keeps substr() from throwing on a line shorter than that, which then yields its
    // mark alone.
    while (std::getline(f, line))
      out += line.substr(0, 1) +
             line.substr(std::min<size_t>(line.size(), 12)) + "\n";
    return out;
  }
  std::string file_;
};

TEST_F(ScrlogTest, ConsoleFormsAndLogLevels) {
  StdoutCapture cap;
  scrlog_purgedfile("g/", "pfleet.data");
  scrlog_scancomplete();
  scrlog_processingorder("send");
  scrlog_badorder(3);
  scrlog_processingreport("P");
  scrlog_fileopened("g/", "orders.data");
  scrlog_debug("dbg");
  scrlog_msgread("Ann", 2, 250, 1, 0);
  std::string out = cap.text();
  // Some texts are filled with blanks to 72 columns, not counting the mark and the space before
  // them: "Netmail scan complete" has 21 characters, so 51 blanks follow, and "dbg" gets 69.
  std::string pad72(72 - std::string("Netmail scan complete").size(), ' ');
  std::string pad72d(72 - 3, ' ');
  // The two "Processing" order and report lines end in a carriage return instead of a newline, so
  // the next message is printed over them.
  EXPECT_EQ(
      "+ File g/pfleet.data purged of deleted records\n"
      "* Netmail scan complete" +
          pad72 +
          "\n"
          "- Processing \"send\" order ..." +
          std::string(15, ' ') +
          "\r"
          "+ Rejecting bad order in line 3 of message\n"
          "- Processing \"P\" report... " +
          std::string(15, ' ') +
          "\r"
          "- File g/orders.data opened successfully\n"
          "? dbg" +
          pad72d +
          "\n"
          "* Processing netmail from Ann, 2:250/1.0\n",
      out);
  // The mark in the log is a level of its own and need not match the console: the purge message is
  // + on the console but * here, and the finished scan is * there but + here. The log also drops
  // the dots, the filling blanks and the space after the mark.
  EXPECT_EQ(
      "*File g/pfleet.data purged of deleted records\n"
      "+Netmail scan complete\n"
      "-Processing \"send\" order\n"
      "+Rejecting bad order in line 3 of message\n"
      "-Processing \"P\" report\n"
      "-File g/orders.data opened successfully\n"
      "?dbg\n"
      "*Processing netmail from Ann, 2:250/1.0\n",
      loglines());
}

TEST_F(ScrlogTest, ConsoleOnlyMessagesNeverReachTheLog) {
  StdoutCapture cap;
  scrlog_error();
  scrlog_running();
  scrlog_cannotopenlog("x.log");
  scrlog_cannotreadconfig("/n/");
  scrlog_badcommandinconfig("/n/", 7);
  scrlog_cannotwriteconfig("/n/");
  scrlog_scanning();
  scrlog_readingorderfile();
  scrlog_locked("/n/");
  scrlog_cannotlock("/n/");
  scrlog_lockleft("/n/");
  scrlog_nogame();
  scrlog_badfrom("2:250");
  // An overlong address is cut to 40 characters by itself, before the general limit applies. That
  // leaves room for the hint about the right form: 27 characters before it, 40 of it and 41 after
  // it make 108.
  scrlog_badfrom(std::string(200, 'x').c_str());
  EXPECT_EQ(
      "! Command line error: type 'velmorant ?' for help\n"
      "! Velmorant already running\n"
      "! Cannot open log file x.log\n"
      "! Cannot read config file /n/velmora.data\n"
      "! Bad command in line 7 of /n/velmora.data\n"
      "! Cannot write config file /n/velmora.data\n"
      "Scanning...\r"
      "- Reading order file ...\r"
      "! /n/velmora.sem exists: another run holds it\n"
      "! Cannot create the run lock /n/velmora.sem\n"
      "? /n/velmora.sem was left by a stopped run: taken over\n"
      "! Command line error: out needs -game <name>; type 'velmorant ?' for "
      "help\n"
      "! Command line error: -from \"2:250\" is not an address "
      "(zone:net/node.point)\n"
      "! Command line error: -from \"" +
          std::string(40, 'x') + "\" is not an address (zone:net/node.point)\n",
      cap.text());
  // The log was open through all these calls, so an empty result means that none of them wrote to
  // it.
  EXPECT_EQ("", loglines());
}

TEST_F(ScrlogTest, EveryLoggedTextHasItsLevel) {
  StdoutCapture cap;
  scrlog_turnin();
  scrlog_finished();
  scrlog_outofmemory("reading");
  scrlog_badreturncode(3, "orders_write");
  scrlog_noprimaryaddress("/n/");
  scrlog_gamelistempty("/n/");
  scrlog_gamenotfound("Zeta");
  scrlog_fileexists("d/", "f");
  scrlog_filecreated("d/", "f");
  scrlog_replyposted("Bo", 1, 2, 3, 4);
  scrlog_reportposted("Bo", 1, 2, 3, 4);
  scrlog_donereports();
  scrlog_copyposted("Bo", 1, 2, 3, 4);
  scrlog_copydamaged("d/");
  scrlog_copyunreadable("d/");
  // The console text is dropped, since this test compares the levels and texts in the log alone.
  cap.text();
  EXPECT_EQ(
      "*Running turn input module\n"
      "-Finished!\n"
      "!Out of memory reading\n"
      "!Bad return code 3 from orders_write\n"
      "!No primary address given in /n/velmora.data\n"
      "?Game list /n/gamelist.data is empty\n"
      "!Game \"Zeta\" not found\n"
      "!file d/f already exists\n"
      "+File d/f created successfully\n"
      "+Reply posted to Bo, 1:2/3.4\n"
      "*Report posted to Bo, 1:2/3.4\n"
      "-All reports have been processed\n"
      "+Report copy posted to Bo, 1:2/3.4\n"
      "?Damaged file d/reports.copy ignored: the next report rebuilds it\n"
      "?Cannot read file d/reports.copy: its report copies are not used\n",
      loglines());
}

// The messages of the run's transaction, on the console and in the log.
TEST_F(ScrlogTest, TransactionMessages) {
  StdoutCapture cap;
  scrlog_journalundone("/n/");
  scrlog_journalfinished("/n/");
  scrlog_cannotrecover("/n/", "it is damaged");
  scrlog_cannotcommit(3, "the commit failed");
  scrlog_messageundone(12);
  scrlog_messagelink("/n/mail", 7);
  scrlog_alreadyposted("/n/g/");
  scrlog_noreports("/n/g/");
  // One list serves both checks, because these messages carry the same mark and the same text on
  // the console and in the log.
  const std::string lines =
      "* Stopped run undone from /n/velmora.journal\n"
      "* Stopped run's changes completed from /n/velmora.journal\n"
      "! Cannot play back /n/velmora.journal\n"
      "! Journal kept: it is damaged\n"
      "! Run undone, nothing changed: the commit failed (code 3)\n"
      "! Message 12 undone, left for the next run\n"
      "? Message /n/mail/7.msg is a symbolic link: passed over\n"
      "? Report file /n/g/report.data posted already: nothing done\n"
      "? Report file /n/g/report.data holds no reports: nothing done\n";
  EXPECT_EQ(lines, cap.text());
  std::string logged;
  std::istringstream in(lines);
  // Turns a console line into its log form by leaving out the space at index 1: "* Stopped run"
  // becomes "*Stopped run".
  for (std::string line; std::getline(in, line);)
    logged += line.substr(0, 1) + line.substr(2) + "\n";
  EXPECT_EQ(logged, loglines());
}

TEST_F(ScrlogTest, LongTextsAreCutAt127Characters) {
  std::string dir(200, 'd');
  StdoutCapture cap;
  scrlog_cannotopenfile(dir.c_str(), "user.data");
  std::string out = cap.text();
  // "Cannot open file " takes 17 of the 127 characters, so 110 of the 200 letters remain and the
  // file name is lost. The mark, its space and the line end are not counted for this logged
  // message.
  std::string text = ("Cannot open file " + dir).substr(0, 127);
  EXPECT_EQ("! " + text + "\n", out);
  EXPECT_EQ("!" + text + "\n", loglines());
  // The console-only lock lines fit whole with the longest base path.
  std::string base = std::string(70, 'b') + "/";
  // The base path is 71 characters long. The longest of the three texts, the one about a lock left
  // behind, comes to 120, or 123 with its mark, space and line end, and so stays under the limit.
  StdoutCapture lock;
  scrlog_locked(base.c_str());
  scrlog_cannotlock(base.c_str());
  scrlog_lockleft(base.c_str());
  EXPECT_EQ("! " + base +
                "velmora.sem exists: another run holds it\n"
                "! Cannot create the run lock " +
                base + "velmora.sem\n? " + base +
                "velmora.sem was left by a stopped run: taken over\n",
            lock.text());
}

// Names and subjects come from strangers' netmail: no control byte of
// theirs reaches the terminal or the log, where it could forge a line.
TEST_F(ScrlogTest, ControlBytesInArgumentsAreEscaped) {
  // A byte below 0x20 is shown as a caret and the character 0x40 above it, so 0x1b becomes ^[ and
  // 0x07 becomes ^G. The bytes 0x7f and 0x9b become a backslash, an x and two hex digits, while
  // 0xa0 and 0xe9 pass unchanged, as letters of an 8-bit character set must.
  const struct {
    std::string arg, shown;
  } cases[] = {
      {"Mallory\x1b]0;owned\x07", "Mallory^[]0;owned^G"},
      {"a\nb\rc\td", "a^Jb^Mc^Id"},
      {"\x7f\x9b\xa0\xe9", "\\x7f\\x9b\xa0\xe9"},
      {"Ann Smith", "Ann Smith"},
  };
  StdoutCapture cap;
  std::string console, logged;
  // Both routes are tried with each argument: a message that is also logged and one for the
  // console only. Hence two expected console lines but one expected log line per case.
  for (const auto& c : cases) {
    scrlog_msgread(c.arg.c_str(), 2, 250, 1, 0);
    scrlog_cannotopenlog(c.arg.c_str());
    console += "* Processing netmail from " + c.shown + ", 2:250/1.0\n";
    console += "! Cannot open log file " + c.shown + "\n";
    logged += "*Processing netmail from " + c.shown + ", 2:250/1.0\n";
  }
  EXPECT_EQ(console, cap.text());
  EXPECT_EQ(logged, loglines());
}

// A text cut at 127 characters never ends in part of an escape, and a
// console-only message keeps its line end.
TEST_F(ScrlogTest, CutTextsKeepWholeEscapesAndTheirLineEnd) {
  StdoutCapture cap;
  // Each of these bytes grows to four characters. After the 17 of the prefix 110 are left, enough
  // for 27 whole escapes (125 characters in all); a 28th would reach 129 and is dropped entirely.
  scrlog_cannotopenfile(std::string(100, '\x85').c_str(), "user.data");
  // For this console-only message the expected count fits a limit that includes the mark, the
  // space and the line end: 2 + 21 + 1 leave 103 characters, which hold 51 two-character escapes.
  // A 52nd would make 128.
  scrlog_cannotopenlog(std::string(200, '\x1b').c_str());
  std::string c1;
  for (int i = 0; i < 27; ++i) c1 += "\\x85";
  std::string esc;
  for (int i = 0; i < 51; ++i) esc += "^[";
  EXPECT_EQ(
      "! Cannot open file " + c1 + "\n! Cannot open log file " + esc + "\n",
      cap.text());
  EXPECT_EQ("!Cannot open file " + c1 + "\n", loglines());
}

TEST(ScrlogBanner, BannerAndHelpAreExact) {
  StdoutCapture cap;
  scrlog_open();
  scrlog_help();
  std::string out = cap.text();
  // Position 0, not merely found: nothing may be printed ahead of the banner.
  EXPECT_EQ(0u, out.find("\nMorvethan Velmorant/LX 1.01\n"));
  EXPECT_NE(
      std::string::npos,
      out.find(
          "\n\nusage: velmora <commands> [<switches>]\n\ncommands =\n"
          "    in          process inbound order messages\n"
          "    out         generate outbound report messages\n"
          "    ?           request this help\n\nswitches =\n"
          "    -path <p>   path to configs, semaphores etc.\n"
          "    -game <n>   name of game to process (turnout only)\n"
          "    -from <a>   address to post the reports from (turnout only)\n"));
  // -from is the last line: nothing follows it.
  EXPECT_EQ(out.size(), out.find("(turnout only)\n", out.find("-from")) + 15);
}

}  // namespace
