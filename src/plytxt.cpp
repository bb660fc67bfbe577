// plytxt.cpp: the spool in memory: per directory, per user, the texts
// written for the user, byte for byte, in the order written. Above a
// bound on the bytes held in memory, further texts go to one spill file,
// made without a name in the spool directory (or unlinked at once where
// the filesystem cannot), so that nothing of it outlives the process.
#include "plytxt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"

namespace {

constexpr std::size_t kDefaultBound = std::size_t{32} << 20;

// A piece of a user's text: in memory, or `len` bytes at `at` in the
// spill file.
struct Piece {
  std::string text;
  off_t at = -1;
  std::size_t len = 0;
};

struct Spooled {
  std::vector<Piece> pieces;
  std::size_t size = 0;  // the whole text's length
};

using Texts = std::map<int32_t, Spooled>;

Texts* plytxt_current = nullptr;
std::string plytxt_dir;  // the current spool directory

std::size_t plytxt_bound = kDefaultBound;
std::size_t plytxt_held = 0;  // bytes of text in memory, all spools
int plytxt_spillfd = -1;
off_t plytxt_spillend = 0;

std::size_t in_memory(const Spooled& s) {
  std::size_t n = 0;
  for (const Piece& p : s.pieces)
    if (p.at < 0) n += p.text.size();
  return n;
}

// What a savepoint must be able to take back: a user's text as it was
// before the first change since the savepoint.
struct Undo {
  Texts* texts;
  int32_t user;
  bool had;             // the user had text (else: remove the entry)
  bool read;            // the text was read out: `whole` holds it
  std::size_t pieces;   // appended to: the pieces there were,
  std::size_t lastlen;  // the length of the last one,
  std::size_t size;     // and the whole length
  std::shared_ptr<Spooled> whole;
};

// The spools, by directory; a run's savepoint takes back what its
// message spooled and read.
class plytxt_part : public journal_store<Texts, Undo> {
 public:
  int changes(journal_changes&) override { return RC_OK; }  // none stored

 protected:
  void revert(const Undo& u) override {
    auto it = u.texts->find(u.user);
    if (it != u.texts->end()) plytxt_held -= in_memory(it->second);
    if (u.read) {
      plytxt_held += in_memory(*u.whole);
      (*u.texts)[u.user] = std::move(*u.whole);
    } else if (!u.had) {
      if (it != u.texts->end()) u.texts->erase(it);
    } else if (it != u.texts->end()) {
      Spooled& s = it->second;
      s.pieces.resize(u.pieces);
      if (!s.pieces.empty() && s.pieces.back().at < 0)
        s.pieces.back().text.resize(u.lastlen);
      s.size = u.size;
      plytxt_held += in_memory(s);
    }
  }
  // The run is over: its texts went out with it, or not at all.
  void drop(bool) override {
    plytxt_current = nullptr;
    plytxt_held = 0;
    if (plytxt_spillfd >= 0) fio_close(plytxt_spillfd);
    plytxt_spillfd = -1;
    plytxt_spillend = 0;
  }
};

plytxt_part plytxt_tx;

// A change to come: joins the run, if one is going on, and notes how to
// take the change back. The read's text goes into *whole once noted.
void plytxt_note(Texts* texts, int32_t user, bool read,
                 std::shared_ptr<Spooled>* whole = nullptr) {
  journal_join(&plytxt_tx);
  auto it = texts->find(user);
  Undo u{texts, user, it != texts->end(), read, 0, 0, 0, {}};
  if (u.had && !read) {
    const Spooled& s = it->second;
    u.pieces = s.pieces.size();
    u.lastlen = s.pieces.empty() ? 0 : s.pieces.back().text.size();
    u.size = s.size;
  }
  if (whole) u.whole = *whole = std::make_shared<Spooled>();
  plytxt_tx.keep(std::move(u));
}

// Writes n bytes to the end of the spill file, making it first: the
// offset, or -1.
off_t spill(const char* text, std::size_t n) {
  if (plytxt_spillfd < 0) {
    std::string name =
        plytxt_dir + ".vlm" + std::to_string(getpid()) + "-spool.tmp";
    // Nameless from the start where the filesystem allows, else from
    // right after it is made: nothing is left of it after the process.
    int fd = fio_opentmp(name.c_str(), 0600);
    if (fd < 0) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
      fd = fio_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return -1;
      if (fio_unlink(name.c_str()) != 0) {
        fio_close(fd);
        return -1;
      }
    }
    plytxt_spillfd = fd;
    plytxt_spillend = 0;
  }
  off_t at = plytxt_spillend;
  if (fio_pwrite(plytxt_spillfd, text, n, at) != 0) return -1;
  plytxt_spillend += static_cast<off_t>(n);
  return at;
}

}  // namespace

