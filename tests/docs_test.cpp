// What the README and the manual pages tell the sysop, held against the
// programs: every exit status they document is a case that is run, and
// every crontab line they show is one that cron accepts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "galaxy.h"
#include "quivarin_files.h"
#include "report.h"
#include "tempnode.h"

namespace {

// The name is relative to the source directory. A file that cannot be opened reads as an empty
// string, so the status test below then finds no documented status in it and fails on the
// comparison of the sets.
std::string source(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Newlines are dropped and other characters stay. A last line without a newline still counts,
// while a newline at the very end adds no empty line after it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters for bytes above 127, such as those of UTF-8 text in the
  // docs: tolower is undefined for a negative value other than EOF.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A line of roff as a reader sees it: the macro name dropped, the quotes
// around its arguments and the escapes turned into what they print.
std::string roff_text(std::string line) {
  // Only a line with a leading dot loses its first word and its quotes, so .B "velmora in" becomes
  // velmora in, and a macro without arguments becomes empty. A text line keeps its quotes and has
  // just its escapes replaced.
  if (!line.empty() && line[0] == '.') {
    std::size_t sp = line.find(' ');
    line = sp == std::string::npos ? "" : line.substr(sp + 1);
    // Bare quotes go before the escapes are replaced, so a quote written as \(dq inside an
    // argument is still there in the result.
    std::string unquoted;
    for (char c : line)
      if (c != '"') unquoted += c;
    line = unquoted;
  }
  const std::pair<const char*, const char*> escapes[] = {
      {"\\-", "-"}, {"\\(dq", "\""}, {"\\e", "\\"}, {"\\&", ""},
      {"\\fI", ""}, {"\\fB", ""},    {"\\fP", ""},  {"\\fR", ""}};
  // The pairs are applied one after the other. Each search resumes behind the text just put in, so
  // the backslash that \e leaves is not taken as the start of another \e.
  for (const auto& [from, to] : escapes)
    for (std::size_t at = line.find(from); at != std::string::npos;
         at = line.find(from, at + std::strlen(to)))
      line.replace(at, std::strlen(from), to);
  return line;
}

// status -> text of a markdown "## Exit status" table.
std::map<int, std::string> markdown_statuses(const std::string& doc) {
  std::map<int, std::string> out;
  bool in = false;
  for (const std::string& l : lines_of(doc)) {
    // Any line starting with # settles the state anew, so the next heading of whatever level ends
    // the section. Case is ignored, but the rest of the heading must match exactly.
    if (l.rfind("#", 0) == 0) in = lower(l) == "## exit status";
    // Only rows whose first cell starts with a digit right after the bar and one blank are taken,
    // which leaves out the title row and the dashes below it.
    if (!in || l.rfind("| ", 0) != 0 || l.size() < 3 ||
        !std::isdigit(static_cast<unsigned char>(l[2])))
      continue;
    // For the row "| 3 | cannot be opened |" atoi reads 3 and stops at the blank, the search from
    // position 2 finds the second bar, and the entry is what follows it, closing bar included.
    out[std::atoi(l.c_str() + 2)] = l.substr(l.find('|', 2) + 1);
  }
  return out;
}

// status -> text of the EXIT STATUS section of a manual page.
std::map<int, std::string> man_statuses(const std::string& doc) {
  // The section is read as a small state machine: .TP announces a tag, the next line is the tag
  // with the status number, and the lines after it are its text until another .TP, a .PP or a .SH.
  // A status of -1 means that no entry is open.
  std::map<int, std::string> out;
  bool in = false;
  int status = -1;
  bool expect_tag = false;
  for (const std::string& l : lines_of(doc)) {
    if (l.rfind(".SH", 0) == 0) {
      in = l == ".SH EXIT STATUS";
      status = -1;
      continue;
    }
    if (!in) continue;
    if (l == ".TP") {
      expect_tag = true;
      status = -1;
    } else if (l == ".PP") {
      status = -1;
    } else if (expect_tag) {
      // The tag goes through roff_text first, so a tag line such as .B 3 gives 3 and not the 0
      // atoi would make of the macro name.
      status = std::atoi(roff_text(l).c_str());
      // Indexing the map creates the entry at once, so a status with no text after it still counts
      // as documented.
      out[status];
      expect_tag = false;
    } else if (status >= 0) {
      // Lines are joined with a blank, so a phrase the page breaks over two lines is still found
      // as one by the word search of the test.
      out[status] += " " + roff_text(l);
    }
  }
  return out;
}

// -------------------------------------------------------------- statuses

struct Doc {
  // Relative to the source directory, as source() takes it. The flag after it chooses between
  // markdown_statuses and man_statuses.
  const char* file;
  bool markdown;
};

struct Program {
  // Put into the shell command of run_case as it stands, without quoting.
  const char* bin;
  std::vector<Doc> docs;
  // Added to the tested statuses before they are compared with the docs, so each of the program's
  // docs must still list them.
  std::set<int> unprovoked;  // documented, but not to be brought about here
};

// The keys are the names that Case::program uses; at() throws for a name that is not here. A
// program's documented statuses must be the same in each of its docs, since each doc is compared
// with the same set.
const std::map<std::string, Program>& programs() {
  static const std::map<std::string, Program> p = {
      {"velmora",
       {VELMORA_BIN, {{"README.md", true}, {"man/velmora.1", false}}, {9}}},
      {"quivarin",
       {QUIVARIN_BIN,
        {{"engine/README.md", true}, {"man/quivarin.6", false}},
        {9}}},
      {"velmoradm", {VELMORADM_BIN, {{"man/velmoradm.1", false}}, {9}}},
  };
  return p;
}

const char kDetail[] =
    "name Alpha\nplanets 12\nxmin 0\nxmax 9\nymin 0\nymax 9\n";

// A node with one game, Alpha, in games/alpha/, a user and a player.
void node_with_game(TempNode& n) {
  n.standard();
  std::string g = n.add_game("Alpha", "alpha", kDetail);
  n.add_user(1, "Ann", {2, 250, 5, 0});
  // The report of node_with_report and the first join order of node_with_galaxy use the name Orion
  // too, so a change here has to be made in all three.
  n.add_player(g, 1, "Orion");
}

// The same with a report.data for Orion from the engine: one record, or
// just the header.
void node_with_report(TempNode& n, bool empty = false) {
  node_with_game(n);
  std::string dir = n.path("games/alpha/");
  // A failed ASSERT leaves just this helper and not the test that called it. It also needs a
  // function returning void, which is why the set-up helpers return nothing.
  ASSERT_EQ(0, report_create(dir.c_str()));
  ASSERT_EQ(0, report_open(dir.c_str()));
  if (!empty) {
    report* r = report_new();
    report_settype(r, 'V');
    report_setempire(r, "Orion");
    report_setvictor(r, "Orion");
    EXPECT_EQ(0, report_write(r));
    report_old(r);
  }
  // Closed with or without a record, before a program reads the file from a process of its own.
  report_close();
}

// The same with the engine's galaxy made and `turns` turns run, the
// first of which joins Orion and Vega.
void node_with_galaxy(TempNode& n, int turns) {
  node_with_game(n);
  std::string dir = n.path("games/alpha/");
  ASSERT_EQ(0, run_quivarin("init " + dir + " -seed 3"));
  galorder a, b;
  a.type = b.type = 'J';
  a.trans = 1;
  a.empire = "Orion";
  b.trans = 2;
  b.empire = "Vega";
  // The orders are written once, ahead of the loop. With turns at 0 the galaxy exists and both
  // join orders are still waiting; the first turn takes them up. Vega comes in through its order
  // alone, as the node is given no player of that name.
  append_orders(dir, {a, b});
  for (int i = 0; i < turns; ++i) ASSERT_EQ(0, run_quivarin("turn " + dir));
}

struct Case {
  // A key of programs(), which gives the binary to run and the docs to search.
  const char* program;
  // Shown in the trace of a failing case; nothing is decided by it.
  const char* what;
  // Run on a new TempNode before the program is started.
  std::function<void(TempNode&)> setup;
  std::string args;  // {B} stands for the node's base path
  // The exit status expected of the run, and also the key of the entry looked up in each doc.
  int status;
  // What the docs' entry for that status must name.
  std::vector<std::string> words;
};

// The table drives both halves of the status test. A status newly documented needs a row here or a
// place in Program::unprovoked, and a status new to a row needs an entry in every doc of its
// program.
std::vector<Case> cases() {
  // Despite its name this builds the full node with its game; it only leaves everything in it
  // unspoiled.
  auto none = [](TempNode& n) { node_with_game(n); };
  auto config_line = [](TempNode& n) {
    node_with_game(n);
    n.append("velmora.data", "colour blue\n");
  };
  auto bad_user_header = [](TempNode& n) {
    node_with_game(n);
    // One byte is changed and the length stays the same, so the file is refused for its header and
    // not for its size.
    std::string b = n.read("user.data");
    b[0] = 'X';
    n.write("user.data", b);
  };
  // The placeholder stays in the string because the table is built before any node exists;
  // run_case fills it in for the node of the case.
  const std::string g = "{B}games/alpha/";
  return {
      // velmora
      {"velmora", "help", none, "?", 0, {"help"}},
      {"velmora",
       "out posting its report file",
       [](TempNode& n) { node_with_report(n); },
       "out -game Alpha -path {B}",
       0,
       {"out", "posted the report file"}},
      {"velmora",
       "out over a report file posted already",
       [](TempNode& n) {
         node_with_report(n);
         // This run does the posting, so the run of the case itself meets a report file that was
         // posted before.
         ASSERT_EQ(0, n.run("out -game Alpha"));
       },
       "out -game Alpha -path {B}",
       0,
       {"posted already"}},
      {"velmora",
       "out over a report file of just its header",
       [](TempNode& n) { node_with_report(n, true); },
       "out -game Alpha -path {B}",
       0,
       {"nothing to post"}},
      {"velmora",
       "out with a game not on offer",
       [](TempNode& n) { node_with_report(n); },
       "out -game Alhpa -path {B}",
       2,
       {"no game on offer", "not found"}},
      {"velmora",
       "out without report.data",
       none,
       "out -game Alpha -path {B}",
       3,
       {"report.data"}},
      {"velmora",
       "out with a bad header in report.data",
       [](TempNode& n) {
         node_with_game(n);
         // The length is given because the literal holds a NUL: taken as a plain C string it would
         // end after 7 bytes, not 8.
         n.write("games/alpha/report.data", std::string("QVR100X\0", 8));
       },
       "out -game Alpha -path {B}",
       4,
       {"report.data"}},
      {"velmora",
       "out with a bad line in velmora.data",
       config_line,
       "out -game Alpha -path {B}",
       10,
       {"velmora.data"}},
      {"velmora",
       "in without an address",
       [](TempNode& n) {
         node_with_game(n);
         n.standard("", "");
       },
       "in -path {B}",
       2,
       {"address"}},
      {"velmora",
       "in with a game whose detail.data is missing",
       [](TempNode& n) {
         node_with_game(n);
         n.remove("games/alpha/detail.data");
       },
       "in -path {B}",
       2,
       {"detail.data"}},
      {"velmora",
       "in with a line of gamelist.data that is no game",
       [](TempNode& n) {
         node_with_game(n);
         n.append("gamelist.data", "nonsense\n");
       },
       "in -path {B}",
       2,
       {"gamelist.data"}},
      {"velmora",
       "a run lock that cannot be created",
       none,
       "in -path {B}missing/",
       3,
       {"velmora.sem"}},
      {"velmora",
       "in without velmora.data",
       [](TempNode& n) {
         node_with_game(n);
         n.remove("velmora.data");
       },
       "in -path {B}",
       3,
       {"configuration"}},
      {"velmora",
       "in with a bad header in user.data",
       bad_user_header,
       "in -path {B}",
       4,
       {"user.data"}},
      {"velmora",
       "velmora.sem held",
       [](TempNode& n) {
         node_with_game(n);
         n.hold("velmora.sem");
       },
       "in -path {B}",
       5,
       {"velmora.sem", "held"}},
      {"velmora",
       "eleven further arguments",
       none,
       "in 1 2 3 4 5 6 7 8 9 10 11 -path {B}",
       10,
       {"ten"}},
      {"velmora", "out without -game", none, "out -path {B}", 10, {"-game"}},
      {"velmora",
       "out with a -from that is no address",
       none,
       "out -game Alpha -from 2:250 -path {B}",
       10,
       {"-from"}},
      {"velmora",
       "in with a bad line in velmora.data",
       config_line,
       "in -path {B}",
       10,
       {"velmora.data"}},
      {"velmora",
       "in with a game directory over 71 characters",
       [](TempNode& n) {
         node_with_game(n);
         // The directory part games/, the 60 letters and a slash make 67 characters, so any base
         // path of five or more takes the whole past 71.
         n.add_game("Beta", std::string(60, 'b'), "name Beta\n");
       },
       "in -path {B}",
       10,
       {"71 characters"}},
      // quivarin
      {"quivarin", "help", none, "?", 0, {"done"}},
      {"quivarin",
       "a game that is over",
       [](TempNode& n) {
         // One turn joins both empires, the turn below takes up the R order for Vega, and the run
         // of the case is the third turn, the one that must report the game as over.
         node_with_galaxy(n, 1);
         galorder r;
         r.type = 'R';
         r.empire = "Vega";
         append_orders(n.path("games/alpha/"), {r});
         ASSERT_EQ(0, run_quivarin("turn " + n.path("games/alpha/")));
       },
       "turn " + g,
       2,
       {"over"}},
      {"quivarin", "no galaxy yet", none, "turn " + g, 3, {"cannot be opened"}},
      {"quivarin",
       "a damaged galaxy",
       [](TempNode& n) {
         node_with_galaxy(n, 0);
         n.write("games/alpha/quivarin.data", "junk");
       },
       "turn " + g,
       4,
       {"damaged"}},
      {"quivarin",
       "a second init",
       [](TempNode& n) { node_with_galaxy(n, 0); },
       "init " + g,
       5,
       {"exists already"}},
      {"quivarin",
       "velmora.sem held with -path",
       [](TempNode& n) {
         node_with_galaxy(n, 0);
         n.hold("velmora.sem");
       },
       "turn " + g + " -path {B}",
       5,
       {"velmora.sem", "held"}},
      {"quivarin",
       "a bad command line",
       none,
       "bogus " + g,
       10,
       {"command line error"}},
      {"quivarin",
       "a -path that is no base path",
       [](TempNode& n) { node_with_galaxy(n, 0); },
       "turn " + g + " -path {B}games/",
       10,
       {"-path"}},
      {"quivarin",
       "a detail file the engine cannot use",
       [](TempNode& n) {
         node_with_galaxy(n, 0);
         n.write("games/alpha/detail.data", "name Alpha\nspeed -2\n");
       },
       "turn " + g,
       10,
       {"detail"}},
      // velmoradm
      {"velmoradm", "help", none, "?", 0, {"done"}},
      {"velmoradm",
       "check of a node that lists no game",
       [](TempNode& n) { n.standard(); },
       "check -path {B}",
       1,
       {"warnings"}},
      {"velmoradm",
       "check with a journal a stopped run left",
       [](TempNode& n) {
         node_with_game(n);
         // Both pieces carry their lengths because they contain NULs; the file comes to 8 + 8 = 16
         // bytes.
         n.write("velmora.journal",
                 std::string("VLMJRN1\0", 8) + std::string(8, '\0'));
       },
       "check -path {B}",
       2,
       {"errors"}},
      {"velmoradm",
       "show of a game that is not there",
       none,
       "show players Nope -path {B}",
       2,
       {"no such game"}},
      {"velmoradm",
       "msgs without a netmail directory",
       [](TempNode& n) {
         node_with_game(n);
         n.remove("netmail");
       },
       "msgs -path {B}",
       3,
       {"cannot be opened"}},
      {"velmoradm",
       "show on a base path with no node",
       [](TempNode&) {},
       "show users -path {B}",
       3,
       {"no node"}},
      {"velmoradm",
       "show of a user file with a bad header",
       bad_user_header,
       "show users -path {B}",
       4,
       {"bad header"}},
      {"velmoradm",
       "show with a game list that does not load",
       [](TempNode& n) {
         node_with_game(n);
         n.append("gamelist.data", "nonsense\n");
       },
       "show players -path {B}",
       4,
       {"gamelist.data"}},
      {"velmoradm", "init where a node is", none, "init {B}", 5, {"init"}},
      {"velmoradm",
       "pack with velmora.sem held",
       [](TempNode& n) {
         node_with_game(n);
         n.hold("velmora.sem");
       },
       "pack -path {B}",
       5,
       {"velmora.sem", "held"}},
      {"velmoradm",
       "a bad command line",
       none,
       "frobnicate",
       10,
       {"command line error"}},
      {"velmoradm", "no command at all", none, "", 10, {"no command"}},
      {"velmoradm",
       "msgs with a bad line in velmora.data",
       config_line,
       "msgs -path {B}",
       10,
       {"velmora.data"}},
  };
}

// The program runs in the node's directory with VELMORA unset, so the caller's environment cannot
// point it to another node, and with empty input, so it cannot wait at a prompt. The shell splits
// and expands args: the ? of the help cases arrives unchanged only while the base directory holds
// no name of one character.
int run_case(const Case& c, const TempNode& n, std::string* out) {
  std::string args = c.args;
  // Each search starts from the front again, which ends because the base path put in contains no
  // {B} itself.
  for (std::size_t at = args.find("{B}"); at != std::string::npos;
       at = args.find("{B}"))
    args.replace(at, 3, n.base());
  return run_shell("cd " + shell_quote(n.base()) + " && env -u VELMORA " +
                       programs().at(c.program).bin + " " + args +
                       " </dev/null 2>&1",
                   out);
}

}  // namespace

// Every documented exit status of each program is brought about (but out
// of memory), and its entry in each of the program's docs names the case.
TEST(Docs, EveryDocumentedExitStatusIsWhatTheProgramGives) {
  // Filled by the first loop and read by the second: the first shows that each case gives its
  // status and that the docs name it, the second that no doc lists a status without a case.
  std::map<std::string, std::set<int>> seen;
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what);
    // A new node for each case, so what one case spoils or posts does not reach the next.
    TempNode n;
    c.setup(n);
    std::string out;
    EXPECT_EQ(c.status, run_case(c, n, &out)) << out;
    // Noted even when the run gave another status, so one failing case does not also show up as a
    // difference between the sets below.
    seen[c.program].insert(c.status);
    for (const Doc& d : programs().at(c.program).docs) {
      std::string doc = source(d.file);
      auto statuses = d.markdown ? markdown_statuses(doc) : man_statuses(doc);
      // A status the doc does not have gives an empty entry here, and each word of the case is
      // then reported as not named.
      std::string entry = lower(statuses[c.status]);
      for (const std::string& w : c.words)
        EXPECT_NE(std::string::npos, entry.find(lower(w)))
            << d.file << ", status " << c.status << ": \"" << entry
            << "\" does not name " << w;
    }
  }
  for (const auto& [name, p] : programs()) {
    for (const Doc& d : p.docs) {
      SCOPED_TRACE(d.file);
      std::string doc = source(d.file);
      auto statuses = d.markdown ? markdown_statuses(doc) : man_statuses(doc);
      std::set<int> documented;
      for (const auto& [status, text] : statuses) documented.insert(status);
      std::set<int> tested = seen[name];
      tested.insert(p.unprovoked.begin(), p.unprovoked.end());
      // Equality works both ways: a documented status without a case fails, and so does a tested
      // one the doc leaves out. For velmora the rows give 0, 2, 3, 4, 5 and 10, and with 9 from
      // unprovoked each doc must list exactly those seven.
      EXPECT_EQ(documented, tested)
          << "documented statuses against the cases of " << name;
    }
  }
}

