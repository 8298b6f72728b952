/*
 * Escapes control characters in a name so it can be shown safely. A first pass looks for the first
 * byte that needs escaping; if there is none, the text is returned as it is. Otherwise the clean
 * prefix is copied, and the rest is rewritten one byte at a time.
 */
#include "app/display_text.h"

#include <cstdio>

namespace {

// Bytes from 0x80 up pass here, so legacy encodings are kept; only the two-byte C1 form is caught,
// by is_c1_control.
bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The UTF-8 form of U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
bool is_c1_control(const std::string& text, size_t at) {
  // A lone 0xC2 as the last byte has no second byte to read, so it is kept as it is.
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80;
}

}  // namespace

std::string escape_for_display(const std::string& text, bool escape_backslash) {
  size_t at = 0;
  // Most names hold nothing to escape and are returned as they are.
  while (at < text.size() &&
         !needs_escape(static_cast<unsigned char>(text[at])) &&
         !is_c1_control(text, at) && !(escape_backslash && text[at] == '\\')) {
    ++at;
  }
  if (at == text.size()) return text;

  std::string shown(text, 0, at);
  char escape[8];
  for (; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\\' && escape_backslash) {
      shown += "\\\\";
    } else if (needs_escape(byte)) {
      // For example, 0x1B becomes "\x1b"; four characters and the NUL fit in escape[8].
      std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
      shown += escape;
    } else if (is_c1_control(text, at)) {
      ++at;
      std::snprintf(escape, sizeof(escape), "\\u%04x",
                    static_cast<unsigned char>(text[at]));
      shown += escape;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}
