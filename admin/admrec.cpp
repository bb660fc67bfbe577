// admrec.cpp: checks a record file set from its bytes, as its module's
// description gives them, without opening it through the module, so that
// a damaged set is described instead of refused: the modules answer only
// "bad header" or "cannot open", and their open may start repairing what
// it finds.
//
// Every file starts with its 7-character magic and a NUL. The data file
// holds fixed-length records from offset 8; each index holds one entry
// per record, (position, key), sorted by key: a signed 32-bit number, or
// a text compared as the engine compares it, letter case ignored.
#include "admrec.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "recfile.h"

namespace {

constexpr int kShown = 5;  // detail lines per file before a summary

// Reads a file piece by piece, so that a file of any size costs only its
// reading time: either straight through, or a few bytes at an offset.
class reader {
 public:
  explicit reader(const std::string& name)
      : f_(common_fopenfile(name.c_str(), "rb")) {
    if (f_ && std::fseek(f_.get(), 0, SEEK_END) == 0) {
      size_ = std::ftell(f_.get());
      std::rewind(f_.get());
    }
  }
  bool ok() const { return f_ && size_ >= 0; }
  long size() const { return size_; }
  bool next(void* buf, long n) {
    return std::fread(buf, 1, n, f_.get()) == static_cast<std::size_t>(n);
  }
  bool at(long off, void* buf, long n) {
    return std::fseek(f_.get(), off, SEEK_SET) == 0 && next(buf, n);
  }

 private:
  FilePtr f_;
  long size_ = -1;
};

// A text field as the modules read it: up to its NUL or its width.
std::string field(const unsigned char* p, int width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

bool header_ok(reader& r, const char* magic) {
  char h[8];
  return r.size() >= 8 && r.next(h, 8) && std::memcmp(h, magic, 7) == 0 &&
         h[7] == '\0';
}

// Collects the detail lines of one file so that a file broken everywhere
// gives a few examples and a count, not thousands of lines.
struct problems {
  adm_findings& out;
  std::string what;
  int count = 0;
  void add(const std::string& text) {
    if (++count <= kShown) out.error(what, text);
  }
  ~problems() {
    if (count > kShown)
      out.error(what, "and " + std::to_string(count - kShown) +
                          " more problems of this kind");
  }
};

struct keyval {
  int32_t number;
  std::string text;
};

bool numeric(const recfile_index_desc& ix) { return ix.kind == 1; }

int compare(const recfile_index_desc& ix, const keyval& a, const keyval& b) {
  if (numeric(ix)) return a.number < b.number ? -1 : a.number > b.number;
  return recfile_namecmp(a.text.data(), a.text.size(), b.text.data(),
                         b.text.size());
}

std::string show(const recfile_index_desc& ix, const keyval& k) {
  return numeric(ix) ? std::to_string(k.number) : "\"" + k.text + "\"";
}

keyval key_of(const recfile_index_desc& ix, const unsigned char* p) {
  keyval k{0, {}};
  if (numeric(ix))
    k.number = static_cast<int32_t>(le_dec32(p));
  else  // as the module reads it: the last byte of the field is its end
    k.text = field(p, ix.keylen - 1);
  return k;
}

void check_index(const recfile_desc& set, const recfile_index_desc& ix,
                 const std::string& dir, reader& data, long nrec,
                 adm_findings& out) {
  std::string name = dir + ix.file;
  reader idx(name);
  if (!idx.ok()) {
    out.error(name, "missing while " + std::string(set.data) +
                        " exists: the jobs cannot open this set");
    return;
  }
  if (!header_ok(idx, ix.magic)) {
    out.error(name, std::string("bad header (not \"") + ix.magic + "\")");
    return;
  }
  const long entlen = 4 + ix.keylen;
  long size = idx.size();
  long n = (size - 8) / entlen;
  problems bad{out, name};
  if ((size - 8) % entlen)
    bad.add("ends inside an entry (" + std::to_string((size - 8) % entlen) +
            " bytes after the last whole entry)");
  if (n != nrec)
    bad.add(std::to_string(n) + " entries for " + std::to_string(nrec) +
            " records: every record needs exactly one entry");
  // Entries beyond one per record are wrong already; a few of them are
  // looked at, not the millions a damaged file may hold.
  long examine = n > nrec + kShown ? nrec + kShown : n;
  std::vector<bool> seen(static_cast<std::size_t>(nrec), false);
  keyval prev{0, {}};
  long prev_pos = 0, again = 0;
  std::vector<unsigned char> ent(entlen), rkey(ix.keylen);
  for (long i = 0; i < examine; ++i) {
    if (!idx.next(ent.data(), entlen)) {
      bad.add("cannot be read to its end");
      break;
    }
    long pos = static_cast<long>(le_dec32(ent.data()));
    keyval k = key_of(ix, ent.data() + 4);
    auto entry = [&] {
      return "entry " + std::to_string(i) + " (key " + show(ix, k) + ")";
    };
    if (i > 0) {
      int c = compare(ix, prev, k);
      // Ties in data order are what a mend makes of a key that the data
      // file gives twice: the jobs use the first record of it.
      if (c > 0)
        bad.add(entry() + " is out of order: the key before it is " +
                show(ix, prev));
      else if (c == 0 && pos > prev_pos)
        ++again;
      else if (c == 0)
        bad.add(entry() + ": the key is given twice");
    }
    prev = k;
    prev_pos = pos;
    if (pos < 8 || pos >= 8 + nrec * set.reclen || (pos - 8) % set.reclen) {
      bad.add(entry() + " points at " + std::to_string(pos) +
              ", where no record starts");
      continue;
    }
    long rec = (pos - 8) / set.reclen;
    if (seen[rec]) {
      bad.add(entry() + " points at the record at " + std::to_string(pos) +
              ", which has another entry already");
      continue;
    }
    seen[rec] = true;
    if (!data.at(pos + ix.keyoff, rkey.data(), ix.keylen)) {
      bad.add(entry() + ": the record at " + std::to_string(pos) +
              " cannot be read");
      continue;
    }
    keyval rk = key_of(ix, rkey.data());
    if (compare(ix, rk, k) != 0)
      bad.add(entry() + " points at the record at " + std::to_string(pos) +
              ", whose key is " + show(ix, rk));
  }
  if (examine < n)
    out.note(name, "only the first " + std::to_string(examine) + " of " +
                       std::to_string(n) + " entries were looked at");
  long missing = 0;
  for (bool s : seen) missing += !s;
  if (missing && n == nrec)
    bad.add(std::to_string(missing) + " records have no entry");
  if (again)
    out.warn(name, std::to_string(again) + " repeated keys, first used");
  if (bad.count == 0)
    out.ok(name, std::to_string(n) + " entries, sorted, each on its record");
}

}  // namespace

std::vector<std::string> admrec_leftovers(const recfile_desc& set,
                                          const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& n : recfile_names(set, dir).leftovers())
    if (adm_isfile(n)) found.push_back(n);
  return found;
}

