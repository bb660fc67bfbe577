// iomsg.cpp: the netmail session. It reaches the area only through the
// table of operations that msg_init fills, and its settings only through
// the configuration.
#include "iomsg.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.h"
#include "fileio.h"
#include "journal.h"
#include "msglib.h"

static msg_base iomsg_b;
static msg_area* iomsg_area = nullptr;
static msg* iomsg_m = nullptr;
static int iomsg_last = 0;
static std::string iomsg_text;  // working copy of the current text
static bool iomsg_hastext = false;
static size_t iomsg_pos = 0;
// Number of the first reply posted in this session, 0 before it. Posts
// take numbers above every listed message, so from here on the list holds
// only our own replies, which are never orders.
static int iomsg_firstpost = 0;
// The message files this run has offered or passed over with a reason, by
// number and by file: the received mark waits for the commit, so the
// scan itself keeps a file from being taken twice, under a number listed
// twice or a second name.
static std::unordered_set<int> iomsg_seennumbers;
static std::set<std::pair<unsigned long long, unsigned long long>>
    iomsg_seenfiles;
static int iomsg_reason = 0;  // of the last answer 1
static int iomsg_reasonnumber = 0;
// The file the current message was read from: its mark goes to that file
// alone, whatever else comes to stand under its name.
static msg_stored iomsg_curfile;
// Messages the last commit left unmarked, since their files had gone from
// under their names by then.
static std::vector<int> iomsg_unmarkedlist;

// ---- inside the run's transaction ----
//
// Posts and received marks wait in memory and reach the area when the run
// commits: a reply is never on the disk without its message's mark, nor
// a mark without its reply.

namespace {

struct Post {
  std::string bytes;  // the whole file, dated when it was posted
};

struct Mark {
  int number;
  msg_stored file;  // the file that was read
};

// What the run posts to and marks in one area. The lists grow in blocks:
// a list kept whole would be copied as it grows, at every message if
// grown by one, or left up to half unused if grown by half.
struct Netmail {
  msg_area* area = nullptr;  // kept past iomsg_close until the commit
  std::deque<Post> posts;
  std::deque<Mark> marks;
};

// One post or one mark, taken back newest first.
struct Undo {
  Netmail* nm;
  bool post;
};

// The run's netmail, by the area's directory: the posts take their
// numbers at the commit, with the marks of the messages they answer.
class iomsg_part : public journal_store<Netmail, Undo> {
 public:
  int changes(journal_changes& c) override;

 protected:
  void revert(const Undo& u) override {
    if (u.post)
      u.nm->posts.pop_back();
    else
      u.nm->marks.pop_back();
  }
  void drop(bool committed) override;
};

iomsg_part iomsg_tx;

// Adds x at the end of one of nm's lists as a change that rollback takes
// back; the list stays as it was if that fails (std::bad_alloc).
template <class T>
void iomsg_add(Netmail& nm, std::deque<T>& list, T&& x) {
  list.push_back(std::move(x));
  try {
    iomsg_tx.keep({&nm, std::is_same_v<T, Post>});
  } catch (const std::bad_alloc&) {
    list.pop_back();
    throw;
  }
}

// The attribute word of the message file that was read, and that file's
// identity: false when its name no longer holds that very file (*gone
// then) or it cannot be read.
bool iomsg_readmark(msg_area* area, const Mark& m, unsigned char old[2],
                    journal_id* id, bool* gone) {
  *gone = false;
  struct stat st;
  // Never through a symbolic link, and never blocking on a FIFO.
  int fd = fio_openfile(msg_pathof(area, m.number).c_str(),
                        O_RDONLY | O_NOFOLLOW, &st);
  if (fd < 0) {
    *gone =
        errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == EINVAL;
    return false;
  }
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  std::size_t got = 0;
  bool ok = false;
  if (m.file.known && (id->dev != m.file.dev || id->ino != m.file.ino))
    *gone = true;
  else
    ok = fio_pread(fd, old, 2, kMsgAttrAt, &got) == 0 && got == 2;
  fio_close(fd);
  return ok;
}

}  // namespace