// What velmoradm check says of the jobs' statuses is what they give.
TEST(Docs, CheckTellsTheStatusesTheJobsEndWith) {
  // Each entry breaks the node in a way that should stop the jobs, and the statuses check
  // foretells are then compared with those the jobs really end with.
  const std::function<void(TempNode&)> spoil[] = {
      [](TempNode& n) { n.append("velmora.data", "colour blue\n"); },
      [](TempNode& n) {
        // A directory in the file's place cannot be read as a file even by root, whom a change of
        // mode would not stop.
        n.remove("velmora.data");
        n.mkdir("velmora.data");
      },
      [](TempNode& n) {
        n.remove("gamelist.data");
        n.mkdir("gamelist.data");
      },
  };
  for (const auto& s : spoil) {
    TempNode n;
    node_with_game(n);
    s(n);
    std::string out;
    // The check runs before the jobs, so it judges the spoiled node as they will find it.
    run_shell("env -u VELMORA " + std::string(VELMORADM_BIN) + " check -path " +
                  shell_quote(n.base()) + " 2>&1",
              &out);
    std::size_t at = out.find("velmora in stops with status ");
    ASSERT_NE(std::string::npos, at) << out;
    int in = 0, job_out = 0;
    // Both numbers have to be read, or the comparisons below would run on the zeros set above.
    ASSERT_EQ(
        2, std::sscanf(out.c_str() + at,
                       "velmora in stops with status %d, velmora out with %d",
                       &in, &job_out))
        << out;
    SCOPED_TRACE(out.substr(at, 60));
    EXPECT_EQ(in, n.run("in"));
    EXPECT_EQ(job_out, n.run("out -game Alpha"));
  }
}