void plytxt_setbound(std::size_t bytes) {
  plytxt_bound = bytes ? bytes : kDefaultBound;
}

int plytxt_open(const char* directory) {
  // A failed open must not leave the spool on the previous game's
  // directory, whose text would then go out under that game.
  plytxt_current = nullptr;
  if (!directory || std::strlen(directory) >= kPathSize) return RC_NOFILE;
  try {
    plytxt_current = &plytxt_tx.held[directory];
    plytxt_dir = directory;
  } catch (const std::bad_alloc&) {
    plytxt_current = nullptr;
    return RC_NOMEMORY;
  }
  return RC_OK;
}

void plytxt_close() { plytxt_current = nullptr; }

int plytxt_write(int32_t user, const char* text) {
  if (!plytxt_current) return RC_NOFILE;
  if (!text) text = "";
  std::size_t n = std::strlen(text);
  try {
    plytxt_note(plytxt_current, user, false);
    bool had = plytxt_current->count(user) != 0;
    Spooled& s = (*plytxt_current)[user];
    if (n > 0 && plytxt_held + n > plytxt_bound) {
      off_t at = spill(text, n);
      if (at < 0) {
        if (!had) plytxt_current->erase(user);
        return RC_NOFILE;
      }
      Piece p;
      p.at = at;
      p.len = n;
      s.pieces.push_back(std::move(p));
    } else {
      if (s.pieces.empty() || s.pieces.back().at >= 0) s.pieces.emplace_back();
      s.pieces.back().text.append(text, n);
      plytxt_held += n;
    }
    s.size += n;
  } catch (const std::bad_alloc&) {
    // The undo note, if made, takes back whatever got in.
    return RC_NOMEMORY;
  }
  return RC_OK;
}

char* plytxt_read(int32_t user) {
  if (!plytxt_current) return nullptr;
  auto it = plytxt_current->find(user);
  if (it == plytxt_current->end()) return nullptr;
  const Spooled& s = it->second;
  // Freed on every way out but the last, where the caller takes it.
  TextPtr owner(static_cast<char*>(std::malloc(s.size + 1)));
  char* text = owner.get();
  if (!text) return nullptr;
  std::size_t at = 0;
  for (const Piece& p : s.pieces) {
    if (p.at < 0) {
      std::memcpy(text + at, p.text.data(), p.text.size());
      at += p.text.size();
      continue;
    }
    std::size_t got = 0;
    if (fio_pread(plytxt_spillfd, text + at, p.len, p.at, &got) != 0 ||
        got != p.len)
      return nullptr;  // left in the spool
    at += p.len;
  }
  text[at] = '\0';
  std::shared_ptr<Spooled> whole;
  try {
    plytxt_note(plytxt_current, user, true, &whole);
    *whole = std::move(it->second);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  plytxt_held -= in_memory(*whole);
  plytxt_current->erase(it);
  return owner.release();
}

int plytxt_hastext(int32_t user) {
  return plytxt_current && plytxt_current->count(user) ? 1 : 0;
}

int plytxt_firstuser(int32_t* user) {
  if (!plytxt_current || plytxt_current->empty()) return RC_NOTHING;
  *user = plytxt_current->begin()->first;
  return RC_OK;
}

int plytxt_nextuser(int32_t* user) {
  if (!plytxt_current) return RC_NOTHING;
  auto it = plytxt_current->upper_bound(*user);
  if (it == plytxt_current->end()) return RC_NOTHING;
  *user = it->first;
  return RC_OK;
}
