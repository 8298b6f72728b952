// The platform on Windows: the ANSI directory enumeration, the runtime's
// stdio with 64-bit offsets for the archive, and the runtime's clock and
// local time.
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/errno_kind.h"
#include "platform/platform.h"
#include "platform/stdio_output_file.h"

namespace platform {
namespace {

// Results carry either a Win32 error code or a runtime errno value. Windows
// leaves bit 29 of error codes to applications; it marks the errno values,
// so that Describe() asks the right source for the wording.
constexpr int kRuntimeErrorFlag = 1 << 29;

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

// FindFirstFileA reports a pattern that matched nothing as "file not
// found", which is no failure of the listing.
Result FromListingError(DWORD error) {
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) {
    return Result::Error(ErrorKind::kNoMatch, static_cast<int>(error));
  }
  return FromWin32Error(error);
}

Result FromErrno(int error) {
  return Result::Error(KindOfErrno(error), error | kRuntimeErrorFlag);
}

Result LastRuntimeError() { return FromErrno(errno); }

std::string SystemMessage(DWORD error) {
  char buffer[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, buffer, sizeof(buffer), nullptr);
  // The system's sentences end in a full stop and a line break; the message
  // they go into goes on after them.
  while (length > 0 && std::strchr(" .\r\n", buffer[length - 1]) != nullptr) {
    --length;
  }
  if (length == 0) return "system error " + std::to_string(error);
  return std::string(buffer, length);
}

// 64-bit positions through the runtime's _ftelli64 and _fseeki64.
struct RuntimeStream {
  static int64_t Tell(FILE* file) { return _ftelli64(file); }
  static bool Seek(FILE* file, int64_t position) {
    return _fseeki64(file, position, SEEK_SET) == 0;
  }
  static Result LastError() { return LastRuntimeError(); }
};

class Win32Platform : public Platform {
 public:
  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override {
    FILE* stream = nullptr;
    errno_t error = fopen_s(&stream, path.c_str(), "wb");
    if (error != 0 || !stream) return FromErrno(error);
    *file = BufferedStdioFile<RuntimeStream>(stream);
    return Result::Ok();
  }

  // Records come in the enumeration's own order: NTFS lists names sorted,
  // FAT in the order they were created.
  Result ListDirectory(const std::string& search_path,
                       std::vector<DirectoryRecord>* records) override {
    records->clear();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(search_path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return FromListingError(GetLastError());
    do {
      DirectoryRecord record;
      record.name = found.cFileName;
      record.is_directory =
          (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      records->push_back(std::move(record));
    } while (FindNextFileA(search, &found));
    DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) return FromWin32Error(error);
    return Result::Ok();
  }

  Result ModificationTime(const std::string& path, int64_t* time) override {
    struct _stat64i32 status;
    if (_stat64i32(path.c_str(), &status) != 0) return LastRuntimeError();
    *time = static_cast<int64_t>(status.st_mtime);
    return Result::Ok();
  }

  Result MeasureFile(const std::string& path, uint64_t* size) override {
    // The runtime opens a device name such as NUL or COM1 in any directory;
    // only what the status calls a regular file is opened.
    struct _stat64i32 status;
    if (_stat64i32(path.c_str(), &status) != 0) return LastRuntimeError();
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
      return Result::Error(ErrorKind::kNotRegularFile);
    }
    FILE* stream = nullptr;
    errno_t error = fopen_s(&stream, path.c_str(), "rb");
    if (error != 0 || !stream) return FromErrno(error);
    Result result = Result::Ok();
    __int64 end = -1;
    if (_fseeki64(stream, 0, SEEK_END) != 0 ||
        (end = _ftelli64(stream)) < 0) {
      result = LastRuntimeError();
    } else {
      *size = static_cast<uint64_t>(end);
    }
    std::fclose(stream);
    return result;
  }

  // The runtime's status gives every file the inode 0, so the identity is
  // the volume serial number and file index of an opened handle. Asking for
  // no access and sharing everything opens even the archive being written;
  // backup semantics open directories.
  Result Identify(const std::string& path, FileIdentity* identity) override {
    // The empty path is the current directory, as it is for listings.
    const char* name = path.empty() ? "." : path.c_str();
    HANDLE handle = CreateFileA(
        name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FromWin32Error(GetLastError());
    BY_HANDLE_FILE_INFORMATION information;
    BOOL known = GetFileInformationByHandle(handle, &information);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known) return FromWin32Error(error);
    identity->device = information.dwVolumeSerialNumber;
    identity->inode =
        (static_cast<uint64_t>(information.nFileIndexHigh) << 32) |
        information.nFileIndexLow;
    return Result::Ok();
  }

  int64_t CurrentTime() override {
    return static_cast<int64_t>(_time64(nullptr));
  }

  bool ToLocalTime(int64_t time, LocalTime* local) override {
    __time64_t seconds = time;
    struct tm broken_down;
    if (_localtime64_s(&broken_down, &seconds) != 0) return false;
    local->year = broken_down.tm_year;
    local->month = broken_down.tm_mon;
    local->day = broken_down.tm_mday;
    local->hour = broken_down.tm_hour;
    local->minute = broken_down.tm_min;
    local->second = broken_down.tm_sec;
    return true;
  }

  // The ANSI calls already deliver names in the ANSI code page.
  std::string ToAnsiName(const std::string& native_name) override {
    return native_name;
  }

  char PathSeparator() const override { return '\\'; }
  // "C:" names the current directory of drive C, so it takes no separator.
  bool IsPathTerminator(char c) const override {
    return c == '\\' || c == '/' || c == ':';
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
};

}  // namespace

Platform& Native() {
  static Win32Platform native;
  return native;
}

}  // namespace platform
