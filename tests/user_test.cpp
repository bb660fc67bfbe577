// The user register: its record bytes, addresses, reply mode and names.
#include "user.h"

#include <gtest/gtest.h>

#include <string>

#include "tempnode.h"

namespace {

// Checks the user register through one reused record and through the raw bytes of its files. Each
// test gets its own temporary directory, where the files are created and then opened before the
// body runs. Tests set fields in the shared record and write it, then look it up again or close
// the register and compare or patch the files.
class UserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RC_OK, user_create(node_.base().c_str()));
    ASSERT_EQ(RC_OK, user_open(node_.base().c_str()));
    ASSERT_NE(nullptr, r_);
  }
  void TearDown() override {
    user_close();
    user_old(r_);
  }
  // Returns the write's code unchecked, so that a test can expect a refusal such as RC_KEYTAKEN.
  int add(int32_t number, const std::string& name) {
    user_clear(r_);
    user_setnumber(r_, number);
    user_setname(r_, name.c_str());
    return user_write(r_);
  }
  TempNode node_;
  user* r_ = user_new();
};

TEST_F(UserFile, RecordAndEntriesHaveTheirExactBytes) {
  user_setnumber(r_, 0x01020304);
  user_setname(r_, "Ann");
  user_setaddr(r_, fidoaddr{2, 250, 1, 7});
  user_setdirect(r_, 1);
  ASSERT_EQ(RC_OK, user_write(r_));
  user_close();
  std::string d = node_.read("user.data");
  // An 8-byte header, then a 50-byte record: one zero byte, the number low byte first, the name
  // zero-filled to 36 bytes, four 16-bit address parts and the direct byte.
  std::string want = std::string("VLM10UF\0", 8) + '\0' + "\x04\x03\x02\x01" +
                     "Ann" + std::string(33, '\0') +
                     std::string("\x02\0\xfa\0\x01\0\x07\0\x01", 9);
  EXPECT_EQ(want, d);
  EXPECT_EQ(std::string("VLM10U1\0\x08\0\0\0\x04\x03\x02\x01", 16),
            node_.read("user1.index"));
  EXPECT_EQ(
      std::string("VLM10U2\0\x08\0\0\0", 12) + "Ann" + std::string(33, '\0'),
      node_.read("user2.index"));
}

TEST_F(UserFile, AddressPartsKeepTheirLowSixteenBits) {
  user_setnumber(r_, 1);
  user_setname(r_, "Bo");
  // Modulo 65536: 65537 gives 1, -1 gives 65535, 70000 gives 4464.
  user_setaddr(r_, fidoaddr{65537, -1, 70000, 65535});
  ASSERT_EQ(RC_OK, user_write(r_));
  // Without the clear, the checks below could pass on values left by the setters.
  user_clear(r_);
  ASSERT_EQ(RC_OK, user_find(r_, "bo"));
  fidoaddr a = user_getaddr(r_);
  EXPECT_EQ(1, a.zone);
  EXPECT_EQ(65535, a.net);
  EXPECT_EQ(4464, a.node);
  EXPECT_EQ(65535, a.point);
}

TEST_F(UserFile, OnlyBitZeroSetsDirect) {
  user_setdirect(r_, 2);
  EXPECT_EQ(0, user_getdirect(r_));
  user_setdirect(r_, 3);
  EXPECT_NE(0, user_getdirect(r_));
  // On reading too only bit 0 of the byte counts.
  user_setdirect(r_, 0);
  ASSERT_EQ(0, add(1, "Cy"));
  user_close();
  std::string d = node_.read("user.data");
  // The direct byte is at 1 + 4 + 36 + 8 = 49 in the record, after the 8-byte header; 0xFE sets
  // every bit but bit 0.
  d[8 + 49] = static_cast<char>(0xFE);
  node_.write("user.data", d);
  ASSERT_EQ(RC_OK, user_open(node_.base().c_str()));
  ASSERT_EQ(RC_OK, user_first(r_, 0));
  EXPECT_EQ(0, user_getdirect(r_));
}

TEST_F(UserFile, NamesAreFoundWholeAndIgnoringCase) {
  std::string longest(35, 'x');
  longest[0] = 'Q';
  ASSERT_EQ(RC_OK, add(1, longest));
  EXPECT_EQ(RC_KEYTAKEN, add(2, longest + "tail"));  // cut to 35: the same
  EXPECT_EQ(RC_KEYTAKEN, add(3, "q" + std::string(34, 'X')));
  // The record still holds number 3 from the refused add, so reading 1 below proves that the find
  // loaded the stored user.
  ASSERT_EQ(RC_OK, user_find(r_, ("q" + std::string(34, 'X')).c_str()));
  char name[kUserNameSize];
  EXPECT_EQ(longest, user_getname(name, r_));
  EXPECT_EQ(1, user_getnumber(r_));
}

// A damaged field whose 36th byte is no NUL reads as its first 35
// characters, and is found, and taken, by those.
TEST_F(UserFile, ANameFieldWithoutItsNulIsTheNameItReadsAs) {
  const std::string name35 = "Q" + std::string(34, 'x');
  ASSERT_EQ(RC_OK, add(1, name35));
  user_close();
  for (auto [file, at] : {std::pair{"user.data", 8 + 5 + 35},
                          std::pair{"user2.index", 8 + 4 + 35}}) {
    std::string f = node_.read(file);
    ASSERT_EQ('\0', f[at]);
    f[at] = 'Z';
    node_.write(file, f);
  }
  ASSERT_EQ(RC_OK, user_open(node_.base().c_str()));
  user_clear(r_);
  ASSERT_EQ(RC_OK, user_findname(r_, name35.c_str()));
  EXPECT_EQ(1, user_getnumber(r_));
  char name[kUserNameSize];
  EXPECT_EQ(name35, user_getname(name, r_));
  EXPECT_EQ(RC_KEYTAKEN, add(2, name35));
  EXPECT_EQ(RC_NOTHING, user_findname(r_, "Q"));
}

TEST_F(UserFile, ANameStartingWithANumberIsLookedUpByTheNumber) {
  ASSERT_EQ(RC_OK, add(1, "Ann"));
  ASSERT_EQ(RC_OK, add(7, "9 Lives"));
  user_clear(r_);
  EXPECT_EQ(RC_NOTHING, user_find(r_, "9 Lives"));  // there is no user 9
  EXPECT_EQ(0, user_getnumber(r_));
  // Only the leading 1 counts; the text after it need not match Ann.
  ASSERT_EQ(RC_OK, user_find(r_, "1 Lives"));
  char name[kUserNameSize];
  EXPECT_STREQ("Ann", user_getname(name, r_));
  // By name alone the same text is the user who bears it.
  ASSERT_EQ(RC_OK, user_findname(r_, "9 LIVES"));
  EXPECT_EQ(7, user_getnumber(r_));
  user_clear(r_);
  // User 1 exists, but nobody is named "1".
  EXPECT_EQ(RC_NOTHING, user_findname(r_, "1"));
  EXPECT_EQ(0, user_getnumber(r_));
}

}  // namespace
