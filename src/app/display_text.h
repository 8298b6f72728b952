// Names as they can be shown on a terminal or in a one-line message.
#ifndef ZIPCATALOG_APP_DISPLAY_TEXT_H_
#define ZIPCATALOG_APP_DISPLAY_TEXT_H_

#include <string>

// |text| with its control characters escaped: bytes below 0x20 and 0x7F as
// \n, \t, \r or \xHH, the C1 controls U+0080 to U+009F of UTF-8 as \uHHHH,
// and, where |escape_backslash|, the backslash as \\ so that every escape
// reads one way. Everything else, legacy bytes included, is kept.
std::string escape_for_display(const std::string& text, bool escape_backslash);

#endif  // ZIPCATALOG_APP_DISPLAY_TEXT_H_
