// scrlog.cpp: message texts, their console forms and log levels.
#include "scrlog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "config.h"
#include "detail.h"
#include "gamlst.h"
#include "journal.h"
#include "log.h"
#include "passwd.h"
#include "repcopy.h"
#include "report.h"
#include "velmora.h"

namespace {

// Each level is a single bit, so several of them fit together in the 16-bit mask that
// scrlog_openlog hands on.
constexpr uint16_t kError = 1;
constexpr uint16_t kWarning = 16;
constexpr uint16_t kMain = 256;
constexpr uint16_t kLesser = 4096;
// The highest of the 16 bits, 32768: it needs the unsigned type, as a signed 16-bit one ends at
// 32767.
constexpr uint16_t kDetail = 0x8000;

// A composed text lives in a 128-byte field: anything longer is cut at
// 127 characters, never written past the field.
struct Text {
  // Holds up to 127 characters and a NUL. The struct is returned by value, so a caller's text does
  // not depend on a shared buffer and two composed texts can live side by side.
  char buf[128];
};

// Names, subjects and paths come from strangers and from files: their
// control bytes are shown as velmoradm shows them, each escape whole or
// not at all, so that none reaches the terminal or splits a log line.
// The one control byte of a format is the line end a console-only
// message closes with; it stays, even when the text before it is cut.
Text compose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Works in two passes: the arguments are formatted into raw, then copied byte by byte in printable
// form. The second pass counts what the escapes add, which the length from vsnprintf does not
// include.
Text compose(const char* fmt, ...) {
  constexpr std::size_t kRoom = sizeof(Text::buf) - 1;
  char raw[sizeof(Text::buf)];
  va_list ap;
  va_start(ap, fmt);
  // n is the length the whole text would have had, even if raw holds only its first 127 bytes, and
  // is negative when formatting fails.
  int n = std::vsnprintf(raw, sizeof raw, fmt, ap);
  va_end(ap);
  // A text of 200 bytes gives 127 here. A failure gives 0, which leaves an empty text apart from
  // the line end of the format.
  std::size_t len = n > 0 ? std::min<std::size_t>(n, kRoom) : 0;
  std::size_t fmtlen = std::strlen(fmt);
  // Taken from the format and not from the formatted text: a name that happens to end in a newline
  // must not count as a line end, and a cut text has lost its own. The length test keeps an empty
  // format from indexing before its start.
  char end = fmtlen ? fmt[fmtlen - 1] : '\0';
  if (end != '\n' && end != '\r') end = '\0';
  // Escapes never shrink a text, so the raw bytes past the field would
  // never be shown; only the line end can lie beyond them.
  if (end && len == static_cast<std::size_t>(n)) --len;
  // One place is set aside for the line end. A 200-byte text with a newline gets at most 126 shown
  // characters, the newline at index 126 and the NUL at 127, the last byte of the field.
  std::size_t room = end ? kRoom - 1 : kRoom;
  Text t;
  std::size_t used = 0;
  for (std::size_t i = 0; i < len; ++i) {
    // Converting one byte at a time tells the loop where each escape begins and ends, so it can
    // refuse one that does not fit as a whole.
    std::string shown = common_printable(std::string(1, raw[i]), false);
    // Stops instead of skipping. With 125 of 127 places used, an escape of four characters does
    // not fit, and going on would put later bytes right behind a gap the reader could not see.
    if (used + shown.size() > room) break;
    std::memcpy(t.buf + used, shown.data(), shown.size());
    used += shown.size();
  }
  // Added after the loop, so it is not escaped like the other control bytes.
  if (end) t.buf[used++] = end;
  t.buf[used] = '\0';
  return t;
}

// The ordinary form: prefix, space, text, newline on the console.
void say(char prefix, uint16_t level, const Text& t) {
  // The prefix and the newline are for the console only, so texts passed here carry no line end.
  // The level goes to the log alone and does not hold back the console line. Prefixes follow the
  // levels: '!' error, '?' warning, '*' main, '+' lesser and '-' detail, but for the two
  // exceptions noted at their messages.
  std::printf("%c %s\n", prefix, t.buf);
  writelog(level, t.buf);
}

// Console-only: printed exactly as composed, never logged.
void shout(const Text& t) { std::fputs(t.buf, stdout); }

// The taken-over lock's line, until a log is open to take it.
Text lockleft = {""};

}  // namespace

