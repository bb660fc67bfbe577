// The record engine, run once per member file set: formats, walks,
// search, sorting, delete, pack, damage, and stops at every write step.
#include "recfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "fileio.h"
#include "joinrq.h"
#include "journal.h"
#include "pfleet.h"
#include "player.h"
#include "recengine.h"
#include "tempnode.h"
#include "user.h"

namespace {

// One member as the tests see it: its files, its calls, and a record
// made from a number key and a text (the second key where there is one).
struct UserM {
  // The layout that the fixed offsets in these tests rest on: byte 0 of a record is the flag,
  // bytes 1 to 4 hold the number key in little-endian order, so the first text field starts at 5.
  static constexpr long kText = 5;  // where set() puts the text
  using rec = user;
  // True when the member has a second index, by name. It sets kIndices in the fixture and guards
  // the `if constexpr` blocks that call findtext, which the one-index members do not define.
  static constexpr bool kTwo = true;
  // kLen is the whole record and kName the width of the text field. An entry of index 2 is a
  // four-byte position plus that field, here 4 + 36 = 40 bytes.
  static constexpr long kLen = 50, kName = 36;
  // Slot 0 is the data file and slot k is index k, so one number serves both as a place in this
  // array and as the index argument of first, next, prev and last.
  static constexpr const char* kFiles[3] = {"user.data", "user1.index",
                                            "user2.index"};
  static constexpr const char* kStem = "user";
  // Seven characters and the closing NUL make up the eight bytes of the data file's header.
  // Comparisons therefore pass the length 8, since a plain C string would lose the last byte.
  static constexpr char kMagic[8] = "VLM10UF";
  static int open(const std::string& p) { return user_open(p.c_str()); }
  static int create(const std::string& p) { return user_create(p.c_str()); }
  static int close() { return user_close(); }
  static int pack(const std::string& p) { return user_pack(p.c_str()); }
  static int mend(const std::string& p) { return user_mend(p.c_str()); }
  static rec* make() { return user_new(); }
  static void old(rec* r) { user_old(r); }
  // The clear is what makes the next write an add: a record that was read and then passed through
  // here counts as new. Tests that want a rewrite use setkey and settext, which leave the record's
  // tie to its stored copy.
  static void set(rec* r, int32_t k, const std::string& t) {
    user_clear(r);
    user_setnumber(r, k);
    user_setname(r, t.c_str());
  }
  static int32_t key(const rec* r) { return user_getnumber(r); }
  // The std::string is built from the returned pointer before b goes out of scope, so callers hold
  // their own copy.
  static std::string text(const rec* r) {
    char b[36];
    return user_getname(b, r);
  }
  static void setkey(rec* r, int32_t k) { user_setnumber(r, k); }
  static void settext(rec* r, const std::string& t) {
    user_setname(r, t.c_str());
  }
  // Changes a field that neither index is keyed on. The write that follows must store new data
  // bytes and leave both indices as they are.
  static void touch(rec* r) { user_setdirect(r, !user_getdirect(r)); }
  // The engine's find takes a text for this member, so the number goes in as decimal digits with
  // its sign, for example "-5".
  static int find(rec* r, int32_t k) {
    return user_find(r, std::to_string(k).c_str());
  }
  static int findtext(rec* r, const std::string& t) {
    return user_find(r, t.c_str());
  }
  static int write(rec* r) { return user_write(r); }
  static int first(rec* r, int i) { return user_first(r, i); }
  static int next(rec* r, int i) { return user_next(r, i); }
  static int prev(rec* r, int i) { return user_prev(r, i); }
  static int last(rec* r, int i) { return user_last(r, i); }
  static int del(rec* r) { return user_delete(r); }
  static int deleted(const rec* r) { return user_deleted(r); }
};

// The record is just flag, number and text: 1 + 4 + 16 = 21 bytes. No field lies outside the keys,
// which is why touch needs a different approach here than in the other members.
struct PlayerM {
  static constexpr long kText = 5;  // where set() puts the text
  using rec = player;
  static constexpr bool kTwo = true;
  static constexpr long kLen = 21, kName = 16;
  static constexpr const char* kFiles[3] = {"player.data", "player1.index",
                                            "player2.index"};
  static constexpr const char* kStem = "player";
  static constexpr char kMagic[8] = "VLM10PF";
  static int open(const std::string& p) { return player_open(p.c_str()); }
  static int create(const std::string& p) { return player_create(p.c_str()); }
  static int close() { return player_close(); }
  static int pack(const std::string& p) { return player_pack(p.c_str()); }
  static int mend(const std::string& p) { return player_mend(p.c_str()); }
  static rec* make() { return player_new(); }
  static void old(rec* r) { player_old(r); }
  static void set(rec* r, int32_t k, const std::string& t) {
    player_clear(r);
    player_setnumber(r, k);
    player_setempire(r, t.c_str());
  }
  static int32_t key(const rec* r) { return player_getnumber(r); }
  static std::string text(const rec* r) {
    char b[16];
    return player_getempire(b, r);
  }
  static void setkey(rec* r, int32_t k) { player_setnumber(r, k); }
  static void settext(rec* r, const std::string& t) {
    player_setempire(r, t.c_str());
  }
  // Both fields are keys; a change of letter case leaves index 2 alone.
  static void touch(rec* r) {
    // "Name3" becomes "nAME3". The two compare as equal in the name order, so the rewrite changes
    // the data bytes but the index entry keeps its old spelling and its place.
    std::string t = text(r);
    for (char& c : t)
      c = static_cast<char>(std::isupper(c) ? std::tolower(c)
                                            : std::toupper(c));
    settext(r, t);
  }
  static int find(rec* r, int32_t k) {
    return player_find(r, std::to_string(k).c_str());
  }
  static int findtext(rec* r, const std::string& t) {
    return player_find(r, t.c_str());
  }
  static int write(rec* r) { return player_write(r); }
  static int first(rec* r, int i) { return player_first(r, i); }
  static int next(rec* r, int i) { return player_next(r, i); }
  static int prev(rec* r, int i) { return player_prev(r, i); }
  static int last(rec* r, int i) { return player_last(r, i); }
  static int del(rec* r) { return player_delete(r); }
  static int deleted(const rec* r) { return player_deleted(r); }
};

// A member with one index. Its text starts at byte 9 and is not a key, so bytes 5 to 8 belong to
// another field and the fixed offset 5 used for index 2 does not apply to it.
struct PfleetM {
  static constexpr long kText = 9;  // where set() puts the text
  using rec = pfleet;
  static constexpr bool kTwo = false;
  static constexpr long kLen = 45, kName = 16;
  // The third slot stays null because loops over this array stop at kIndices, which is 1 here.
  static constexpr const char* kFiles[3] = {"pfleet.data", "pfleet.index",
                                            nullptr};
  static constexpr const char* kStem = "pfleet";
  static constexpr char kMagic[8] = "VLM10FF";
  static int open(const std::string& p) { return pfleet_open(p.c_str()); }
  static int create(const std::string& p) { return pfleet_create(p.c_str()); }
  static int close() { return pfleet_close(); }
  static int pack(const std::string& p) { return pfleet_pack(p.c_str()); }
  static int mend(const std::string& p) { return pfleet_mend(p.c_str()); }
  static rec* make() { return pfleet_new(); }
  static void old(rec* r) { pfleet_old(r); }
  static void set(rec* r, int32_t k, const std::string& t) {
    pfleet_clear(r);
    pfleet_setfleetno(r, k);
    pfleet_setorigin(r, t.c_str());
  }
  static int32_t key(const rec* r) { return pfleet_getfleetno(r); }
  static std::string text(const rec* r) {
    char b[16];
    return pfleet_getorigin(b, r);
  }
  static void setkey(rec* r, int32_t k) { pfleet_setfleetno(r, k); }
  static void settext(rec* r, const std::string& t) {
    pfleet_setorigin(r, t.c_str());
  }
  // The ship count is not a key, so index.pfleet entries stay put when a touched record is
  // written.
  static void touch(rec* r) { pfleet_setships(r, pfleet_getships(r) + 1); }
  // With no name index the engine's find takes the number itself, and there is no findtext to tell
  // a number from a name.
  static int find(rec* r, int32_t k) { return pfleet_find(r, k); }
  static int write(rec* r) { return pfleet_write(r); }
  static int first(rec* r, int i) { return pfleet_first(r, i); }
  static int next(rec* r, int i) { return pfleet_next(r, i); }
  static int prev(rec* r, int i) { return pfleet_prev(r, i); }
  static int last(rec* r, int i) { return pfleet_last(r, i); }
  static int del(rec* r) { return pfleet_delete(r); }
  static int deleted(const rec* r) { return pfleet_deleted(r); }
};

// The second member with one index. Its text field ends the record: 9 + 16 = 25 bytes, so a text
// that ran over its field would run out of the record.
struct JoinrqM {
  static constexpr long kText = 9;  // where set() puts the text
  using rec = joinrq;
  static constexpr bool kTwo = false;
  static constexpr long kLen = 25, kName = 16;
  static constexpr const char* kFiles[3] = {"joinrq.data", "joinrq.index",
                                            nullptr};
  static constexpr const char* kStem = "joinrq";
  static constexpr char kMagic[8] = "VLM10JF";
  static int open(const std::string& p) { return joinrq_open(p.c_str()); }
  static int create(const std::string& p) { return joinrq_create(p.c_str()); }
  static int close() { return joinrq_close(); }
  static int pack(const std::string& p) { return joinrq_pack(p.c_str()); }
  static int mend(const std::string& p) { return joinrq_mend(p.c_str()); }
  static rec* make() { return joinrq_new(); }
  static void old(rec* r) { joinrq_old(r); }
  static void set(rec* r, int32_t k, const std::string& t) {
    joinrq_clear(r);
    joinrq_settrans(r, k);
    joinrq_setempire(r, t.c_str());
  }
  static int32_t key(const rec* r) { return joinrq_gettrans(r); }
  static std::string text(const rec* r) {
    char b[16];
    return joinrq_getempire(b, r);
  }
  static void setkey(rec* r, int32_t k) { joinrq_settrans(r, k); }
  static void settext(rec* r, const std::string& t) {
    joinrq_setempire(r, t.c_str());
  }
  static void touch(rec* r) { joinrq_setuser(r, joinrq_getuser(r) + 1); }
  static int find(rec* r, int32_t k) { return joinrq_find(r, k); }
  static int write(rec* r) { return joinrq_write(r); }
  static int first(rec* r, int i) { return joinrq_first(r, i); }
  static int next(rec* r, int i) { return joinrq_next(r, i); }
  static int prev(rec* r, int i) { return joinrq_prev(r, i); }
  static int last(rec* r, int i) { return joinrq_last(r, i); }
  static int del(rec* r) { return joinrq_delete(r); }
  static int deleted(const rec* r) { return joinrq_deleted(r); }
};

// Decodes four little-endian bytes as a signed number. Nothing checks the length, so the caller
// must know that `at + 4` lies within the string. Keys are used as they come; file positions are
// cast back to uint32_t by the caller so that a large one does not turn negative.
int32_t get32(const std::string& s, std::size_t at) {
  return static_cast<int32_t>(
      le_dec32(reinterpret_cast<const unsigned char*>(s.data() + at)));
}

// The count includes ".", ".." and the descriptor that opendir itself holds, so the number means
// nothing alone. Two calls may be compared: an equal result shows that the steps between them left
// no descriptor open.
int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Sorted because readdir gives names in no fixed order, which lets callers compare the result with
// ==. A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class M>
class RecfileTest : public ::testing::Test {
 protected:
  using rec = typename M::rec;
  // The highest valid index number, not the number of orders a set can be walked in. Loops written
  // `i <= kIndices` from 0 also take in the data file, which index 0 walks in the order of adding.
  static constexpr int kIndices = M::kTwo ? 2 : 1;

  // The body of a test starts with an empty set, open, and with one record object r_. Tests that
  // read or change the files from outside close the set first and open it again afterwards.
  void SetUp() override {
    r_ = M::make();
    ASSERT_EQ(RC_OK, M::create(node_.base()));
    ASSERT_EQ(RC_OK, M::open(node_.base()));
  }
  // A failed ASSERT leaves a test at once, perhaps with a failing hook, a faulty read function or
  // a tiny sort bound still in place. These are globals, so they are put back here or the next
  // test would run on a broken disk.
  void TearDown() override {
    M::close();
    M::old(r_);
    fio_hook = nullptr;
    recfile_pread = fio_pread;
    recfile_runbytes = saved_runbytes_;
  }

  // An entry is a four-byte position followed by the key: 4 + 4 = 8 bytes for the number index, 4
  // + kName for the name index, so 40 for user and 20 for player.
  static long entrylen(int k) { return k == 1 ? 8 : 4 + M::kName; }
  std::string file(int w) const { return node_.read(M::kFiles[w]); }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (int w = 0; w <= kIndices; ++w) v.push_back(file(w));
    return v;
  }

  // Goes through set, so this is an add even when r_ was last used for a find. After a successful
  // write r_ stands for the stored record, and several tests call del on it straight away.
  int add(int32_t k, const std::string& t) {
    M::set(r_, k, t);
    return M::write(r_);
  }
  static std::string name_of(int32_t k) { return "Name" + std::to_string(k); }

  // Keys met on a walk from first to the end.
  std::vector<int32_t> walk(int index) {
    // The cursor lives in the open set and not in this function, so a walk moves the cursor that a
    // following next or prev on the same index would use.
    std::vector<int32_t> keys;
    for (int rc = M::first(r_, index); rc == RC_OK; rc = M::next(r_, index))
      keys.push_back(M::key(r_));
    return keys;
  }

  // "" when the set on disk is whole: data of whole records, every index
  // one entry per record, sorted, pointing at a record with its key.
  std::string check() const {
    // Works on the files alone and returns the name of the first fault it meets. Indices are read
    // as raw bytes, so the result does not depend on the engine's own reading code, apart from
    // recfile_namecmp for the name order.
    std::string d = file(0);
    if (d.size() < 8 || (d.size() - 8) % M::kLen) return "data length";
    // For user, a data file of 158 bytes gives (158 - 8) / 50 = 3 records. The index lengths are
    // then measured against this count, which makes the later reads at 8 + i * el stay inside the
    // string.
    std::size_t n = (d.size() - 8) / M::kLen;
    for (int k = 1; k <= kIndices; ++k) {
      std::string x = file(k);
      long el = entrylen(k);
      if (x.size() != 8 + n * el)
        return "index " + std::to_string(k) + " length";
      // With exactly n entries, and none allowed to point at a record already marked, a full pass
      // proves that the n records are indexed once and none is missing. No separate check for a
      // missing record is needed.
      std::vector<bool> seen(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Read as unsigned, so a damaged position with its top bit set becomes a huge number and
        // fails the range test below instead of indexing backwards.
        std::size_t pos = static_cast<uint32_t>(get32(x, 8 + i * el));
        if (pos < 8 || (pos - 8) % M::kLen || (pos - 8) / M::kLen >= n)
          return "entry position";
        std::size_t j = (pos - 8) / M::kLen;
        if (seen[j]) return "record indexed twice";
        seen[j] = true;
        const char* ek = x.data() + 8 + i * el + 4;
        // The number key sits one byte into the record, after the flag. For an entry at position
        // 108 of user, the record is number (108 - 8) / 50 = 2 and its key starts at byte 109.
        if (k == 1 && get32(x, 8 + i * el + 4) != get32(d, pos + 1))
          return "entry key 1";
        if (k == 2 &&
            recfile_namecmp(ek, M::kName, d.data() + pos + 5, M::kName) != 0)
          return "entry key 2";
        if (i == 0) continue;
        // The key of the entry before, one entry length back. Both order tests refuse equal
        // neighbours too, so this check fits sets with unique keys; the tests with ties compare
        // whole files instead.
        const char* pk = ek - el;
        if (k == 1 &&
            get32(x, 8 + i * el + 4) <= get32(x, 8 + (i - 1) * el + 4))
          return "index 1 order";
        if (k == 2 && recfile_namecmp(pk, M::kName, ek, M::kName) >= 0)
          return "index 2 order";
      }
    }
    return "";
  }

  TempNode node_;
  rec* r_ = nullptr;
  // Taken when the fixture object is built, before a test can change the bound, so TearDown and
  // the merge test can restore it.
  std::size_t saved_runbytes_ = recfile_runbytes;
};

using Members = ::testing::Types<UserM, PlayerM, PfleetM, JoinrqM>;
TYPED_TEST_SUITE(RecfileTest, Members);

