// golden.h: expected file bytes written out by hand in tests, apart from
// the code under test: little-endian integers and 16-byte name fields.
#pragma once

#include <cstdint>
#include <string>

namespace golden {

inline std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A name of at most 15 characters, its NUL and zeros to 16 bytes.
inline std::string name16(const std::string& s) {
  std::string f = s.substr(0, 15);
  f.resize(16, '\0');
  return f;
}

}  // namespace golden