int scrlog_open() {
  // Has to come before the first output on stdout. Without it the progress lines, which end in a
  // carriage return and not in a newline, could stay in the buffer until much later.
  std::setbuf(stdout, nullptr);
  std::printf("\nMorvethan %s\n", pid);
  std::printf("Netmail front-end for the Quivarin play-by-mail game\n");
  std::printf("Orders in by netmail, reports out by netmail\n");
  std::printf("\n");
  return 0;
}

// This openlog is the program's own, with a path and a title, not the three-argument one of
// syslog.
int scrlog_openlog(const char* path, uint16_t mask) {
  Text title = compose("Morvethan %s", pid);
  // A failure is reported as RC_NOFILE whatever the code was. The kept lock line stays, so a later
  // successful call can still log it.
  if (openlog(path, title.buf) != RC_OK) return RC_NOFILE;
  setlogstatus(mask);
  // Comes after setlogstatus, so the line is written under the mask of this job and not under an
  // earlier one.
  if (lockleft.buf[0]) writelog(kWarning, lockleft.buf);
  // Emptied so that opening another log does not repeat the line.
  lockleft.buf[0] = '\0';
  return RC_OK;
}

int scrlog_close() {
  // A lock line that never found a log is dropped here, or it would turn up in a log opened later
  // in the same process.
  lockleft.buf[0] = '\0';
  return closelog();
}

void scrlog_help() {
  static const char* const kLines[] = {
      "usage: velmora <commands> [<switches>]",
      "",
      "commands =",
      "    in          process inbound order messages",
      "    out         generate outbound report messages",
      "    ?           request this help",
      "",
      "switches =",
      "    -path <p>   path to configs, semaphores etc.",
      "    -game <n>   name of game to process (turnout only)",
      "    -from <a>   address to post the reports from (turnout only)",
  };
  for (const char* line : kLines) std::printf("%s\n", line);
}

void scrlog_error() {
  // The newline at the end of the format is what compose keeps; shout adds none of its own.
  shout(compose("! Command line error: type 'velmorant ?' for help\n"));
}

void scrlog_running() { shout(compose("! Velmorant already running\n")); }

// Without this line a cron job that found the lock would show only the
// banner, and the sysop could not tell why nothing ran.
void scrlog_locked(const char* path) {
  // The file name follows the path directly, so path must bring its trailing separator. The same
  // holds for the other messages here that join the two with nothing between them.
  shout(compose("! %s%s exists: another run holds it\n", path, kRunLockFile));
}

// A stopped run's lock is no reason to stop: its journal, played back
// next, makes the node safe. The sysop still learns that a run was cut,
// on the console now and in the log once the job has opened it.
void scrlog_lockleft(const char* path) {
  // Must be called before scrlog_openlog for the line to reach the log. There is room for one
  // line, so a second call replaces the first.
  lockleft =
      compose("%s%s was left by a stopped run: taken over", path, kRunLockFile);
  // Printed directly and not through say, which would also write to the log at once.
  std::printf("? %s\n", lockleft.buf);
}

void scrlog_cannotlock(const char* path) {
  shout(compose("! Cannot create the run lock %s%s\n", path, kRunLockFile));
}

void scrlog_nogame() {
  shout(compose(
      "! Command line error: out needs -game <name>; type 'velmorant ?' "
      "for help\n"));
}

// The argument is cut so that a long one still leaves the line its end.
void scrlog_badfrom(const char* arg) {
  // With 40 bytes of argument the line comes to 111 bytes, newline included, out of the 127 there
  // are. That leaves 16 for what escapes of control bytes may add before the closing words are
  // cut.
  shout(
      compose("! Command line error: -from \"%.40s\" is not an address "
              "(zone:net/node.point)\n",
              arg));
}

void scrlog_cannotopenlog(const char* path) {
  // Console only, since the log it would go to is the one that failed to open.
  shout(compose("! Cannot open log file %s\n", path));
}

