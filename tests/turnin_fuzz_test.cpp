// The `in` job against random and hostile netmail: the real binary on a
// temporary node, several runs in a row, and after each run the checks
// that must hold whatever the messages held. A fixed seed keeps it
// deterministic; VELMORA_FUZZ_SECONDS=<n> keeps drawing new seeds for n
// seconds (VELMORA_FUZZ_SEED=<s> starts there, VELMORA_FUZZ_STRACE=1 also
// traces every file the binary changes).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "msgfile.h"
#include "orders.h"
#include "tempnode.h"

namespace {

namespace fs = std::filesystem;

// check_reply compares this with the from name of each reply byte for byte, so a change to the
// name the binary signs with must be made here too.
const std::string kPid = "Velmorant/LX 1.01";
const char* const kDesk = "Velmorant";

// The cast to unsigned char is needed because the fuzz text holds bytes above 127, and tolower is
// undefined for a negative char.
std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The out field holds stdout and stderr together, and status stays -1 until a command has run.
struct Runner {
  std::string out;
  int status = -1;
};

// Runs a program from an empty scratch directory, so that anything it
// writes outside the node shows up there.
Runner run_cmd(const std::string& cwd, const std::string& cmd) {
  Runner r;
  // cmd is pasted in unquoted, so callers quote their own paths. It follows env directly, which is
  // why a NAME=value prefix such as ASAN_OPTIONS works there. With stdin on /dev/null the program
  // cannot block waiting for input.
  r.status = run_shell("cd " + shell_quote(cwd) + " && env -u VELMORA " + cmd +
                           " </dev/null 2>&1",
                       &r.out);
  return r;
}

// Maps each file name in dir to its full contents, without descending into subdirectories. A file
// that cannot be opened still gets an entry, with empty contents, so its name takes part in
// comparisons.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string b;
    if (f) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
      std::fclose(f);
    }
    files[e.path().filename().string()] = b;
  }
  return files;
}