// ------------------------------------------------------------ crontab

namespace {

struct Block {
  bool crontab;  // marked as crontab lines
  std::vector<std::string> lines;
};

// The code blocks of a markdown file (fenced; ```crontab marks crontab
// lines) or of a manual page (.nf to .fi; a roff comment "crontab" just
// before marks them).
std::vector<Block> blocks(const std::string& doc, bool markdown) {
  std::vector<Block> out;
  std::vector<std::string> ls = lines_of(doc);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (markdown && ls[i].rfind("```", 0) == 0) {
      // Only a fence that is exactly ```crontab marks the block; one with another word or none
      // gives an unmarked block.
      Block b{ls[i] == "```crontab", {}};
      // The inner loop stops on the closing fence and the outer loop steps over it, so it is not
      // taken for the opening of another block. A block that is never closed runs to the end of
      // the text.
      for (++i; i < ls.size() && ls[i].rfind("```", 0) != 0; ++i)
        b.lines.push_back(ls[i]);
      out.push_back(b);
    } else if (!markdown && ls[i] == ".nf") {
      bool marked = false;
      for (std::size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        marked |= ls[k] == ".\\\" crontab";
      Block b{marked, {}};
      // Requests inside the block are left out, and the other lines go through roff_text, so a \e
      // at a line's end is seen as the backslash a reader would copy.
      for (++i; i < ls.size() && ls[i] != ".fi"; ++i)
        if (ls[i].empty() || ls[i][0] != '.')
          b.lines.push_back(roff_text(ls[i]));
      out.push_back(b);
    }
  }
  return out;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

bool all_of(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// One time field as cron takes it: lists of *, numbers, ranges and steps
// within lo..hi, or the three-letter names of months and days.
bool cron_field(const std::string& field, int lo, int hi,
                const std::vector<std::string>& names) {
  std::stringstream items(field);
  std::string item;
  // Counts the items so that an empty field is refused before its last character is looked at in
  // the return below.
  int count = 0;
  while (std::getline(items, item, ',')) {
    ++count;
    std::string range = item, step;
    if (std::size_t slash = item.find('/'); slash != std::string::npos) {
      range = item.substr(0, slash);
      step = item.substr(slash + 1);
      if (!all_of(step, "0123456789") || std::atoi(step.c_str()) < 1)
        return false;
    }
    if (range == "*") continue;
    // A name from the list counts whatever its case; anything else must be all digits and lie
    // within lo and hi. Minutes, hours and days of the month pass an empty list and so take
    // numbers only.
    auto value = [&](const std::string& v) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (lower(v) == names[i]) return true;
      return all_of(v, "0123456789") && std::atoi(v.c_str()) >= lo &&
             std::atoi(v.c_str()) <= hi;
    };
    std::size_t dash = range.find('-');
    if (dash == std::string::npos
            ? !value(range)
            : !value(range.substr(0, dash)) || !value(range.substr(dash + 1)))
      return false;
  }
  // getline yields no item after a final comma, so 1, would pass the loop and is caught here. An
  // empty item in the middle, as in 1,,2, already fails in value.
  return count > 0 && field.back() != ',';
}

// "" when cron takes the line, else why not.
std::string cron_line(const std::string& line) {
  std::vector<std::string> w = words_of(line);
  if (w.empty() || w[0][0] == '#') return "";
  // MAILTO=x is an assignment because only letters, digits and underscores stand before the first
  // equals sign. In an entry whose command contains one, the blanks of the time fields come before
  // it, so the line goes on to the checks below.
  std::size_t eq = line.find('=');
  if (eq != std::string::npos && eq > 0 &&
      all_of(line.substr(0, eq),
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"))
    return "";
  if (w.size() < 6) return "fewer than five time fields and a command";
  const std::vector<std::string> months = {"jan", "feb", "mar", "apr",
                                           "may", "jun", "jul", "aug",
                                           "sep", "oct", "nov", "dec"};
  const std::vector<std::string> days = {"sun", "mon", "tue", "wed",
                                         "thu", "fri", "sat"};
  // The fields are checked from left to right and the first bad one is named, so the tests can
  // rely on one particular answer for each line.
  if (!cron_field(w[0], 0, 59, {})) return "bad minute";
  if (!cron_field(w[1], 0, 23, {})) return "bad hour";
  if (!cron_field(w[2], 1, 31, {})) return "bad day of the month";
  if (!cron_field(w[3], 1, 12, months)) return "bad month";
  // Both 0 and 7 are Sunday to cron, hence eight numbers for seven days.
  if (!cron_field(w[4], 0, 7, days)) return "bad day of the week";
  if (line.back() == '\\') return "a continuation, which cron does not know";
  // cron makes every % of a command a line end.
  for (std::size_t at = line.find('%'); at != std::string::npos;
       at = line.find('%', at + 1))
    if (at == 0 || line[at - 1] != '\\') return "a % in the command";
  return "";
}

// Looser than cron_line on purpose of its two uses, finding entries outside marked blocks and
// counting those inside: ranges are not checked, so 0 24 * * * a still counts as a schedule. Names
// such as sat are not recognised.
bool looks_like_schedule(const std::string& line) {
  std::vector<std::string> w = words_of(line);
  if (w.size() < 6) return false;
  for (int i = 0; i < 5; ++i)
    if (!all_of(w[i], "0123456789*/,-")) return false;
  return true;
}

}  // namespace

// The checker itself: the lines that broke a sysop's crontab fail it.
TEST(Docs, CronLineCheckerKnowsWhatCronRefuses) {
  EXPECT_EQ("", cron_line("*/30 * * * *  velmora in -path /fido/velmora/"));
  // A range and a day name in one list, followed by a command with shell operators, which the
  // checker has to leave alone.
  EXPECT_EQ("", cron_line("35 23 * * 1-5,sat   a && b || echo \"$?\""));
  EXPECT_EQ("", cron_line("MAILTO=sysop@example.org"));
  EXPECT_EQ("", cron_line("# a comment"));
  // The continued entry of an earlier page, line by line.
  EXPECT_EQ(
      "a continuation, which cron does not know",
      cron_line("7 22 * * *    velmora in -path /var/lib/velmora/ && \\"));
  EXPECT_EQ(
      "fewer than five time fields and a command",
      cron_line(
          "              quivarin turn /var/lib/velmora/games/andromeda/ \\"));
  // This line has exactly six words, so it passes the count and fails only when velmora is read as
  // the minute.
  EXPECT_EQ(
      "bad minute",
      cron_line(
          "              velmora out -game Andromeda -path /var/lib/velmora/"));
  EXPECT_EQ("a continuation, which cron does not know",
            cron_line("7 22 * * *  a && \\"));
  EXPECT_EQ("bad hour", cron_line("0 24 * * *  a"));
  EXPECT_EQ("bad month", cron_line("0 1 * 13 *  a"));
  // The same command with a backslash right before the % would be accepted.
  EXPECT_EQ("a % in the command", cron_line("0 1 * * *  date +%d"));
  EXPECT_EQ("fewer than five time fields and a command", cron_line("0 1 * *"));
}

TEST(Docs, EveryCrontabLineIsOneCronAccepts) {
  const Doc docs[] = {{"README.md", true},           {"engine/README.md", true},
                      {"man/velmora.1", false},      {"man/velmoradm.1", false},
                      {"man/velmora.data.5", false}, {"man/quivarin.6", false}};
  // The status of the shell's own lookup tells whether crontab is installed. Without it the test
  // still does all the checks of cron_line.
  const bool have_crontab =
      run_shell("command -v crontab >/dev/null 2>&1") == 0;
  // Counted over all the docs and checked at the end; otherwise the loops would pass without a
  // word if blocks() found nothing.
  int entries = 0;
  for (const Doc& d : docs) {
    SCOPED_TRACE(d.file);
    // The marked lines of one doc, gathered so that crontab reads assignments, comments and
    // entries together as one table.
    std::string all;
    for (const Block& b : blocks(source(d.file), d.markdown)) {
      for (const std::string& l : b.lines) {
        if (!b.crontab) {
          // Every crontab line stands in a block marked as one.
          EXPECT_FALSE(looks_like_schedule(l))
              << "unmarked crontab line: " << l;
          continue;
        }
        EXPECT_EQ("", cron_line(l)) << l;
        // Adds 1 for an entry and 0 for a comment, an assignment or a blank line.
        entries += looks_like_schedule(l);
        all += l + "\n";
      }
    }
    if (all.empty() || !have_crontab) continue;
    // And cron's own reading of them, where cron is installed.
    TempNode t;
    t.write("crontab", all);
    std::string out;
    EXPECT_EQ(
        0, run_shell("crontab -n " + shell_quote(t.path("crontab")) + " 2>&1",
                     &out))
        << out << all;
  }
  EXPECT_GE(entries,
            7);  // the README's three, the engine's two, the page's three
}
