// The platform on Windows: the wide (UTF-16) calls for everything on disk,
// under paths in the \\?\ form that mean exactly the names listed, and
// the archive written through its handle; the console's own wide output
// where a standard stream is a console. Names inside the program are UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/errno_kind.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Results carry either a Win32 error code or a runtime errno value. Windows
// leaves bit 29 of error codes to applications; it marks the errno values,
// so that Describe() asks the right source for the wording.
constexpr int kRuntimeErrorFlag = 1 << 29;

// The code page archive names are converted from, whatever the system's.
constexpr UINT kArchiveNameCodePage = 1251;

// FILETIME counts 100-nanosecond intervals from 1601-01-01 UTC.
constexpr uint64_t kIntervalsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
// The runtime's local time stops at 3000-12-31 23:59:59 UTC.
constexpr int64_t kLastLocalTime = 32535215999;

Result FromWin32Error(DWORD error) {
  auto code = static_cast<int>(error);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
      return Result::Error(ErrorKind::kNotFound, code);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Result::Error(ErrorKind::kAccessDenied, code);
    case ERROR_FILENAME_EXCED_RANGE:
      return Result::Error(ErrorKind::kNameTooLong, code);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Result::Error(ErrorKind::kNoSpace, code);
    default:
      return Result::Error(ErrorKind::kOther, code);
  }
}

Result LastWin32Error() { return FromWin32Error(GetLastError()); }

// FindFirstFileExW reports a pattern that matched nothing as "file not
// found", which is no failure of the listing.
Result FromListingError(DWORD error) {
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) {
    return Result::Error(ErrorKind::kNoMatch, static_cast<int>(error));
  }
  return FromWin32Error(error);
}

Result RuntimeError(int error) {
  return Result::Error(KindOfErrno(error), error | kRuntimeErrorFlag);
}


// Windows names are UTF-16 that need not be valid: a lone surrogate becomes
// a three-byte sequence of its own, so that every listed name converts back
// to the same UTF-16 and opens the same file.
void AppendUtf8(const wchar_t* text, size_t length, std::string* utf8) {
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      utf8->push_back(static_cast<char>(c));
      continue;
    }
    if (c < 0x800) {
      utf8->push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      utf8->push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      utf8->push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    utf8->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToUtf8(const wchar_t* text, size_t length) {
  std::string utf8;
  utf8.reserve(length);
  AppendUtf8(text, length, &utf8);
  return utf8;
}

// The code point at |*at| in UTF-8 as AppendUtf8 writes it, moving |*at|
// past it; a byte that starts no complete sequence reads as U+FFFD.
uint32_t NextCodePoint(const std::string& text, size_t* at) {
  uint32_t code_point;
  return DecodeUtf8(text, at, &code_point) ? code_point : 0xFFFD;
}

// Appends |text| from byte |begin| to byte |end| to |wide|.
void AppendUtf16(const std::string& text, size_t begin, size_t end,
                 std::wstring* wide) {
  size_t at = begin;
  while (at < end) {
    uint32_t c = NextCodePoint(text, &at);
    if (c >= 0x10000) {
      wide->push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide->push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide->push_back(static_cast<wchar_t>(c));
    }
  }
}

std::wstring ToUtf16(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  AppendUtf16(text, 0, text.size(), &wide);
  return wide;
}

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if ((c & 0x80) != 0) return false;
  }
  return true;
}

// |wide| in |code_page|, each character the page lacks as its default
// character.
std::string ToCodePage(UINT code_page, DWORD flags, const std::wstring& wide,
                       const char* default_char) {
  if (wide.empty()) return std::string();
  auto length = static_cast<int>(wide.size());
  int needed = WideCharToMultiByte(code_page, flags, wide.data(), length,
                                   nullptr, 0, default_char, nullptr);
  std::string converted(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
  if (needed > 0) {
    WideCharToMultiByte(code_page, flags, wide.data(), length, &converted[0],
                        needed, default_char, nullptr);
  }
  return converted;
}

std::string SystemMessage(DWORD error) {
  wchar_t buffer[512];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, buffer, sizeof(buffer) / sizeof(buffer[0]), nullptr);
  // The system's sentences end in a full stop and a line break; the message
  // they go into goes on after them.
  while (length > 0 && std::wcschr(L" .\r\n", buffer[length - 1]) != nullptr) {
    --length;
  }
  if (length == 0) return "system error " + std::to_string(error);
  return ToUtf8(buffer, length);
}

