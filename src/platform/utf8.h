// Reading and writing UTF-8, shared by the platforms that convert names.
#ifndef ZIPCATALOG_PLATFORM_UTF8_H_
#define ZIPCATALOG_PLATFORM_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Decodes the sequence at |text|[*at] into |*code_point| and moves |*at|
// past it. A byte that starts no complete sequence, an overlong form or a
// value past U+10FFFF yields false, with |*at| moved past that byte alone.
// Surrogates decode as themselves: a Windows name may hold one alone.
inline bool DecodeUtf8(const std::string& text, size_t* at,
                       uint32_t* code_point) {
  auto lead = static_cast<unsigned char>(text[(*at)++]);
  size_t follow;
  uint32_t decoded;
  if (lead < 0x80) {
    *code_point = lead;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    decoded = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    decoded = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    decoded = lead & 0x07;
  } else {
    return false;
  }
  size_t end = *at + follow;
  if (end > text.size()) return false;
  for (size_t k = *at; k < end; ++k) {
    auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return false;
    decoded = (decoded << 6) | (next & 0x3F);
  }
  if ((follow == 2 && decoded < 0x800) ||
      (follow == 3 && decoded < 0x10000) || decoded > 0x10FFFF) {
    return false;
  }
  *at = end;
  *code_point = decoded;
  return true;
}


// Appends |length| UTF-16 code units, the i-th being |unit_at|(i), to
// |*utf8|. Windows names need not be valid UTF-16: a lone surrogate becomes
// a three-byte sequence of its own, which DecodeUtf8 reads back as itself,
// so that every listed name converts back to the same UTF-16.
template <typename UnitAt>
void AppendUtf16AsUtf8(UnitAt unit_at, size_t length, std::string* utf8) {
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = unit_at(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      utf8->push_back(static_cast<char>(c));
      continue;
    }
    if (c < 0x800) {
      utf8->push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      utf8->push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      utf8->push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    utf8->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_UTF8_H_