TYPED_TEST(RecfileTest, EmptySetHasNothingAndFirstRecordLandsAtEight) {
  using M = TypeParam;
  // A set just created holds eight header bytes in each of its files, and a cursor call in either
  // direction answers RC_NOTHING.
  for (int i = 0; i <= this->kIndices; ++i) {
    EXPECT_EQ(8u, this->file(i).size());
    EXPECT_EQ(RC_NOTHING, M::first(this->r_, i));
    EXPECT_EQ(RC_NOTHING, M::next(this->r_, i));
    EXPECT_EQ(RC_NOTHING, M::prev(this->r_, i));
    EXPECT_EQ(RC_NOTHING, M::last(this->r_, i));
  }
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 1));
  ASSERT_EQ(RC_OK, this->add(-7, "Alpha"));
  std::string d = this->file(0);
  ASSERT_EQ(8u + M::kLen, d.size());
  // The length is given because the header's eighth byte is NUL.
  EXPECT_EQ(std::string(M::kMagic, 8), d.substr(0, 8));
  EXPECT_EQ(0, d[8]);  // flag of a new record
  EXPECT_EQ(-7, get32(d, 9));
  for (int k = 1; k <= this->kIndices; ++k) {
    std::string x = this->file(k);
    ASSERT_EQ(8u + this->entrylen(k), x.size());
    EXPECT_EQ(8, get32(x, 8));
  }
  // Offset 12 is the header of 8 plus the entry's four-byte position. The negative key shows that
  // the sign survives the trip through both files.
  EXPECT_EQ(-7, get32(this->file(1), 12));
  EXPECT_EQ("", this->check());
}

TYPED_TEST(RecfileTest, IndexNumbersOutsideTheSetGiveSix) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  // A key that no stored record has. The assertion at the end reads 99 back, which shows that a
  // refused index number leaves the caller's record alone.
  M::set(this->r_, 99, "Untouched");
  std::vector<int> bad = {3, -1};
  // Index 2 is valid for the members with a name index and out of range for the others, so it
  // joins the bad numbers just for those.
  if (!M::kTwo) bad.push_back(2);
  for (int i : bad) {
    EXPECT_EQ(RC_BADINDEX, M::first(this->r_, i)) << i;
    EXPECT_EQ(RC_BADINDEX, M::next(this->r_, i)) << i;
    EXPECT_EQ(RC_BADINDEX, M::prev(this->r_, i)) << i;
    EXPECT_EQ(RC_BADINDEX, M::last(this->r_, i)) << i;
  }
  EXPECT_EQ(99, M::key(this->r_));
}

TYPED_TEST(RecfileTest, AddsSortIntoPlaceAndWalksFollowEachOrder) {
  using M = TypeParam;
  const std::vector<std::pair<int32_t, std::string>> adds = {
      {5, "Mmm"}, {3, "zed"}, {9, "Bee"}, {-2, "aardvark"}, {7, "Cat"}};
  for (auto& [k, t] : adds) ASSERT_EQ(RC_OK, this->add(k, t));
  // Index 0 follows the data file, and adds append to it, so this walk gives the keys in the order
  // they were added.
  EXPECT_EQ((std::vector<int32_t>{5, 3, 9, -2, 7}), this->walk(0));
  EXPECT_EQ((std::vector<int32_t>{-2, 3, 5, 7, 9}), this->walk(1));
  // The smallest number, added fourth, now heads index 1.
  EXPECT_EQ(8 + 3 * M::kLen, get32(this->file(1), 8));
  if constexpr (M::kTwo) {
    // The names in order are aardvark, Bee, Cat, Mmm, zed. In a plain byte order the capitals
    // would come first and aardvark fourth, so this line also pins down that letter case is
    // ignored.
    EXPECT_EQ((std::vector<int32_t>{-2, 9, 7, 5, 3}), this->walk(2));
  }
  ASSERT_EQ(RC_OK, M::last(this->r_, 1));
  EXPECT_EQ(9, M::key(this->r_));
  EXPECT_EQ(RC_OK, M::prev(this->r_, 1));
  EXPECT_EQ(7, M::key(this->r_));
  ASSERT_EQ(RC_OK, M::last(this->r_, 0));
  EXPECT_EQ(7, M::key(this->r_));
  EXPECT_EQ("", this->check());
}

// One add makes exactly one cocktail-shaker pass, pair by pair, even on
// an index that a damaged file left out of order.
TYPED_TEST(RecfileTest, OneAddMakesOneShakerPass) {
  using M = TypeParam;
  const int n = 300;  // more than one block of a sweep
  // The stored numbers are the even ones from 2 to 600. That leaves 7 and "Name7" free, so the
  // searches before the add cannot report a taken key however badly the index is shuffled.
  for (int32_t k = 1; k <= n; ++k)
    ASSERT_EQ(RC_OK, this->add(k * 2, this->name_of(k * 2)));
  // The files are about to be rewritten from outside, so the set must not be open with its own
  // view of them.
  M::close();
  std::vector<std::vector<std::string>> want(3);
  uint32_t seed = 12345;
  for (int k = 1; k <= this->kIndices; ++k) {
    long el = this->entrylen(k);
    std::string x = this->file(k);
    std::vector<std::string> e;
    for (int i = 0; i < n; ++i) e.push_back(x.substr(8 + i * el, el));
    for (int i = n - 1; i > 0; --i) {
      // A fixed generator and seed give the same shuffle in each run. The low eight bits are
      // dropped because the low bits of this kind of generator repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      std::swap(e[i], e[(seed >> 8) % (i + 1)]);
    }
    std::string shuffled = x.substr(0, 8);
    for (auto& one : e) shuffled += one;
    this->node_.write(M::kFiles[k], shuffled);
    // The new entry, then the reference pass.
    std::string add(4, '\0');
    // The new record goes to the end of the data file, after n records and the header, and its
    // entry has to carry that position.
    le_enc32(reinterpret_cast<unsigned char*>(&add[0]), 8 + n * M::kLen);
    if (k == 1) {
      add += std::string("\x07\0\0\0", 4);
    } else {
      std::string name = this->name_of(7);
      name.resize(M::kName, '\0');
      add += name;
    }
    e.push_back(add);
    auto less = [&](const std::string& a, const std::string& b) {
      if (k == 1) return get32(a, 4) < get32(b, 4);
      return recfile_namecmp(a.data() + 4, M::kName, b.data() + 4, M::kName) <
             0;
    };
    // The sweep towards the end carries the largest entry it meets to the last place. The sweep
    // back carries the smallest to the front, which is how an entry appended at the end gets to
    // its place in one pass when the rest was in order. On a shuffled index the result is only
    // partly sorted, so its exact bytes show whether one pass was made.
    for (std::size_t i = 0; i + 1 < e.size(); ++i)
      if (less(e[i + 1], e[i])) std::swap(e[i], e[i + 1]);
    for (std::size_t i = e.size() - 1; i-- > 0;)
      if (less(e[i + 1], e[i])) std::swap(e[i], e[i + 1]);
    want[k] = e;
  }
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  ASSERT_EQ(RC_OK, this->add(7, this->name_of(7)));
  M::close();
  for (int k = 1; k <= this->kIndices; ++k) {
    std::string got = this->file(k);
    // The header is copied from the file under test, so the comparison is about the entries alone.
    std::string expect = got.substr(0, 8);
    for (auto& one : want[k]) expect += one;
    EXPECT_EQ(expect, got) << "index " << k;
  }
}

// ---- the plain pass, entry by entry, as a reference --------------------

// An index held in memory and worked on as the plain algorithm does it:
// each comparison reads entries i and i + 1 and writes both back when it
// exchanges them, so the cursor lies after entry i + 1.
struct RefIndex {
  // Index number, 1 for number keys and 2 for names. The code that fills e must set it together
  // with el, since cmp and the cursor arithmetic depend on both.
  int k = 1;
  long el = 8, name = 0;
  std::vector<std::string> e;  // entries without the header
  // A byte offset in the index file, as a file cursor would have it: 8 is before the first entry,
  // and 8 + i * el is where the next read takes entry i.
  long cur = 8;

  // Compares keys and skips the four position bytes, so a probe made with position 0 matches the
  // stored entry. The numbers are compared and not subtracted, because a difference such as
  // INT32_MIN - 1 would overflow.
  int cmp(const std::string& a, const std::string& b) const {
    if (k == 1) {
      int32_t x = get32(a, 4), y = get32(b, 4);
      return x < y ? -1 : x > y;
    }
    return strcasecmp(a.c_str() + 4, b.c_str() + 4);  // fields end in NUL
  }
  // 0 when not found, the cursor put back; else the entry's offset, with
  // the cursor after it.
  long search(const std::string& q) {
    // Kept so that a failed search has no effect on a walk in progress: the next record read is
    // the same as if the search had not been made.
    long noted = cur;
    long n = static_cast<long>(e.size());
    if (n == 0) return 0;
    // With five entries the probe starts at 2. A key above the rest goes to 3, then 4, then lo
    // becomes 5 and the loop ends. A key below the rest goes to 0, then hi becomes -1 and mid
    // stays 0, because -1 / 2 is 0.
    long hi = n - 1, lo = 0, mid = hi / 2;
    std::string got = e[mid];
    bool found = cmp(got, q) == 0;
    while (!found && lo <= hi) {
      if (cmp(got, q) < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
      mid = lo + (hi - lo) / 2;
      // After a key larger than the last entry mid equals n, where there is nothing to read. The
      // entry read before is compared once more, is unequal again, and lo > hi then ends the loop.
      if (mid < n) got = e[mid];
      found = cmp(got, q) == 0;
    }
    if (!found) {
      cur = noted;
      return 0;
    }
    // A find leaves the cursor after the hit, so a following next gives the entry behind it.
    // Offsets start at 8, which is why 0 can mean "not found".
    cur = 8 + (mid + 1) * el;
    return 8 + mid * el;
  }
  bool exchange_if_smaller(long i) {
    // The cursor moves whether or not the two are exchanged, because both entries were read. The
    // strict comparison leaves equal keys as they stand, so a pass does not reorder ties.
    cur = 8 + (i + 2) * el;
    if (cmp(e[i + 1], e[i]) >= 0) return false;
    std::swap(e[i], e[i + 1]);
    return true;
  }
  bool pass() {
    // The sweeps drag the cursor through the index, so its place is remembered by content: held is
    // the entry just before it, the last one read. With el 8 and a cursor at 32, that is entry (32
    // - 8) / 8 - 1 = 2. A cursor at 8 has read nothing and is put back as a number.
    long noted = cur;
    std::string held;
    if (noted > 8) held = e[(noted - 8) / el - 1];
    long n = static_cast<long>(e.size());
    if (n < 2) {
      cur = noted;
      return false;
    }
    bool swapped = false;
    for (long i = 0; i + 1 < n; ++i) swapped |= exchange_if_smaller(i);
    // Starts again with the last pair, which the sweep before has just settled, so that first
    // comparison exchanges nothing. The last step is at i = 0 and leaves the cursor at 8 + 2 * el.
    for (long i = n - 2; i >= 0; --i) swapped |= exchange_if_smaller(i);
    // Looking the held key up again moves the cursor with the entry if the pass shifted it. A new
    // entry appended at the end and carried to the front thus leaves the cursor after the front
    // entry.
    if (held.empty())
      cur = noted;
    else
      search(held);  // not found: the cursor stays where the sweeps ended
    return swapped;
  }
  std::string bytes(const std::string& header) const {
    std::string s = header;
    for (auto& one : e) s += one;
    return s;
  }
};

template <class M>
std::string ref_entry(int k, long pos, int32_t number, const std::string& nm) {
  // Builds an entry as the file stores it: position, then the number or the name padded with NULs
  // to the full field. Calls with position 0 make probes for search, which compares keys alone.
  std::string s(4, '\0');
  le_enc32(reinterpret_cast<unsigned char*>(&s[0]), static_cast<uint32_t>(pos));
  if (k == 1) {
    std::string v(4, '\0');
    le_enc32(reinterpret_cast<unsigned char*>(&v[0]),
             static_cast<uint32_t>(number));
    return s + v;
  }
  std::string f = nm;
  f.resize(M::kName, '\0');
  return s + f;
}

// Random sets, in order or shuffled as damage leaves them, with names that
// differ only in letter case: an add and a rewrite with a changed key
// give the files and the cursors of the plain pass.
TYPED_TEST(RecfileTest, WritesMatchThePlainPassInBytesAndCursors) {
  using M = TypeParam;
  constexpr int kInd = RecfileTest<M>::kIndices;
  // A fixed seed, so the round number in a failure message is enough to find the failing set
  // again.
  std::mt19937 rng(20261222);
  const char* stems[] = {"abc", "abd", "b", "zed", "mmm", "q"};
  auto randname = [&] {
    std::string s = stems[rng() % 6];
    for (char& c : s)
      if (rng() % 2) c = static_cast<char>(std::toupper(c));
    if (rng() % 3 != 0) s += std::to_string(rng() % 10);
    return s;
  };
  // Each third round has shuffled indices and odd rounds rewrite a record instead of adding one,
  // so the two conditions meet in the four combinations. The first 90 rounds use 2 to 13 records,
  // where edge positions come up often, and the rest up to 301.
  for (int round = 0; round < 150; ++round) {
    M::close();
    bool shuffled = round % 3 == 0;
    bool rewrite = round % 2 == 1;
    long n = 2 + static_cast<long>(rng() % (round < 90 ? 12 : 300));
    std::vector<int32_t> nums;
    std::vector<std::string> names;
    std::string data = std::string(M::kMagic, 8);
    while (static_cast<long>(nums.size()) < n) {
      int32_t v = static_cast<int32_t>(rng() % 2001) - 1000;
      // Numbers stay unique, while names are not checked and may repeat or differ in case alone.
      // Repeated names lead to the refusals that want_rc foresees below.
      if (std::find(nums.begin(), nums.end(), v) != nums.end()) continue;
      nums.push_back(v);
      names.push_back(M::kTwo ? randname() : "");
      // The data file is made from raw bytes: flag 0, number at 1, name at 5. The engine first
      // sees these records when the set is opened.
      std::string rec(M::kLen, '\0');
      le_enc32(reinterpret_cast<unsigned char*>(&rec[1]),
               static_cast<uint32_t>(v));
      if (M::kTwo) rec.replace(5, names.back().size(), names.back());
      data += rec;
    }
    RefIndex ref[3];
    std::string heads[3];
    for (int k = 1; k <= kInd; ++k) {
      heads[k] = this->file(k).substr(0, 8);
      ref[k].k = k;
      ref[k].el = this->entrylen(k);
      for (long i = 0; i < n; ++i)
        ref[k].e.push_back(ref_entry<M>(k, 8 + i * M::kLen, nums[i], names[i]));
      if (shuffled) {
        std::shuffle(ref[k].e.begin(), ref[k].e.end(), rng);
      } else {
        std::stable_sort(ref[k].e.begin(), ref[k].e.end(),
                         [&](const std::string& a, const std::string& b) {
                           return ref[k].cmp(a, b) < 0;
                         });
      }
      this->node_.write(M::kFiles[k], ref[k].bytes(heads[k]));
    }
    this->node_.write(M::kFiles[0], data);
    ASSERT_EQ(RC_OK, M::open(this->node_.base()));
    int want_rc = RC_OK;
    long at = 0;
    int32_t num = 0;
    std::string nm;
    if (!rewrite) {
      // Draws until the number is free, so a refused add comes from the name index, and the
      // members with one index go through the full add.
      do {
        num = static_cast<int32_t>(rng() % 2001) - 1000;
      } while (std::find(nums.begin(), nums.end(), num) != nums.end());
      nm = M::kTwo ? randname() : "";
      M::set(this->r_, num, nm);
      // Both indices are searched before anything is changed, and the first hit ends the add. In a
      // shuffled index a binary search can miss a name that is there; the engine has to miss it in
      // the same way.
      for (int k = 1; k <= kInd && want_rc == RC_OK; ++k)
        if (ref[k].search(ref_entry<M>(k, 0, num, nm))) want_rc = RC_KEYTAKEN;
      if (want_rc == RC_OK) {
        at = 8 + n * M::kLen;
        for (int k = 1; k <= kInd; ++k) {
          // An append leaves the cursor at the old end and then past the new entry. The pass
          // therefore holds the new entry and finds it again wherever it has moved to.
          ref[k].cur = 8 + n * ref[k].el;
          ref[k].e.push_back(ref_entry<M>(k, at, num, nm));
          ref[k].cur += ref[k].el;
          ref[k].pass();
        }
      }
    } else {
      long j = static_cast<long>(rng() % n);
      ASSERT_EQ(RC_OK, M::first(this->r_, 0));
      // The record is reached through the data file, which leaves the index cursors at the start.
      // Their later places come from the write alone.
      for (long i = 0; i < j; ++i) ASSERT_EQ(RC_OK, M::next(this->r_, 0));
      ASSERT_EQ(nums[j], M::key(this->r_));
      // The new number may be the record's own but not another record's, so unique numbers still
      // identify the records afterwards.
      do {
        num = static_cast<int32_t>(rng() % 2001) - 1000;
      } while (num != nums[j] &&
               std::find(nums.begin(), nums.end(), num) != nums.end());
      nm = M::kTwo ? randname() : "";
      M::setkey(this->r_, num);
      if (M::kTwo) M::settext(this->r_, nm);
      long off[3] = {0, 0, 0};
      // A rewrite looks up the old keys, since those are what the entries still hold. A miss in a
      // shuffled index means the write is refused with RC_BADENTRY before anything is changed.
      for (int k = 1; k <= kInd && want_rc == RC_OK; ++k) {
        off[k] = ref[k].search(ref_entry<M>(k, 0, nums[j], names[j]));
        if (!off[k]) want_rc = RC_BADENTRY;
      }
      at = 8 + j * M::kLen;
      // A hit has to lead to the record being written. With "abc" and "ABC" both stored, the
      // search by name may land on the other one, and then the write must be refused instead of
      // changing that record's entry.
      for (int k = 1; k <= kInd && want_rc == RC_OK; ++k)
        if (static_cast<uint32_t>(get32(ref[k].e[(off[k] - 8) / ref[k].el],
                                        0)) != static_cast<uint32_t>(at))
          want_rc = RC_BADENTRY;
      if (want_rc == RC_OK) {
        for (int k = 1; k <= kInd; ++k) {
          std::string fresh = ref_entry<M>(k, at, num, nm);
          std::string& old = ref[k].e[(off[k] - 8) / ref[k].el];
          // An equal key, also one that differs in case alone, leaves the entry's bytes as they
          // are and makes no pass. The cursor then stays where the search put it, after the entry.
          if (ref[k].cmp(old, fresh) == 0) continue;
          old = fresh;
          ref[k].cur = off[k] + ref[k].el;
          ref[k].pass();
        }
      }
    }
    std::string what =
        "round " + std::to_string(round) + " n " + std::to_string(n);
    ASSERT_EQ(want_rc, M::write(this->r_)) << what;
    if (want_rc != RC_OK) continue;
    for (int k = 1; k <= kInd; ++k) {
      EXPECT_EQ(ref[k].bytes(heads[k]), this->file(k))
          << what << " index " << k;
      // The place of the entry that next should return. A cursor past the last entry has to give
      // RC_NOTHING.
      long idx = (ref[k].cur - 8) / ref[k].el;
      int rc = M::next(this->r_, k);
      if (idx >= static_cast<long>(ref[k].e.size())) {
        EXPECT_EQ(RC_NOTHING, rc) << what << " index " << k;
        continue;
      }
      ASSERT_EQ(RC_OK, rc) << what << " index " << k;
      long pos = static_cast<uint32_t>(get32(ref[k].e[idx], 0));
      // nums still holds the keys from before the write. The written record is told by its
      // position; for an add that position would also lie one past the end of nums.
      int32_t want = pos == at ? num : nums[(pos - 8) / M::kLen];
      EXPECT_EQ(want, M::key(this->r_)) << what << " index " << k;
    }
  }
}

// ---- the whole set as the plain algorithm keeps it, as a reference ----

int test_mend(const char* dir, const char* stem) {
  std::string s = stem;
  if (s == "user") return user_mend(dir);
  if (s == "player") return player_mend(dir);
  if (s == "pfleet") return pfleet_mend(dir);
  if (s == "joinrq") return joinrq_mend(dir);
  return RC_NOFILE;
}

template <class M>
struct RefSet {
  static constexpr int kInd = M::kTwo ? 2 : 1;
  // One member has a shortcut on its number index: while the largest key is known, a larger one is
  // appended without a pass. The reference copies it because the shortcut leaves the cursor in a
  // different place and keeps older disorder in the file.
  static constexpr bool kTop = std::is_same_v<M, PfleetM>;
  std::string head[3];
  std::vector<std::string> recs;
  RefIndex ix[3];
  // The largest number of index 1 while it is known, and 0 while it is not. A largest key of 0
  // therefore counts as unknown and costs a pass at the next add.
  int32_t top = 0;