// Every draw comes from the one generator, so adding, removing or reordering a draw changes all
// the messages that follow it for a given seed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Both ends are included, and lo must not exceed hi.
  int num(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  // The draw runs from 0 to 99, so 0 never holds and 100 always does.
  bool chance(int percent) { return num(0, 99) < percent; }
  // The list must not be empty, since the upper bound would become -1. An entry listed twice is
  // picked twice as often, which the lists below use as a weight.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(num(0, static_cast<int>(v.size()) - 1))];
  }

  // With nul_free the lowest byte is 1, so the result cannot end a C string early; without it,
  // zeros may fall anywhere.
  std::string bytes(size_t n, bool nul_free) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(num(nul_free ? 1 : 0, 255));
    return s;
  }

  // Each character costs one draw even when it has no case, so digits and spaces also advance the
  // generator.
  std::string oddcase(std::string s) {
    for (char& c : s)
      if (chance(50))
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The numbers sit on and just past the 32-bit signed limits, with one too long for 64 bits, to
  // press on the parsing of counts. Doubled entries make "as" and "to" more frequent.
  std::string word() {
    static const std::vector<std::string> words = {
        "Alpha",       "beta",
        "GAMMA",       "Delta-9",
        "ships",       "ship",
        "from",        "to",
        "as",          "all",
        "system",      "planets",
        "fleets",      "5",
        "-3",          "0",
        "+7",          "0x10",
        "2147483647",  "2147483648",
        "-2147483649", "99999999999999999999999",
        "12abc",       "An Empire Name That Is Far Too Long",
        "Sol",         "x",
        ";",           "---",
        "%s%n%x",      "as",
        "to"};
    if (chance(8)) return bytes(static_cast<size_t>(num(1, 40)), true);
    // This draw is reached only in the 92% that skipped the raw bytes, so about 2.8% of words are
    // long runs.
    if (chance(3)) return std::string(static_cast<size_t>(num(100, 3000)), 'Z');
    return oddcase(pick(words));
  }

  std::string sep() {
    static const std::vector<std::string> seps = {" ",  " ",  " ",
                                                  "\t", "  ", " \t "};
    return pick(seps);
  }

  // Starts from a whole, partial or near-miss order and appends up to seven words. Some entries
  // are prefixes of real words or carry a leading blank, so that loose matching of order names is
  // exercised too.
  std::string order_line() {
    static const std::vector<std::string> starts = {"join",
                                                    "join as",
                                                    "send",
                                                    "scout",
                                                    "map",
                                                    "map planets",
                                                    "list planets",
                                                    "list fleets",
                                                    "planets",
                                                    "fleets",
                                                    "write",
                                                    "write to",
                                                    "write to all",
                                                    "write to system",
                                                    "resign",
                                                    "info",
                                                    "direct",
                                                    "routed",
                                                    "help",
                                                    "resend",
                                                    "---",
                                                    "--- ",
                                                    "; comment",
                                                    "\x01PID: Mailer 1",
                                                    "\x01"
                                                    "FLAGS DIR",
                                                    "",
                                                    " send",
                                                    "\t",
                                                    "sending",
                                                    "mapping",
                                                    "send 3 ships from",
                                                    "quit",
                                                    "?"};
    std::string line = oddcase(pick(starts));
    int words = num(0, 7);
    for (int i = 0; i < words; ++i) line += sep() + word();
    // The offset may equal the line's length, which insert accepts as an append, so the three
    // stray bytes can land before, inside or after the text.
    if (chance(5))
      line.insert(static_cast<size_t>(num(0, static_cast<int>(line.size()))),
                  bytes(3, true));
    return line;
  }

  // Bare carriage returns make up two draws in five; the mixed pairs also test that a two-byte
  // ending is not misread as an empty line or the reverse.
  std::string eol() {
    static const std::vector<std::string> eols = {"\r", "\r", "\n", "\r\n",
                                                  "\n\r"};
    return pick(eols);
  }

  std::string text() {
    std::string t;
    // Out of 100 draws, 0 to 9 give raw bytes, 10 and 11 one huge block without line structure, 12
    // to 15 thousands of order lines, and the rest at most twelve lines.
    int kind = num(0, 99);
    if (kind < 10) return bytes(static_cast<size_t>(num(0, 3000)), chance(80));
    if (kind < 12) return bytes(static_cast<size_t>(num(50000, 200000)), true);
    int lines = kind < 16 ? num(1000, 4000) : num(0, 12);
    for (int i = 0; i < lines; ++i) {
      t += order_line();
      // In the long form this dominates the size: 4000 lines give about 160 such tails averaging
      // 35,500 bytes, or more than 5 MB in one message.
      if (chance(4))
        t += std::string(static_cast<size_t>(num(1000, 70000)), 'q');
      t += eol();
      if (chance(5)) t += eol();  // an empty line ends a write text
    }
    if (chance(20))
      t += "--- Mailer 1.0" + eol() + " * Origin: Somewhere (2:250/5)" + eol();
    return t;
  }

 private:
  std::mt19937 rng_;
};

// The address parts are 16 bits wide, so 65535 in the table of senders is the largest value they
// can hold.
struct Sender {
  std::string name;
  uint16_t net, node;
};

// A message as it was written to the area, kept so that later runs can be judged against it. The
// desk flag is the expected outcome: true means the run must take and mark it, false means the
// file must stay identical to bytes.
struct Planned {
  int number;
  bool desk;  // meant for the order desk
  std::string bytes;
};

