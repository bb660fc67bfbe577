// The pending fleet file: record bytes and the highest-number cache.
#include "pfleet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tempnode.h"

namespace {

// Gives each test a new pending fleet file, already open, and one record r_ that the helpers and
// tests share. Each find, step or add overwrites r_, so its fields must be read before the next
// call.
class PfleetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RC_OK, pfleet_create(node_.base().c_str()));
    ASSERT_EQ(RC_OK, pfleet_open(node_.base().c_str()));
    ASSERT_NE(nullptr, r_);
  }
  void TearDown() override {
    pfleet_close();
    pfleet_old(r_);
  }
  int add(int32_t fleetno) {
    // Clearing makes the write add a new record. Without it, a record just found would be
    // rewritten in place.
    pfleet_clear(r_);
    pfleet_setfleetno(r_, fleetno);
    pfleet_setuser(r_, 9);
    pfleet_setorigin(r_, "Sol");
    pfleet_setdest(r_, "Vega");
    pfleet_setships(r_, fleetno * 10);
    return pfleet_write(r_);
  }
  std::vector<int32_t> by_number() {
    std::vector<int32_t> v;
    for (int rc = pfleet_first(r_, 1); rc == RC_OK; rc = pfleet_next(r_, 1))
      v.push_back(pfleet_getfleetno(r_));
    return v;
  }
  TempNode node_;
  pfleet* r_ = pfleet_new();
};

TEST_F(PfleetFile, ShipsComeLastInTheRecord) {
  ASSERT_EQ(RC_OK, add(3));
  pfleet_close();
  // 8 header bytes, a zero byte, then fleet number 3 and user 9 in four bytes each, low byte
  // first. Two 16-byte names follow, and ships 30, or 0x1e, come last.
  std::string want = std::string("VLM10FF\0\0\x03\0\0\0\x09\0\0\0", 17) +
                     "Sol" + std::string(13, '\0') + "Vega" +
                     std::string(12, '\0') + std::string("\x1e\0\0\0", 4);
  EXPECT_EQ(want, node_.read("pfleet.data"));
  std::string d = want;
  // Ships start at 1 + 4 + 4 + 16 + 16 = 41 within the record. Changing its first and last byte
  // gives 0x22000011, which proves both the place and the byte order.
  d[8 + 41] = 0x11;
  d[8 + 44] = 0x22;
  node_.write("pfleet.data", d);
  ASSERT_EQ(RC_OK, pfleet_open(node_.base().c_str()));
  ASSERT_EQ(RC_OK, pfleet_find(r_, 3));
  EXPECT_EQ(0x22000011, pfleet_getships(r_));
  char o[kPfleetPlanetSize], t[kPfleetPlanetSize];
  EXPECT_STREQ("Sol", pfleet_getorigin(o, r_));
  EXPECT_STREQ("Vega", pfleet_getdest(t, r_));
}

TEST_F(PfleetFile, TheCacheSparesPassesForRisingNumbers) {
  ASSERT_EQ(RC_OK, add(5));
  EXPECT_EQ(5, pfleet_gettop());
  ASSERT_EQ(RC_OK, add(6));
  ASSERT_EQ(RC_OK, add(7));
  EXPECT_EQ(7, pfleet_gettop());
  ASSERT_EQ(RC_OK, add(3));  // one pass moves it to the front
  EXPECT_EQ(7, pfleet_gettop());
  EXPECT_EQ((std::vector<int32_t>{3, 5, 6, 7}), by_number());
  // A number already in use is refused, and the cached highest number stays as it was.
  EXPECT_EQ(RC_KEYTAKEN, add(6));
  EXPECT_EQ(7, pfleet_gettop());
  // The write leaves the index cursor after the new entry.
  ASSERT_EQ(RC_OK, add(8));
  EXPECT_EQ(RC_NOTHING, pfleet_next(r_, 1));
  ASSERT_EQ(RC_OK, pfleet_prev(r_, 1));
  EXPECT_EQ(7, pfleet_getfleetno(r_));
}

TEST_F(PfleetFile, AFleetNumberRaisedInPlaceEmptiesTheCache) {
  for (int32_t n : {5, 6, 7}) ASSERT_EQ(RC_OK, add(n));
  ASSERT_EQ(RC_OK, pfleet_find(r_, 5));
  pfleet_setfleetno(r_, 20);
  ASSERT_EQ(RC_OK, pfleet_write(r_));
  // 0 means that the highest number is not known. Had 7 been kept, 10 would have been placed after
  // 20 and the index would be out of order.
  EXPECT_EQ(0, pfleet_gettop());
  ASSERT_EQ(RC_OK, add(10));  // below 20: must not be taken as the highest
  EXPECT_EQ(20, pfleet_gettop());
  EXPECT_EQ((std::vector<int32_t>{6, 7, 10, 20}), by_number());
}

TEST_F(PfleetFile, AScoutIsTurnedBackInPlace) {
  for (int32_t n : {1, 2}) ASSERT_EQ(RC_OK, add(n));
  ASSERT_EQ(RC_OK, pfleet_find(r_, 2));
  char o[kPfleetPlanetSize], t[kPfleetPlanetSize];
  pfleet_getorigin(o, r_);
  pfleet_getdest(t, r_);
  // Both names were copied out first, so setting the origin does not lose the value needed for the
  // dest.
  pfleet_setorigin(r_, t);
  pfleet_setdest(r_, o);
  ASSERT_EQ(RC_OK, pfleet_write(r_));
  pfleet_close();
  // Still two records of 45 bytes and two index entries of 8: the rewrite added nothing to either
  // file.
  EXPECT_EQ(8u + 2 * 45, node_.read("pfleet.data").size());
  EXPECT_EQ(8u + 2 * 8, node_.read("pfleet.index").size());
  ASSERT_EQ(RC_OK, pfleet_open(node_.base().c_str()));
  ASSERT_EQ(RC_OK, pfleet_find(r_, 2));
  EXPECT_STREQ("Vega", pfleet_getorigin(o, r_));
  EXPECT_STREQ("Sol", pfleet_getdest(t, r_));
  pfleet_clear(r_);
  pfleet_setships(r_, 77);
  // A failed find leaves the record as it was, so the 77 set before it is still there.
  EXPECT_EQ(RC_NOTHING, pfleet_find(r_, 4));
  EXPECT_EQ(77, pfleet_getships(r_));
}

}  // namespace
