// What a run shows its user: directory lines on standard output and
// messages on standard error. The policy lives here; the platform only
// writes the bytes.
#ifndef ZIPCATALOG_APP_CONSOLE_H_
#define ZIPCATALOG_APP_CONSOLE_H_

#include <string>
#include <string_view>

#include "archive/archive_writer.h"
#include "platform/platform.h"

class Console {
 public:
  using StandardStream = platform::Platform::StandardStream;

  // Directory lines are escaped where control characters would act: on a
  // terminal.
  explicit Console(platform::Platform& os);

  // Writes nothing more to |stream|, which is the archive itself.
  void SetAside(StandardStream stream);

  // Writes |line| on standard output as it is. Returns the first failure
  // standard output met, whichever call met it: a line may be lost before
  // a later call learns of it.
  platform::Result PrintLine(const std::string& line);

  // Writes a directory line. The first failure of standard output is said
  // once, and no line is written after it.
  void PrintDirectoryLine(const std::string& line);

  // Writes "zipcatalog: " and |message| on standard error as one line, with
  // control characters escaped, after the directory lines already printed.
  // Never fails the run.
  void Report(const std::string& message);

  // Writes "zipcatalog: ", |first| and |second| on standard error without
  // taking memory, for when there is none: into room kept for it, cut to
  // fit, control characters shown as '?'.
  void ReportWithoutMemory(std::string_view first, std::string_view second);

  // Reports |path| with why the writer's last operation failed.
  void ReportWriterFailure(const std::string& path,
                           const ArchiveWriter& writer);

  // Reports, as ReportWriterFailure does, why the archive could not be
  // taken, which must reach the user whichever stream is the archive: where
  // standard error is set aside, on standard output, which holds no
  // directory line yet; where both are, nowhere.
  void ReportRefusal(const std::string& path, const ArchiveWriter& writer);

  // Writes out what standard output holds and says its first failure, once.
  void Finish();

  // Whether standard output failed; the listing on it is then incomplete.
  bool output_failed() const { return output_failed_; }

 private:
  bool IsSetAside(StandardStream stream) const {
    return set_aside_[static_cast<int>(stream)];
  }
  // "zipcatalog: " and |message|, escaped, on |stream|.
  void WriteMessage(StandardStream stream, const std::string& message);
  // |path| and why the writer's last operation failed.
  std::string DescribeWriterFailure(const std::string& path,
                                    const ArchiveWriter& writer);
  // Writes out standard output; returns its first failure.
  platform::Result Flush();
  void NoteOutputError(const platform::Result& failure);
  void ReportOutputFailure(const platform::Result& failure);

  platform::Platform& os_;
  bool escape_lines_;
  // Where '\' separates paths it is no part of a name, and needs no escape.
  bool escape_backslash_;
  bool set_aside_[2] = {false, false};
  platform::Result output_error_;
  bool output_failed_ = false;
  std::string urgent_message_;
};

#endif  // ZIPCATALOG_APP_CONSOLE_H_
