#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "writer_test_util.h"

namespace {

// Runs the name routine over a copy of |name| and leaves what it made of
// the bytes in |*converted|.
int Prepare(const std::string& name, std::string* converted) {
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int accepted = prepare_entry_name(buffer.data());
  *converted = std::string(buffer.data(), name.size());
  return accepted;
}

}  // namespace

// Only a leading '/' is refused. In CP866, which a name is stored in only
// where it has no UTF-8 form or CP866 holds it, a ':', a '\\' or a control
// byte, from the name or from the table, is stored as '_'.
TEST(EntryNames, RefusesALeadingSlashAndStoresNoUnsafeByte) {
  const struct {
    const char* name;
    int accepted;
    const char* converted;
  } cases[] = {
      {"", 1, ""},
      {"/abc", 0, "/abc"},
      {"dir\\file", 1, "dir_file"},
      {"c:x", 1, "c_x"},
      {"::", 1, "__"},
      {"tab\tescape\x1b" "del\x7F", 1, "tab_escape_del_"},
      {"plain name.txt", 1, "plain name.txt"},
      {"sub/", 1, "sub/"},
      {"sub/inner/file", 1, "sub/inner/file"},
      {"\xC0\xE0\xA8\xB8", 1, "\x80\xA0\xF0\xF1"},
      // '…' is given as ':', '•', '§' and '¶' as control bytes; 0x98 as '_'.
      {"report\x85\x98.txt", 1, "report__.txt"},
      {"bell\x95\x98.txt", 1, "bell__.txt"},
      {"\xA7\xB6", 1, "__"},
      // In a long name, a byte to check or convert is found wherever it
      // lies.
      {"0123456789abcdef/ghijklmnopqrstu", 1, "0123456789abcdef/ghijklmnopqrstu"},
      {"01234567\\9abcdefgh", 1, "01234567_9abcdefgh"},
      {"0123456789abcde:", 1, "0123456789abcde_"},
      {"0123456789abcdefgh:", 1, "0123456789abcdefgh_"},
      {"01234567\xC0" "bcdefgh\xE0" "ij", 1, "01234567\x80" "bcdefgh\xA0" "ij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.name));
    std::string converted;
    EXPECT_EQ(c.accepted, Prepare(c.name, &converted));
    EXPECT_EQ(Hex(c.converted), Hex(converted));
  }
}

TEST(EntryNames, PrintableAsciiIsKept) {
  std::string ascii;
  for (int byte = 0x20; byte < 0x7F; ++byte) {
    if (byte != '\\' && byte != ':') ascii += static_cast<char>(byte);
  }
  std::string converted;
  EXPECT_EQ(1, Prepare(ascii, &converted));
  EXPECT_EQ(Hex(ascii), Hex(converted));
}

// Windows-1251 in, CP866 out: a few bytes of every row from 0x80 up.
TEST(EntryNames, HighBytesBecomeCp866) {
  const unsigned char pairs[][2] = {
      {0x80, 0x5F}, {0x82, 0x27}, {0x84, 0x22}, {0x86, 0xC5}, {0x87, 0xD8},
      {0x89, 0x25}, {0x8B, 0x3C}, {0x8F, 0x5F},
      {0x91, 0x27}, {0x93, 0x22}, {0x95, 0x07}, {0x96, 0x2D}, {0x99, 0x54},
      {0x9B, 0x3E}, {0x9F, 0x5F},
      {0xA0, 0xFF}, {0xA1, 0xF6}, {0xA2, 0xF7}, {0xA4, 0xFD}, {0xA6, 0xB3},
      {0xA7, 0x15}, {0xA9, 0x63}, {0xAA, 0xF2}, {0xAC, 0xBF}, {0xAE, 0x52},
      {0xAF, 0xF4},
      {0xB0, 0xF8}, {0xB1, 0x2B}, {0xB5, 0xE7}, {0xB6, 0x14}, {0xB7, 0xFA},
      {0xB9, 0xFC}, {0xBA, 0xF3}, {0xBB, 0x3E}, {0xBF, 0xF5},
      {0xC1, 0x81}, {0xCF, 0x8F},
      {0xD0, 0x90}, {0xDF, 0x9F},
      {0xE1, 0xA1}, {0xEF, 0xAF},
      {0xF0, 0xE0}, {0xFF, 0xEF},
  };
  for (const auto& pair : pairs) {
    std::string converted;
    const std::string in(1, static_cast<char>(pair[0]));
    EXPECT_EQ(pair[1], ansi_to_oem_table[pair[0]]) << Hex(in);
    // The control bytes of '•', '§' and '¶' are stored as '_'.
    const unsigned char stored = pair[1] < 0x20 ? '_' : pair[1];
    EXPECT_EQ(1, Prepare(in, &converted)) << Hex(in);
    EXPECT_EQ(Hex(&stored, 1), Hex(converted)) << "from " << Hex(in);
  }
}

// The names CP866 cannot hold faithfully and safely: a character the table
// gives as '_', as ':' or as a control byte, wherever it lies. Its ASCII
// look-alikes, and ASCII itself, it holds.
TEST(EntryNames, Cp866CannotHoldWhatTheTableLosesOrMakesUnsafe) {
  const struct {
    const char* what;
    std::string ansi;
    bool cannot_hold;
  } cases[] = {
      {"ASCII with '?' and '_'", "a?_b", false},
      {"Cyrillic and Ё", "\xC0\xE0\xA8\xB8", false},
      {"look-alikes: dashes, guillemets, quotes", "\x96\x97\xAB\xBB\x84", false},
      {"CP866 look-alikes: µ, †, ¬", "\xB5\x86\xAC", false},
      {"І, given as '_'", "x\xB2", true},
      {"ґ, given as '_'", "\xB4y", true},
      {"0x98, undefined", "\x98", true},
      {"…, given as ':'", "a\x85" "b", true},
      {"•, given as 0x07", "\x95", true},
      {"§, given as 0x15", "\xA7", true},
      {"¶, given as 0x14", "\xB6", true},
      {"past a long ASCII run", std::string(1000, 'a') + "\xB2", true},
      {"':', legal on Linux", "a:b", true},
      {"'\\', legal on Linux", "a\\b", true},
      {"a tab", "a\tb", true},
      {"DEL", "\x7F", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cannot_hold, cp866_cannot_hold(c.ansi.data(), c.ansi.size()))
        << c.what;
  }
}

// A UTF-8 name is kept as it is: one holding a byte that no stored name
// holds, which append_utf8_entry_name replaces, is refused.
TEST(EntryNames, Utf8NamesAreCheckedButNotConverted) {
  const struct {
    std::string name;
    int accepted;
  } cases[] = {
      {"caf\xC3\xA9/M\xC3\xBCller.txt", 1},
      {"\xE2\x80\xA6", 1},
      {"a\xEF\xBC\x9A" "b", 1},
      {"/\xC3\xA9", 0},
      {"\xC3\xA9:x", 0},
      {"\xC3\xA9\\x", 0},
      {"\xC3\xA9\tx", 0},
      {"\xC3\xA9\x7F", 0},
  };
  for (const auto& c : cases) {
    std::string buffer = c.name;
    EXPECT_EQ(c.accepted, prepare_entry_name(&buffer[0], NameEncoding::kUtf8))
        << Hex(c.name);
    if (c.accepted) {
      EXPECT_EQ(Hex(c.name), Hex(buffer));
    }
  }
}

// Names stored in UTF-8 hold the fullwidth forms of ':' and '\\', and the
// Control Pictures of control characters; the rest of the name stays.
TEST(EntryNames, Utf8FormsOfWhatNoStoredNameHolds) {
  const struct {
    std::string name;
    std::string stored;
  } cases[] = {
      {"plain", "plain"},
      {"a:b", "a\xEF\xBC\x9A" "b"},
      {"::", "\xEF\xBC\x9A\xEF\xBC\x9A"},
      {"a\\b", "a\xEF\xBC\xBC" "b"},
      {"system-systemd\\x2dcryptsetup.slice",
       "system-systemd\xEF\xBC\xBC" "x2dcryptsetup.slice"},
      {"Dpkg::Arch.3perl.gz",
       "Dpkg\xEF\xBC\x9A\xEF\xBC\x9A" "Arch.3perl.gz"},
      {"M\xC3\xBC:\tx", "M\xC3\xBC\xEF\xBC\x9A\xE2\x90\x89x"},
      {"\x01", "\xE2\x90\x81"},
      {"\x1B[2J", "\xE2\x90\x9B[2J"},
      {"\x1F", "\xE2\x90\x9F"},
      {"\x7F", "\xE2\x90\xA1"},
  };
  for (const auto& c : cases) {
    std::string stored = "dir/";
    append_utf8_entry_name(c.name, &stored);
    EXPECT_EQ(Hex("dir/" + c.stored), Hex(stored)) << Hex(c.name);
    EXPECT_EQ(1, prepare_entry_name(&stored[0], NameEncoding::kUtf8));
  }
}

// Names are compared as readers show them: CP866 decoded, UTF-8 as it is.
TEST(EntryNames, ShownNames) {
  const struct {
    std::string stored;
    NameEncoding encoding;
    std::string shown;
  } cases[] = {
      {"plain_", NameEncoding::kWindows1251, "plain_"},
      // "Привет", and the box-drawing cross that '†' is given as.
      {"\x8F\xE0\xA8\xA2\xA5\xE2", NameEncoding::kWindows1251,
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\xC5", NameEncoding::kWindows1251, "\xE2\x94\xBC"},
      {"\xF0\xFC\xFF", NameEncoding::kWindows1251,
       "\xD0\x81\xE2\x84\x96\xC2\xA0"},
      {"\xE2\x94\xBC", NameEncoding::kUtf8, "\xE2\x94\xBC"},
  };
  for (const auto& c : cases) {
    std::string shown;
    append_shown_entry_name(c.stored, c.encoding, &shown);
    EXPECT_EQ(Hex(c.shown), Hex(shown)) << Hex(c.stored);
  }
}