  // Takes just the eight-byte headers of the files and starts with no records, so it must be built
  // from a set that has just been created.
  explicit RefSet(const std::vector<std::string>& files) {
    for (int w = 0; w <= kInd; ++w) head[w] = files[w].substr(0, 8);
    for (int k = 1; k <= kInd; ++k) {
      ix[k].k = k;
      ix[k].el = k == 1 ? 8 : 4 + M::kName;
    }
  }
  // The text goes to kText, which for the one-index members is not offset 5. The bytes between
  // stay zero, as a cleared record has them.
  static std::string record(int32_t num, const std::string& t, char flag) {
    std::string r(M::kLen, '\0');
    r[0] = flag;
    le_enc32(reinterpret_cast<unsigned char*>(&r[1]),
             static_cast<uint32_t>(num));
    r.replace(M::kText, t.size(), t);
    return r;
  }
  // The key is copied out of the record's own bytes, so an entry made here agrees with its record.
  // The name comes from offset 5, which is its place in the members that have an index 2.
  static std::string entry(int k, long pos, const std::string& r) {
    std::string e(4, '\0');
    le_enc32(reinterpret_cast<unsigned char*>(&e[0]),
             static_cast<uint32_t>(pos));
    return e + (k == 1 ? r.substr(1, 4) : r.substr(5, M::kName));
  }
  std::string file(int w) const {
    if (w == 0) {
      std::string d = head[0];
      for (auto& r : recs) d += r;
      return d;
    }
    return ix[w].bytes(head[w]);
  }
  // What an open resets: cursors go to the first entry and the largest key is forgotten.
  void opened() {
    top = 0;
    for (int k = 1; k <= kInd; ++k) ix[k].cur = 8;
  }
  int add(int32_t num, const std::string& t) {
    std::string r = record(num, t, 0);
    // The refusal comes before recs is touched, so a taken key leaves the reference as it was
    // apart from the cursor of the index that had the hit.
    for (int k = 1; k <= kInd; ++k)
      if (ix[k].search(entry(k, 0, r))) return RC_KEYTAKEN;
    long at = 8 + static_cast<long>(recs.size()) * M::kLen;
    recs.push_back(r);
    for (int k = 1; k <= kInd; ++k) {
      ix[k].e.push_back(entry(k, at, r));
      ix[k].cur = 8 + static_cast<long>(ix[k].e.size()) * ix[k].el;
      // With 9 known as the largest, adding 12 appends it, makes 12 the largest and leaves the
      // cursor past the end. Adding 5 takes the pass below and 12 stays the largest.
      if (k == 1 && kTop && top != 0 && num > top) {
        top = num;
        continue;
      }
      ix[k].pass();
      // Whatever the order was before, the sweep towards the end has left the largest key in the
      // last entry, so it can be read from there.
      if (k == 1 && kTop && top == 0) top = get32(ix[1].e.back(), 4);
    }
    return RC_OK;
  }
  // The record in data place j, read and given new keys, written back.
  int rewrite(long j, int32_t num, const std::string& t) {
    // A copy, because the record written below is often this same element, and its old flag and
    // keys are needed until then.
    const std::string old = recs[j];
    long off[3] = {0, 0, 0};
    for (int k = 1; k <= kInd; ++k)
      if (!(off[k] = ix[k].search(entry(k, 0, old)))) return RC_BADENTRY;
    // Repeated keys are possible in these runs, since rewrites may take a key already in use. The
    // place to write is thus read from the index entry and need not be j.
    auto pos_of = [&](int k) {
      return static_cast<long>(
          static_cast<uint32_t>(get32(ix[k].e[(off[k] - 8) / ix[k].el], 0)));
    };
    long at = pos_of(1);
    // Both indices must lead to one and the same record. If a repeated key makes them disagree,
    // the write is refused with nothing changed.
    if (kInd == 2 && pos_of(2) != at) return RC_BADENTRY;
    if (at < 8 || (at - 8) % M::kLen ||
        (at - 8) / M::kLen >= static_cast<long>(recs.size()))
      return RC_BADENTRY;
    std::string& cur = recs[(at - 8) / M::kLen];
    // The record the entry leads to must still carry the old keys, or it would be another record
    // that gets overwritten.
    if (get32(cur, 1) != get32(old, 1)) return RC_BADENTRY;
    if (kInd == 2 && recfile_namecmp(cur.data() + 5, M::kName, old.data() + 5,
                                     M::kName) != 0)
      return RC_BADENTRY;
    // The flag comes from the record as it was read, so a rewrite keeps a deleted record deleted.
    cur = record(num, t, old[0]);
    for (int k = 1; k <= kInd; ++k) {
      std::string fresh = entry(k, at, cur);
      std::string& e = ix[k].e[(off[k] - 8) / ix[k].el];
      if (ix[k].cmp(e, fresh) == 0) continue;
      e = fresh;
      ix[k].cur = off[k] + ix[k].el;
      ix[k].pass();
      // The rewritten key may have been the largest one, so the next add has to make a pass and
      // learn the largest again.
      if (k == 1 && kTop) top = 0;
    }
    return RC_OK;
  }
  void pack() {
    std::vector<std::string> live;
    // Bit 0 of the flag marks a deleted record. The other records keep their order, and their new
    // positions follow from their place in the shortened list.
    for (auto& r : recs)
      if (!(r[0] & 1)) live.push_back(r);
    recs = live;
    for (int k = 1; k <= kInd; ++k) {
      ix[k].e.clear();
      ix[k].cur = 8;
      for (std::size_t i = 0; i < recs.size(); ++i)
        ix[k].e.push_back(
            entry(k, 8 + static_cast<long>(i) * M::kLen, recs[i]));
      // The definition of the sorted result, slow but plain: passes until one exchanges nothing.
      // As a pass does not exchange equal keys, ties end up in data order.
      while (ix[k].pass()) {
      }
    }
    opened();
  }
};

// Random runs of adds (keys often taken), rewrites that change keys (to
// taken ones too), deletes, packs and damage that puts two entries out
// of order: after every step the three files hold the reference's bytes
// and each index cursor stands where the plain algorithm leaves it. The
// same runs go once more inside a transaction, where the files must not
// change until the commit and then hold the reference's bytes.
TYPED_TEST(RecfileTest, RandomRunsMatchThePlainAlgorithm) {
  using M = TypeParam;
  constexpr int kInd = RecfileTest<M>::kIndices;
  std::mt19937 rng(977);
  const char* stems[] = {"abc", "abd", "b", "zed", "mmm", "q"};
  auto randname = [&] {
    std::string s = stems[rng() % 6];
    for (char& c : s)
      if (rng() % 2) c = static_cast<char>(std::toupper(c));
    if (rng() % 3 != 0) s += std::to_string(rng() % 40);
    return s;
  };
  for (int round = 0; round < 24; ++round) {
    // Rounds alternate. In a transaction round the reference still takes each change at once,
    // while the files are compared with their bytes from the start.
    bool txn = round % 2 == 1;
    TempNode node;
    std::string base = node.base();
    M::close();
    ASSERT_EQ(RC_OK, M::create(base));
    ASSERT_EQ(RC_OK, M::open(base));
    std::vector<std::string> start;
    for (int w = 0; w <= kInd; ++w) start.push_back(node.read(M::kFiles[w]));
    RefSet<M> ref(start);
    if (txn) {
      ASSERT_EQ(RC_OK, journal_begin(base.c_str(), test_mend));
    }
    bool packed = false;
    // Between 20 and 219 possible keys for 150 steps, starting at -10. The small ranges make taken
    // keys frequent; the large ones let the set grow.
    long range = 20 + static_cast<long>(rng() % 200);
    for (int step = 0; step < 150; ++step) {
      std::string what =
          "round " + std::to_string(round) + " step " + std::to_string(step);
      long n = static_cast<long>(ref.recs.size());
      int op = static_cast<int>(rng() % 100);
      int32_t num = static_cast<int32_t>(rng() % range) - 10;
      std::string text = randname();
      // Of a hundred draws about fifty add, 25 rewrite, 15 delete, 4 pack and 6 damage or reopen.
      // An empty set turns the draw into an add, since the other steps need a record.
      if (op < 50 || n == 0) {
        M::set(this->r_, num, text);
        ASSERT_EQ(ref.add(num, text), M::write(this->r_)) << what << " add";
      } else if (op < 75) {
        long j = static_cast<long>(rng() % n);
        ASSERT_EQ(RC_OK, M::first(this->r_, 0));
        for (long i = 0; i < j; ++i) ASSERT_EQ(RC_OK, M::next(this->r_, 0));
        M::setkey(this->r_, num);
        M::settext(this->r_, text);
        ASSERT_EQ(ref.rewrite(j, num, text), M::write(this->r_))
            << what << " rewrite";
      } else if (op < 90) {
        long j = static_cast<long>(rng() % n);
        ASSERT_EQ(RC_OK, M::first(this->r_, 0));
        for (long i = 0; i < j; ++i) ASSERT_EQ(RC_OK, M::next(this->r_, 0));
        ASSERT_EQ(RC_OK, M::del(this->r_)) << what;
        // Delete flips the one bit in the data file and leaves the indices alone, so the reference
        // has no cursor to move.
        ref.recs[j][0] ^= 1;
      } else if (op < 94) {
        M::close();
        if (txn) {  // made at the commit, from what the set holds then
          ASSERT_EQ(RC_OK, M::pack(base)) << what;
          packed = true;
          // The record list is left as it is: the pack is put off until the commit, so deleted
          // records are still met in walks during the run.
          ref.opened();
        } else {
          ASSERT_EQ(RC_OK, M::pack(base)) << what;
          ref.pack();
        }
        ASSERT_EQ(RC_OK, M::open(base)) << what;
      } else if (!txn && n >= 2) {
        M::close();
        int k = 1 + static_cast<int>(rng() % kInd);
        long i = static_cast<long>(rng() % (n - 1));
        std::swap(ref.ix[k].e[i], ref.ix[k].e[i + 1]);
        node.write(M::kFiles[k], ref.file(k));
        ASSERT_EQ(RC_OK, M::open(base)) << what;
        ref.opened();
      } else {
        M::close();
        ASSERT_EQ(RC_OK, M::open(base)) << what;
        ref.opened();
      }
      for (int w = 0; w <= kInd; ++w)
        ASSERT_EQ(txn ? start[w] : ref.file(w), node.read(M::kFiles[w]))
            << what << " file " << w;
      // Reads one record through each index after each step. This checks the cursor and also moves
      // it on, together with x.cur at the end of the loop, so later passes start with cursors in
      // many different places.
      for (int k = 1; k <= kInd; ++k) {
        RefIndex& x = ref.ix[k];
        long idx = (x.cur - 8) / x.el;
        int rc = M::next(this->r_, k);
        if (idx >= static_cast<long>(x.e.size())) {
          ASSERT_EQ(RC_NOTHING, rc) << what << " index " << k;
          continue;
        }
        ASSERT_EQ(RC_OK, rc) << what << " index " << k;
        long pos = static_cast<uint32_t>(get32(x.e[idx], 0));
        ASSERT_EQ(get32(ref.recs[(pos - 8) / M::kLen], 1), M::key(this->r_))
            << what << " index " << k;
        x.cur += x.el;
      }
    }
    if (txn) {
      ASSERT_EQ(RC_OK, journal_commit());
      // One pack after the commit stands for those asked for during the run, and it also drops the
      // records deleted after the last request.
      if (packed) ref.pack();
      for (int w = 0; w <= kInd; ++w)
        ASSERT_EQ(ref.file(w), node.read(M::kFiles[w]))
            << "round " << round << " file " << w;
      EXPECT_FALSE(node.exists(kJournalName));
    }
    M::close();
  }
}

// The name order is strcasecmp's in the C locale, over every byte value.
// Every layout the sets have had, as stored: a layout whose record or
// key length, or the place of a key, changes must change its magic, or
// files of the old layout would open as the new (the engine takes the
// keys from a record's bytes at the places the description gives). A
// change of a member's layout fails here until its new magic, lengths
// and places are added as a row of their own.
TEST(RecfileLayouts, EachSetMatchesAKnownLayoutByMagicAndLength) {
  struct layout {
    const char* stem;
    const char* magic;
    int reclen;
    const char* magic1;
    int width1;  // of an entry: position and key
    int key1at;  // where the key lies in the record
    const char* magic2;
    int width2;  // 0: no second index
    int key2at;
  };
  const layout known[] = {
      {"user", "VLM10UF", 50, "VLM10U1", 8, 1, "VLM10U2", 40, 5},
      {"player", "VLM10PF", 21, "VLM10P1", 8, 1, "VLM10P2", 20, 5},
      {"pfleet", "VLM10FF", 45, "VLM10F1", 8, 1, nullptr, 0, 0},
      {"joinrq", "VLM10JF", 25, "VLM10J1", 8, 1, nullptr, 0, 0},
  };
  // The table itself: no magic stands for two layouts.
  std::map<std::string, int> seen;
  for (const layout& l : known)
    for (auto [m, len] :
         {std::pair{l.magic, l.reclen}, std::pair{l.magic1, l.width1},
          std::pair{l.magic2, l.width2}})
      if (m) {
        auto [it, fresh] = seen.emplace(m, len);
        EXPECT_TRUE(fresh || it->second == len) << m;
      }
  for (const recfile_desc* d :
       {&user_desc, &player_desc, &pfleet_desc, &joinrq_desc}) {
    SCOPED_TRACE(d->stem);
    const layout* l = nullptr;
    for (const layout& k : known)
      if (std::string(k.magic) == d->magic) l = &k;
    ASSERT_NE(nullptr, l) << "unknown magic " << d->magic;
    EXPECT_STREQ(l->stem, d->stem);
    EXPECT_EQ(l->reclen, d->reclen);
    EXPECT_EQ(l->width2 ? 2 : 1, d->nind);
    EXPECT_STREQ(l->magic1, d->ind[0].magic);
    EXPECT_EQ(l->width1, 4 + d->ind[0].keylen);
    EXPECT_EQ(l->key1at, d->ind[0].keyoff);
    if (d->nind == 2) {
      EXPECT_STREQ(l->magic2, d->ind[1].magic);
      EXPECT_EQ(l->width2, 4 + d->ind[1].keylen);
      EXPECT_EQ(l->key2at, d->ind[1].keyoff);
    }
    // The keys and the owner's number lie inside the record.
    for (int k = 0; k < d->nind; ++k)
      EXPECT_LE(d->ind[k].keyoff + d->ind[k].keylen, d->reclen) << k;
    EXPECT_LE(d->useroff + 4, d->reclen);
  }
}

// The name order is strcasecmp's in the C locale, over every byte value.
TEST(RecfileNames, OrderIsThatOfStrcasecmp) {
  std::mt19937 rng(7);
  // The pool holds letters of both cases, the characters next to them in ASCII such as [ and `,
  // and bytes from 0x80. Folding the wrong way or comparing signed bytes would change the order of
  // these.
  const char pool[] = "aAzZ_[`@{~09 \x7f\x80\xc4\xe4\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string a, b;
    for (int j = rng() % 5; j > 0; --j) a += pool[rng() % (sizeof pool - 1)];
    for (int j = rng() % 5; j > 0; --j) b += pool[rng() % (sizeof pool - 1)];
    // Random texts are seldom equal, so a quarter of the pairs make b a start of a, sometimes the
    // whole of it. That brings in ties and the case where one text ends first.
    if (rng() % 4 == 0) b = a.substr(0, rng() % (a.size() + 1));
    int want = strcasecmp(a.c_str(), b.c_str());
    int got = recfile_namecmp(a.c_str(), 36, b.c_str(), 36);
    // Just the signs are compared, because strcasecmp promises no particular values.
    ASSERT_EQ(want < 0, got < 0) << a << " / " << b;
    ASSERT_EQ(want == 0, got == 0) << a << " / " << b;
  }
}