void scrlog_turnin() { say('*', kMain, compose("Running turn input module")); }

void scrlog_trnout() { say('*', kMain, compose("Running turn output module")); }

void scrlog_finished() { say('-', kDetail, compose("Finished!")); }

void scrlog_outofmemory(const char* what) {
  say('!', kError, compose("Out of memory %s", what));
}

void scrlog_badreturncode(int code, const char* function) {
  say('!', kError, compose("Bad return code %d from %s", code, function));
}

void scrlog_debug(const char* text) {
  // Passed as an argument and not as the format, so percent signs in the text stay plain
  // characters. A newline at its end is escaped too, because the format does not end in one.
  Text t = compose("%s", text);
  // The padding wipes what a progress line may have left on the same row; the log gets the text
  // without it.
  std::printf("? %-72s\n", t.buf);
  writelog(kWarning, t.buf);
}

void scrlog_cannotreadconfig(const char* path) {
  // This and the two other failures of the config file go to the console alone, while
  // scrlog_configread and the messages after it are logged as well.
  shout(compose("! Cannot read config file %s%s\n", path, kConfigFile));
}

void scrlog_badcommandinconfig(const char* path, int line) {
  shout(compose("! Bad command in line %d of %s%s\n", line, path, kConfigFile));
}

void scrlog_cannotwriteconfig(const char* path) {
  shout(compose("! Cannot write config file %s%s\n", path, kConfigFile));
}

void scrlog_configread(const char* path) {
  say('-', kDetail,
      compose("Config file %s%s read successfully", path, kConfigFile));
}

void scrlog_noprimaryaddress(const char* path) {
  say('!', kError,
      compose("No primary address given in %s%s", path, kConfigFile));
}

void scrlog_cannotopengamelist(const char* path) {
  say('!', kError, compose("Cannot open game list %s%s", path, kGamelistFile));
}

void scrlog_badfileingamelist(const char* path, int line) {
  // The line number comes first in this text and the path after it, the reverse of the parameters;
  // scrlog_badlineingamelist does the same.
  say('!', kError,
      compose("Bad detail file (line %d in %s%s)", line, path, kGamelistFile));
}

void scrlog_badlineingamelist(const char* path, int line) {
  say('!', kError,
      compose("Bad line %d in game line %s%s", line, path, kGamelistFile));
}

void scrlog_gamelistread(const char* path) {
  say('-', kDetail,
      compose("Game list %s%s read successfully", path, kGamelistFile));
}

void scrlog_gamelistempty(const char* path) {
  say('?', kWarning, compose("Game list %s%s is empty", path, kGamelistFile));
}

void scrlog_cannotwritegamelist(const char* path) {
  say('?', kWarning,
      compose("Cannot write game list %s%s", path, kGamelistFile));
}

void scrlog_gamenotfound(const char* game) {
  say('!', kError, compose("Game \"%s\" not found", game));
}

void scrlog_cannotopendetail(const char* dir) {
  say('!', kError, compose("Cannot open detail file %s%s", dir, kDetailFile));
}

void scrlog_badcommandindetail(const char* dir) {
  say('!', kError,
      compose("Bad command in detail file %s%s", dir, kDetailFile));
}

void scrlog_detailread(const char* dir) {
  say('-', kDetail,
      compose("Detail file %s%s read successfully", dir, kDetailFile));
}

void scrlog_cannotopenfile(const char* dir, const char* file) {
  say('!', kError, compose("Cannot open file %s%s", dir, file));
}

void scrlog_badheaderinfile(const char* dir, const char* file) {
  say('!', kError, compose("Bad header in file %s%s", dir, file));
}

void scrlog_fileopened(const char* dir, const char* file) {
  say('-', kDetail, compose("File %s%s opened successfully", dir, file));
}

void scrlog_fileexists(const char* dir, const char* file) {
  say('!', kError, compose("file %s%s already exists", dir, file));
}

void scrlog_cannotcreatefile(const char* dir, const char* file) {
  say('!', kError, compose("Cannot create file %s%s", dir, file));
}

void scrlog_filecreated(const char* dir, const char* file) {
  say('+', kLesser, compose("File %s%s created successfully", dir, file));
}