int iomsg_part::changes(journal_changes& c) {
  iomsg_unmarkedlist.clear();
  try {
    for (auto& [dir, nm] : held) {
      msg_area* area = nm.area;
      for (Post& p : nm.posts) {
        // Under its number only once the run stands: a tosser scanning
        // the area meanwhile must not send a reply the run may yet take
        // back.
        int number = msg_reserve(area);
        if (number == 0) return RC_NOFILE;
        // The session's scan stops before its own replies.
        if (area == iomsg_area && !iomsg_firstpost) iomsg_firstpost = number;
        journal_bytes b;
        b.held = std::move(p.bytes);
        c.post(msg_pathof(area, number), std::move(b));
      }
      // Their bytes are the journal's now, and nothing rolls them back.
      std::deque<Post>().swap(nm.posts);
      for (Mark& m : nm.marks) {
        // The message that was read has been handled and answered; a file
        // that has come under its name since is left for the next run.
        unsigned char old[2];
        journal_id id;
        bool gone = false;
        if (!iomsg_readmark(area, m, old, &id, &gone)) {
          if (!gone) return RC_NOFILE;
          iomsg_unmarkedlist.push_back(m.number);
          continue;
        }
        journal_bytes b;
        b.held.resize(2);
        msg_rcvdword(old, reinterpret_cast<unsigned char*>(b.held.data()));
        c.write(msg_pathof(area, m.number), kMsgAttrAt, std::move(b), id);
      }
    }
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return RC_OK;
}

void iomsg_part::drop(bool committed) {
  if (!committed) iomsg_unmarkedlist.clear();
  for (auto& entry : held) {
    // The session was closed while the run still needed its area.
    if (entry.second.area && entry.second.area != iomsg_area)
      iomsg_b.close(entry.second.area);
  }
}

// The run's netmail of the session's area, joining the run on first use.
// May throw std::bad_alloc.
static Netmail& iomsg_netmail() {
  Netmail& nm = iomsg_tx.held[msg_dirof(iomsg_area)];
  if (!nm.area) nm.area = iomsg_area;
  journal_join(&iomsg_tx);
  return nm;
}

// A writing call outside a run is a run of its own: one that could not
// begin or commit keeps nothing of it.
static int iomsg_done(journal_auto& run) {
  int rc = run.done(RC_OK);
  if (rc != RC_OK) iomsg_tx.finish(false);
  return rc;
}

// True when the run's commit still needs this area.
static bool iomsg_needed(const msg_area* area) {
  for (const auto& entry : iomsg_tx.held)
    if (entry.second.area == area) return true;
  return false;
}

// The run's netmail of the session's area if it has any, else null.
static const Netmail* iomsg_pending() {
  if (!iomsg_area) return nullptr;
  auto it = iomsg_tx.held.find(msg_dirof(iomsg_area));
  return it == iomsg_tx.held.end() ? nullptr : &it->second;
}

static void iomsg_droptext() {
  iomsg_text.clear();
  iomsg_hastext = false;
  iomsg_pos = 0;
}

static void iomsg_forget() {
  iomsg_curfile = msg_stored{};
  iomsg_seennumbers.clear();
  iomsg_seenfiles.clear();
  iomsg_reason = 0;
  iomsg_reasonnumber = 0;
}

int iomsg_open() {
  if (iomsg_area) iomsg_close();
  fidoaddr primary{};
  if (config_firstaka(&primary) != RC_OK) return RC_NOTHING;
  // The list runs newest first: its last address is the first in the file.
  fidoaddr aka{};
  while (config_nextaka(&aka) == RC_OK) primary = aka;
  msg_init(&iomsg_b, primary.zone);

  char dir[kConfigPathSize];
  config_getnetmail(dir);
  iomsg_area = iomsg_b.open(dir);
  if (!iomsg_area) return RC_NOFILE;
  iomsg_m = msg_new();
  if (!iomsg_m) {
    iomsg_b.close(iomsg_area);
    iomsg_area = nullptr;
    return RC_NOMEMORY;
  }
  iomsg_firstpost = 0;
  iomsg_forget();
  iomsg_last =
      iomsg_b.first(iomsg_m, iomsg_area) == RC_OK ? msg_getnumber(iomsg_m) : 0;
  return RC_OK;
}

int iomsg_close() {
  if (iomsg_area) {
    // Leave the area where the session found it; this only reads.
    if (iomsg_last)
      iomsg_b.go_to(iomsg_m, iomsg_area, iomsg_last);
    else
      iomsg_b.first(iomsg_m, iomsg_area);
    // What the run queued still needs the area at its commit.
    if (!iomsg_needed(iomsg_area)) iomsg_b.close(iomsg_area);
    iomsg_area = nullptr;
  }
  msg_old(iomsg_m);
  iomsg_m = nullptr;
  iomsg_last = 0;
  iomsg_firstpost = 0;
  iomsg_forget();
  iomsg_droptext();
  return RC_OK;
}

// To the configured name, compared in any case.
static bool iomsg_toname() {
  char name[kConfigNameSize];
  char to[kMsgNameSize];
  config_getname(name);
  msg_gettoname(to, iomsg_m);
  return strcasecmp(to, name) == 0;
}

// At one of the node's addresses, with all four numbers.
static bool iomsg_toaka() {
  fidoaddr a = msg_gettoaddr(iomsg_m);
  return config_findaka(a.zone, a.net, a.node, a.point) == RC_OK;
}

// Notes the message file as dealt with in this run: false when it was
// already, under this number or another name.
static bool iomsg_firstmeeting(int number, const msg_stored* file) {
  const bool known = file && file->known;
  if (iomsg_seennumbers.count(number)) return false;
  if (known && iomsg_seenfiles.count({file->dev, file->ino})) return false;
  iomsg_seennumbers.insert(number);
  if (known) iomsg_seenfiles.insert({file->dev, file->ino});
  return true;
}

static int iomsg_passover(int reason, int number) {
  iomsg_reason = reason;
  iomsg_reasonnumber = number;
  return RC_NOMSG;
}

// What the scan makes of the message just read: RC_OK to take it,
// RC_NOMSG to pass it over with a reason, RC_NOTHING to pass it over
// silently. Throws std::bad_alloc when it cannot note the message.
static int iomsg_judge() {
  const int number = msg_getnumber(iomsg_m);
  msg_stored file;
  if (msg_lastread(iomsg_area, &file) != RC_OK) return RC_NOTHING;
  // A symbolic link is known by its number alone: the file it leads to
  // is taken, or passed over, under its own name, whichever comes first.
  auto self = [&]() {
    return msg_islink(iomsg_area, number) ? nullptr : &file;
  };
  if (!file.markable) {
    // Whoever it is to, it cannot be handled, by us or any other program
    // that marks what it has read.
    if (!iomsg_firstmeeting(number, self())) return RC_NOTHING;
    return iomsg_passover(IOMSG_SHORT, number);
  }
  if (!iomsg_toname() || msg_getrcvd(iomsg_m)) return RC_NOTHING;
  const msg_stored* own = self();
  if (!iomsg_firstmeeting(number, own)) return RC_NOTHING;
  if (!iomsg_toaka()) return iomsg_passover(IOMSG_NOTOURS, number);
  if (!own) return iomsg_passover(IOMSG_LINK, number);
  iomsg_curfile = file;
  return RC_OK;
}

// A message that cannot be read: named when a file stands under its
// name, since a listing like 12.msg.bak alone stands for no message.
static int iomsg_unreadable() {
  const int number = msg_current(iomsg_area);
  if (number == 0 || !msg_exists(iomsg_area, number)) return RC_NOTHING;
  if (!iomsg_firstmeeting(number, nullptr)) return RC_NOTHING;
  return iomsg_passover(IOMSG_UNREADABLE, number);
}

// rc is the result of the read that starts the search. A message that
// cannot be taken now is tried again by the next run.
static int iomsg_search(int rc) {
  iomsg_reason = 0;
  iomsg_reasonnumber = 0;
  for (;;) {
    int verdict = RC_NOTHING;
    if (rc == RC_OK) {
      if (iomsg_firstpost && msg_getnumber(iomsg_m) >= iomsg_firstpost)
        return RC_NOTHING;
      try {
        verdict = iomsg_judge();
      } catch (const std::bad_alloc&) {
        // A message that cannot be noted could be taken twice: it waits
        // unmarked for the next run.
        verdict = RC_NOTHING;
      }
    } else if (rc == RC_NOTHING) {
      if (iomsg_firstpost && msg_current(iomsg_area) >= iomsg_firstpost)
        return RC_NOTHING;
      try {
        verdict = iomsg_unreadable();
      } catch (const std::bad_alloc&) {
        verdict = RC_NOTHING;
      }
    } else {
      return RC_NOTHING;  // the end of the list
    }
    if (verdict != RC_NOTHING) return verdict;
    rc = iomsg_b.next(iomsg_m, iomsg_area);
  }
}

int iomsg_first() {
  if (!iomsg_area) return RC_NOTHING;
  return iomsg_search(iomsg_b.first(iomsg_m, iomsg_area));
}

int iomsg_next() {
  if (!iomsg_area) return RC_NOTHING;
  return iomsg_search(iomsg_b.next(iomsg_m, iomsg_area));
}

// The getters hand out the message's fields as they are.
static_assert(kIomsgNameSize == kMsgNameSize);
static_assert(kIomsgGameSize == kMsgSubjectSize);

char* iomsg_getfromname(char* dst) {
  if (!iomsg_m) {
    dst[0] = '\0';
    return dst;
  }
  return msg_getfromname(dst, iomsg_m);
}

char* iomsg_getgame(char* dst) {
  if (!iomsg_m) {
    dst[0] = '\0';
    return dst;
  }
  return msg_getsubject(dst, iomsg_m);
}

fidoaddr iomsg_getfromaddr() {
  return iomsg_m ? msg_getfromaddr(iomsg_m) : fidoaddr{};
}

fidoaddr iomsg_gettoaddr() {
  return iomsg_m ? msg_gettoaddr(iomsg_m) : fidoaddr{};
}

char* iomsg_firstline() {
  iomsg_droptext();
  if (!iomsg_m) return nullptr;
  TextPtr t(msg_gettext(iomsg_m));
  if (!t) return nullptr;
  try {
    iomsg_text.assign(t.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  iomsg_hastext = true;

  // CR LF and a lone LF both end a line as a CR does.
  std::string& s = iomsg_text;
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') {
      s[w++] = '\r';
      ++r;
    } else {
      s[w++] = s[r] == '\n' ? '\r' : s[r];
    }
  }
  s.resize(w);
  if (s.empty()) return nullptr;
  return iomsg_nextline();
}

char* iomsg_nextline() {
  if (!iomsg_hastext || iomsg_pos >= iomsg_text.size()) return nullptr;
  size_t cr = iomsg_text.find('\r', iomsg_pos);
  size_t end = cr == std::string::npos ? iomsg_text.size() : cr;
  size_t len = end - iomsg_pos;
  char* line = static_cast<char*>(std::malloc(len + 1));
  if (!line) return nullptr;
  std::memcpy(line, iomsg_text.data() + iomsg_pos, len);
  line[len] = '\0';
  iomsg_pos = cr == std::string::npos ? iomsg_text.size() : cr + 1;
  return line;
}

// replyid: the MSGID the message answers, or null.
static int iomsg_postmsg(fidoaddr from, const char* toname, fidoaddr to,
                         const char* subject, int attr, const char* text,
                         const char* replyid) {
  if (!iomsg_area) return RC_NOFILE;
  msg* m = msg_new();
  if (!m) return RC_NOMEMORY;
  msg_setreply(m, replyid);
  msg_setfromname(m, pid);
  msg_setfromaddr(m, from.zone, from.net, from.node, from.point);
  msg_settoname(m, toname);
  msg_settoaddr(m, to.zone, to.net, to.node, to.point);
  msg_setsubject(m, subject);
  using setter = void (*)(msg*, int);
  static constexpr setter kSetters[12] = {
      msg_setcrash,  msg_setattach, msg_sethold, msg_setfreq,
      msg_setupdate, msg_setkill,   msg_setpvt,  msg_setlocal,
      msg_setdirect, msg_seterase,  msg_setrcvd, msg_setsent,
  };
  for (int bit = 0; bit < 12; ++bit) kSetters[bit](m, attr >> bit);
  msg_settext(m, text);
  // Taken at the commit, with the mark of the message it answers; outside
  // a run the post is a run of its own. An area with no number left for
  // it fails the post now, not the commit.
  journal_auto run(msg_dirof(iomsg_area) + "/");
  const Netmail* pending = iomsg_pending();
  std::size_t queued = pending ? pending->posts.size() : 0;
  if (msg_room(iomsg_area) <= static_cast<long>(queued)) {
    msg_old(m);
    return RC_NOFILE;
  }
  int rc = RC_OK;
  try {
    Post p;
    rc = msg_encode(m, &p.bytes);
    if (rc == RC_OK) {
      Netmail& nm = iomsg_netmail();
      iomsg_add(nm, nm.posts, std::move(p));
    }
  } catch (const std::bad_alloc&) {
    rc = RC_NOMEMORY;
  }
  msg_old(m);
  // A reply that could not be written is reported, not passed off as sent.
  return rc == RC_OK ? iomsg_done(run) : run.done(rc);
}

int iomsg_post(fidoaddr from, const char* toname, fidoaddr to,
               const char* subject, int attr, const char* text) {
  return iomsg_postmsg(from, toname, to, subject, attr, text, nullptr);
}

int iomsg_reply(fidoaddr from, const char* toname, fidoaddr to,
                const char* subject, int attr, const char* text) {
  char id[kMsgIdSize] = "";
  if (iomsg_m) {
    TextPtr t(msg_gettext(iomsg_m));
    msg_checkmsgid(id, t.get());
  }
  return iomsg_postmsg(from, toname, to, subject, attr, text, id);
}

int iomsg_number() { return iomsg_m ? msg_getnumber(iomsg_m) : 0; }

int iomsg_passedover(int* number) {
  *number = iomsg_reasonnumber;
  return iomsg_reason;
}

int iomsg_nonumberleft() {
  if (!iomsg_area || msg_room(iomsg_area) > 0) return 0;
  return msg_highest(iomsg_area);
}

int iomsg_rcvd() {
  if (!iomsg_area || !iomsg_m || msg_getnumber(iomsg_m) == 0) return RC_NOFILE;
  // The file is checked now, so that a message that cannot be marked
  // fails alone and not the whole run at the commit. A file gone from
  // under the name by now is found so again at the commit, which says so
  // (iomsg_unmarked); the message that was read stands. Outside a run the
  // mark is a run of its own.
  journal_auto run(msg_dirof(iomsg_area) + "/");
  Mark mk{msg_getnumber(iomsg_m), iomsg_curfile};
  unsigned char old[2];
  int rc = msg_readattr(iomsg_area, mk.number, old, &mk.file);
  if (rc != RC_OK && rc != RC_NOMSG) return RC_NOFILE;
  try {
    Netmail& nm = iomsg_netmail();
    iomsg_add(nm, nm.marks, std::move(mk));
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  rc = iomsg_done(run);
  if (rc == RC_OK) msg_setrcvd(iomsg_m, 1);
  return rc;
}

int iomsg_unmarked(int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= iomsg_unmarkedlist.size())
    return 0;
  return iomsg_unmarkedlist[static_cast<std::size_t>(i)];
}