// The fast check that an index is in order agrees with the comparison on
// every kind of name: case, bytes from 0x80, texts filling the field,
// bytes after the NUL, ties.
TEST(RecfileNames, OrderCheckAgreesWithTheComparison) {
  std::mt19937 rng(31);
  const char pool[] = "aAbBzZ_@[`{09 \x80\xc4\xe4\xff";
  for (std::size_t len : {16u, 20u, 36u}) {
    for (int round = 0; round < 3000; ++round) {
      std::size_t m = 1 + rng() % 12;
      std::vector<std::string> names;
      for (std::size_t i = 0; i < m; ++i) {
        std::string t;
        // A third of the names fill the field to its last byte and have no NUL, so the check must
        // stop at the field's width and not run into the next entry.
        std::size_t n = rng() % 3 == 0 ? len : rng() % (len + 1);
        for (std::size_t j = 0; j < n; ++j)
          t += pool[rng() % (sizeof pool - 1)];
        // A shared start with the name before moves the first difference deeper into the field,
        // where a check that looks at the first bytes alone would give a wrong answer.
        if (i > 0 && rng() % 3 == 0)
          t = names.back().substr(0, rng() % (names.back().size() + 1)) +
              t.substr(0, 2);
        t.resize(len, '\0');
        if (rng() % 4 == 0)
          t[rng() % len] = static_cast<char>(rng());  // after a NUL or not
        names.push_back(t);
      }
      auto less = [&](const std::string& a, const std::string& b) {
        return recfile_namecmp(a.data(), len, b.data(), len) < 0;
      };
      // A random list of more than a few names is hardly ever in order, so half of the lists are
      // sorted to test the answer "in order" as well.
      if (rng() % 2) std::stable_sort(names.begin(), names.end(), less);
      std::string flat;
      // Four filler bytes stand where the position would be. They are skipped by the offset, and
      // the stride is 4 + len.
      for (auto& t : names) flat += std::string(4, 'p') + t;
      bool want = std::is_sorted(names.begin(), names.end(), less);
      ASSERT_EQ(want,
                rf_nondecreasing(
                    2, len, 4 + len,
                    reinterpret_cast<const unsigned char*>(flat.data()), m))
          << len << " " << round;
    }
  }
}

// A pack gives what passes made until one exchanged nothing would give,
// also with names equal but for case.
TYPED_TEST(RecfileTest, PackMatchesPassesUntilNoneExchanges) {
  using M = TypeParam;
  constexpr int kInd = RecfileTest<M>::kIndices;
  std::mt19937 rng(4711);
  for (int round = 0; round < 6; ++round) {
    M::close();
    long n = 50 + static_cast<long>(rng() % 400);
    std::string data = std::string(M::kMagic, 8), live;
    for (long i = 0; i < n; ++i) {
      std::string rec(M::kLen, '\0');
      // A quarter of the records are deleted by bit 0, and about half carry 0x40 as well. A flag
      // of 0x41 means dropped, 0x40 means kept with its byte unchanged.
      rec[0] =
          static_cast<char>((rng() % 4 == 0 ? 1 : 0) | (rng() % 2 ? 0x40 : 0));
      le_enc32(reinterpret_cast<unsigned char*>(&rec[1]), rng() % 64);  // ties
      // Eight spellings but two names once case is ignored, "axc" and "bxc". Index 2 is thus
      // nearly all ties, and its bytes show whether the sort keeps data order among them.
      std::string nm = std::string(1, "aAbB"[rng() % 4]) + "x" +
                       std::string(1, "cC"[rng() % 2]);
      if (M::kTwo) rec.replace(5, nm.size(), nm);
      data += rec;
      if (!(rec[0] & 1)) live += rec;
    }
    this->node_.write(M::kFiles[0], data);
    ASSERT_EQ(RC_OK, M::pack(this->node_.base())) << round;
    EXPECT_EQ(std::string(M::kMagic, 8) + live, this->file(0)) << round;
    long m = static_cast<long>(live.size()) / M::kLen;
    for (int k = 1; k <= kInd; ++k) {
      RefIndex ref;
      ref.k = k;
      ref.el = this->entrylen(k);
      for (long i = 0; i < m; ++i) {
        std::string e(4, '\0');
        le_enc32(reinterpret_cast<unsigned char*>(&e[0]), 8 + i * M::kLen);
        // Key bytes straight from the surviving record: number from offset 1, or name from offset
        // 5. The position counts the survivors, not the records before the pack.
        e += live.substr(i * M::kLen + (k == 1 ? 1 : 5), ref.el - 4);
        ref.e.push_back(e);
      }
      while (ref.pass()) {
      }
      EXPECT_EQ(ref.bytes(this->file(k).substr(0, 8)), this->file(k))
          << round << " index " << k;
    }
  }
}

TYPED_TEST(RecfileTest, TakenKeyGivesEightAndWritesNothing) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, this->add(4, "Orion"));
  auto before = this->files();
  EXPECT_EQ(RC_KEYTAKEN, this->add(4, "Other"));
  if constexpr (M::kTwo) {
    // The number 5 is free and the name is taken but for its case, so this refusal comes from
    // index 2 alone. The unchanged files show that nothing was written before that was known.
    EXPECT_EQ(RC_KEYTAKEN, this->add(5, "oRION"));
  }
  EXPECT_EQ(before, this->files());
}

TYPED_TEST(RecfileTest, FindByNumberLeavesRecordAloneWhenMissing) {
  using M = TypeParam;
  for (int32_t k : {10, 7, 12})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  ASSERT_EQ(RC_OK, M::find(this->r_, 7));
  EXPECT_EQ("Name7", M::text(this->r_));
  // Found by index 1: next goes on in that order.
  ASSERT_EQ(RC_OK, M::next(this->r_, 1));
  EXPECT_EQ(10, M::key(this->r_));
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 8));
  // Still the record that next read. A find that meets nothing returns without filling in the
  // caller's record.
  EXPECT_EQ(10, M::key(this->r_));
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, INT32_MIN));
}

// Members with a name index take a text that may hold a number.
template <class M>
class RecfileNamedTest : public RecfileTest<M> {};
using NamedMembers = ::testing::Types<UserM, PlayerM>;
TYPED_TEST_SUITE(RecfileNamedTest, NamedMembers);

TYPED_TEST(RecfileNamedTest, FindTextReadsANumberFirstElseTheName) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, this->add(7, "Vega"));
  ASSERT_EQ(RC_OK, this->add(8, "12 Vega"));
  // A text that begins with a number is looked up as a number, even if a record bears the whole
  // text as its name. Blanks and a plus sign may come before the digits, and letters may follow
  // them.
  struct Case {
    const char* text;
    int rc;
    int32_t key;
  };
  const Case cases[] = {
      {"7abc", RC_OK, 7},
      {"  +7", RC_OK, 7},
      {"vEGA", RC_OK, 7},
      {"12 Vega", RC_NOTHING, 0},  // a number first, and 12 is nobody
      {"Veg", RC_NOTHING, 0},
      {"Vega ", RC_NOTHING, 0},
      {"99999999999", RC_NOTHING, 0},
      {"-", RC_NOTHING, 0},
  };
  for (const Case& c : cases) {
    // The record is reset to key 0, which no stored record has, so the expected key 0 shows that a
    // failed find left it alone.
    M::set(this->r_, 0, "");
    EXPECT_EQ(c.rc, M::findtext(this->r_, c.text)) << c.text;
    EXPECT_EQ(c.key, M::key(this->r_)) << c.text;
  }
  // Found by name: next by index 2 goes on after it.
  ASSERT_EQ(RC_OK, this->add(3, "Alpha"));
  ASSERT_EQ(RC_OK, M::findtext(this->r_, "alpha"));
  ASSERT_EQ(RC_OK, M::next(this->r_, 2));
  EXPECT_EQ("Vega", M::text(this->r_));
}

TYPED_TEST(RecfileTest, PrevGoesBackOneRecordAndStopsAtTheFirst) {
  using M = TypeParam;
  for (int32_t k : {3, 1, 2}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  for (int i = 0; i <= this->kIndices; ++i) {
    ASSERT_EQ(RC_OK, M::first(this->r_, i));
    int32_t head = M::key(this->r_);
    // The step back from the first record is refused, and both the record and the cursor stay. The
    // following next thus gives the second record, and prev from there returns to the head.
    EXPECT_EQ(RC_NOTHING, M::prev(this->r_, i)) << i;
    EXPECT_EQ(head, M::key(this->r_));
    ASSERT_EQ(RC_OK, M::next(this->r_, i));
    ASSERT_EQ(RC_OK, M::prev(this->r_, i));
    EXPECT_EQ(head, M::key(this->r_)) << i;
  }
}

TYPED_TEST(RecfileTest, DeleteInvertsTheBitAndKeepsOtherFlagBits) {
  using M = TypeParam;
  // On an empty set r_ has no stored copy, so there is no flag to invert or to report.
  EXPECT_EQ(RC_NOTHING, M::del(this->r_));
  EXPECT_EQ(RC_NOTHING, M::deleted(this->r_));
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  ASSERT_EQ(RC_OK, this->add(2, "Two"));
  M::close();
  std::string d = this->file(0);
  // The flag byte of the second record. 0xA4 has bit 0 clear, so the record is live; a delete
  // makes it 0xA5 and a second one 0xA4 again, with the upper bits kept.
  d[8 + M::kLen] = static_cast<char>(0xA4);
  this->node_.write(M::kFiles[0], d);
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  ASSERT_EQ(RC_OK, M::find(this->r_, 2));
  EXPECT_EQ(0, M::deleted(this->r_));
  ASSERT_EQ(RC_OK, M::del(this->r_));
  EXPECT_EQ(1, M::deleted(this->r_));
  EXPECT_EQ(static_cast<char>(0xA5), this->file(0)[8 + M::kLen]);
  // Still there for finds and walks until a pack.
  ASSERT_EQ(RC_OK, M::find(this->r_, 2));
  EXPECT_EQ(1, M::deleted(this->r_));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), this->walk(1));
  ASSERT_EQ(RC_OK, M::del(this->r_));
  EXPECT_EQ(static_cast<char>(0xA4), this->file(0)[8 + M::kLen]);
  ASSERT_EQ(RC_OK, M::find(this->r_, 2));
  EXPECT_EQ(0, M::deleted(this->r_));
  EXPECT_EQ("", this->check());
}

TYPED_TEST(RecfileTest, OpenWithAnyHeaderByteWrongGivesFourAndClosesAll) {
  using M = TypeParam;
  M::close();
  auto good = this->files();
  int fds = open_fds();
  for (int w = 0; w <= this->kIndices; ++w) {
    for (int b = 0; b < 8; ++b) {
      std::string bad = good[w];
      // Flipping one bit gives a different byte whatever was there, the closing NUL included.
      bad[b] = static_cast<char>(bad[b] ^ 0x20);
      this->node_.write(M::kFiles[w], bad);
      EXPECT_EQ(RC_BADHEADER, M::open(this->node_.base())) << w << "/" << b;
      // A refused open has to close the files it had already opened, which the equal count shows.
      // The call after it shows that no set is left open.
      EXPECT_EQ(fds, open_fds());
      EXPECT_EQ(RC_NOTHING, M::first(this->r_, 0));
      this->node_.write(M::kFiles[w], good[w]);
    }
  }
  this->node_.write(M::kFiles[0], "VLM");  // shorter than a header
  EXPECT_EQ(RC_BADHEADER, M::open(this->node_.base()));
  // The data file still has its short header at this point. A missing file is thus reported before
  // a wrong header.
  this->node_.remove(M::kFiles[this->kIndices]);
  EXPECT_EQ(RC_NOFILE, M::open(this->node_.base()));
  EXPECT_EQ(fds, open_fds());
}

TYPED_TEST(RecfileTest, CreateWithAnyFilePresentGivesFiveAndTouchesNothing) {
  using M = TypeParam;
  M::close();
  for (int w = 0; w <= this->kIndices; ++w) {
    TempNode other;
    // A single foreign file is enough to refuse, whichever of the set's names it has. The listing
    // and its content show that create looked at the names before it made or truncated one.
    other.write(M::kFiles[w], "keep");
    EXPECT_EQ(RC_EXISTS, M::create(other.base())) << w;
    EXPECT_EQ((std::vector<std::string>{M::kFiles[w]}), listdir(other.base()));
    EXPECT_EQ("keep", other.read(M::kFiles[w]));
  }
  TempNode bare;
  bare.remove("");
  EXPECT_EQ(RC_NOFILE, M::create(bare.base()));  // no such directory
}

// Fails the nth call of the given kind (any kind when kind is -1), and
// counts every call in g_calls.
int g_fail_kind = -1;
// Counts down over the calls of the chosen kind. At zero one call fails; afterwards the count is
// negative, so later calls go through and the fault is a single one.
int g_calls_left = 0;
int g_fail_errno = ENOSPC;
long g_calls = 0;
// Runs before a file operation: 0 lets it go ahead and an errno value makes it fail. g_calls grows
// before the kind is looked at, so it counts calls of other kinds too.
int fail_nth(fio_kind kind, const char*) {
  ++g_calls;
  if (g_fail_kind >= 0 && kind != g_fail_kind) return 0;
  return --g_calls_left == 0 ? g_fail_errno : 0;
}
// With nth 0 the first decrement gives -1 and no call fails, which turns the hook into a plain
// counter of the calls a change makes. A caller clears fio_hook when its change is done.
void fail_at(int kind, int nth, int err = ENOSPC) {
  g_fail_kind = kind;
  g_calls_left = nth;
  g_fail_errno = err;
  g_calls = 0;
  fio_hook = fail_nth;
}

