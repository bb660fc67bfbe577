// plytxt.cpp: the spool in memory: per directory, per user, the texts
// written for the user, byte for byte, in the order written.
#include "plytxt.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "journal.h"

namespace {

using Texts = std::map<int32_t, std::string>;

std::map<std::string, Texts> plytxt_spools;
Texts* plytxt_current = nullptr;

// What a savepoint must be able to take back: a user's text as it was
// before the first change since the savepoint.
struct Undo {
  Texts* texts;
  int32_t user;
  bool had;           // the user had text (else: remove the entry)
  std::size_t len;    // length to cut back to, when only appended to
  std::string whole;  // the whole text, when it was read out
  bool read;
};

class plytxt_part : public journal_part {
 public:
  std::vector<std::size_t> marks;  // undo length at each savepoint
  std::vector<Undo> undo;
  bool joined = false;

  bool saving() const { return !marks.empty(); }
  void savepoint() override { marks.push_back(undo.size()); }
  void rollback() override {
    std::size_t to = marks.empty() ? 0 : marks.back();
    if (!marks.empty()) marks.pop_back();
    while (undo.size() > to) {
      Undo& u = undo.back();
      if (u.read)
        (*u.texts)[u.user] = std::move(u.whole);
      else if (!u.had)
        u.texts->erase(u.user);
      else
        (*u.texts)[u.user].resize(u.len);
      undo.pop_back();
    }
    if (marks.empty()) undo.clear();
  }
  void release() override {
    if (!marks.empty()) marks.pop_back();
    if (marks.empty()) undo.clear();
  }
  int prepare() override { return RC_OK; }  // nothing of it is stored
  int apply() override { return RC_OK; }
  void finish(bool) override {
    // The run is over: its texts went out with it, or not at all.
    marks.clear();
    undo.clear();
    plytxt_spools.clear();
    plytxt_current = nullptr;
    joined = false;
  }
};

plytxt_part plytxt_tx;

// A change to come: joins the run and notes how to take it back.
void plytxt_note(Texts* texts, int32_t user, bool read) {
  if (journal_active() && !plytxt_tx.joined) {
    plytxt_tx.joined = true;
    journal_join(&plytxt_tx);
  }
  // Only a savepoint can be gone back to; a run without (the `out` job)
  // keeps no undo.
  if (!plytxt_tx.saving()) return;
  auto it = texts->find(user);
  Undo u{texts, user, it != texts->end(), 0, {}, read};
  if (u.had && !read) u.len = it->second.size();
  plytxt_tx.undo.push_back(std::move(u));
}

}  // namespace

int plytxt_open(const char* directory) {
  // A failed open must not leave the spool on the previous game's
  // directory, whose text would then go out under that game.
  plytxt_current = nullptr;
  if (!directory || std::strlen(directory) > 71) return RC_NOFILE;
  try {
    plytxt_current = &plytxt_spools[directory];
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

void plytxt_close() { plytxt_current = nullptr; }

int plytxt_write(int32_t user, const char* text) {
  if (!plytxt_current) return RC_NOFILE;
  try {
    plytxt_note(plytxt_current, user, false);
    (*plytxt_current)[user].append(text ? text : "");
  } catch (const std::bad_alloc&) {
    // The undo note, if made, still cuts back whatever got in.
    return RC_NOMEMORY;
  }
  return RC_OK;
}

char* plytxt_read(int32_t user) {
  if (!plytxt_current) return nullptr;
  auto it = plytxt_current->find(user);
  if (it == plytxt_current->end()) return nullptr;
  char* text = static_cast<char*>(std::malloc(it->second.size() + 1));
  if (!text) return nullptr;
  std::memcpy(text, it->second.data(), it->second.size());
  text[it->second.size()] = '\0';
  try {
    std::size_t before = plytxt_tx.undo.size();
    plytxt_note(plytxt_current, user, true);
    if (plytxt_tx.undo.size() > before)
      plytxt_tx.undo.back().whole = std::move(it->second);
  } catch (const std::bad_alloc&) {
    std::free(text);
    return nullptr;
  }
  plytxt_current->erase(it);
  return text;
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
