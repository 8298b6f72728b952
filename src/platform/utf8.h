// Reading UTF-8, shared by the platforms that convert names.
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

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_UTF8_H_