bool admrec_exists(const recfile_desc& set, const std::string& dir) {
  if (adm_isfile(dir + set.data)) return true;
  for (int i = 0; i < set.nind; ++i)
    if (adm_isfile(dir + set.ind[i].file)) return true;
  return false;
}

std::string admrec_misfit(const recfile_desc& set, const std::string& dir) {
  long size = adm_filesize(dir + set.data);
  // A missing file or one too short for its header is refused by the
  // module's open before it mends anything.
  if (size < 8) return "";
  long n = (size - 8) / set.reclen;
  if (size != 8 + n * set.reclen) return dir + set.data;
  for (int i = 0; i < set.nind; ++i) {
    const recfile_index_desc& ix = set.ind[i];
    long isize = adm_filesize(dir + ix.file);
    long entlen = 4 + ix.keylen;
    if (isize >= 8 && isize != 8 + n * entlen) return dir + ix.file;
  }
  return "";
}

void admrec_check(const recfile_desc& set, const std::string& dir,
                  adm_findings& out) {
  for (const auto& left : admrec_leftovers(set, dir))
    out.warn(left,
             "left by an interrupted write or pack; the next run "
             "that opens the set finishes or undoes it (velmoradm "
             "pack does so under the run lock)");
  std::string name = dir + set.data;
  if (!admrec_exists(set, dir)) {
    out.note(name, "not made yet (the jobs create it when needed)");
    return;
  }
  reader data(name);
  if (!data.ok()) {
    out.error(name,
              "missing while its index exists: the jobs cannot open "
              "this set and cannot create it either");
    return;
  }
  if (!header_ok(data, set.magic)) {
    out.error(name, std::string("bad header (not \"") + set.magic + "\")");
    return;
  }
  long size = data.size();
  long nrec = (size - 8) / set.reclen;
  long live = 0;
  std::vector<unsigned char> rec(set.reclen);
  for (long i = 0; i < nrec && data.next(rec.data(), set.reclen); ++i)
    live += (rec[0] & 1) == 0;
  if ((size - 8) % set.reclen)
    out.error(name, "ends inside a record (" +
                        std::to_string((size - 8) % set.reclen) +
                        " bytes after the last whole record)");
  else
    out.ok(name, std::to_string(nrec) + " records, " +
                     std::to_string(nrec - live) + " marked deleted");
  for (int i = 0; i < set.nind; ++i)
    check_index(set, set.ind[i], dir, data, nrec, out);
}

bool admrec_each_owner(const recfile_desc& set, const std::string& dir,
                       bool live_only,
                       const std::function<void(int32_t)>& each) {
  reader data(dir + set.data);
  if (!data.ok() || !header_ok(data, set.magic) ||
      (data.size() - 8) % set.reclen)
    return false;
  std::vector<unsigned char> rec(set.reclen);
  for (long n = (data.size() - 8) / set.reclen; n > 0; --n) {
    if (!data.next(rec.data(), set.reclen)) return false;
    if (live_only && (rec[0] & 1)) continue;
    each(static_cast<int32_t>(le_dec32(rec.data() + set.useroff)));
  }
  return true;
}

bool admrec_owners(const recfile_desc& set, const std::string& dir,
                   bool live_only, std::vector<int32_t>* numbers) {
  return admrec_each_owner(set, dir, live_only,
                           [numbers](int32_t n) { numbers->push_back(n); });
}
