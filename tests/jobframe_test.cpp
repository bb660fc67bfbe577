// What both jobs stand in, seen from outside: how they report the record
// sets they open.
#include "jobframe.h"

#include <gtest/gtest.h>

#include <string>

#include "joinrq.h"
#include "msgfile.h"
#include "pfleet.h"
#include "player.h"
#include "recfile.h"
#include "report.h"
#include "tempnode.h"
#include "user.h"

namespace {

// A set is three or two files; the sysop is told which of them has the
// bad header, by both jobs, for the user file and every game's sets.
TEST(Jobframe, ABadHeaderIsReportedOnTheFileThatHasIt) {
  const recfile_desc* sets[] = {&user_desc, &player_desc, &pfleet_desc,
                                &joinrq_desc};
  for (const char* job : {"in", "out -game Andromeda"}) {
    for (const recfile_desc* set : sets) {
      const char* files[] = {set->data, set->ind[0].file, set->ind[1].file};
      const char* magics[] = {set->magic, set->ind[0].magic, set->ind[1].magic};
      for (int bad = 0; bad <= set->nind; ++bad) {
        SCOPED_TRACE(std::string(job) + ": " + files[bad]);
        TempNode n;
        n.standard();
        std::string dir = n.add_game("Andromeda", "andro");
        if (set == &user_desc) dir.clear();
        // out goes on to a game's sets only with a user file to post to.
        if (set != &user_desc) n.add_user(1, "Ann Smith", {2, 250, 5, 0});
        for (int f = 0; f <= set->nind; ++f)
          n.write(dir + files[f], f == bad ? std::string("VLM10XX\0", 8)
                                           : std::string(magics[f], 8));
        n.write("netmail/1.msg",
                player_msg("Ann Smith", "Andromeda", 5, "info\r"));
        // out opens the sets only for a report file that has reports.
        std::string gdir = n.path("games/andro/");
        ASSERT_EQ(RC_OK, report_create(gdir.c_str()));
        ASSERT_EQ(RC_OK, report_open(gdir.c_str()));
        report* r = report_new();
        report_settype(r, 'W');
        EXPECT_EQ(RC_OK, report_write(r));
        report_old(r);
        report_close();
        std::string out;
        n.run(job, &out);
        const std::string said =
            "Bad header in file " + n.path(dir) + files[bad];
        EXPECT_NE(std::string::npos, out.find("! " + said + "\n")) << out;
        EXPECT_NE(std::string::npos, n.log().find(said + "\n")) << n.log();
      }
    }
  }
}

}  // namespace
