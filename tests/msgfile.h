// msgfile.h: builds and takes apart stored netmail files (the 190-byte
// *.MSG header and the text) in tests, independently of the code under
// test, so that a fault in the message module cannot hide itself.
#pragma once

#include <cstdint>
#include <string>

struct MsgFile {
  std::string from, to, subject, date;
  uint16_t times_read = 0, dest_node = 0, orig_node = 0, cost = 0;
  uint16_t orig_net = 0, dest_net = 0, reply_to = 0, attr = 0, next_reply = 0;
  std::string text;        // up to the first NUL (or the end of the file)
  bool nul_ended = false;  // the text was ended by a NUL byte
};

namespace msgfile {

// Where the header keeps the attribute word that a received mark changes.
// Written out here rather than taken from the message module, so that the
// tests pin the stored offset on their own.
inline constexpr size_t kAttrAt = 186;

inline void put_field(std::string& out, const std::string& s, size_t width) {
  std::string f = s.substr(0, width - 1);
  f.resize(width, '\0');
  out += f;
}

inline void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

inline std::string get_field(const std::string& b, size_t at, size_t width) {
  std::string f = b.substr(at, width);
  size_t nul = f.find('\0');
  return nul == std::string::npos ? f : f.substr(0, nul);
}

}  // namespace msgfile

// The bytes of a stored message; the text is written as given, then a NUL.
inline std::string make_msg(const MsgFile& m) {
  using namespace msgfile;
  std::string out;
  put_field(out, m.from, 36);
  put_field(out, m.to, 36);
  put_field(out, m.subject, 72);
  put_field(out, m.date.empty() ? "22 Dec 26  04:00:00" : m.date, 20);
  put16(out, m.times_read);
  put16(out, m.dest_node);
  put16(out, m.orig_node);
  put16(out, m.cost);
  put16(out, m.orig_net);
  put16(out, m.dest_net);
  out += std::string(8, '\0');
  put16(out, m.reply_to);
  put16(out, m.attr);
  put16(out, m.next_reply);
  out += m.text;
  out += '\0';
  return out;
}

// Takes a stored message apart; a file shorter than its header gives an
// empty record with from set to "<short>".
// A player's message to the test node's system (2:250/1), from node
// 250/`from_node`, as the black-box tests put one in the netmail area.
inline std::string player_msg(const std::string& from,
                              const std::string& subject, uint16_t from_node,
                              const std::string& text) {
  MsgFile m;
  m.from = from;
  m.to = "Velmorant";
  m.subject = subject;
  m.orig_net = m.dest_net = 250;
  m.orig_node = from_node;
  m.dest_node = 1;
  m.text = text;
  return make_msg(m);
}

inline MsgFile parse_msg(const std::string& b) {
  using namespace msgfile;
  MsgFile m;
  if (b.size() < 190) {
    m.from = "<short>";
    return m;
  }
  m.from = get_field(b, 0, 36);
  m.to = get_field(b, 36, 36);
  m.subject = get_field(b, 72, 72);
  m.date = get_field(b, 144, 20);
  m.times_read = get16(b, 164);
  m.dest_node = get16(b, 166);
  m.orig_node = get16(b, 168);
  m.cost = get16(b, 170);
  m.orig_net = get16(b, 172);
  m.dest_net = get16(b, 174);
  m.reply_to = get16(b, 184);
  m.attr = get16(b, kAttrAt);
  m.next_reply = get16(b, 188);
  std::string rest = b.substr(190);
  size_t nul = rest.find('\0');
  m.nul_ended = nul != std::string::npos;
  m.text = m.nul_ended ? rest.substr(0, nul) : rest;
  return m;
}