// Holds one node and the expectations that build up over its runs. Call add_messages first and
// run_and_check after it; the checks cover all earlier batches again, so damage done by a later
// run is also found.
class TurninFuzz {
 public:
  explicit TurninFuzz(uint32_t seed) : g_(seed) {
    scratch_ = node_.path("scratch-outside");
    fs::create_directories(scratch_);
    // This directory lies outside the node and must stay empty. The process id in its name keeps
    // test processes running side by side from seeing each other's files.
    cwd_ = fs::temp_directory_path() /
           ("velmora-fuzz-cwd-" + std::to_string(getpid()));
    fs::create_directories(cwd_);
    node_.standard("address 3:70/7.0\n", "2:250/1.0");
    games_.push_back(node_.add_game("Andromeda", "andro"));
    games_.push_back(node_.add_game("7Seas", "seas"));
    games_.push_back(
        node_.add_game("Cygnus", "cyg", "name Cygnus\nplanets 40\n"));
    // Known users, all three playing Andromeda.
    node_.add_user(1, "Ann Smith", {2, 250, 5, 0});
    node_.add_user(2, "Bob", {2, 250, 6, 0});
    // The number 7 also begins two names in the table of senders, "7" and "007 Agent", which write
    // from node 8 instead of 7. Digits at the start of a name thus meet an existing user number.
    node_.add_user(7, "12 Monkeys", {2, 250, 7, 0});
    node_.add_player(games_[0], 1, "Ann Empire");
    node_.add_player(games_[0], 2, "Bob Empire");
    node_.add_player(games_[0], 7, "Ape Empire");
  }
  ~TurninFuzz() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(cwd_, ec);
  }

  const TempNode& node() const { return node_; }

  // Adds `count` messages above every number in the area.
  void add_messages(int count) {
    // Numbering goes past the replies the binary has posted, not just past our own messages, so no
    // reply is overwritten. If the highest file is 101.msg, the next message is 102.
    int n = 1;
    for (const auto& e : fs::directory_iterator(node_.path("netmail")))
      n = std::max(n, std::atoi(e.path().filename().c_str()) + 1);
    for (int i = 0; i < count; ++i, ++n) planned_.push_back(make(n));
    // After the loop above, n is one past the last number, so n - count is the first of this
    // batch. With 100 messages starting at 102, n is 202 and only numbers from 102 up are written;
    // older ones keep the state the binary left them in.
    for (const auto& p : planned_)
      if (p.number >= n - count)
        node_.write("netmail/" + std::to_string(p.number) + ".msg", p.bytes);
  }

  // One run and every check on what it left; returns the messages it took.
  int run_and_check(const std::string& what) {
    std::string cmd =
        std::string(VELMORA_BIN) + " in -path " + shell_quote(node_.base());
    // Only the part of the log written by this run is counted, which relies on the log growing;
    // substr would throw if it came back shorter.
    std::string log_before = node_.log();
    if (std::getenv("VELMORA_FUZZ_STRACE")) {
      std::string trace = node_.path("scratch-outside/trace");
      // The leak checker cannot run under a tracer; the other runs keep it.
      cmd =
          "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
          "trace=open,openat,creat,rename,renameat,renameat2,unlink,"
          "unlinkat,mkdir,mkdirat,truncate -o " +
          shell_quote(trace) + " " + cmd;
      Runner r = run_cmd(cwd_, cmd);
      check_status(what, r);
      check_trace(what, trace);
    } else {
      check_status(what, run_cmd(cwd_, cmd));
    }
    EXPECT_TRUE(fs::is_empty(cwd_)) << what << ": wrote outside the node";

    // Each message taken leaves one "Processing netmail from" line, and counting those gives the
    // total. Stepping at by one past a hit stops find from returning the same place forever.
    std::string log = node_.log().substr(log_before.size());
    int taken = 0;
    for (size_t at = 0;
         (at = log.find("Processing netmail from", at)) != std::string::npos;
         ++at)
      ++taken;

    // Desk messages are all received; everything else is as it was put.
    int desk_replies = 0;
    // This goes over every batch so far, so a desk message that loses its received bit or an
    // unrelated one touched in a later run is reported.
    for (const auto& p : planned_) {
      std::string now =
          node_.read("netmail/" + std::to_string(p.number) + ".msg");
      if (p.desk) {
        MsgFile m = parse_msg(now);
        EXPECT_TRUE(m.attr & 0x0004)
            << what << ": message " << p.number << " not received";
      } else {
        EXPECT_TRUE(p.bytes == now)
            << what << ": message " << p.number << " changed";
      }
    }
    for (const auto& [name, bytes] : snapshot(node_.path("netmail"))) {
      int n = std::atoi(name.c_str());
      // True when the number was never planned, which marks the file as posted by the binary.
      // Replies from earlier runs pass through here again and must still be well formed.
      bool ours = std::none_of(planned_.begin(), planned_.end(),
                               [n](const Planned& p) { return p.number == n; });
      if (!ours) continue;
      check_reply(what, name, bytes);
      MsgFile m = parse_msg(bytes);
      // Repeats the conditions under which make expects a message to be taken at the main address:
      // name in any case, net and node, no INTL line for elsewhere and no point address. If the
      // rules in make change, this must follow.
      bool to_desk = lower(m.to) == lower(kDesk) && m.dest_net == 250 &&
                     m.dest_node == 1 &&
                     (m.text.find("\x01INTL") == std::string::npos ||
                      m.text.find("\x01INTL 2:250/1 ") != std::string::npos) &&
                     m.text.find("\x01TOPT") == std::string::npos;
      // The insert succeeds only the first time a number is seen, so a reply is counted in the run
      // that posted it and not again in the later ones.
      if (to_desk && seen_replies_.insert(n).second) ++desk_replies;
    }
    check_orders(what);
    check_records(what);
    // A reply posted to the desk itself (a sender using the desk's name
    // from one of our addresses) is passed over in the run that posted it
    // and taken by the next one.
    taken -= pending_replies_;
    // Example: a run posts 2 replies to the desk, and the next batch holds 70 desk messages. The
    // next log shows 72 taken, the 2 carried over are subtracted, and the caller compares 70 with
    // 70.
    pending_replies_ = desk_replies;
    return taken;
  }

  // The argument is a position in planned_, namely what planned() returned before add_messages was
  // called.
  int desk_added_since(size_t from) const {
    int n = 0;
    for (size_t i = from; i < planned_.size(); ++i)
      n += planned_[i].desk ? 1 : 0;
    return n;
  }
  size_t planned() const { return planned_.size(); }

 private:
  TempNode node_;
  Gen g_;
  std::string scratch_;
  fs::path cwd_;
  std::vector<std::string> games_;
  // Entries are only ever appended, never dropped, because each run is checked against all of
  // them.
  std::vector<Planned> planned_;
  std::set<int> seen_replies_;
  int pending_replies_ = 0;

  // Chooses one message and, with it, whether the desk should take it. The damage done near the
  // end must leave that answer true, so it avoids the fields the choice rests on.
  Planned make(int number) {
    // Variants of the known users differ in case or in node, to test how a sender is matched. The
    // longest name has 35 characters, which with its NUL exactly fills the 36-byte from field.
    static const std::vector<Sender> senders = {
        {"Ann Smith", 250, 5},
        {"ANN SMITH", 250, 5},
        {"ann smith", 250, 9},
        {"Bob", 250, 6},
        {"BOB", 250, 6},
        {"12 Monkeys", 250, 7},
        {"7", 250, 8},
        {"007 Agent", 250, 8},
        {"Velmorant", 250, 1},
        {"Newcomer", 250, 11},
        {"newcomer", 65535, 65535},
        {"", 0, 0},
        {"Carla Carlsdottir-Wolfensteinhausen", 250, 12},
        {"99 Bottles", 250, 13},
        {"%s%n%s", 250, 14},
        {"ORDER DESK", 250, 15}};
    // Game names appear in mixed case, padded with blanks or a carriage return, unknown and empty,
    // so both accepted and refused subjects occur.
    static const std::vector<std::string> subjects = {
        "Andromeda", "andromeda", "ANDROMEDA",  "7seas",
        "7Seas",     "cYgNuS",    " Andromeda", "Andromeda ",
        "Nowhere",   "",          "%s%n",       "Andromeda\r"};
    MsgFile m;
    const Sender& s = g_.pick(senders);
    m.from = s.name;
    m.orig_net = s.net;
    m.orig_node = s.node;
    m.to = g_.oddcase(kDesk);
    m.dest_net = 250;
    m.dest_node = 1;
    m.subject = g_.chance(90)
                    ? g_.pick(subjects)
                    : g_.bytes(static_cast<size_t>(g_.num(0, 80)), true);
    std::string kludges;
    bool desk = true;
    // A single draw picks at most one special case. Values from 33 up leave an ordinary desk
    // message, so with the two address variants about 79 in 100 are meant for the desk.
    int how = g_.num(0, 99);
    if (how < 8) {  // the second address, known by its zone only
      m.dest_net = 70;
      m.dest_node = 7;
      kludges += "\x01INTL 3:70/7 2:" + std::to_string(s.net) + "/" +
                 std::to_string(s.node) + "\r";
    } else if (how < 12) {  // a sender's zone and point far out of range
      kludges += "\x01INTL 2:250/1 99999:" + std::to_string(s.net) + "/" +
                 std::to_string(s.node) +
                 "\r\x01"
                 "FMPT 70000\r";
    } else if (how < 16) {
      m.to = "Someone Else";
      desk = false;
    } else if (how < 20) {
      m.dest_node = 2;
      desk = false;
    } else if (how < 24) {
      // Already marked as received, so the run must pass it over and leave the file unchanged.
      m.attr = 0x0004;
      desk = false;
    } else if (how < 27) {
      kludges += "\x01TOPT 9\r";
      desk = false;
    } else if (how < 30) {
      desk = false;  // a file shorter than its header
      // Returning here skips the overwrites below, which need a full header: replace throws when
      // its offset lies beyond the end of the string. The length stays at 189 or less, one short
      // of the 190-byte header.
      return {number, desk,
              g_.bytes(static_cast<size_t>(g_.num(0, 189)), false)};
    } else if (how < 33) {
      m.to = g_.bytes(35, true);
      desk = false;
    }
    if (g_.chance(30))
      kludges +=
          "\x01MSGID: 2:250/5 " + std::to_string(g_.num(0, 1 << 30)) + "\r";
    // The kludge lines come first in the text. The generated orders include control-A lines of
    // their own, but none is INTL or TOPT; adding one to that list would make the desk flag wrong.
    m.text = kludges + g_.text();
    // A draw of 0xffff on an unreceived message gives 0xfffb, which keeps the desk flag valid.
    if (g_.chance(10))  // any other bits; the received bit stays as chosen
      m.attr = static_cast<uint16_t>((g_.num(0, 0xffff) & ~0x0004) |
                                     (m.attr & 0x0004));
    m.times_read = static_cast<uint16_t>(g_.num(0, 0xffff));
    m.cost = static_cast<uint16_t>(g_.num(0, 0xffff));
    std::string bytes = make_msg(m);
    // The overwrites from here on replace a range with the same number of bytes, so the text stays
    // at offset 190. Filling a field without a NUL shows whether the reader stops at the field's
    // width instead of running into the next one.
    if (g_.chance(10))
      bytes.replace(0, 36, g_.bytes(36, true));  // from without a NUL
    if (g_.chance(10))
      bytes.replace(72, 72, g_.bytes(72, true));  // subject without one
    if (g_.chance(10))
      bytes.replace(144, 20, g_.bytes(20, true));  // date garbage
    if (g_.chance(10)) bytes.replace(176, 8, g_.bytes(8, false));
    if (g_.chance(5)) bytes.pop_back();  // text without its NUL
    return {number, desk, bytes};
  }

  // The output is searched as well as the exit status, since the undefined behaviour sanitizer by
  // default prints its report and lets the program go on to exit with 0.
  void check_status(const std::string& what, const Runner& r) {
    EXPECT_EQ(0, r.status) << what << ":\n" << r.out.substr(0, 2000);
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer")) << what << ":\n"
                                                          << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("runtime error")) << what << ":\n"
                                                              << r.out;
  }

  // Every path the run created, changed or removed lies in the node.
  void check_trace(const std::string& what, const std::string& trace) {
    // The trace path is absolute while node_.read works from the node's base, so the base is cut
    // off first.
    std::istringstream in(node_.read(trace.substr(node_.base().size())));
    std::string line;
    while (std::getline(in, line)) {
      bool writes = line.find("O_WRONLY") != std::string::npos ||
                    line.find("O_RDWR") != std::string::npos ||
                    line.find("O_CREAT") != std::string::npos ||
                    line.find("rename") != std::string::npos ||
                    line.find("unlink") != std::string::npos ||
                    line.find("mkdir") != std::string::npos;
      // Opens for reading only are of no interest, and a call that returned -1 changed nothing.
      if (!writes || line.find("= -1") != std::string::npos) continue;
      size_t q = line.find('"');
      if (q == std::string::npos) continue;
      std::string path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
      // Calling rfind with position 0 tests for a prefix without searching the rest of the path.
      EXPECT_EQ(0u, path.rfind(node_.base(), 0)) << what << ": " << line;
    }
    node_.remove(trace.substr(node_.base().size()));
  }

  void check_reply(const std::string& what, const std::string& name,
                   const std::string& b) {
    // The smallest valid reply is a 190-byte header and the closing NUL. The fatal assertion
    // leaves this function before a shorter file is parsed.
    ASSERT_GE(b.size(), 191u) << what << ": reply " << name;
    MsgFile m = parse_msg(b);
    EXPECT_EQ(kPid, m.from) << what << ": reply " << name;
    // For a text of 10 characters the file must be exactly 201 bytes, so trailing junk or a second
    // NUL fails here.
    EXPECT_TRUE(m.nul_ended && 190 + m.text.size() + 1 == b.size())
        << what << ": reply " << name << " is not its text and one NUL";
    EXPECT_TRUE(m.subject.rfind("Reply to orders for game \"", 0) == 0 ||
                m.subject == "Duplicate name" || m.subject == "Game not found")
        << what << ": reply " << name << " subject " << m.subject;
    EXPECT_EQ(0, m.text.rfind("\x01MSGID: ", 0)) << what << ": reply " << name;
    EXPECT_EQ(0u, m.attr & ~0x0fffu) << what << ": reply " << name;
    // However many orders a message held, its reply holds at most 64 KiB
    // after the kludge lines.
    std::size_t at = 0;
    // Steps over each leading control-A line up to and including its carriage return. A line
    // without one takes the rest of the text, which also ends the loop.
    while (at < m.text.size() && m.text[at] == '\x01') {
      std::size_t cr = m.text.find('\r', at);
      at = cr == std::string::npos ? m.text.size() : cr + 1;
    }
    EXPECT_LE(m.text.size() - at, 65536u) << what << ": reply " << name;
    EXPECT_NE(std::string::npos, m.date.find(':'))
        << what << ": reply " << name;
  }

  // Reads each game's order file through the program's own functions in this process, to prove
  // that the file can be walked to its end after a run.
  void check_orders(const std::string& what) {
    for (const auto& g : games_) {
      std::string dir = node_.path(g);
      // A game without an order file has nothing to walk and is skipped. The name is joined
      // directly, so the entries in games_ must end with a separator.
      if (!node_.exists(g + "orders.data")) continue;
      ASSERT_EQ(RC_OK, orders_open(dir.c_str())) << what << ": " << g;
      orders* o = orders_new();
      int rc = orders_first(o);
      long count = 0;
      // The cap stops a damaged file that never reports its end from hanging the test; rc is then
      // still RC_OK and the check below fails.
      while (rc == RC_OK && count < 10000000) {
        ++count;
        rc = orders_next(o);
      }
      EXPECT_EQ(RC_NOTHING, rc)
          << what << ": " << g << "orders.data after " << count;
      orders_old(o);
      // The open call hands back no handle, so each file is closed before the loop opens the next
      // game's.
      orders_close();
    }
  }

  void check_records(const std::string& what) {
    Runner r = run_cmd(cwd_, std::string(VELMORADM_BIN) + " check -path " +
                                 shell_quote(node_.base()));
    // The newline before the zero matters: without it, "10 errors" would match as well.
    EXPECT_NE(std::string::npos, r.out.find("\n0 errors")) << what << ":\n"
                                                           << r.out;
    // Exit codes 0 to 2 are all accepted because the verdict comes from the error count in the
    // text; any other status fails.
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
        << what << ": " << r.status;
  }
};