TYPED_TEST(RecfileTest, ACreateOrPackThatCannotMakeAFileLeavesNothing) {
  using M = TypeParam;
  M::close();
  for (int nth = 1; nth < 20; ++nth) {
    TempNode fresh;
    fail_at(FIO_CREATE, nth);
    int rc = M::create(fresh.base());
    fio_hook = nullptr;
    // Success means the operation made fewer than nth files, so the points of failure have been
    // gone through.
    if (rc == RC_OK) break;
    EXPECT_EQ(RC_NOFILE, rc) << nth;
    EXPECT_TRUE(listdir(fresh.base()).empty()) << nth;
  }
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  // The one record is deleted so that the pack that finally succeeds has an effect: the data file
  // shrinks to its eight-byte header, as checked after the loop.
  ASSERT_EQ(RC_OK, M::del(this->r_));
  M::close();
  auto before = this->files();
  for (int nth = 1; nth < 20; ++nth) {
    fail_at(FIO_CREATE, nth);
    int rc = M::pack(this->node_.base());
    fio_hook = nullptr;
    if (rc == RC_OK) break;
    EXPECT_EQ(RC_NOFILE, rc) << nth;
    EXPECT_EQ(before, this->files()) << nth;
    // One name for the data file and one per index. A temporary left behind by the failed pack
    // would raise the count.
    EXPECT_EQ(static_cast<std::size_t>(this->kIndices + 1),
              listdir(this->node_.base()).size());
  }
  EXPECT_EQ(8u, this->file(0).size());
  std::string d = before[0];
  d[7] = 'X';
  this->node_.write(M::kFiles[0], d);
  EXPECT_EQ(RC_BADHEADER, M::pack(this->node_.base()));
  this->node_.remove(M::kFiles[0]);
  EXPECT_EQ(RC_NOFILE, M::pack(this->node_.base()));
}

TYPED_TEST(RecfileTest, PackDropsDeletedRecordsAndKeepsOrder) {
  using M = TypeParam;
  for (int32_t k : {40, 10, 30, 20, 50})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto before = this->files();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  EXPECT_EQ(before, this->files());  // nothing deleted: same bytes

  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  // Taken from the middle and the end of the data file. 40, 30 and 20 remain in that order, while
  // index 1 has to list them the other way round.
  for (int32_t k : {10, 50}) {
    ASSERT_EQ(RC_OK, M::find(this->r_, k));
    ASSERT_EQ(RC_OK, M::del(this->r_));
  }
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  EXPECT_EQ(8u + 3 * M::kLen, this->file(0).size());
  EXPECT_EQ("", this->check());
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ((std::vector<int32_t>{40, 30, 20}), this->walk(0));
  EXPECT_EQ((std::vector<int32_t>{20, 30, 40}), this->walk(1));
  for (int rc = M::first(this->r_, 0); rc == RC_OK; rc = M::next(this->r_, 0))
    EXPECT_EQ(0, M::deleted(this->r_));
  ASSERT_EQ(RC_OK, M::find(this->r_, 30));
  EXPECT_EQ("Name30", M::text(this->r_));

  // Deletes change no index and no place in the file, so the walk can delete as it goes and still
  // reach the remaining records.
  for (int rc = M::first(this->r_, 0); rc == RC_OK; rc = M::next(this->r_, 0))
    ASSERT_EQ(RC_OK, M::del(this->r_));
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  // With no live record left, each file shrinks to its header. The set stays valid and is not
  // removed.
  for (int w = 0; w <= this->kIndices; ++w)
    EXPECT_EQ(before[w].substr(0, 8), this->file(w)) << w;
  std::vector<std::string> want;
  for (int w = 0; w <= this->kIndices; ++w) want.push_back(M::kFiles[w]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, listdir(this->node_.base()));  // no temporaries left
}

TYPED_TEST(RecfileTest, PackSortsAnIndexBuiltInDataOrder) {
  using M = TypeParam;
  // Twenty records, from 60 down to 3. The numbers fall while the names rise from Name40 to
  // Name97, so a rebuild in data order gives an index 1 that is fully reversed and an index 2
  // already in order.
  for (int32_t k = 60; k > 0; k -= 3)
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(100 - k)));
  ASSERT_EQ(RC_OK, M::find(this->r_, 30));
  ASSERT_EQ(RC_OK, M::del(this->r_));
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  EXPECT_EQ("", this->check());
  EXPECT_EQ(8u + 19 * M::kLen, this->file(0).size());
}

// A pack or a mend sorts a whole index at once; the result must be the
// stable order by key of the entries as the data file lists them, ties
// (only a damaged file has them) in data order.
TYPED_TEST(RecfileTest, RebuiltIndicesAreTheStableOrderOfTheData) {
  using M = TypeParam;
  const int n = 700;  // several merge levels, an uneven last run
  uint32_t seed = 99;
  std::vector<int32_t> keys;
  for (int i = 0; i < n; ++i) keys.push_back(i * 3 - 1000);
  for (int i = n - 1; i > 0; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(keys[i], keys[(seed >> 8) % (i + 1)]);
  }
  for (int i = 0; i < n; ++i) {
    // As 3 and 700 share no divisor, (i * 3) % n takes each place once. Names are thus unique too,
    // but come in a different order than the numbers, so the two indices need different sorts.
    ASSERT_EQ(RC_OK, this->add(keys[i], this->name_of(keys[(i * 3) % n])));
    // Every fifth record is deleted, 140 of 700, so the pack leaves 560.
    if (i % 5 == 0) {
      ASSERT_EQ(RC_OK, M::del(this->r_));
    }
  }
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  EXPECT_EQ("", this->check());
  // Damage: whole copies of records, so keys come twice, then a mend.
  std::string d = this->file(0);
  // Four whole records, the first one and numbers 10 to 12, come again at the end. The file then
  // has 564 records, and four keys appear twice.
  std::string copies =
      d.substr(8 + 10 * M::kLen, 3 * M::kLen) + d.substr(8, M::kLen);
  d += copies;
  this->node_.write(M::kFiles[0], d);
  // The mark of a write that did not finish. The open finds it and rebuilds the indices from the
  // data before it goes on.
  this->node_.write(std::string(M::kStem) + ".busy", "");
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  M::close();
  std::size_t recs = (d.size() - 8) / M::kLen;
  for (int k = 1; k <= this->kIndices; ++k) {
    long el = this->entrylen(k);
    std::vector<std::string> want;
    for (std::size_t j = 0; j < recs; ++j) {
      std::string e(4, '\0');
      le_enc32(reinterpret_cast<unsigned char*>(&e[0]), 8 + j * M::kLen);
      // The expected entries are listed in data order and then sorted stably, so of two equal keys
      // the one with the lower position has to come first.
      e += d.substr(8 + j * M::kLen + (k == 1 ? 1 : 5), el - 4);
      want.push_back(e);
    }
    std::stable_sort(want.begin(), want.end(),
                     [&](const std::string& a, const std::string& b) {
                       if (k == 1) return get32(a, 4) < get32(b, 4);
                       return recfile_namecmp(a.data() + 4, M::kName,
                                              b.data() + 4, M::kName) < 0;
                     });
    std::string expect = this->file(k).substr(0, 8);
    for (auto& e : want) expect += e;
    EXPECT_EQ(expect, this->file(k)) << "index " << k;
  }
}

TYPED_TEST(RecfileTest, RewrittenKeyIsFoundByTheNewKeyOnly) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  ASSERT_EQ(RC_OK, M::find(this->r_, 3));
  long size = static_cast<long>(this->file(0).size());
  M::setkey(this->r_, -5);
  if constexpr (M::kTwo) M::settext(this->r_, "Aaa");
  ASSERT_EQ(RC_OK, M::write(this->r_));
  EXPECT_EQ(size, static_cast<long>(this->file(0).size()));  // in place
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 3));
  ASSERT_EQ(RC_OK, M::find(this->r_, -5));
  // The entry that now heads index 1 is that of the third record. The record kept its place at 8 +
  // 2 * kLen, and just its entry moved to the front.
  EXPECT_EQ(8 + 2 * M::kLen, get32(this->file(1), 8));
  if constexpr (M::kTwo) {
    // The old keys must be gone from both indices, or a later add of key 3 or "Name3" would be
    // refused for a record that no longer bears them.
    EXPECT_EQ(RC_NOTHING, M::findtext(this->r_, "Name3"));
    EXPECT_EQ(RC_OK, M::findtext(this->r_, "aAA"));
  }
  EXPECT_EQ("", this->check());
}

// The index, not the record's memory of its place, says where it is.
TYPED_TEST(RecfileTest, ARecordReadBeforeAPackIsWrittenToItsNewPlace) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  ASSERT_EQ(RC_OK, M::find(this->r_, 1));
  ASSERT_EQ(RC_OK, M::del(this->r_));
  // A second record object, because r_ is needed for the delete and kept must survive the close,
  // the pack and the open. It was read at 8 + 2 * kLen, and the pack moves its record to 8 + kLen.
  typename M::rec* kept = M::make();
  ASSERT_EQ(RC_OK, M::find(kept, 3));
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  M::touch(kept);
  ASSERT_EQ(RC_OK, M::write(kept));
  M::old(kept);
  // Writing to the remembered place would have made the file one record longer. The size shows
  // that the write went to the place given by the index.
  EXPECT_EQ(8u + 2 * M::kLen, this->file(0).size());
  EXPECT_EQ("", this->check());
  EXPECT_EQ((std::vector<int32_t>{2, 3}), this->walk(0));
}

TYPED_TEST(RecfileTest, AWalkCanRewriteEachRecordItReads) {
  using M = TypeParam;
  for (int32_t k : {5, 1, 4, 2, 3})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  for (int i = 0; i <= this->kIndices; ++i) {
    // The write in the middle of a walk searches the index and so moves its cursor, but it ends
    // after the same entry. Five records seen means that none was skipped or met twice.
    std::vector<int32_t> seen;
    for (int rc = M::first(this->r_, i); rc == RC_OK;
         rc = M::next(this->r_, i)) {
      seen.push_back(M::key(this->r_));
      M::touch(this->r_);
      ASSERT_EQ(RC_OK, M::write(this->r_));
    }
    EXPECT_EQ(5u, seen.size()) << i;
    EXPECT_EQ(seen, this->walk(i));
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), this->walk(1));
  EXPECT_EQ("", this->check());
}

TYPED_TEST(RecfileTest, AStoredRecordWithoutItsEntryGivesSeven) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  typename M::rec* copy = M::make();
  // This object was never read from the file, so its write is an add and the key counts as taken.
  // After the find below, the same object would be a rewrite.
  M::set(copy, 1, "Uno");
  EXPECT_EQ(RC_KEYTAKEN, M::write(copy));
  // A record read from the file but whose old key lost its entry is 7.
  ASSERT_EQ(RC_OK, M::find(copy, 1));
  M::close();
  std::string x = this->file(1);
  // Byte 12 is the low byte of the first entry's number. The length is unchanged, so the open does
  // not rebuild the index, and the search for the old key 1 finds nothing.
  x[12] = 9;  // the entry's key now says 9
  this->node_.write(M::kFiles[1], x);
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  auto before = this->files();
  EXPECT_EQ(RC_BADENTRY, M::write(copy));
  EXPECT_EQ(before, this->files());
  M::old(copy);
}

// Damage of every kind ends walks and finds cleanly and never reaches
// outside the set.
TYPED_TEST(RecfileTest, DamagedFilesNeverCrashOrHang) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3, 4})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto good = this->files();
  auto put32 = [](std::string& s, std::size_t at, uint32_t v) {
    le_enc32(reinterpret_cast<unsigned char*>(&s[at]), v);
  };
  struct Damage {
    const char* what;
    std::function<void(std::vector<std::string>&)> apply;
  };
  // Offset 16 is the position in the second entry of index 1, and 12 is the key in the first. The
  // damages that leave the length right get past the open and are met by finds and walks; the ones
  // that change a length are seen at the open.
  const Damage damages[] = {
      {"entry past the end", [&](auto& f) { put32(f[1], 16, 100000); }},
      {"entry into the header", [&](auto& f) { put32(f[1], 16, 3); }},
      {"entry off a record start", [&](auto& f) { put32(f[1], 16, 9); }},
      {"unsorted index", [&](auto& f) { put32(f[1], 12, 77); }},
      {"index cut inside an entry", [&](auto& f) { f[1].resize(8 + 8 + 3); }},
      {"data cut inside a record",
       [&](auto& f) { f[0].resize(f[0].size() - 1); }},
      {"longer index", [&](auto& f) { f[1] += f[1].substr(8, 16); }},
  };
  for (const Damage& dmg : damages) {
    auto f = good;
    dmg.apply(f);
    for (int w = 0; w <= this->kIndices; ++w)
      this->node_.write(M::kFiles[w], f[w]);
    ASSERT_EQ(RC_OK, M::open(this->node_.base())) << dmg.what;
    for (int i = 0; i <= this->kIndices; ++i) {
      // Four records, plus the two repeated entries of the longer index, make six the most that a
      // walk can give if it steps through the entries once.
      EXPECT_LE(this->walk(i).size(), 6u) << dmg.what;
      M::last(this->r_, i);
      // This loop has to end by itself. If prev failed to move back at a bad entry, the test would
      // hang here.
      while (M::prev(this->r_, i) == RC_OK) {
      }
    }
    for (int32_t k = 0; k < 6; ++k) M::find(this->r_, k);
    if (M::find(this->r_, 2) == RC_OK) {
      M::touch(this->r_);
      int rc = M::write(this->r_);
      // Depending on the damage, the write either goes through or is refused. Other codes would
      // mean that the damage was taken for something else, such as a taken key.
      EXPECT_TRUE(rc == RC_OK || rc == RC_BADENTRY) << dmg.what;
    }
    int rc = this->add(9, "Nine");
    EXPECT_TRUE(rc == RC_OK || rc == RC_KEYTAKEN) << dmg.what;
    M::close();
    EXPECT_GE(this->file(0).size(), 8u);
    EXPECT_EQ(0, this->file(0).compare(0, 8, good[0], 0, 8)) << dmg.what;
  }
  // A record cut short at the end is no record; the lengths disagree,
  // so the open mends the set from the data file.
  std::string d = good[0];
  d.resize(d.size() - 2);
  this->node_.write(M::kFiles[0], d);
  for (int w = 1; w <= this->kIndices; ++w)
    this->node_.write(M::kFiles[w], good[w]);
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), this->walk(0));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), this->walk(1));
  ASSERT_EQ(RC_OK, M::last(this->r_, 0));
  EXPECT_EQ(3, M::key(this->r_));
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 4));
  EXPECT_EQ("", this->check());
}

std::vector<std::string> g_mended;
// Records the directory and file name that the engine passes when it has rebuilt an index. The
// tests compare the joined text with base() + kFiles, so both the order and the number of calls
// count.
void note_mended(const char* dir, const char* file) {
  g_mended.push_back(std::string(dir) + file);
}

// An entry that leads where no record with its key starts is found by
// the lookup or the walk that reaches it; the index is rebuilt from the
// data, the caller gets the record it asked for, and the job is told.
TYPED_TEST(RecfileTest, AnEntryThatLeadsAstrayIsMendedWhenReached) {
  using M = TypeParam;
  const std::vector<int32_t> keys = {3, 1, 4, 2, 5};
  for (int32_t k : keys) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto good = this->files();
  // The damage goes into the index by name where there is one, so the members test both kinds of
  // key comparison between an entry and its record.
  int last = this->kIndices;  // the name index where there is one
  long el = this->entrylen(last);
  auto put32 = [](std::string& s, std::size_t at, uint32_t v) {
    le_enc32(reinterpret_cast<unsigned char*>(&s[at]), v);
  };
  struct Damage {
    const char* what;
    uint32_t pos;  // what the second entry of the index now says
  };
  // The second entry belongs to key 2, whose record is the fourth, at 8 + 3 * kLen. Position 8 is
  // the record of key 3 instead: a proper record start that just the comparison of the keys can
  // show to be wrong.
  const Damage damages[] = {
      {"another record", 8},
      {"inside a record", 8 + M::kLen + 3},
      {"past the end", 8 + 7 * M::kLen},
      {"the header", 0},
  };
  recfile_onmend = note_mended;
  for (bool in_run : {false, true}) {
    // The set with entry `at` of the last index saying `pos`, opened (in
    // a run when asked); and the end of it.
    auto open_damaged = [&](long at, uint32_t pos) {
      auto f = good;
      put32(f[last], 8 + at * el, pos);
      for (int w = 0; w <= this->kIndices; ++w)
        this->node_.write(M::kFiles[w], f[w]);
      g_mended.clear();
      if (in_run) {
        // In a run the repair has to wait for the commit like other changes. close_set commits
        // first, so the comparison with the good files covers both ways.
        EXPECT_EQ(RC_OK, journal_begin(this->node_.base().c_str(), nullptr));
      }
      return M::open(this->node_.base());
    };
    auto close_set = [&] {
      if (in_run) {
        EXPECT_EQ(RC_OK, journal_commit());
      }
      M::close();
    };
    for (const Damage& dmg : damages) {
      SCOPED_TRACE(std::string(dmg.what) + (in_run ? ", in a run" : ""));
      ASSERT_EQ(RC_OK, open_damaged(1, dmg.pos));
      for (int32_t k : keys) {
        ASSERT_EQ(RC_OK, M::find(this->r_, k));
        EXPECT_EQ(k, M::key(this->r_));
        if constexpr (M::kTwo) {
          ASSERT_EQ(RC_OK, M::findtext(this->r_, this->name_of(k)));
          EXPECT_EQ(k, M::key(this->r_));
        }
      }
      EXPECT_EQ(RC_NOTHING, M::find(this->r_, 6));
      // One notice for the whole round of lookups: the first lookup that meets the bad entry
      // repairs the index, and those after it find it whole.
      EXPECT_EQ(
          (std::vector<std::string>{this->node_.base() + M::kFiles[last]}),
          g_mended);
      EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), this->walk(1));
      close_set();
      EXPECT_EQ("", this->check());
      // The index rebuilt from the data has the same bytes as the one built by adds, because
      // sorted unique keys have one order.
      EXPECT_EQ(good, this->files());
    }
    // A walk that meets the bad entry goes on from the key before it.
    ASSERT_EQ(RC_OK, open_damaged(2, 8 + 4 * M::kLen));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), this->walk(last));
    EXPECT_EQ(1u, g_mended.size());
    close_set();
    EXPECT_EQ(good, this->files());
  }
  // A new record whose key only a bad entry claims is not refused.
  auto f = good;
  put32(f[1], 8 + 4 * 8 + 4, 6);  // the entry of key 5 says 6, still in order
  for (int w = 0; w <= this->kIndices; ++w)
    this->node_.write(M::kFiles[w], f[w]);
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  // The search for 6 hits the altered entry, but the record behind it has key 5. The entry is no
  // proof of a taken key, so the index is rebuilt and the add goes ahead.
  EXPECT_EQ(RC_OK, this->add(6, this->name_of(6)));
  recfile_onmend = nullptr;
  M::close();
  EXPECT_EQ("", this->check());
}

