// Byte-level facts about names, shared by every layer.
#ifndef ZIPCATALOG_PLATFORM_TEXT_H_
#define ZIPCATALOG_PLATFORM_TEXT_H_

#include <string_view>

namespace platform {

// Whether every byte of |text| is ASCII. One pass with no early exit, which
// the compiler vectorizes: most names are short and ASCII throughout.
inline bool IsAscii(std::string_view text) {
  unsigned char found = 0;
  for (char c : text) found |= static_cast<unsigned char>(c);
  return (found & 0x80) == 0;
}

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_TEXT_H_
