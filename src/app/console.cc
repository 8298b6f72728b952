/*
 * Sends the run's output lines and its prefixed messages through the platform, and tracks which
 * standard streams are set aside and whether output has failed. Messages are always escaped for
 * display; directory lines are escaped only when output is a terminal. Each message flushes
 * standard output first. The first output error is kept and returned by every later print or
 * flush, while an interruption instead abandons standard output without a word. The out-of-memory
 * message is built in room reserved at construction.
 */
#include "app/console.h"

#include "app/display_text.h"

namespace {

constexpr char kPrefix[] = "zipcatalog: ";
constexpr size_t kUrgentMessageRoom = 4096;

}  // namespace

Console::Console(platform::Platform& os)
    : os_(os),
      escape_lines_(os.OutputIsTerminal()),
      escape_backslash_(!os.IsPathTerminator('\\')) {
  // Reserved here so that ReportWithoutMemory can later build its message without growing the
  // string.
  urgent_message_.reserve(kUrgentMessageRoom);
}

void Console::SetAside(StandardStream stream) {
  set_aside_[static_cast<int>(stream)] = true;
}

platform::Result Console::PrintLine(const std::string& line) {
  if (IsSetAside(StandardStream::kOutput)) return platform::Result::Ok();
  platform::Result written = os_.WriteLine(StandardStream::kOutput, line);
  if (!written.ok()) NoteOutputError(written);
  // Returns the first error noted rather than this write's result, so once output has failed every
  // later call reports failure.
  return output_error_;
}

void Console::PrintDirectoryLine(const std::string& line) {
  // Once a failure has been reported, directory lines are dropped, so that no more writes are
  // tried.
  if (output_failed_) return;
  platform::Result printed = PrintLine(
      escape_lines_ ? escape_for_display(line, escape_backslash_) : line);
  if (!printed.ok()) ReportOutputFailure(printed);
}

void Console::Report(const std::string& message) {
  if (IsSetAside(StandardStream::kError)) return;
  WriteMessage(StandardStream::kError, message);
}

void Console::WriteMessage(StandardStream stream, const std::string& message) {
  // Directory lines already printed come first when both go to one place.
  Flush();
  os_.WriteLine(stream,
                kPrefix + escape_for_display(message, escape_backslash_));
}

void Console::ReportWithoutMemory(std::string_view first,
                                  std::string_view second) {
  if (IsSetAside(StandardStream::kError)) return;
  Flush();
  // Within the room reserved, the string is never reallocated.
  urgent_message_.assign(kPrefix);
  // Each part is cut to the room left: with a capacity of 4096 and the 12-byte prefix, at most
  // 4084 bytes of the two parts are kept.
  for (std::string_view part : {first, second}) {
    size_t room = urgent_message_.capacity() - urgent_message_.size();
    urgent_message_.append(part.data(), part.size() < room ? part.size() : room);
  }
  // Control bytes become '?' in place instead of passing through escape_for_display, which builds
  // a new string.
  for (char& c : urgent_message_) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  os_.WriteLine(StandardStream::kError, urgent_message_);
}

void Console::ReportWriterFailure(const std::string& path,
                                  const ArchiveWriter& writer) {
  Report(DescribeWriterFailure(path, writer));
}

void Console::ReportRefusal(const std::string& path,
                            const ArchiveWriter& writer) {
  // Standard error comes first; if it is set aside, the refusal goes to standard output, and if
  // both are, it goes nowhere.
  for (StandardStream stream :
       {StandardStream::kError, StandardStream::kOutput}) {
    if (!IsSetAside(stream)) {
      WriteMessage(stream, DescribeWriterFailure(path, writer));
      return;
    }
  }
}

std::string Console::DescribeWriterFailure(const std::string& path,
                                           const ArchiveWriter& writer) {
  std::string reason = describe_writer_error(writer.last_error);
  if (!writer.last_system_error.ok()) {
    reason += ": " + os_.Describe(writer.last_system_error);
  }
  return path + ": " + reason;
}

void Console::Finish() {
  platform::Result flushed = Flush();
  if (!flushed.ok()) ReportOutputFailure(flushed);
}

platform::Result Console::Flush() {
  if (IsSetAside(StandardStream::kOutput)) return platform::Result::Ok();
  platform::Result flushed = os_.FlushStandardOutput();
  if (!flushed.ok()) NoteOutputError(flushed);
  return output_error_;
}

void Console::NoteOutputError(const platform::Result& failure) {
  if (failure.kind == platform::ErrorKind::kInterrupted) {
    // The user stopped the run while standard output waited (a pipe nobody
    // reads): it is given up, unsaid, so that the archive can be finished.
    SetAside(StandardStream::kOutput);
    os_.AbandonStandardOutput();
    output_failed_ = true;
    return;
  }
  // Only the first failure is kept; later ones leave it as it is.
  if (output_error_.ok()) output_error_ = failure;
}

void Console::ReportOutputFailure(const platform::Result& failure) {
  // Output_failed_ is also set by an interruption, so that case stays silent here.
  if (output_failed_) return;
  output_failed_ = true;
  Report("standard output: " + os_.Describe(failure));
}
