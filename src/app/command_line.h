// What the arguments of a run ask for.
#ifndef ZIPCATALOG_APP_COMMAND_LINE_H_
#define ZIPCATALOG_APP_COMMAND_LINE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The most workers -j N and --jobs=N may ask for.
constexpr size_t kMostWantedWorkers = 1024;

// A catalogue's source, archive and options, or why the arguments give
// none.
struct CommandLine {
  bool usable = false;
  // What is wrong where the arguments cannot be used; empty where the
  // usage alone tells it (too few arguments).
  std::string problem;
  std::string source_dir;
  std::string archive;
  // As -j N or --jobs=N ask, the last of them counting; unset, the walk
  // chooses.
  std::optional<size_t> wanted_workers;
};

// Reads |arguments|, the program's name first. Options come only before
// SOURCE_DIR, and only where three or more arguments follow the name, so
// that a call with a source and an archive alone keeps its meaning
// whatever they look like; "--" ends them, and "-" is a source. Arguments
// after the archive are ignored.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

#endif  // ZIPCATALOG_APP_COMMAND_LINE_H_