void scrlog_purgedfile(const char* dir, const char* file) {
  // '+' on the console although it is logged as a main event.
  say('+', kMain, compose("File %s%s purged of deleted records", dir, file));
}

void scrlog_indexrebuilt(const char* dir, const char* file) {
  say('?', kWarning,
      compose("Index of %s%s rebuilt from its data file", dir, file));
}

void scrlog_keygivenagain(const char* dir, const char* file, long later) {
  say('?', kWarning,
      compose("Index of %s%s: %ld repeated keys, first used", dir, file,
              later));
}

void scrlog_cannotopennetmailarea(const char* dir) {
  say('!', kError, compose("Cannot open netmail directory %s", dir));
}

void scrlog_netmailopened(const char* dir) {
  say('-', kDetail, compose("Netmail area %s opened successfully", dir));
}

// The carriage return leaves the cursor at the start of the row, so the next output writes over
// this line. It is a progress sign only and is not logged.
void scrlog_scanning() { shout(compose("Scanning...\r")); }

void scrlog_msgread(const char* name, int zone, int net, int node, int point) {
  say('*', kMain,
      compose("Processing netmail from %s, %d:%d/%d.%d", name, zone, net, node,
              point));
}

void scrlog_processingorder(const char* word) {
  Text t = compose("Processing \"%s\" order", word);
  // The 15 blanks cover the rest of a longer line before: a word of 4 letters after one of 10
  // leaves 6 characters to wipe. The dots, the blanks and the carriage return stay out of the log,
  // which gets t alone.
  std::printf("- %s ...%15s\r", t.buf, "");
  writelog(kDetail, t.buf);
}

void scrlog_badorder(int line) {
  say('+', kLesser, compose("Rejecting bad order in line %d of message", line));
}

void scrlog_messagedone() {
  say('-', kDetail, compose("Done processing this message"));
}

void scrlog_replyposted(const char* name, int zone, int net, int node,
                        int point) {
  say('+', kLesser,
      compose("Reply posted to %s, %d:%d/%d.%d", name, zone, net, node, point));
}

void scrlog_noticeposted(const char* subject, const char* name, int zone,
                         int net, int node, int point) {
  say('+', kLesser,
      compose("\"%s\" posted to %s, %d:%d/%d.%d", subject, name, zone, net,
              node, point));
}

void scrlog_copyposted(const char* name, int zone, int net, int node,
                       int point) {
  say('+', kLesser,
      compose("Report copy posted to %s, %d:%d/%d.%d", name, zone, net, node,
              point));
}

void scrlog_scancomplete() {
  // Padded to cover a progress line; '*' although logged as lesser.
  Text t = compose("Netmail scan complete");
  // With its prefix the line fills 74 columns. An order's progress line shows 25 characters
  // besides its word, so words of up to 49 characters are covered.
  std::printf("* %-72s\n", t.buf);
  writelog(kLesser, t.buf);
}

void scrlog_readingorderfile() { shout(compose("- Reading order file ...\r")); }

void scrlog_processingreport(const char* word) {
  Text t = compose("Processing \"%s\" report", word);
  // Same pattern as scrlog_processingorder: one composed text, dressed up for the console and
  // logged bare.
  std::printf("- %s... %15s\r", t.buf, "");
  writelog(kDetail, t.buf);
}

void scrlog_reportposted(const char* name, int zone, int net, int node,
                         int point) {
  say('*', kMain,
      compose("Report posted to %s, %d:%d/%d.%d", name, zone, net, node,
              point));
}

void scrlog_donereports() {
  say('-', kDetail, compose("All reports have been processed"));
}

void scrlog_journalundone(const char* path) {
  say('*', kMain, compose("Stopped run undone from %s%s", path, kJournalName));
}

void scrlog_journalfinished(const char* path) {
  say('*', kMain,
      compose("Stopped run's changes completed from %s%s", path, kJournalName));
}

void scrlog_cannotrecover(const char* path, const char* why) {
  say('!', kError, compose("Cannot play back %s%s", path, kJournalName));
  // The reason is optional, and null or empty leaves just the first line. As a message of its own
  // it has a whole field, so a long path cannot push it out.
  if (why && *why) say('!', kError, compose("Journal kept: %s", why));
}

