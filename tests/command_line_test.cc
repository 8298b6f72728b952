#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kUnset = -1;

TEST(CommandLineTest, OptionsBeforeTheSourceOnlyWithThreeArgumentsOrMore) {
  const std::string kRange =
      ": the number of workers is a whole number from 0 to 1024";
  const struct {
    std::vector<std::string> arguments;  // after the program's name
    // Where usable: the source, the archive and the workers asked for.
    const char* source;
    const char* archive;
    int workers;
    // Where not: what is said before the usage, empty for the usage alone.
    std::string problem;
  } cases[] = {
      {{"src", "out.zip"}, "src", "out.zip", kUnset, ""},
      {{"src", "out.zip", "extra"}, "src", "out.zip", kUnset, ""},
      {{"-j", "4", "src", "out.zip"}, "src", "out.zip", 4, ""},
      {{"-j4", "src", "out.zip"}, "src", "out.zip", 4, ""},
      {{"--jobs=4", "src", "out.zip"}, "src", "out.zip", 4, ""},
      {{"--jobs", "4", "src", "out.zip"}, "src", "out.zip", 4, ""},
      {{"-j0", "src", "out.zip"}, "src", "out.zip", 0, ""},
      {{"-j", "1024", "src", "out.zip"}, "src", "out.zip", 1024, ""},
      {{"-j007", "src", "out.zip"}, "src", "out.zip", 7, ""},
      // The last one asked counts.
      {{"-j2", "--jobs=6", "src", "out.zip"}, "src", "out.zip", 6, ""},
      // Two arguments keep their meaning, whatever they look like.
      {{"-j4", "out.zip"}, "-j4", "out.zip", kUnset, ""},
      {{"--", "out.zip"}, "--", "out.zip", kUnset, ""},
      {{"--bogus", "out.zip"}, "--bogus", "out.zip", kUnset, ""},
      // "--" ends the options; "-" is a source; options stop at the source.
      {{"--", "-j4", "out.zip"}, "-j4", "out.zip", kUnset, ""},
      {{"-j1", "--", "-src", "out.zip"}, "-src", "out.zip", 1, ""},
      {{"-", "out.zip", "-j4"}, "-", "out.zip", kUnset, ""},
      {{"src", "-j4", "out.zip"}, "src", "-j4", kUnset, ""},
      // Too few left for a source and an archive.
      {{}, nullptr, nullptr, kUnset, ""},
      {{"src"}, nullptr, nullptr, kUnset, ""},
      {{"-j4", "--", "out.zip"}, nullptr, nullptr, kUnset, ""},
      {{"-j", "4", "src"}, nullptr, nullptr, kUnset, ""},
      // Values that are not a whole number from 0 to 1024.
      {{"-j", "1025", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "-j 1025" + kRange},
      {{"-j99999999999999999999999", "src", "out.zip"}, nullptr, nullptr,
       kUnset, "-j99999999999999999999999" + kRange},
      {{"--jobs=-1", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "--jobs=-1" + kRange},
      {{"--jobs=", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "--jobs=" + kRange},
      {{"-j+4", "src", "out.zip"}, nullptr, nullptr, kUnset, "-j+4" + kRange},
      {{"-j", " 4", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "-j  4" + kRange},
      {{"-j4.0", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "-j4.0" + kRange},
      {{"-j=4", "src", "out.zip"}, nullptr, nullptr, kUnset, "-j=4" + kRange},
      // A value left out takes the source's place.
      {{"-j", "src", "out.zip"}, nullptr, nullptr, kUnset, "-j src" + kRange},
      {{"-j2", "-j3", "-j"}, nullptr, nullptr, kUnset,
       "-j: the number of workers is missing"},
      // Anything else that looks like an option, --help among them.
      {{"-x", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "-x: unknown option"},
      {{"--jobs4", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "--jobs4: unknown option"},
      {{"--help", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "--help: unknown option"},
      {{"-j4", "-h", "src", "out.zip"}, nullptr, nullptr, kUnset,
       "-h: unknown option"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"zipcatalog"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(c.arguments));

    const CommandLine command = parse_command_line(arguments);

    EXPECT_EQ(c.source != nullptr, command.usable);
    EXPECT_EQ(c.problem, command.problem);
    if (!c.source) continue;
    EXPECT_EQ(c.source, command.source_dir);
    EXPECT_EQ(c.archive, command.archive);
    if (c.workers == kUnset) {
      EXPECT_FALSE(command.wanted_workers.has_value());
    } else {
      EXPECT_EQ(static_cast<size_t>(c.workers), command.wanted_workers);
    }
  }
}

TEST(CommandLineTest, NoArgumentsAtAll) {
  EXPECT_FALSE(parse_command_line({}).usable);
}

}  // namespace
