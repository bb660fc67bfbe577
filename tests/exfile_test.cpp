// The exchange-file engine: every letter of both files goes through the
// writer and the reader from its row alone; the tail count and the checks
// that keep a table walkable.
#include "exfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orders.h"
#include "report.h"
#include "tempnode.h"

namespace {

using enum exfile_kind;

// A value no other field of the file's rows shares, within what its kind
// stores; never an end mark.
int32_t number_for(exfile_kind kind, char letter, int slot, int entry) {
  // Slots take steps of 8 and entries steps of 1, so seeds stay distinct while slots are below 8
  // and entries below 7. Letter J (74), slot 1, entry 0 gives 4736 + 8 + 1 = 4745.
  int32_t seed = letter * 64 + slot * 8 + entry + 1;
  switch (kind) {
    case kI32:
      // The size passes 24 bits, so all four bytes count, and odd slots go negative to test the
      // sign.
      return slot % 2 ? -0x01000000 - seed : 0x01000000 + seed;
    case kU16:
      // From 40000 to 64999: fits sixteen bits but is above 32767, so a reader that takes it as
      // signed gets a negative number.
      return 40000 + seed % 25000;
    case kS16:
      // From -1000 down to -30999, so a reader that drops the sign is caught.
      return -1000 - seed % 30000;
    case kChar:
      return 'a' + seed % 26;
    default:
      return 0;
  }
}

// Fifteen characters, so the whole field but its NUL is used.
std::string name_for(char letter, int slot, int entry) {
  std::string s = std::string(1, letter) + "s" + std::to_string(slot) + "e" +
                  std::to_string(entry);
  // Dots pad the short name, so a field cut or shifted by one byte no longer compares equal.
  s.resize(kNameSize - 1, '.');
  return s;
}

void fill(std::initializer_list<exfile_field> fields, char letter, int entry,
          exfile_values& v) {
  for (const exfile_field& f : fields) {
    if (f.kind == kName)
      copy_field(v.names[f.slot], name_for(letter, f.slot, entry).c_str());
    else if (f.kind != kText && f.kind != kList)
      v.nums[f.slot] = number_for(f.kind, letter, f.slot, entry);
  }
}

// The bytes a field of the given kind must have, written out by hand.
std::string bytes_of(const exfile_field& f, const exfile_values& v) {
  // A name's slot indexes names, not nums, so it must not be looked up here. The unsigned cast
  // gives negatives their two's complement bytes: -1000 becomes 0xFFFFFC18, stored in two bytes as
  // 18 FC.
  uint32_t n = static_cast<uint32_t>(f.kind == kName ? 0 : v.nums[f.slot]);
  auto le = [&](int width) {
    std::string s;
    for (int i = 0; i < width; ++i) s += static_cast<char>(n >> (8 * i));
    return s;
  };
  switch (f.kind) {
    case kName:
      return std::string(v.names[f.slot], kNameSize);
    case kI32:
      return le(4);
    case kU16:
    case kS16:
      return le(2);
    case kChar:
      return le(1);
    default:
      return "";
  }
}

// The record of the row with every field, its text and two entries set.
void build(const exfile_row& row, exfile_rec& rec, std::string* want) {
  exfile_settype(&rec, row.letter);
  fill(row.fields, row.letter, 0, rec.v);
  *want = std::string(1, row.letter);
  for (const exfile_field& f : row.fields) {
    if (f.kind == kText) {
      // For W this is 13 bytes, so the length before it is 0D 00. The high byte is written as a
      // plain zero, which holds only while the text stays under 256 bytes.
      std::string text = std::string("text of ") + row.letter + "\rend";
      rec.text.reset(copy_text(text.c_str()));
      *want += std::string(1, static_cast<char>(text.size())) + '\0' + text;
    } else if (f.kind == kList) {
      // Entries count from 1 because entry 0 numbers the record's own fields; a value read from
      // the wrong place then differs.
      for (int e = 1; e <= 2; ++e) {
        rec.list.push_back(exfile_values{});
        fill(row.entry, row.letter, e, rec.list.back());
        for (const exfile_field& ef : row.entry)
          *want += bytes_of(ef, rec.list.back());
      }
      *want += std::string(reinterpret_cast<const char*>(row.end.bytes),
                           row.end.len);
    } else {
      *want += bytes_of(f, rec.v);
    }
  }
}

// Compares only the fields the row names; text and list are left to the caller.
void expect_same(std::initializer_list<exfile_field> fields,
                 const exfile_values& want, const exfile_values& got) {
  for (const exfile_field& f : fields) {
    if (f.kind == kName) {
      EXPECT_STREQ(want.names[f.slot], got.names[f.slot]) << "name " << f.slot;
    } else if (f.kind != kText && f.kind != kList) {
      EXPECT_EQ(want.nums[f.slot], got.nums[f.slot]) << "number " << f.slot;
    }
  }
}

TEST(ExfileTable, EveryLetterRoundTripsFromItsRowAlone) {
  for (const exfile_format* fmt : {&orders_format(), &report_format()}) {
    for (const exfile_row& row : fmt->rows) {
      SCOPED_TRACE(std::string(fmt->file) + " " + row.letter);
      // A new node for each row, so the file holds this one record and nothing before it.
      TempNode node;
      exfile_stream file(*fmt);
      ASSERT_EQ(RC_OK, file.create(node.base().c_str()));
      ASSERT_EQ(RC_OK, file.open(node.base().c_str()));
      exfile_rec rec;
      std::string want;
      build(row, rec, &want);

      // The text and the entries vary in length, so they are added by hand; exfile_size must
      // account for the rest, including the letter, the text length and the end mark.
      std::size_t extra = rec.text ? std::strlen(rec.text.get()) : 0;
      extra += rec.list.size() * exfile_fixedsize(row.entry);
      EXPECT_EQ(exfile_size(row) + extra, want.size());
      Bytes b;
      // The encoder is checked against bytes built without it, since a round trip alone would miss
      // a mistake shared by writer and reader.
      ASSERT_EQ(RC_OK, exfile_encode(*fmt, rec, b));
      EXPECT_EQ(want, std::string(b.begin(), b.end()));
      ASSERT_EQ(RC_OK, file.write(&rec));
      // The stream is still open, so the record must have reached the file by the time write
      // returns.
      EXPECT_EQ(std::string(fmt->magic, 8) + want, node.read(fmt->file));

      exfile_rec back;
      ASSERT_EQ(RC_OK, file.first(&back));
      EXPECT_EQ(row.letter, exfile_gettype(&back));
      expect_same(row.fields, rec.v, back.v);
      EXPECT_EQ(rec.text != nullptr, back.text != nullptr);
      if (rec.text) {
        EXPECT_STREQ(rec.text.get(), back.text.get());
      }
      // Must stop the test on a mismatch, because the loop below indexes both lists by the same
      // count.
      ASSERT_EQ(rec.list.size(), back.list.size());
      for (std::size_t i = 0; i < rec.list.size(); ++i)
        expect_same(row.entry, rec.list[i], back.list[i]);
      EXPECT_EQ(RC_NOTHING, file.next(&back));

      // The getters find the record's own fields by the row.
      ASSERT_EQ(RC_OK, file.first(&back));
      for (const exfile_field& f : row.fields) {
        char buf[kNameSize];
        if (f.kind == kName) {
          EXPECT_STREQ(rec.v.names[f.slot],
                       exfile_getname(buf, &back, *fmt, f.slot));
        } else if (f.kind != kText && f.kind != kList) {
          // The fallback -1 is a value number_for never makes, so a field that isn't found can't
          // pass as a match.
          EXPECT_EQ(rec.v.nums[f.slot], exfile_getnum(&back, *fmt, f.slot, -1));
        }
      }
      file.close();

      // Cut anywhere, the tail is every byte of the record before the cut.
      for (std::size_t keep = 0; keep <= want.size(); ++keep) {
        node.write(fmt->file,
                   std::string(fmt->magic, 8) + want.substr(0, keep));
        // Set anew for each length, so a result from the previous cut can't stand in for this one.
        std::size_t cut = 99;
        ASSERT_EQ(RC_OK, exfile_tail(*fmt, node.base(), &cut)) << keep;
        // For a 17-byte record, keeping 16 bytes reports 16, while keeping 0 or all 17 reports 0.
        EXPECT_EQ(keep == want.size() ? 0 : keep, cut) << keep;
      }
    }
  }
}

TEST(ExfileTable, TailRefusesWhatItCannotWalk) {
  TempNode node;
  const exfile_format& fmt = orders_format();
  std::size_t cut = 99;
  // Must come before the loop below, which creates the file.
  EXPECT_EQ(RC_NOFILE, exfile_tail(fmt, node.base(), &cut));
  // The first content is 7 bytes, one short of the header. The others pass the length 8 so the
  // header's NUL is kept. R and 16 bytes make a whole record, which puts the question mark where
  // the next letter belongs.
  const std::pair<const char*, std::string> bad[] = {
      {"shorter than the header", "QVR100O"},
      {"unknown letter", std::string("QVR100O\0", 8) + "Z"},
      {"unknown after a whole record",
       std::string("QVR100O\0", 8) + "R" + std::string(16, 'x') + "?"},
  };
  for (const auto& [what, content] : bad) {
    node.write(fmt.file, content);
    EXPECT_EQ(RC_BADHEADER, exfile_tail(fmt, node.base(), &cut)) << what;
  }
}

constexpr exfile_mark kSpace = {{0x20}, 1};
constexpr exfile_row kTextFirst[] = {{'W', {{kText, 0}, {kName, 0}}}};
constexpr exfile_row kTwice[] = {{'A', {{kName, 0}}}, {'A', {{kI32, 0}}}};
// Slots count from 0, so kExfileNums is the first one out of range.
constexpr exfile_row kSlotOut[] = {{'A', {{kI32, kExfileNums}}}};
constexpr exfile_row kNoEntry[] = {{'P', {{kName, 0}, {kList, 0}}, {}, kSpace}};
// The mark takes two bytes but the first entry field only one, so telling them apart would mean
// reading into the name.
constexpr exfile_row kMarkTooLong[] = {
    {'F', {{kList, 0}}, {{kChar, 0}, {kName, 1}}, {{0, 0}, 2}}};
constexpr exfile_row kListInEntry[] = {
    {'P', {{kList, 0}}, {{kName, 0}, {kList, 0}}, kSpace}};
// The accepted counterpart: text comes last, the list has entry fields, and its one-byte mark is
// no longer than the name that starts an entry.
constexpr exfile_row kGood[] = {
    {'P', {{kName, 0}, {kList, 0}}, {{kName, 1}, {kS16, 0}}, kSpace},
    {'W', {{kName, 0}, {kText, 0}}}};

TEST(ExfileTable, TablesTheEngineCannotWalkAreRefused) {
  const std::pair<const char*, std::span<const exfile_row>> tables[] = {
      {"text before a field", kTextFirst},
      {"a letter twice", kTwice},
      {"a slot beyond the record", kSlotOut},
      {"a list without entry fields", kNoEntry},
      {"an end mark longer than the first entry field", kMarkTooLong},
      {"a list inside an entry", kListInEntry},
  };
  for (const auto& [what, rows] : tables)
    EXPECT_FALSE(exfile_tableok(exfile_format{"X", "x", rows})) << what;
  // Uses the same file name and magic as the refused tables, so only the rows can make the
  // difference.
  EXPECT_TRUE(exfile_tableok(exfile_format{"X", "x", kGood}));
  EXPECT_TRUE(exfile_tableok(orders_format()));
  EXPECT_TRUE(exfile_tableok(report_format()));
}

}  // namespace
