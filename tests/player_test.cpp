// The player file: record bytes and the two ways a player is found.
#include "player.h"

#include <gtest/gtest.h>

#include <string>

#include "tempnode.h"

namespace {

// Gives each test a new player file, already open, and one shared record r_. add replaces its
// contents, and empire() reads the name from whatever the last call left in it.
class PlayerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RC_OK, player_create(node_.base().c_str()));
    ASSERT_EQ(RC_OK, player_open(node_.base().c_str()));
    ASSERT_NE(nullptr, r_);
  }
  void TearDown() override {
    player_close();
    player_old(r_);
  }
  int add(int32_t number, const std::string& empire) {
    player_clear(r_);
    player_setnumber(r_, number);
    player_setempire(r_, empire.c_str());
    return player_write(r_);
  }
  std::string empire() {
    char b[kPlayerEmpireSize];
    // The name is copied into the returned string before the local buffer goes away.
    return player_getempire(b, r_);
  }
  TempNode node_;
  player* r_ = player_new();
};

TEST_F(PlayerFile, RecordAndEntriesHaveTheirExactBytes) {
  // A negative number fixes all four bytes: -2 is fe ff ff ff, low byte first. Data file and
  // indexes are read after closing.
  ASSERT_EQ(RC_OK, add(-2, "Rigel"));
  player_close();
  EXPECT_EQ(std::string("VLM10PF\0\0\xfe\xff\xff\xff", 13) + "Rigel" +
                std::string(11, '\0'),
            node_.read("player.data"));
  EXPECT_EQ(std::string("VLM10P1\0\x08\0\0\0\xfe\xff\xff\xff", 16),
            node_.read("player1.index"));
  EXPECT_EQ(
      std::string("VLM10P2\0\x08\0\0\0", 12) + "Rigel" + std::string(11, '\0'),
      node_.read("player2.index"));
}

TEST_F(PlayerFile, FoundByNumberTextOrByEmpireInAnyCase) {
  ASSERT_EQ(RC_OK, add(7, "Rigel"));
  ASSERT_EQ(RC_OK, add(3, "12 Stars"));
  ASSERT_EQ(RC_OK, add(12, "Sol"));
  // player_find tries its text as a number first and as an empire only when it does not start with
  // one.
  ASSERT_EQ(RC_OK, player_find(r_, "7"));
  EXPECT_EQ("Rigel", empire());
  ASSERT_EQ(RC_OK, player_find(r_, "rIGEL"));
  EXPECT_EQ(7, player_getnumber(r_));
  // An empire name that starts with a number is taken as that number.
  ASSERT_EQ(RC_OK, player_find(r_, "12 Stars"));
  EXPECT_EQ("Sol", empire());
  // By empire alone it is the empire that bears the name.
  ASSERT_EQ(RC_OK, player_findempire(r_, "12 stars"));
  EXPECT_EQ(3, player_getnumber(r_));
  // No empire is called "7", and player_findempire does not fall back to the number.
  EXPECT_EQ(RC_NOTHING, player_findempire(r_, "7"));
  // Both keys are unique. Empires are compared without regard to case, so "SOL" clashes with
  // "Sol", and 7 is already taken by Rigel.
  EXPECT_EQ(RC_KEYTAKEN, add(8, "SOL"));
  EXPECT_EQ(RC_KEYTAKEN, add(7, "Vega"));
}

TEST_F(PlayerFile, AFifteenCharacterEmpireIsKeptWhole) {
  ASSERT_EQ(RC_OK, add(1, "ABCDEFGHIJKLMNOpq"));  // cut to 15
  // The search uses all fifteen characters, so the index must hold the whole name and not lose the
  // last one to a terminator.
  ASSERT_EQ(RC_OK, player_find(r_, "abcdefghijklmno"));
  EXPECT_EQ("ABCDEFGHIJKLMNO", empire());
}

TEST_F(PlayerFile, AResignedPlayerIsFoundUntilThePack) {
  ASSERT_EQ(RC_OK, add(1, "Rigel"));
  ASSERT_EQ(RC_OK, add(2, "Sol"));
  ASSERT_EQ(RC_OK, player_find(r_, "1"));
  // Deleting only marks the record. Both finds would still reach it, so callers have to ask
  // player_deleted.
  ASSERT_EQ(RC_OK, player_delete(r_));
  ASSERT_EQ(RC_OK, player_find(r_, "Rigel"));
  EXPECT_EQ(1, player_deleted(r_));
  player_close();
  // The pack takes the directory and runs while the file is closed. It drops the marked record,
  // and Sol must still be found through the index afterwards.
  ASSERT_EQ(RC_OK, player_pack(node_.base().c_str()));
  ASSERT_EQ(RC_OK, player_open(node_.base().c_str()));
  EXPECT_EQ(RC_NOTHING, player_find(r_, "Rigel"));
  ASSERT_EQ(RC_OK, player_find(r_, "Sol"));
  EXPECT_EQ(2, player_getnumber(r_));
}

}  // namespace