// A record whose number changed under its entry: the walk that meets the
// entry rebuilds index 1 and still gives what it was asked for, first and
// last the ends of the new index, next and prev the neighbours of the
// record handed out before. In a run the rebuild outlives the message
// that found it.
TYPED_TEST(RecfileTest, AWalkThatMendsGivesTheRecordItWasAskedFor) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3, 4, 5})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  const auto good = this->files();
  // The set with the record of key `from` holding key `to` instead.
  auto renumber = [&](int32_t from, int32_t to) {
    auto f = good;
    le_enc32(
        reinterpret_cast<unsigned char*>(&f[0][8 + (from - 1) * M::kLen + 1]),
        static_cast<uint32_t>(to));
    for (int w = 0; w <= this->kIndices; ++w)
      this->node_.write(M::kFiles[w], f[w]);
    EXPECT_EQ(RC_OK, M::open(this->node_.base()));
  };
  typename M::rec* r = this->r_;
  struct Case {
    const char* what;
    int32_t from, to;
    std::function<int(typename M::rec*)> steps;  // the walk; its last read
    int32_t want;                                // gives this key
  };
  const Case cases[] = {
      {"last", 5, 0, [](auto* q) { return M::last(q, 1); }, 4},
      {"last, number raised", 5, 9, [](auto* q) { return M::last(q, 1); }, 9},
      {"first", 1, 9, [](auto* q) { return M::first(q, 1); }, 2},
      {"next", 3, 0,
       [](auto* q) {
         EXPECT_EQ(RC_OK, M::first(q, 1));
         EXPECT_EQ(RC_OK, M::next(q, 1));
         return M::next(q, 1);
       },
       4},
      {"prev", 3, 0,
       [](auto* q) {
         EXPECT_EQ(RC_OK, M::find(q, 4));
         return M::prev(q, 1);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renumber(c.from, c.to);
    EXPECT_EQ(RC_OK, c.steps(r));
    EXPECT_EQ(c.want, M::key(r));
    M::close();
  }
  // Found in a message that is then undone, the rebuild stands.
  renumber(1, 9);
  M::close();
  ASSERT_EQ(RC_OK, journal_begin(this->node_.base().c_str(), test_mend));
  journal_savepoint();
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  ASSERT_EQ(RC_OK, M::first(r, 1));
  EXPECT_EQ(2, M::key(r));
  ASSERT_EQ(RC_OK, this->add(6, this->name_of(6)));
  journal_rollback();
  M::close();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("", this->check());
  EXPECT_EQ(8 + 5 * M::kLen, static_cast<long>(this->file(0).size()));
}

// Entries out of order hide keys from the binary search: before a find
// answers "not there" the index is checked, and rebuilt when it is out
// of order; the check is made once per run for the set.
TYPED_TEST(RecfileTest, AFindAnswersNotThereOnlyFromAnIndexInOrder) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3, 4, 5})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  const auto good = this->files();
  recfile_onmend = note_mended;
  for (int k = 1; k <= this->kIndices; ++k) {
    for (bool in_run : {false, true}) {
      SCOPED_TRACE("index " + std::to_string(k) + (in_run ? ", in a run" : ""));
      auto f = good;
      long el = this->entrylen(k);
      std::string first = f[k].substr(8, el);
      f[k].replace(8, el, f[k].substr(8 + 4 * el, el));  // 5 2 3 4 1
      f[k].replace(8 + 4 * el, el, first);
      for (int w = 0; w <= this->kIndices; ++w)
        this->node_.write(M::kFiles[w], f[w]);
      g_mended.clear();
      if (in_run) {
        ASSERT_EQ(RC_OK, journal_begin(this->node_.base().c_str(), test_mend));
      }
      ASSERT_EQ(RC_OK, M::open(this->node_.base()));
      for (int32_t key : {1, 5}) {
        if (k == 1) {
          ASSERT_EQ(RC_OK, M::find(this->r_, key));
        } else if constexpr (M::kTwo) {
          ASSERT_EQ(RC_OK, M::findtext(this->r_, this->name_of(key)));
        }
        EXPECT_EQ(key, M::key(this->r_));
      }
      EXPECT_EQ((std::vector<std::string>{this->node_.base() + M::kFiles[k]}),
                g_mended);
      // Opened again, the mended set answers "not there" without a rebuild.
      M::close();
      ASSERT_EQ(RC_OK, M::open(this->node_.base()));
      EXPECT_EQ(RC_NOTHING, M::find(this->r_, 6));
      M::close();
      if (in_run) {
        ASSERT_EQ(RC_OK, journal_commit());
      }
      EXPECT_EQ(1u, g_mended.size());
      EXPECT_EQ("", this->check());
      EXPECT_EQ(good, this->files());
    }
  }
  recfile_onmend = nullptr;
}

// A data file that gives a key twice: the mend keeps every record, says
// how many repeat a key, and a find of the key gives the first of them.
TYPED_TEST(RecfileTest, AKeyGivenTwiceIsTheFirstRecordsAndEveryByteStays) {
  using M = TypeParam;
  for (int32_t k : {1, 2, 3, 4})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  std::string d = this->file(0);
  std::string again = d.substr(8 + M::kLen, M::kLen);  // key 2 once more
  again.replace(M::kText, 6, std::string("Other\0", 6));
  d += again;
  this->node_.write(M::kFiles[0], d);
  for (int k = 1; k <= this->kIndices; ++k)
    this->node_.write(M::kFiles[k], this->file(k).substr(0, 8));
  static std::vector<std::string> told;
  told.clear();
  recfile_ondupes = [](const char*, const char* file, long later) {
    told.push_back(std::string(file) + " " + std::to_string(later));
  };
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  recfile_ondupes = nullptr;
  EXPECT_EQ((std::vector<std::string>{std::string(M::kFiles[1]) + " 1"}), told);
  ASSERT_EQ(RC_OK, M::find(this->r_, 2));
  EXPECT_EQ(this->name_of(2), M::text(this->r_));
  EXPECT_EQ(RC_KEYTAKEN, this->add(2, "Third"));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 2, 3, 4}), this->walk(1));
  if constexpr (M::kTwo) {
    ASSERT_EQ(RC_OK, M::findtext(this->r_, "Other"));
    EXPECT_EQ(2, M::key(this->r_));
  }
  M::close();
  EXPECT_EQ(d, this->file(0));
}

// An index whose length disagrees with its data is rebuilt at the open.
TYPED_TEST(RecfileTest, AnOpenSaysWhichIndicesItRebuilt) {
  using M = TypeParam;
  for (int32_t k : {2, 1}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  std::string x = this->file(1);
  // Index 1 loses its last entry, so it has one entry for two records. The open compares lengths
  // and sees this without reading the entries.
  this->node_.write(M::kFiles[1], x.substr(0, x.size() - this->entrylen(1)));
  g_mended.clear();
  recfile_onmend = note_mended;
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  recfile_onmend = nullptr;
  std::vector<std::string> want;
  // The notice names each index of the set, also the one that was undamaged: the mend at the open
  // rebuilds them together.
  for (int k = 1; k <= this->kIndices; ++k)
    want.push_back(this->node_.base() + M::kFiles[k]);
  EXPECT_EQ(want, g_mended);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), this->walk(1));
}

// ---- stops part-way -------------------------------------------------

// The hook sees every call that changes a file before it is made, so a
// stop at call k leaves exactly the calls before it.
int g_steps_left = 0;
// Leaves with _exit from inside the hook, so nothing is flushed or tidied up, as when a process is
// killed. The code 42 tells a planned stop from the 0 and 1 that run_child gives for the change
// itself.
int stop_at_step(fio_kind, const char*) {
  if (--g_steps_left == 0) _exit(42);
  return 0;
}

template <class M>
class RecfileStopTest : public RecfileTest<M> {
 protected:
  // The whole directory, markers and temporaries included.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> m;
    for (auto& n : listdir(this->node_.base())) m[n] = this->node_.read(n);
    return m;
  }
  // Empties the directory before writing, so markers, journals or temporaries from the run before
  // do not carry over into the next one.
  void restore(const std::map<std::string, std::string>& m) {
    for (auto& n : listdir(this->node_.base())) this->node_.remove(n);
    for (auto& [n, b] : m) this->node_.write(n, b);
  }

  // Runs `change` in a child stopped at step 1, 2, ... until one runs
  // through. After each stop the next run's recovery and open must find
  // the set whole and equal to the set before or after the change, with
  // nothing of the stopped run left.
  template <class F>
  void stop_everywhere(F change) {
    M::close();
    auto before = snapshot();
    ASSERT_EQ(0, run_child(change, 0));
    auto after = snapshot();
    ASSERT_NE(before, after);
    int stops = 0;
    for (int k = 1; k < 10000; ++k) {
      restore(before);
      int rc = run_child(change, k);
      if (rc == 0) break;
      ASSERT_EQ(42, rc) << "step " << k;
      ++stops;
      ASSERT_EQ(RC_OK,
                journal_recover(this->node_.base().c_str(), test_mend, {}))
          << "step " << k;
      ASSERT_EQ(RC_OK, M::open(this->node_.base())) << "step " << k;
      ASSERT_EQ(RC_OK, M::close());
      ASSERT_EQ("", this->check()) << "step " << k;
      auto now = snapshot();
      EXPECT_TRUE(now == before || now == after) << "step " << k;
    }
    EXPECT_GT(stops, 0);  // the change was stopped somewhere
    restore(after);
  }

  template <class F>
  int run_child(F change, int k) {
    pid_t pid = fork();
    // The hook and the counter are set in the child alone, so the parent's file calls stay
    // undisturbed. The child ends with _exit so that it does not run the test program's own
    // cleanup; a child killed by a signal gives -1.
    if (pid == 0) {
      g_steps_left = k;
      fio_hook = k ? stop_at_step : nullptr;
      _exit(change() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TYPED_TEST_SUITE(RecfileStopTest, Members);

TYPED_TEST(RecfileStopTest, AStoppedAddLeavesTheOldOrTheNewSet) {
  using M = TypeParam;
  for (int32_t k : {50, 20, 40, 10, 30})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  std::string base = this->node_.base();
  typename M::rec* r = this->r_;
  this->stop_everywhere([&] {
    if (M::open(base) != RC_OK) return false;
    M::set(r, 5, "Aaaa");  // sorts to the front of both indices
    bool ok = M::write(r) == RC_OK;
    return M::close() == RC_OK && ok;
  });
  ASSERT_EQ(RC_OK, M::open(base));
  EXPECT_EQ(RC_OK, M::find(r, 5));
}

TYPED_TEST(RecfileStopTest, AStoppedRewriteOrDeleteLeavesTheOldOrTheNewSet) {
  using M = TypeParam;
  for (int32_t k : {10, 20, 30, 40})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  std::string base = this->node_.base();
  typename M::rec* r = this->r_;
  // The entry moves from the last place to the second, so the stops fall into a change of the data
  // file and of the indices. The delete below starts from the result and touches a single flag
  // byte.
  this->stop_everywhere([&] {
    if (M::open(base) != RC_OK || M::find(r, 40) != RC_OK) return false;
    M::setkey(r, 15);
    if constexpr (M::kTwo) M::settext(r, "Abc");
    bool ok = M::write(r) == RC_OK;
    return M::close() == RC_OK && ok;
  });
  this->stop_everywhere([&] {
    if (M::open(base) != RC_OK || M::find(r, 20) != RC_OK) return false;
    bool ok = M::del(r) == RC_OK;
    return M::close() == RC_OK && ok;
  });
}

TYPED_TEST(RecfileStopTest, AStoppedPackLeavesTheOldOrTheNewSet) {
  using M = TypeParam;
  for (int32_t k : {30, 10, 20, 50, 40})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  for (int32_t k : {10, 40}) {
    ASSERT_EQ(RC_OK, M::find(this->r_, k));
    ASSERT_EQ(RC_OK, M::del(this->r_));
  }
  std::string base = this->node_.base();
  this->stop_everywhere([&] { return M::pack(base) == RC_OK; });
  ASSERT_EQ(RC_OK, M::open(base));
  EXPECT_EQ((std::vector<int32_t>{30, 20, 50}), this->walk(0));
}

// Large enough for the scratch area of a whole-index sort.
TYPED_TEST(RecfileStopTest, AStoppedPackOfManyRecordsLeavesTheOldOrTheNewSet) {
  using M = TypeParam;
  // Numbers fall as the file grows, so index 1 needs a real sort in the pack. The hundred
  // multiples of 3 are deleted, which leaves the 200 records checked at the end.
  for (int32_t k = 300; k > 0; --k) {
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
    if (k % 3 == 0) {
      ASSERT_EQ(RC_OK, M::del(this->r_));
    }
  }
  std::string base = this->node_.base();
  this->stop_everywhere([&] { return M::pack(base) == RC_OK; });
  EXPECT_EQ(8u + 200 * M::kLen, this->file(0).size());
}

TYPED_TEST(RecfileStopTest, AStoppedMendIsDoneAgainByTheNextOpen) {
  using M = TypeParam;
  for (int32_t k = 300; k > 0; --k)
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto sound = this->snapshot();
  std::string base = this->node_.base();
  // A write that stopped with half a record out and no entry, under its
  // mark; then an index grown by outside damage, with no mark at all.
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "stopped write" : "damaged index");
    this->restore(sound);
    if (marked) {
      std::string d = this->file(0);
      // A copy of the first record with a new number, and a new name where names are a key. It is
      // written whole, followed by five bytes of a further one: the mend has to keep the first and
      // cut off the second, which gives 301 records.
      std::string extra = d.substr(8, M::kLen);
      le_enc32(reinterpret_cast<unsigned char*>(&extra[1]), 400);
      if (M::kTwo) extra.replace(5, 7, "Name400");
      this->node_.write(M::kFiles[0], d + extra + extra.substr(0, 5));
      this->node_.write(std::string(M::kStem) + ".busy", "");
    } else {
      // Three bytes are no whole entry. The length no longer fits the data, and with no mark
      // present that is what makes the open mend.
      this->node_.append(M::kFiles[1], "xyz");
    }
    // The change under test is the mend itself: each child is stopped within its open. The next
    // open has to start from whatever that left and finish.
    this->stop_everywhere(
        [&] { return M::open(base) == RC_OK && M::close() == RC_OK; });
    EXPECT_EQ(8u + (marked ? 301 : 300) * M::kLen, this->file(0).size());
    EXPECT_FALSE(this->node_.exists(std::string(M::kStem) + ".busy"));
    // Every record is found by its key after the mend.
    ASSERT_EQ(RC_OK, M::open(base));
    for (int32_t k = 1; k <= 300; ++k)
      ASSERT_EQ(RC_OK, M::find(this->r_, k)) << k;
    M::close();
  }
}

TYPED_TEST(RecfileStopTest, AStoppedCreateLeavesNoSetOrAWholeOne) {
  using M = TypeParam;
  M::close();
  TempNode fresh;
  std::string base = fresh.base();
  for (int k = 1; k < 100; ++k) {
    for (auto& n : listdir(base)) fresh.remove(n);
    int rc = this->run_child([&] { return M::create(base) == RC_OK; }, k);
    // Whatever the stop left, recovery, create and open must give a
    // working set, and a create undone leaves no file of the set.
    journal_found found = JOURNAL_NONE;
    ASSERT_EQ(RC_OK, journal_recover(base.c_str(), test_mend, {}, &found)) << k;
    if (found == JOURNAL_UNDONE) {
      EXPECT_TRUE(listdir(base).empty()) << k;
    }
    int c = M::create(base);
    EXPECT_TRUE(c == RC_OK || c == RC_EXISTS) << k;
    ASSERT_EQ(RC_OK, M::open(base)) << "step " << k;
    M::close();
    if (rc == 0) break;
  }
}

template <class M>
class RecfileDiskTest : public RecfileStopTest<M> {
 protected:
  // Runs `change` with write-class call 1, 2, ... failing with ENOSPC, as
  // a full disk fails it, until it goes through. Each failure must be
  // answered with a code, and the next open on a good disk must find the
  // old or the new set, whole.
  template <class F>
  void fill_everywhere(F change) {
    M::close();
    auto before = this->snapshot();
    fail_at(-1, 0);
    ASSERT_TRUE(change());
    fio_hook = nullptr;
    long need = g_calls;
    auto after = this->snapshot();
    for (long nth = 1; nth <= need; ++nth) {
      this->restore(before);
      fail_at(-1, static_cast<int>(nth));
      bool ok = change();
      M::close();
      fio_hook = nullptr;
      // A commit that stands may leave its cleanup to the next recovery.
      ASSERT_EQ(RC_OK,
                journal_recover(this->node_.base().c_str(), test_mend, {}))
          << "call " << nth;
      if (ok) {  // only a call whose failure the change may pass over
        EXPECT_EQ(after, this->snapshot()) << "call " << nth;
        continue;
      }
      ASSERT_EQ(RC_OK, M::open(this->node_.base())) << "call " << nth;
      ASSERT_EQ(RC_OK, M::close());
      ASSERT_EQ("", this->check()) << "call " << nth;
      auto now = this->snapshot();
      EXPECT_TRUE(now == before || now == after) << "call " << nth;
    }
    this->restore(after);
  }
};

TYPED_TEST_SUITE(RecfileDiskTest, Members);

TYPED_TEST(RecfileDiskTest, AFullDiskNeverLeavesAMisleadingSet) {
  using M = TypeParam;
  for (int32_t k : {30, 10, 20, 50, 40})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  std::string base = this->node_.base();
  typename M::rec* r = this->r_;
  this->fill_everywhere([&] {
    if (M::open(base) != RC_OK) return false;
    M::set(r, 5, "Aaaa");
    int rc = M::write(r);
    return M::close() == RC_OK && rc == RC_OK;
  });
  // Each change starts from the result of the one before: 5 is added, 20 becomes 45 in its old
  // place, 45 is deleted, and the pack removes it. That gives the final data order 30, 10, 50, 40,
  // 5.
  this->fill_everywhere([&] {
    if (M::open(base) != RC_OK || M::find(r, 20) != RC_OK) return false;
    M::setkey(r, 45);
    if constexpr (M::kTwo) M::settext(r, "Zzz");
    int rc = M::write(r);
    return M::close() == RC_OK && rc == RC_OK;
  });
  this->fill_everywhere([&] {
    if (M::open(base) != RC_OK || M::find(r, 45) != RC_OK) return false;
    int rc = M::del(r);
    return M::close() == RC_OK && rc == RC_OK;
  });
  this->fill_everywhere([&] { return M::pack(base) == RC_OK; });
  ASSERT_EQ(RC_OK, M::open(base));
  EXPECT_EQ((std::vector<int32_t>{30, 10, 50, 40, 5}), this->walk(0));
}

// A failing disk: writes that cannot get out leave the set as it was, and
// the set open on it goes on answering from what the files hold.
TYPED_TEST(RecfileTest, AFailedWriteIsMendedByTheNextOpen) {
  using M = TypeParam;
  for (int32_t k : {3, 1, 2}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto before = this->files();
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  // Just writes fail; creates, syncs and the other kinds go through. The operations can thus
  // begin, but none of their bytes get out.
  fio_hook = [](fio_kind kind, const char*) {
    return kind == FIO_WRITE ? EIO : 0;
  };
  EXPECT_EQ(RC_NOFILE, this->add(0, "Zero"));
  // The set has to stay usable after the failed add, and the new key 0 must not be visible in it,
  // although the add had been under way in memory.
  ASSERT_EQ(RC_OK, M::find(this->r_, 1));
  EXPECT_EQ(RC_NOFILE, M::del(this->r_));
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 0));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), this->walk(1));
  M::close();
  fio_hook = nullptr;
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  M::close();
  EXPECT_EQ(before, this->files());
}

