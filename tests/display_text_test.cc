#include "app/display_text.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayTextTest, EscapesWhatWouldActOnATerminalOrSplitALine) {
  const struct {
    const char* text;
    bool escape_backslash;
    const char* shown;
  } cases[] = {
      {"plain name.txt", true, "plain name.txt"},
      {"a\nzipcatalog: b", true, "a\\nzipcatalog: b"},
      {"tab\there\r", true, "tab\\there\\r"},
      {"\x1b[2J", true, "\\x1b[2J"},
      {"del\x7f", true, "del\\x7f"},
      {"back\\slash", true, "back\\\\slash"},
      // Where '\' separates paths it is shown as it is.
      {"C:\\dir\\a\nb", false, "C:\\dir\\a\\nb"},
      // C1 controls in UTF-8, and the letters around them kept.
      {"\xc2\x9b" "2J \xc2\x80", true, "\\u009b2J \\u0080"},
      {"\xd0\x9f\xd1\x80\xd0\xb8", true, "\xd0\x9f\xd1\x80\xd0\xb8"},
      // Legacy Windows-1251 bytes are letters, not controls.
      {"\xcf\xf0\x9b", true, "\xcf\xf0\x9b"},
      {"ends in \xc2", true, "ends in \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, escape_for_display(c.text, c.escape_backslash))
        << c.text;
  }
}

}  // namespace
