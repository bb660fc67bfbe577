// The join request file: record bytes and rewrites in place.
#include "joinrq.h"

#include <gtest/gtest.h>

#include <string>

#include "tempnode.h"

namespace {

// Runs the join request calls against files in a temporary node and checks both return codes and
// raw bytes. One record, r_, carries data in and out of each call, so a find or walk overwrites
// what the last add left in it.
class JoinrqFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RC_OK, joinrq_create(node_.base().c_str()));
    ASSERT_EQ(RC_OK, joinrq_open(node_.base().c_str()));
    ASSERT_NE(nullptr, r_);
  }
  void TearDown() override {
    joinrq_close();
    joinrq_old(r_);
  }
  // Clearing first makes the write add a record; a write after joinrq_find rewrites the found one.
  int add(int32_t trans, int32_t user, const char* empire) {
    joinrq_clear(r_);
    joinrq_settrans(r_, trans);
    joinrq_setuser(r_, user);
    joinrq_setempire(r_, empire);
    return joinrq_write(r_);
  }
  TempNode node_;
  joinrq* r_ = joinrq_new();
};

TEST_F(JoinrqFile, RecordAndEntryHaveTheirExactBytes) {
  ASSERT_EQ(RC_OK, add(0x100, 4, "Andromeda"));
  joinrq_close();
  // An 8-byte header, then 25 bytes: a zero flag, two little-endian 4-byte numbers (0x100 is 00 01
  // 00 00) and the name zero-padded to 16.
  EXPECT_EQ(std::string("VLM10JF\0\0\0\x01\0\0\x04\0\0\0", 17) + "Andromeda" +
                std::string(7, '\0'),
            node_.read("joinrq.data"));
  // The entry holds the record's offset, 8, before its key.
  EXPECT_EQ(std::string("VLM10J1\0\x08\0\0\0\0\x01\0\0", 16),
            node_.read("joinrq.index"));
}

TEST_F(JoinrqFile, AStoredRequestIsRewrittenInPlaceWithOneEntry) {
  ASSERT_EQ(RC_OK, add(10, 1, "Sol"));
  ASSERT_EQ(RC_OK, add(11, 2, "Vega"));
  ASSERT_EQ(RC_OK, joinrq_find(r_, 10));
  joinrq_setempire(r_, "Rigel");
  ASSERT_EQ(RC_OK, joinrq_write(r_));
  joinrq_settrans(r_, 12);
  ASSERT_EQ(RC_OK, joinrq_write(r_));
  joinrq_close();
  std::string d = node_.read("joinrq.data");
  ASSERT_EQ(8u + 2 * 25, d.size());
  // Offset 9 is the first record's transaction number, past the header and flag.
  EXPECT_EQ(12, d[9]);
  EXPECT_EQ(0, d.compare(8 + 9, 6, std::string("Rigel\0", 6)));
  EXPECT_EQ(8u + 2 * 8, node_.read("joinrq.index").size());
  ASSERT_EQ(RC_OK, joinrq_open(node_.base().c_str()));
  EXPECT_EQ(RC_NOTHING, joinrq_find(r_, 10));
  ASSERT_EQ(RC_OK, joinrq_find(r_, 12));
  EXPECT_EQ(1, joinrq_getuser(r_));
  ASSERT_EQ(RC_OK, joinrq_first(r_, 1));
  EXPECT_EQ(11, joinrq_gettrans(r_));  // 12 sorted after 11
}

TEST_F(JoinrqFile, AnAnsweredRequestStaysFoundAsDeleted) {
  ASSERT_EQ(RC_OK, add(5, 1, "Sol"));
  EXPECT_EQ(RC_BADINDEX, joinrq_first(r_, 2));
  EXPECT_EQ(RC_KEYTAKEN, add(5, 2, "Vega"));
  ASSERT_EQ(RC_OK, joinrq_find(r_, 5));
  ASSERT_EQ(RC_OK, joinrq_delete(r_));
  joinrq_clear(r_);
  EXPECT_EQ(RC_NOTHING, joinrq_find(r_, 6));
  // A failed find leaves the cleared record untouched.
  EXPECT_EQ(0, joinrq_gettrans(r_));
  ASSERT_EQ(RC_OK, joinrq_find(r_, 5));
  EXPECT_EQ(1, joinrq_deleted(r_));
  // A walk in data order meets it too: a second request is refused.
  ASSERT_EQ(RC_OK, joinrq_first(r_, 0));
  EXPECT_EQ(1, joinrq_getuser(r_));
}

}  // namespace