// Reads of one file that fail once a number of its bytes were read, as a
// bad sector makes them; the other files read well.
long g_read_left = 0;
std::string g_bad_name;
int bad_sector_pread(int fd, void* buf, std::size_t n, off_t off,
                     std::size_t* got) {
  // The file is recognised by the end of its path, since the directory changes from test to test.
  // The length is compared first, because the subtraction in the next line would wrap around for a
  // shorter path.
  const std::string& name = fio_path(fd);
  if (name.size() < g_bad_name.size() ||
      name.compare(name.size() - g_bad_name.size(), g_bad_name.size(),
                   g_bad_name) != 0)
    return fio_pread(fd, buf, n, off, got);
  if (g_read_left <= 0) {
    *got = 0;
    errno = EIO;
    return -1;
  }
  // A read that crosses the limit gives the bytes before it and succeeds short; the next one fails
  // with EIO. Code that takes a short read for the end of the file would go wrong here.
  std::size_t m = n < static_cast<std::size_t>(g_read_left) ? n : g_read_left;
  int rc = fio_pread(fd, buf, m, off, got);
  g_read_left -= static_cast<long>(*got);
  return rc;
}

// A read error is not the end of the file: neither a mend nor an open's
// rebuild may take the records before it for the whole set. A pack takes
// the records as the set serves them (through its map), so a failing
// read cannot cut it short either: every live record is kept.
TYPED_TEST(RecfileTest, AReadErrorNeverPassesForTheEndOfTheData) {
  using M = TypeParam;
  for (int32_t k = 1; k <= 20; ++k)
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  ASSERT_EQ(RC_OK, M::find(this->r_, 3));
  ASSERT_EQ(RC_OK, M::del(this->r_));
  M::close();
  g_bad_name = M::kFiles[0];
  const long good = 8 + 6 * M::kLen + 3;
  recfile_pread = bad_sector_pread;
  g_read_left = good;
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  recfile_pread = fio_pread;
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ(19u, this->walk(0).size());
  M::close();
  EXPECT_EQ("", this->check());

  // A cut-off record makes the next open mend the set.
  this->node_.append(M::kFiles[0], "x");
  recfile_pread = bad_sector_pread;
  g_read_left = good;
  EXPECT_NE(RC_OK, M::open(this->node_.base()));
  M::close();
  g_read_left = good;
  EXPECT_NE(RC_OK, M::mend(this->node_.base()));
  recfile_pread = fio_pread;
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ(19u, this->walk(1).size());
  M::close();
  EXPECT_EQ("", this->check());
}

// A set left without its indices is brought back into use by a pack.
TYPED_TEST(RecfileTest, APackRebuildsMissingIndices) {
  using M = TypeParam;
  for (int32_t k : {3, 1, 2}) ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto before = this->files();
  for (int k = 1; k <= this->kIndices; ++k) this->node_.remove(M::kFiles[k]);
  EXPECT_EQ(RC_NOFILE, M::open(this->node_.base()));
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  EXPECT_EQ(before, this->files());
}

// An index whose entries cannot be read is no ground for changing it: the
// add that needs them refuses with 7 and writes nothing.
TYPED_TEST(RecfileTest, AnUnreadableIndexRefusesANewRecord) {
  using M = TypeParam;
  for (int32_t k = 1; k <= 20; ++k)
    ASSERT_EQ(RC_OK, this->add(k * 2, this->name_of(k * 2)));
  M::close();
  auto before = this->files();
  g_bad_name = M::kFiles[1];
  // Enough for the open to check the header. The lengths agree, so no mend is due and the open
  // succeeds with entries that cannot be read.
  g_read_left = 8;  // the header, then nothing
  recfile_pread = bad_sector_pread;
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ(RC_KEYTAKEN, this->add(4, "Other"));  // searches read the map
  EXPECT_EQ(RC_BADENTRY, this->add(3, "Aaa"));    // sorts before 17 entries
  M::close();
  recfile_pread = fio_pread;
  EXPECT_EQ(before, this->files());
}

}  // namespace

namespace {

// ---- the run's transaction ------------------------------------------

template <class M>
class RecfileTxnTest : public RecfileStopTest<M> {
 protected:
  void SetUp() override {
    // The set is built before a run begins, so these four records are on disk and the tests can
    // take them as the state to go back to. It is left closed.
    RecfileStopTest<M>::SetUp();
    for (int32_t k : {10, 20, 30, 40})
      ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
    M::close();
    base_ = this->node_.base();
  }
  void TearDown() override {
    // The run is dropped before the set is closed and the record freed, so a test that failed in
    // the middle of a run does not leave its pending changes to the next one.
    journal_abort();
    RecfileStopTest<M>::TearDown();
  }

  // What every walk and a few finds give: the set as its reader sees it.
  std::string view() {
    // Puts what a reader can see into one string: a walk in each order, such as
    // "10Name10,30Name30*,", then found or not for 0 to 59, then a few names. Equal strings mean
    // that walks, deleted marks and both kinds of search agree.
    std::string v;
    for (int i = 0; i <= this->kIndices; ++i) {
      for (int rc = M::first(this->r_, i); rc == RC_OK;
           rc = M::next(this->r_, i))
        v += std::to_string(M::key(this->r_)) + M::text(this->r_) +
             (M::deleted(this->r_) ? "*" : "") + ",";
      v += "|";
    }
    for (int32_t k = 0; k < 60; ++k)
      v += M::find(this->r_, k) == RC_OK ? "y" : "n";
    if constexpr (M::kTwo) {
      for (const char* t : {"aAAA", "name20", "MID", "zulu"})
        v += M::findtext(this->r_, t) == RC_OK
                 ? std::to_string(M::key(this->r_))
                 : "-";
    }
    return v;
  }

  // The first batch: two adds, a rewrite that moves both entries, a
  // delete; the second: more of each.
  bool changes_a() {
    typename M::rec* r = this->r_;
    // After this batch the data order is 10, 25, 30 deleted, 40, 5, 99. The new keys go to both
    // ends of index 1 and the rewrite to its middle.
    bool ok = this->add(5, "Aaaa") == RC_OK && this->add(99, "Zulu") == RC_OK;
    ok = ok && M::find(r, 20) == RC_OK;
    M::setkey(r, 25);
    M::settext(r, "Mid");
    ok = ok && M::write(r) == RC_OK;
    return ok && M::find(r, 30) == RC_OK && M::del(r) == RC_OK;
  }
  bool changes_b() {
    typename M::rec* r = this->r_;
    bool ok = this->add(7, "Bbb") == RC_OK && this->add(50, "Ccc") == RC_OK;
    ok = ok && M::find(r, 40) == RC_OK;
    // The key of the last old record moves to the front of both indices.
    M::setkey(r, 1);
    M::settext(r, "Aa");
    ok = ok && M::write(r) == RC_OK;
    ok = ok && M::find(r, 10) == RC_OK && M::del(r) == RC_OK;
    return ok && M::find(r, 30) == RC_OK && M::del(r) == RC_OK;  // live again
  }

  // The files that the same changes give without a transaction.
  std::map<std::string, std::string> autocommitted(
      const std::map<std::string, std::string>& from, bool a, bool b,
      bool pack) {
    // Uses the set's own directory and puts its files back at the end. It must be called outside a
    // transaction, since the changes would otherwise stay pending and the snapshot would show the
    // old files.
    auto keep = this->snapshot();
    this->restore(from);
    EXPECT_EQ(RC_OK, M::open(base_));
    EXPECT_TRUE(!a || changes_a());
    EXPECT_TRUE(!b || changes_b());
    M::close();
    EXPECT_EQ(RC_OK, pack ? M::pack(base_) : RC_OK);
    auto out = this->snapshot();
    this->restore(keep);
    return out;
  }

  std::string base_;
};

TYPED_TEST_SUITE(RecfileTxnTest, Members);

TYPED_TEST(RecfileTxnTest, ChangesStayInMemoryUntilTheCommit) {
  using M = TypeParam;
  auto before = this->snapshot();
  auto want = this->autocommitted(before, true, false, false);
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  ASSERT_EQ(RC_OK, M::open(this->base_));
  ASSERT_TRUE(this->changes_a());
  EXPECT_EQ(before, this->snapshot());
  EXPECT_EQ((std::vector<int32_t>{10, 25, 30, 40, 5, 99}), this->walk(0));
  EXPECT_EQ((std::vector<int32_t>{5, 10, 25, 30, 40, 99}), this->walk(1));
  EXPECT_EQ(RC_NOTHING, M::find(this->r_, 20));
  ASSERT_EQ(RC_OK, M::find(this->r_, 25));
  EXPECT_EQ("Mid", M::text(this->r_));
  ASSERT_EQ(RC_OK, M::find(this->r_, 30));
  EXPECT_EQ(1, M::deleted(this->r_));
  std::string seen = this->view();

  // Closed and opened again in the same run: the same pending set. A
  // second directory meanwhile has its own, created in the run: no file
  // of it before the commit, and a second create of it is refused.
  M::close();
  TempNode other;
  ASSERT_EQ(RC_OK, M::create(other.base()));
  EXPECT_EQ(RC_EXISTS, M::create(other.base()));
  ASSERT_EQ(RC_OK, M::open(other.base()));
  EXPECT_EQ((std::vector<int32_t>{}), this->walk(0));
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  EXPECT_EQ((std::vector<int32_t>{1}), this->walk(1));
  M::close();
  EXPECT_TRUE(listdir(other.base()).empty());
  ASSERT_EQ(RC_OK, M::open(this->base_));
  EXPECT_EQ(seen, this->view());
  EXPECT_EQ(before, this->snapshot());

  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(want, this->snapshot());
  EXPECT_EQ(seen, this->view());  // the open set reads the committed files
  M::close();
  EXPECT_EQ(8u + M::kLen, other.read(M::kFiles[0]).size());
  ASSERT_EQ(RC_OK, M::open(other.base()));
  EXPECT_EQ((std::vector<int32_t>{1}), this->walk(1));
}

TYPED_TEST(RecfileTxnTest, RollingBackAMessageRestoresTheSetExactly) {
  using M = TypeParam;
  auto before = this->snapshot();
  ASSERT_EQ(RC_OK, M::open(this->base_));
  std::string fresh = this->view();
  M::close();
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));

  // A message whose first change joins the run, rolled back.
  journal_savepoint();
  ASSERT_EQ(RC_OK, M::open(this->base_));
  ASSERT_TRUE(this->changes_a());
  journal_rollback();
  // The set was opened after the savepoint and stays open across the rollback. It has to read the
  // old state without being opened again.
  EXPECT_EQ(fresh, this->view());

  // One that stands, then one with a pack that is rolled back.
  journal_savepoint();
  ASSERT_TRUE(this->changes_a());
  // The release lets the first message stand, so the next rollback goes back to after_a and not to
  // the start of the run.
  journal_release();
  std::string after_a = this->view();
  journal_savepoint();
  ASSERT_TRUE(this->changes_b());
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->base_));
  ASSERT_EQ(RC_OK, M::open(this->base_));
  // Shows that the second message did change something, so that the equality after the rollback
  // carries weight.
  EXPECT_NE(after_a, this->view());
  journal_rollback();
  EXPECT_EQ(after_a, this->view());
  EXPECT_EQ(before, this->snapshot());
  M::close();

  ASSERT_EQ(RC_OK, journal_commit());
  // The result has the records of the first message and keeps the deleted one, so the pack asked
  // for in the second message was forgotten with it.
  EXPECT_EQ(this->autocommitted(before, true, false, false), this->snapshot());
  ASSERT_EQ(RC_OK, M::open(this->base_));
  EXPECT_EQ(after_a, this->view());

  // A run whose only message is rolled back writes nothing at all.
  M::close();
  auto now = this->snapshot();
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  journal_savepoint();
  ASSERT_EQ(RC_OK, M::open(this->base_));
  ASSERT_TRUE(this->changes_b());
  M::close();
  ASSERT_EQ(RC_OK, M::pack(this->base_));
  journal_rollback();
  long syncs = fio_syncs;
  ASSERT_EQ(RC_OK, journal_commit());
  // The count of syncs is unchanged: with nothing pending, the commit leaves the disk alone
  // instead of writing a journal with no content.
  EXPECT_EQ(syncs, fio_syncs);
  EXPECT_EQ(now, this->snapshot());
}