int64_t SecondsSince1970(const FILETIME& time) {
  uint64_t intervals =
      (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(intervals / kIntervalsPerSecond) -
         kSecondsFrom1601To1970;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity;
  identity.device = information.dwVolumeSerialNumber;
  identity.inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) |
                   information.nFileIndexLow;
  return identity;
}

Result IdentifyHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return LastWin32Error();
  }
  *identity = IdentityOf(information);
  return Result::Ok();
}

bool IsTerminator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The length of the directory part of |path|[0, end): up to and including
// its last separator or drive colon, or 0.
size_t DirectoryLength(const std::string& path, size_t end) {
  while (end > 0 && !IsTerminator(path[end - 1])) --end;
  return end;
}

// What a user typed, made absolute by the Win32 rules (which resolve "..",
// the current directory of a drive, and strip trailing dots and spaces),
// then in the \\?\ form, which reaches past 260 characters and takes every
// name as it stands.
Result ResolveTyped(const std::string& path, std::wstring* resolved) {
  std::wstring typed = ToUtf16(path.empty() ? "." : path);
  DWORD needed = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return LastWin32Error();
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(typed.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return LastWin32Error();
  full.resize(length);
  if (full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0) {
    *resolved = full;
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    *resolved = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *resolved = L"\\\\?\\" + full;
  }
  return Result::Ok();
}

// The archive's file through its handle, so that a failure carries the
// system's own reason: the runtime's stdio under Wine calls a full disk
// "Invalid argument". Nothing is held back here; the writer's buffer
// gathers the writes.
class HandleOutputFile : public OutputFile {
 public:
  explicit HandleOutputFile(HANDLE handle) : handle_(handle) {}
  ~HandleOutputFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  Result Identify(FileIdentity* identity) override {
    return IdentifyHandle(handle_, identity);
  }

  Result Seek(uint64_t position) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    bool moved = SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN);
    return moved ? Result::Ok() : LastWin32Error();
  }

  // WriteFile takes a 32-bit count: a larger write goes out in pieces.
  Result Write(const void* data, size_t length, size_t* written) override {
    DWORD done = 0;
    if (!WriteFile(handle_, data,
                   static_cast<DWORD>(std::min(length, kMaxWritePiece)), &done,
                   nullptr)) {
      return LastWin32Error();
    }
    *written = done;
    return Result::Ok();
  }

  Result Close() override {
    HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return CloseHandle(handle) ? Result::Ok() : LastWin32Error();
  }

 private:
  static constexpr size_t kMaxWritePiece = 1u << 30;

  HANDLE handle_;
};

// Opens |path| for writing, sharing it with readers only, so that a second
// run meets a sharing violation before it can destroy anything; only then
// is a disk file truncated.
Result OpenExclusively(const std::wstring& path,
                       std::unique_ptr<OutputFile>* file) {
  HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return Result::Error(ErrorKind::kInUse);
    }
    return FromWin32Error(error);
  }
  if (GetFileType(opened) == FILE_TYPE_DISK && !SetEndOfFile(opened)) {
    Result failed = LastWin32Error();
    CloseHandle(opened);
    return failed;
  }
  file->reset(new HandleOutputFile(opened));
  return Result::Ok();
}