// One node, three batches of messages and a run after each, then a run
// with nothing new that must take nothing and change nothing.
void campaign(uint32_t seed, int per_batch) {
  // Adds the seed to every failure reported while this campaign runs, including those from the
  // nested checks.
  SCOPED_TRACE("seed " + std::to_string(seed));
  TurninFuzz f(seed);
  for (int batch = 0; batch < 3; ++batch) {
    size_t before = f.planned();
    f.add_messages(per_batch);
    std::string what =
        "seed " + std::to_string(seed) + " run " + std::to_string(batch + 1);
    EXPECT_EQ(f.desk_added_since(before), f.run_and_check(what))
        << what << ": messages taken";
  }
  std::string what = "seed " + std::to_string(seed) + " replies run";
  // Nothing was added, but replies the third batch sent to the desk itself are still waiting. This
  // run takes them, and subtracting the pending count must leave 0.
  EXPECT_EQ(0, f.run_and_check(what)) << what;
  // Taken only after the run above has used up those leftovers; a snapshot made earlier would
  // differ for a legitimate reason.
  auto area = snapshot(f.node().path("netmail"));
  what = "seed " + std::to_string(seed) + " idle run";
  EXPECT_EQ(0, f.run_and_check(what)) << what;
  EXPECT_TRUE(area == snapshot(f.node().path("netmail")))
      << what << ": the area changed";
  if (::testing::Test::HasFailure()) {
    std::string keep = "/tmp/velmora-fuzz-fail-" + std::to_string(seed);
    std::error_code ec;
    fs::remove_all(keep, ec);
    // The copy has to happen here, while f still exists. Errors go into ec, so a failed copy does
    // not throw and hide the real failure.
    fs::copy(f.node().base(), keep, fs::copy_options::recursive, ec);
    ADD_FAILURE() << "node kept in " << keep;
  }
}

TEST(TurninFuzz, HostileNetmailIsTakenOnceAndLeavesSoundFiles) {
  const char* secs = std::getenv("VELMORA_FUZZ_SECONDS");
  const char* start = std::getenv("VELMORA_FUZZ_SEED");
  uint32_t seed = start
                      ? static_cast<uint32_t>(std::strtoul(start, nullptr, 10))
                      : 20261222u;
  // Without a time limit there is one campaign of 100 messages per batch, which keeps the normal
  // test run short and repeatable.
  if (!secs) {
    campaign(seed, 100);
    return;
  }
  // The steady clock is immune to changes of the system time. The deadline is looked at only
  // between campaigns, so the last one may run past it.
  auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(secs));
  int rounds = 0;
  // Stopping at the first failure keeps the reported seed and the saved node tied to the same
  // campaign.
  while (std::chrono::steady_clock::now() < until &&
         !::testing::Test::HasFailure()) {
    campaign(seed++, 150);
    ++rounds;
  }
  // The seed was already advanced after the last round: starting at 5, three rounds use 5, 6 and
  // 7, leave 8 and print 7.
  std::printf("fuzz: %d rounds, last seed %u\n", rounds, seed - 1);
}

}  // namespace
