#include "app/command_line.h"

#include <string_view>

namespace {

// Arguments past the program's name from which options are read.
constexpr size_t kLeastArgumentsWithOptions = 3;

// |text| as a whole number of workers, or unset where it is anything else:
// an empty text, a sign, a space, or a number past the most.
std::optional<size_t> workers_in(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t workers = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    workers = workers * 10 + static_cast<size_t>(digit - '0');
    if (workers > kMostWantedWorkers) return std::nullopt;
  }
  return workers;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine command;
  size_t next = 1;
  const bool options = arguments.size() > kLeastArgumentsWithOptions;
  while (options && next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument == "--") {
      next += 1;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    next += 1;
    // The value, and the option and value as they were typed.
    std::string value;
    std::string typed = argument;
    if (argument == "-j" || argument == "--jobs") {
      if (next == arguments.size()) {
        command.problem = argument + ": the number of workers is missing";
        return command;
      }
      value = arguments[next++];
      typed += " " + value;
    } else if (argument.compare(0, 2, "-j") == 0) {
      value = argument.substr(2);
    } else if (argument.compare(0, 7, "--jobs=") == 0) {
      value = argument.substr(7);
    } else {
      command.problem = argument + ": unknown option";
      return command;
    }
    command.wanted_workers = workers_in(value);
    if (!command.wanted_workers) {
      command.problem =
          typed + ": the number of workers is a whole number from 0 to " +
          std::to_string(kMostWantedWorkers);
      return command;
    }
  }
  if (arguments.size() < next + 2) return command;
  command.source_dir = arguments[next];
  command.archive = arguments[next + 1];
  command.usable = true;
  return command;
}