// A set that lost its indices cannot open, but a pack in the run still
// rebuilds it from the data file at the commit.
TYPED_TEST(RecfileTxnTest, APackInTheRunRebuildsMissingIndices) {
  using M = TypeParam;
  auto before = this->files();
  for (int k = 1; k <= this->kIndices; ++k) this->node_.remove(M::kFiles[k]);
  auto bare = this->snapshot();
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  EXPECT_EQ(RC_NOFILE, M::open(this->base_));
  // The pack is accepted although the set cannot be opened, since it needs just the data file. It
  // is noted for the commit, and the missing files stay missing until then.
  ASSERT_EQ(RC_OK, M::pack(this->base_));
  EXPECT_EQ(RC_NOFILE, M::open(this->base_));  // not before the commit
  EXPECT_EQ(bare, this->snapshot());
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(before, this->files());
  ASSERT_EQ(RC_OK, M::open(this->base_));
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 40}), this->walk(1));
}

// A run of more changes than its overlay holds goes on in a window: a
// message that crosses the change rolls back to the view before it, and
// the commit leaves a whole set that holds every record the run kept.
TYPED_TEST(RecfileTxnTest, AManyChangeRunMovesToAWindowAndStaysExact) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  ASSERT_EQ(RC_OK, M::open(this->base_));
  // Keys falling from 9 down: each entry goes to the front of index 1.
  int32_t key = 9;
  for (int i = 0; i < 4000; ++i, --key)
    ASSERT_EQ(RC_OK, this->add(key, this->name_of(key))) << i;
  std::string before = this->view();
  journal_savepoint();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(RC_OK, this->add(key - i, this->name_of(key - i))) << i;
  journal_rollback();
  EXPECT_EQ(before, this->view());
  for (int i = 0; i < 300; ++i, --key)
    ASSERT_EQ(RC_OK, this->add(key, this->name_of(key))) << i;
  M::close();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("", this->check());
  ASSERT_EQ(RC_OK, M::open(this->base_));
  std::vector<int32_t> keys = this->walk(1);
  ASSERT_EQ(4304u, keys.size());
  EXPECT_EQ(key + 1, keys.front());
  EXPECT_EQ(40, keys.back());
}

// A commit streams a changed index a megabyte at a time, merging the
// file's entries with the run's: over an index of several blocks, with
// entries put in and moved at random places (so that a block ends
// anywhere: in a run of the file's entries, at one put in, at one gone),
// the files come out whole and in order.
TYPED_TEST(RecfileTxnTest, AnIndexOfManyBlocksIsMergedExactly) {
  using M = TypeParam;
  typename M::rec* r = this->r_;
  // Names that sort as their numbers, so that every add is an append.
  auto name = [](int32_t k) {
    std::string d = std::to_string(k);
    return "N" + std::string(8 - d.size(), '0') + d;
  };
  const int32_t n = (1 << 20) / 8 * 2 + 1000;  // past two blocks of index 1
  std::set<int32_t> want = {10, 20, 30, 40};
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  ASSERT_EQ(RC_OK, M::open(this->base_));
  for (int32_t i = 1; i <= n; ++i) {
    int32_t k = 100 + 2 * i;
    ASSERT_EQ(RC_OK, this->add(k, name(k))) << k;
    want.insert(k);
  }
  M::close();
  ASSERT_EQ(RC_OK, journal_commit());

  std::mt19937 rng(23);
  auto some_even = [&] {
    return 100 + 2 * (1 + static_cast<int32_t>(rng() % n));
  };
  ASSERT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
  ASSERT_EQ(RC_OK, M::open(this->base_));
  for (int i = 0; i < 1200; ++i) {
    int32_t odd = some_even() + 1;
    if (want.count(odd)) continue;
    if (i % 2) {
      ASSERT_EQ(RC_OK, this->add(odd, name(odd))) << odd;
    } else {
      int32_t from = some_even();
      if (!want.count(from)) continue;
      ASSERT_EQ(RC_OK, M::find(r, from)) << from;
      M::setkey(r, odd);
      M::settext(r, name(odd));
      ASSERT_EQ(RC_OK, M::write(r)) << from << " to " << odd;
      want.erase(from);
    }
    want.insert(odd);
  }
  M::close();
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ("", this->check());
  ASSERT_EQ(RC_OK, M::open(this->base_));
  std::vector<int32_t> keys = this->walk(1);
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), want.begin(), want.end()))
      << keys.size() << " keys, " << want.size() << " wanted";
}

// A set created in a run is made by the run's commit alone, in the
// run's four syncs: no file of it before, the set that a create and the
// same adds outside a run make after. Undone, rolled back with its
// message, or stopped at any call and recovered, the run leaves no file
// of it behind, or the whole set.
TYPED_TEST(RecfileTxnTest, ASetCreatedInTheRunIsMadeByItsCommitAlone) {
  using M = TypeParam;
  const std::string base = this->base_, dir = base + "game/";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  auto held = [&] {
    std::map<std::string, std::string> m;
    for (const std::string& n : listdir(dir))
      m[n] = this->node_.read("game/" + n);
    return m;
  };
  auto clear = [&] {
    for (const std::string& n : listdir(dir)) this->node_.remove("game/" + n);
  };
  auto fill = [&] {
    bool ok = M::create(dir) == RC_OK && M::open(dir) == RC_OK &&
              this->add(7, "Seven") == RC_OK && this->add(3, "Three") == RC_OK;
    return M::close() == RC_OK && ok;
  };
  ASSERT_TRUE(fill());  // each call a run of its own
  const auto made = held();
  ASSERT_EQ(static_cast<std::size_t>(this->kIndices + 1), made.size());
  clear();

  ASSERT_EQ(RC_OK, journal_begin(base.c_str(), test_mend));
  ASSERT_TRUE(fill());
  EXPECT_TRUE(held().empty());
  ASSERT_EQ(RC_OK, M::open(dir));
  EXPECT_EQ((std::vector<int32_t>{3, 7}), this->walk(1));
  M::close();
  journal_abort();
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(RC_NOFILE, M::open(dir));

  ASSERT_EQ(RC_OK, journal_begin(base.c_str(), test_mend));
  journal_savepoint();
  ASSERT_TRUE(fill());
  journal_rollback();
  EXPECT_EQ(RC_NOFILE, M::open(dir));
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_TRUE(held().empty());

  long syncs = fio_syncs;
  ASSERT_EQ(RC_OK, journal_begin(base.c_str(), test_mend));
  ASSERT_TRUE(fill());
  ASSERT_EQ(RC_OK, journal_commit());
  EXPECT_EQ(4, fio_syncs - syncs);
  EXPECT_EQ(made, held());
  ASSERT_EQ(RC_OK, M::open(dir));
  EXPECT_EQ((std::vector<int32_t>{7, 3}), this->walk(0));
  M::close();

  auto run = [&] {
    bool ok = journal_begin(base.c_str(), test_mend) == RC_OK && fill();
    return journal_commit() == RC_OK && ok;
  };
  int none = 0, whole = 0;
  for (int k = 1; k < 200; ++k) {
    clear();
    int rc = this->run_child(run, k);
    if (rc == 0) break;
    ASSERT_EQ(42, rc) << "call " << k;
    ASSERT_EQ(RC_OK, journal_recover(base.c_str(), test_mend, {dir}))
        << "call " << k;
    auto now = held();
    if (now.empty())
      ++none;
    else if (now == made)
      ++whole;
    else
      ADD_FAILURE() << "call " << k << " left part of the set";
  }
  EXPECT_GT(none, 2);
  EXPECT_GT(whole, 0);
}

// A commit whose call N fails, for every N: the set is as before the run,
// byte for byte, with nothing of the run left in the directory.
TYPED_TEST(RecfileTxnTest, AFailedCommitLeavesTheSetAsBefore) {
  using M = TypeParam;
  auto before = this->snapshot();
  for (bool pack : {false, true}) {
    SCOPED_TRACE(pack ? "with a pack" : "changes only");
    auto after = this->autocommitted(before, true, true, pack);
    auto attempt = [&](int nth) {
      this->restore(before);
      EXPECT_EQ(RC_OK, journal_begin(this->base_.c_str(), test_mend));
      EXPECT_EQ(RC_OK, M::open(this->base_));
      EXPECT_TRUE(this->changes_a());
      EXPECT_TRUE(this->changes_b());
      M::close();
      EXPECT_EQ(RC_OK, pack ? M::pack(this->base_) : RC_OK);
      fail_at(-1, nth);
      int rc = journal_commit();
      fio_hook = nullptr;
      return rc;
    };
    ASSERT_EQ(RC_OK, attempt(0));
    long calls = g_calls;
    int failures = 0;
    for (int nth = 1; nth <= calls; ++nth) {
      int rc = attempt(nth);
      // A commit that stands may leave its cleanup to the next recovery.
      journal_found found = JOURNAL_UNDONE;
      EXPECT_EQ(RC_OK,
                journal_recover(this->base_.c_str(), test_mend, {}, &found))
          << "call " << nth;
      if (rc == RC_OK) {
        EXPECT_NE(JOURNAL_UNDONE, found) << "call " << nth;
        EXPECT_EQ(after, this->snapshot()) << "call " << nth;
        continue;
      }
      ++failures;
      EXPECT_EQ(JOURNAL_NONE, found) << "call " << nth;
      EXPECT_EQ(before, this->snapshot()) << "call " << nth;
    }
    EXPECT_GT(failures, 4);
  }
}

// A commit stopped at any call is undone or finished by the next run's
// recovery, never left half.
TYPED_TEST(RecfileTxnTest, AStoppedCommitIsUndoneOrFinished) {
  using M = TypeParam;
  auto before = this->snapshot();
  for (bool pack : {false, true}) {
    SCOPED_TRACE(pack ? "with a pack" : "changes only");
    auto after = this->autocommitted(before, true, true, pack);
    std::string base = this->base_;
    auto run = [&] {
      if (journal_begin(base.c_str(), test_mend) != RC_OK ||
          M::open(base) != RC_OK)
        return false;
      bool ok = this->changes_a() && this->changes_b();
      M::close();
      if (pack) ok = ok && M::pack(base) == RC_OK;
      return journal_commit() == RC_OK && ok;
    };
    int undone = 0, finished = 0;
    for (int k = 1; k < 200; ++k) {
      this->restore(before);
      int rc = this->run_child(run, k);
      if (rc == 0) break;
      ASSERT_EQ(42, rc) << "call " << k;
      ASSERT_EQ(RC_OK, journal_recover(base.c_str(), test_mend, {}))
          << "call " << k;
      auto now = this->snapshot();
      if (now == before)
        ++undone;
      else if (now == after)
        ++finished;
      else
        ADD_FAILURE() << "call " << k << " left a set that is neither";
    }
    EXPECT_GT(undone, 2);
    EXPECT_GT(finished, 0);
  }
}

}  // namespace

namespace {

// A directory or a pipe where a file of the set belongs is no file: 3,
// with nothing read or allocated by its size.
TYPED_TEST(RecfileTest, ANonRegularFileInTheSetGivesThree) {
  using M = TypeParam;
  ASSERT_EQ(RC_OK, this->add(1, "One"));
  M::close();
  auto good = this->files();
  for (int w = 0; w <= this->kIndices; ++w) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(M::kFiles[w]) + (pipe ? " pipe" : " directory"));
      std::string path = this->node_.path(M::kFiles[w]);
      this->node_.remove(M::kFiles[w]);
      // Opening a pipe for reading blocks until a writer comes, so an open that did not look at
      // the kind of file first could hang here and not just give a wrong code.
      if (pipe)
        ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
      else
        this->node_.mkdir(M::kFiles[w]);
      EXPECT_EQ(RC_NOFILE, M::open(this->node_.base()));
      EXPECT_EQ(RC_NOFILE, M::mend(this->node_.base()));
      // Asked for the data file alone, because a pack makes the indices anew and does not need the
      // old ones.
      if (w == 0) {
        EXPECT_EQ(RC_NOFILE, M::pack(this->node_.base()));
      }
      this->node_.remove(M::kFiles[w]);
      this->node_.write(M::kFiles[w], good[w]);
    }
  }
  EXPECT_EQ(good, this->files());
  ASSERT_EQ(RC_OK, M::open(this->node_.base()));
  EXPECT_EQ(RC_OK, M::find(this->r_, 1));
}

// Above the memory bound of a sort, pack and mend merge sorted runs from
// the file: the same bytes as a sort in memory, ties in data order.
TYPED_TEST(RecfileTest, PackAndMendMergeRunsAboveTheMemoryBound) {
  using M = TypeParam;
  std::mt19937 rng(5);
  M::close();
  std::string data = std::string(M::kMagic, 8);
  for (int i = 0; i < 500; ++i) {
    std::string rec(M::kLen, '\0');
    rec[0] = static_cast<char>(rng() % 5 == 0 ? 1 : 0);
    le_enc32(reinterpret_cast<unsigned char*>(&rec[1]), rng() % 300);  // ties
    std::string nm =
        std::string(1, "aAbBc"[rng() % 5]) + std::to_string(rng() % 40);
    // Offset 5 is the name key in the members with two indices. In the others these bytes lie in
    // other fields, and they just have to come through the pack unchanged.
    rec.replace(5, nm.size(), nm);
    data += rec;
  }
  this->node_.write(M::kFiles[0], data);
  ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
  // The files made with the normal bound, where the sort takes place in memory. They are the
  // measure for each of the runs below.
  auto in_memory = this->files();
  std::string packed = in_memory[0];
  // Mended from a copy with a cut-off record, in memory and by runs.
  this->node_.write(M::kFiles[0], packed + "xy");
  ASSERT_EQ(RC_OK, M::mend(this->node_.base()));
  EXPECT_EQ(in_memory, this->files());
  for (std::size_t bound : {std::size_t{1}, std::size_t{700}}) {
    SCOPED_TRACE(bound);
    recfile_runbytes = bound;  // runs of 16 entries, or a few dozen
    this->node_.write(M::kFiles[0], data);
    ASSERT_EQ(RC_OK, M::pack(this->node_.base()));
    EXPECT_EQ(in_memory, this->files());
    this->node_.write(M::kFiles[0], packed + "xy");
    ASSERT_EQ(RC_OK, M::mend(this->node_.base()));
    EXPECT_EQ(in_memory, this->files());
    recfile_runbytes = this->saved_runbytes_;
  }
}

// A mend gives indices rebuilt from the data alone, whatever they held.
TYPED_TEST(RecfileTest, AMendRebuildsTheIndicesFromTheData) {
  using M = TypeParam;
  for (int32_t k : {40, 10, 30, 20, 50})
    ASSERT_EQ(RC_OK, this->add(k, this->name_of(k)));
  M::close();
  auto good = this->files();
  struct Damage {
    const char* what;
    std::function<void(std::vector<std::string>&)> apply;
  };
  // Whatever is done here, the five records in the data file stay whole. The good files can thus
  // be expected back in each case, with the headers of the indices written anew.
  const Damage damages[] = {
      {"nothing", [](auto&) {}},
      {"record cut off", [](auto& f) { f[0] += std::string(7, 'r'); }},
      {"index emptied", [](auto& f) { f[1].resize(8); }},
      {"index out of order", [](auto& f) { std::swap(f[1][8], f[1][16]); }},
      {"index header wrong", [](auto& f) { f[1][0] = 'X'; }},
      {"index gone", [](auto& f) { f[1].clear(); }},
  };
  for (const Damage& d : damages) {
    auto f = good;
    d.apply(f);
    for (int w = 0; w <= this->kIndices; ++w) {
      // An empty text stands for a missing file, which is a different case from an index that
      // holds just its header.
      if (f[w].empty())
        this->node_.remove(M::kFiles[w]);
      else
        this->node_.write(M::kFiles[w], f[w]);
    }
    ASSERT_EQ(RC_OK, M::mend(this->node_.base())) << d.what;
    EXPECT_EQ(good, this->files()) << d.what;
  }
  this->node_.write(M::kFiles[0], "VLM10XX");  // no set's data file
  // A mend gives RC_NOFILE for a data file without a proper header, where an open gives
  // RC_BADHEADER. With no data to trust there is nothing to rebuild the indices from.
  EXPECT_EQ(RC_NOFILE, M::mend(this->node_.base()));
  this->node_.remove(M::kFiles[0]);
  EXPECT_EQ(RC_NOFILE, M::mend(this->node_.base()));
}

}  // namespace