void scrlog_cannotcommit(int code, const char* why) {
  // Here why is printed unchecked and must be a string, unlike in scrlog_cannotrecover. The code
  // stands last and is cut first: a reason of up to 89 characters leaves a one-digit code whole.
  say('!', kError,
      compose("Run undone, nothing changed: %s (code %d)", why, code));
}

void scrlog_messageundone(int number) {
  say('!', kError, compose("Message %d undone, left for the next run", number));
}

void scrlog_messagelink(const char* dir, int number) {
  // The format supplies the slash, so dir comes without a trailing separator in the messages that
  // name a numbered .msg file, unlike the directories joined straight to a file name.
  say('?', kWarning,
      compose("Message %s/%d.msg is a symbolic link: passed over", dir,
              number));
}

void scrlog_messagereplaced(const char* dir, int number) {
  say('?', kWarning,
      compose("Message %s/%d.msg was replaced during the run: answered, "
              "not marked received",
              dir, number));
}

void scrlog_messageshort(const char* dir, int number) {
  say('!', kError,
      compose("Message %s/%d.msg is too short to be marked received: "
              "passed over",
              dir, number));
}

void scrlog_messageunreadable(const char* dir, int number) {
  say('?', kWarning,
      compose("Message %s/%d.msg cannot be read: passed over", dir, number));
}

void scrlog_messagenotours(const char* dir, int number, int zone, int net,
                           int node, int point) {
  // The address is the one the message is sent to, not its sender's. The fixed words take 58 of
  // the 127 characters; with message 12 and address 1:2/3.4, a directory of up to 60 still leaves
  // the line whole.
  say('?', kWarning,
      compose("Message %s/%d.msg is to %d:%d/%d.%d, no address of this node: "
              "passed over",
              dir, number, zone, net, node, point));
}

void scrlog_nonumberleft(const char* dir, int number) {
  say('!', kError,
      compose("Message %s/%d.msg takes the last number: no reply can be "
              "posted",
              dir, number));
}

void scrlog_alreadyposted(const char* dir) {
  say('?', kWarning,
      compose("Report file %s%s posted already: nothing done", dir,
              kReportFile));
}

void scrlog_noreports(const char* dir) {
  say('?', kWarning,
      compose("Report file %s%s holds no reports: nothing done", dir,
              kReportFile));
}

void scrlog_copydamaged(const char* dir) {
  // Fits the way repcopy.cpp treats such a file: it counts as holding no copy, and the first
  // change that is committed writes it anew.
  say('?', kWarning,
      compose("Damaged file %s%s ignored: the next report rebuilds it", dir,
              kRepcopyName));
}

void scrlog_copyunreadable(const char* dir) {
  // Unlike a damaged file, this one is left as it is: repcopy.cpp refuses to keep or drop copies
  // there, so no later report rebuilds it.
  say('?', kWarning,
      compose("Cannot read file %s%s: its report copies are not used", dir,
              kRepcopyName));
}

void scrlog_wrongpassword(const char* name, int zone, int net, int node,
                          int point) {
  // Takes just the name and the address, so the password that was tried reaches neither the
  // console nor the log.
  say('!', kError,
      compose("Wrong password for \"%s\" from %d:%d/%d.%d", name, zone, net,
              node, point));
}

void scrlog_nopassword(const char* name, int zone, int net, int node,
                       int point) {
  say('!', kError,
      compose("No password for \"%s\" from %d:%d/%d.%d", name, zone, net, node,
              point));
}

void scrlog_passwdrefused(const char* path, const char* why) {
  // why completes the sentence after the file name, so it has to be a phrase that begins with a
  // verb and not a sentence of its own.
  say('!', kError, compose("File %s%s %s", path, kPasswdFile, why));
}

void scrlog_addressmoved(const char* name, int zone, int net, int node,
                         int point) {
  // The address shown is the new one; the message does not give the one it replaces.
  say('*', kMain,
      compose("Address of \"%s\" is now %d:%d/%d.%d", name, zone, net, node,
              point));
}
