// The POSIX conversion of names into the forms an archive stores them in.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

TEST(PosixArchiveNameTest, UnicodeAndLegacyNamesInBothForms) {
  const struct {
    const char* what;
    std::string native;
    std::string ansi;
    // Expected true where the ansi form has '?' for a character with no ansi byte; the first case
    // keeps false because its '?' is in the native name itself.
    bool ansi_lossy;
    std::string utf8;  // empty: the native name itself
    // When false, only ansi and ansi_lossy are checked and name.utf8 is left unexamined.
    bool has_utf8;
  } cases[] = {
      {"ASCII with '?' and '_'", "a?b_c", "a?b_c", false, "", true},
      {"Cyrillic", "\xD0\x94\xD0\xB0", "\xC4\xE0", false, "", true},
      {"Ukrainian", "\xD0\x86\xD1\x97", "\xB2\xBF", false, "", true},
      {"ellipsis", "a\xE2\x80\xA6", "a\x85", false, "", true},
      {"German", "M\xC3\xBCller", "M?ller", true, "", true},
      {"CJK", "\xE7\x85\xA7\xE7\x89\x87", "??", true, "", true},
      {"emoji", "\xF0\x9F\x98\x80.txt", "?.txt", true, "", true},
      {"Greek", "\xCE\xB1\xCE\xB2", "??", true, "", true},
      {"legacy Windows-1251", "\xCF\xF0\xE8\xB2", "\xCF\xF0\xE8\xB2", false,
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\x86", true},
      {"legacy with a byte Windows-1251 leaves undefined", "a\x98",
       "a\x98", false, "", false},
  };
  Platform& os = Native();
  // One ArchiveName is reused for every case, so each check depends on this call having set the
  // fields it reads.
  ArchiveName name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os.ToArchiveName(c.native, &name);
    EXPECT_EQ(c.ansi, name.ansi);
    EXPECT_EQ(c.ansi_lossy, name.ansi_lossy);
    EXPECT_EQ(c.has_utf8, name.has_utf8);
    if (c.has_utf8) {
      // The native bytes are expected unless the case gives a utf8 form of its own, as the legacy
      // Windows-1251 case does.
      EXPECT_EQ(c.utf8.empty() ? c.native : c.utf8, name.utf8);
    }
  }
}

}  // namespace
}  // namespace platform