class Win32Platform : public Platform {
 public:
  std::vector<std::string> Arguments(int argc, char** argv) override {
    // The runtime's argv holds the ANSI code page's best fit of each
    // argument; the command line itself is UTF-16.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return Platform::Arguments(argc, argv);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
      arguments.push_back(ToUtf8(wide[i], std::wcslen(wide[i])));
    }
    LocalFree(wide);
    return arguments;
  }

  void PrepareProcess() override {
    // A drive without its medium fails the call that reaches it, instead of
    // asking in a dialog box that nobody may be there to answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  }

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override {
    std::wstring system_path;
    Result resolved = ResolveTyped(path, &system_path);
    if (!resolved.ok()) return resolved;
    return OpenExclusively(system_path, file);
  }

  // Records come in the enumeration's own order: NTFS lists names sorted,
  // FAT in the order they were created. A link to a directory is listed as
  // a directory, and one to a file as a file that opens as its target.
  Result ListDirectory(const std::string& search_path,
                       std::vector<DirectoryRecord>* records,
                       FileIdentity* identity) override {
    records->clear();
    Result located = SystemPath(search_path, &path_buffer_);
    if (!located.ok()) return located;
    Result listed = Result::Ok();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(path_buffer_.c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      listed = FromListingError(GetLastError());
      if (listed.kind != ErrorKind::kNoMatch) return listed;
    } else {
      do {
        DirectoryRecord record;
        record.name = ToUtf8(found.cFileName, std::wcslen(found.cFileName));
        record.type = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                          ? FileType::kDirectory
                          : FileType::kRegular;
        records->push_back(std::move(record));
      } while (FindNextFileW(search, &found));
      DWORD error = GetLastError();
      FindClose(search);
      if (error != ERROR_NO_MORE_FILES) {
        records->clear();
        return FromWin32Error(error);
      }
    }
    Result identified = IdentifyListedDirectory(identity);
    if (!identified.ok()) {
      records->clear();
      return identified;
    }
    return listed;
  }

  Result ExamineFile(const std::string& path, FileStatus* status) override {
    Result located = SystemPath(path, &path_buffer_);
    if (!located.ok()) return located;
    // Opened for reading, as a file that cannot be read is not catalogued;
    // sharing everything, so that the file's other users are not disturbed.
    HANDLE file = CreateFileW(
        path_buffer_.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastWin32Error();
    Result result = Result::Ok();
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK) {
      result = Result::Error(ErrorKind::kNotRegularFile);
    } else if (!GetFileInformationByHandle(file, &information)) {
      result = LastWin32Error();
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) !=
               0) {
      result = Result::Error(ErrorKind::kNotRegularFile);
    } else {
      status->modification_time = SecondsSince1970(information.ftLastWriteTime);
      status->size =
          (static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
          information.nFileSizeLow;
      status->identity = IdentityOf(information);
    }
    CloseHandle(file);
    return result;
  }

  int64_t CurrentTime() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SecondsSince1970(now);
  }

  bool ToLocalTime(int64_t time, LocalTime* local) override {
    // Outside the runtime's range the answer is refused here, whatever the
    // runtime's own build would make of it.
    if (time < 0 || time > kLastLocalTime) return false;
    __time64_t seconds = time;
    struct tm broken_down;
    if (_localtime64_s(&broken_down, &seconds) != 0) return false;
    *local = LocalTimeOf(broken_down);
    return true;
  }

  // Without best fit, so that "ï" is not stored as the "i" of another file;
  // a character outside the Basic Multilingual Plane is one '?', not two.
  std::string ToAnsiName(const std::string& native_name) override {
    if (IsAscii(native_name)) return native_name;
    std::wstring wide;
    wide.reserve(native_name.size());
    size_t at = 0;
    while (at < native_name.size()) {
      uint32_t c = NextCodePoint(native_name, &at);
      bool single_unit = c < 0xD800 || (c > 0xDFFF && c < 0x10000);
      wide.push_back(single_unit ? static_cast<wchar_t>(c) : L'?');
    }
    return ToCodePage(kArchiveNameCodePage, WC_NO_BEST_FIT_CHARS, wide, "?");
  }

  char PathSeparator() const override { return '\\'; }
  // "C:" names the current directory of drive C, so it takes no separator.
  bool IsPathTerminator(char c) const override { return IsTerminator(c); }

  bool OutputIsTerminal() override {
    return Console(StandardStream::kOutput) != nullptr;
  }

  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override {
    HANDLE handle = GetStdHandle(stream == StandardStream::kOutput
                                     ? STD_OUTPUT_HANDLE
                                     : STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
      return Result::Error(ErrorKind::kNotFound);
    }
    return IdentifyHandle(handle, identity);
  }

  std::string Describe(const Result& result) override {
    if ((result.system_code & kRuntimeErrorFlag) != 0) {
      return std::strerror(result.system_code & ~kRuntimeErrorFlag);
    }
    if (result.system_code != 0) {
      return SystemMessage(static_cast<DWORD>(result.system_code));
    }
    return DescribeKind(result.kind);
  }

 protected:
  // A console shows UTF-16 whatever its code page; a redirected stream
  // keeps the ANSI code page's bytes that callers have always read.
  Result WriteLine(StandardStream stream, const std::string& text) override {
    HANDLE console = Console(stream);
    if (!console) {
      if (IsAscii(text)) return Platform::WriteLine(stream, text);
      return Platform::WriteLine(
          stream, ToCodePage(CP_ACP, 0, ToUtf16(text), nullptr));
    }
    std::wstring wide = ToUtf16(text);
    wide.push_back(L'\n');
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                       &written, nullptr)) {
      return LastWin32Error();
    }
    return Result::Ok();
  }

  Result FromErrno(int error_number) override {
    return RuntimeError(error_number);
  }

 private:
  // The identity of the directory whose search path is in |path_buffer_|:
  // the volume serial number and file index of an opened handle, as the
  // runtime's status gives every file the inode 0. Asking for no access and
  // sharing everything opens any directory; backup semantics are what open
  // a directory at all.
  Result IdentifyListedDirectory(FileIdentity* identity) {
    path_buffer_.resize(path_buffer_.rfind(L'\\') + 1);
    // "\\?\C:\" keeps its separator: without it, it names the volume.
    size_t length = path_buffer_.size();
    if (length > 1 && path_buffer_[length - 2] != L':') path_buffer_.pop_back();
    HANDLE handle = CreateFileW(
        path_buffer_.c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastWin32Error();
    Result result = IdentifyHandle(handle, identity);
    CloseHandle(handle);
    return result;
  }

  // The directory the walk knows as |typed| (its spelling, ending in a
  // separator or a drive colon, or empty), and its \\?\ form, ending in a
  // separator.
  struct KnownDirectory {
    std::string typed;
    std::wstring system;
  };

  // |path| in the \\?\ form, into |*system|. Only what the user typed goes
  // through the Win32 rules: every path the walk builds is a directory it
  // was handed before, followed by names appended exactly as listed, so
  // that a trailing dot or space, or a name such as NUL, stays what it is.
  Result SystemPath(const std::string& path, std::wstring* system) {
    size_t directory_length = DirectoryLength(path, path.size());
    const KnownDirectory* directory = nullptr;
    Result located = Directory(path, directory_length, &directory);
    if (!located.ok()) return located;
    system->assign(directory->system);
    AppendUtf16(path, directory_length, path.size(), system);
    return Result::Ok();
  }

  // The directory |path|[0, length): one on the current descent, one listed
  // name below one, or else one the user typed.
  Result Directory(const std::string& path, size_t length,
                   const KnownDirectory** directory) {
    if (Descend(path, length)) {
      *directory = &descent_.back();
      return Result::Ok();
    }
    size_t parent_length =
        length > 0 && path[length - 1] == '\\'
            ? DirectoryLength(path, length - 1)
            : std::string::npos;
    KnownDirectory found;
    found.typed.assign(path, 0, length);
    if (parent_length != std::string::npos && Descend(path, parent_length)) {
      found.system = descent_.back().system;
      AppendUtf16(path, parent_length, length, &found.system);
    } else {
      Result resolved = ResolveTyped(found.typed, &found.system);
      if (!resolved.ok()) return resolved;
      if (found.system.back() != L'\\') found.system.push_back(L'\\');
      descent_.clear();
    }
    descent_.push_back(std::move(found));
    *directory = &descent_.back();
    return Result::Ok();
  }

  // Whether |path|[0, length) is a directory on the current descent; if so,
  // the directories below it are dropped, as the walk has left them.
  bool Descend(const std::string& path, size_t length) {
    for (size_t i = descent_.size(); i-- > 0;) {
      const std::string& typed = descent_[i].typed;
      if (typed.size() == length && path.compare(0, length, typed) == 0) {
        descent_.resize(i + 1);
        return true;
      }
    }
    return false;
  }

  // The console behind a standard stream, or null when it is redirected;
  // asked once per stream.
  HANDLE Console(StandardStream stream) {
    int index = stream == StandardStream::kOutput ? 0 : 1;
    if (!console_known_[index]) {
      HANDLE handle = GetStdHandle(index == 0 ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE);
      DWORD mode = 0;
      consoles_[index] = handle != INVALID_HANDLE_VALUE && handle != nullptr &&
                                 GetConsoleMode(handle, &mode)
                             ? handle
                             : nullptr;
      console_known_[index] = true;
    }
    return consoles_[index];
  }

  std::vector<KnownDirectory> descent_;
  std::wstring path_buffer_;  // the path of the call in progress
  HANDLE consoles_[2] = {nullptr, nullptr};
  bool console_known_[2] = {false, false};
};

}  // namespace

Platform& Native() {
  static Win32Platform native;
  return native;
}

}  // namespace platform
