// The platform on Windows: the wide (UTF-16) calls for everything on disk,
// under paths in the \\?\ form that mean exactly the names listed, and
// the archive written through its handle; the console's own wide output
// where a standard stream is a console. Names inside the program are UTF-8.
#include <windows.h>

#include <shellapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "platform/errno_kind.h"
#include "platform/file_id_listing.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Results carry either a Win32 error code or a runtime errno value. Windows
// leaves bit 29 of error codes to applications; it marks the errno values,
// so that Describe() asks the right source for the wording.
constexpr int kRuntimeErrorFlag = 1 << 29;

// The code page archive names are converted from, whatever the system's.
constexpr UINT kArchiveNameCodePage = 1251;

// The system converts the FILETIMEs that fit 63 bits.
constexpr int64_t kLastFileTime =
    INT64_MAX / kIntervalsPerSecond - kSecondsFrom1601To1970;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The listing's records are read where the system's headers are not.
#define ZIPCATALOG_SAME_OFFSET(layout, type, field, member)                 \
  static_assert(offsetof(type, member) == layout.field,                     \
                #type "." #member " lies where the listing reads it")
#define ZIPCATALOG_SAME_LAYOUT(layout, type, tag)                           \
  ZIPCATALOG_SAME_OFFSET(layout, type, next_entry, NextEntryOffset);        \
  ZIPCATALOG_SAME_OFFSET(layout, type, last_write_time, LastWriteTime);     \
  ZIPCATALOG_SAME_OFFSET(layout, type, end_of_file, EndOfFile);             \
  ZIPCATALOG_SAME_OFFSET(layout, type, attributes, FileAttributes);         \
  ZIPCATALOG_SAME_OFFSET(layout, type, name_bytes, FileNameLength);         \
  ZIPCATALOG_SAME_OFFSET(layout, type, reparse_tag, tag);                   \
  ZIPCATALOG_SAME_OFFSET(layout, type, file_id, FileId);                    \
  ZIPCATALOG_SAME_OFFSET(layout, type, name, FileName);                     \
  static_assert(sizeof(type::FileId) == layout.file_id_bytes,               \
                #type ".FileId has the width the listing reads")
ZIPCATALOG_SAME_LAYOUT(kExtendedRecordLayout, FILE_ID_EXTD_DIR_INFO,
                       ReparsePointTag);
ZIPCATALOG_SAME_LAYOUT(kBothRecordLayout, FILE_ID_BOTH_DIR_INFO, EaSize);
#undef ZIPCATALOG_SAME_LAYOUT
#undef ZIPCATALOG_SAME_OFFSET
static_assert(FILE_ATTRIBUTE_DIRECTORY == kWindowsAttributeDirectory &&
                  FILE_ATTRIBUTE_REPARSE_POINT ==
                      kWindowsAttributeReparsePoint &&
                  IO_REPARSE_TAG_SYMLINK == kWindowsTagSymlink &&
                  IO_REPARSE_TAG_MOUNT_POINT == kWindowsTagMountPoint &&
                  ERROR_NO_MORE_FILES == kWindowsErrorNoMoreFiles &&
                  ERROR_INVALID_LEVEL == kWindowsErrorInvalidLevel,
              "the listing's constants are the system's");

// Whether a console control event interrupted the run. The system calls
// the handler on a thread of its own; lock-free, so that the walk reads it
// for nothing.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the interruption flag must be safe across threads");

BOOL WINAPI OnConsoleControl(DWORD event) {
  bool first = !interrupted.exchange(true);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    // A second one ends the process at once, with the status the system's
    // own handler would give, but not by its ExitProcess, which can hang
    // (see EndAfterInterruption); what standard output holds is lost.
    if (!first) TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
  }
  // A closed console, a logoff or a shutdown: the system ends the process
  // as soon as this returns, or once its own timeout passes. So this thread
  // waits, and the run ends the process itself once the archive is
  // finished (EndAsInterrupted, or EndAfterInterruption for a failed run).
  Sleep(INFINITE);
  return TRUE;
}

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
    case ERROR_TOO_MANY_OPEN_FILES:
      return Result::Error(ErrorKind::kTooManyOpenFiles, code);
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

// Whether |text|'s units at |at| are a high and a low surrogate, one
// character outside the Basic Multilingual Plane.
bool StartsSurrogatePair(const wchar_t* text, size_t at, size_t length) {
  return text[at] >= 0xD800 && text[at] <= 0xDBFF && at + 1 < length &&
         text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
}

// Windows names in UTF-8, a lone surrogate kept as itself.
void AppendUtf8(const wchar_t* text, size_t length, std::string* utf8) {
  AppendUtf16AsUtf8([text](size_t i) { return static_cast<uint16_t>(text[i]); },
                    length, utf8);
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

// |wide| in |code_page|, each character the page lacks as its default
// character; |*used_default|, where given, says whether one did.
std::string ToCodePage(UINT code_page, DWORD flags, const std::wstring& wide,
                       const char* default_char,
                       bool* used_default = nullptr) {
  if (used_default) *used_default = false;
  if (wide.empty()) return std::string();
  auto length = static_cast<int>(wide.size());
  int needed = WideCharToMultiByte(code_page, flags, wide.data(), length,
                                   nullptr, 0, default_char, nullptr);
  std::string converted(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
  if (needed > 0) {
    BOOL defaulted = FALSE;
    WideCharToMultiByte(code_page, flags, wide.data(), length, &converted[0],
                        needed, default_char,
                        used_default ? &defaulted : nullptr);
    if (used_default) *used_default = defaulted != FALSE;
  }
  return converted;
}

// |wide| in the ANSI code page, which a redirected stream is read in,
// without best fit: each character the page lacks is written as \uHHHH per
// UTF-16 unit, so that "é" and "è" read apart whatever the code page. No
// Windows name holds a '\', so an escape reads as no name does.
std::string ToOutputCodePage(const std::wstring& wide) {
  UINT code_page = GetACP();
  // A UTF-8 code page holds every character, and takes no flags.
  if (code_page == CP_UTF8) return ToCodePage(CP_UTF8, 0, wide, nullptr);
  bool used_default = false;
  std::string whole = ToCodePage(code_page, WC_NO_BEST_FIT_CHARS, wide,
                                 nullptr, &used_default);
  if (!used_default && !whole.empty()) return whole;
  // Character by character, to tell which ones the page lacks.
  std::string output;
  for (size_t at = 0; at < wide.size();) {
    size_t units = StartsSurrogatePair(wide.data(), at, wide.size()) ? 2 : 1;
    std::wstring character = wide.substr(at, units);
    at += units;
    std::string converted = ToCodePage(code_page, WC_NO_BEST_FIT_CHARS,
                                       character, nullptr, &used_default);
    if (!used_default && !converted.empty()) {
      output += converted;
      continue;
    }
    for (wchar_t unit : character) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x",
                    static_cast<unsigned>(unit));
      output += escape;
    }
  }
  return output;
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

uint64_t SizeOf(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

int64_t SecondsSince1970(const FILETIME& time) {
  return platform::SecondsSince1970(
      SizeOf(time.dwHighDateTime, time.dwLowDateTime));
}

// Opens |path| for its attributes alone, sharing everything: no share mode
// refuses that, no other program's oplock breaks, and no data can be read.
// Backup semantics let it open a directory too.
HANDLE OpenForAttributes(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the directory at |path| to list it, as well as for its attributes,
// sharing everything, so that it can still be renamed or deleted.
HANDLE OpenForListing(const std::wstring& path) {
  return CreateFileW(path.c_str(),
                     FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

HANDLE FindFirst(const std::wstring& pattern, WIN32_FIND_DATAW* found,
                 DWORD flags) {
  return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, found,
                          FindExSearchNameMatch, nullptr, flags);
}

// Closes a handle as its scope ends, even for an exception (no memory).
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(HANDLE handle) : handle_(handle) {}
  ~ClosedAtEnd() { CloseHandle(handle_); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  HANDLE handle_;
};

// The directory records of |handle|, in the system's own query.
class HandleFileIdQuery : public FileIdQuery {
 public:
  explicit HandleFileIdQuery(HANDLE handle) : handle_(handle) {}

  uint32_t Query(FileIdRecordForm form, bool restart, unsigned char* buffer,
                 size_t size) override {
    FILE_INFO_BY_HANDLE_CLASS information =
        form == FileIdRecordForm::kExtended
            ? (restart ? FileIdExtdDirectoryRestartInfo
                       : FileIdExtdDirectoryInfo)
            : (restart ? FileIdBothDirectoryRestartInfo
                       : FileIdBothDirectoryInfo);
    if (!GetFileInformationByHandleEx(handle_, information, buffer,
                                      static_cast<DWORD>(size))) {
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }

 private:
  HANDLE handle_;
};

// The 64-bit volume serial number and 128-bit file ID of |handle|
// (FileIdInfo, Windows 8 and later: on ReFS the file index alone is not
// unique); where that is refused, the 32-bit serial number and 64-bit file
// index of |information|, GetFileInformationByHandle's answer for it.
FileIdentity IdentityOf(HANDLE handle,
                        const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity;
  FILE_ID_INFO id;
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof(id))) {
    identity.device = information.dwVolumeSerialNumber;
    identity.inode =
        SizeOf(information.nFileIndexHigh, information.nFileIndexLow);
    identity.narrow = true;
    return identity;
  }
  identity.device = id.VolumeSerialNumber;
  // The ID's bytes are little-endian.
  for (int i = 7; i >= 0; --i) {
    identity.inode = (identity.inode << 8) | id.FileId.Identifier[i];
    identity.inode_high =
        (identity.inode_high << 8) | id.FileId.Identifier[8 + i];
  }
  return identity;
}

Result IdentifyHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return LastWin32Error();
  }
  *identity = IdentityOf(handle, information);
  return Result::Ok();
}

// The modification time, size and identity of the file open as |handle|;
// kNotRegularFile for anything but a file on disk.
Result StatusOfHandle(HANDLE handle, FileStatus* status) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return Result::Error(ErrorKind::kNotRegularFile);
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return LastWin32Error();
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Result::Error(ErrorKind::kNotRegularFile);
  }
  status->modification_time = SecondsSince1970(information.ftLastWriteTime);
  status->size = SizeOf(information.nFileSizeHigh, information.nFileSizeLow);
  status->identity = IdentityOf(handle, information);
  return Result::Ok();
}

// The identity of the directory open as |handle|, which must be one.
Result IdentifyDirectory(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return LastWin32Error();
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return FromWin32Error(ERROR_DIRECTORY);
  }
  *identity = IdentityOf(handle, information);
  return Result::Ok();
}

// Opens the directory at |path| for listing and learns its identity, into
// |*listing| and |*identity|. Where it cannot be opened for listing, it is
// identified through an open for attributes alone, closed at once, and
// |*listing| is INVALID_HANDLE_VALUE: the listing then meets the refusal
// again and reports it. On failure nothing is held.
Result OpenDirectoryAt(const std::wstring& path, HANDLE* listing,
                       FileIdentity* identity) {
  HANDLE handle = OpenForListing(path);
  const bool for_listing = handle != INVALID_HANDLE_VALUE;
  if (!for_listing) handle = OpenForAttributes(path);
  if (handle == INVALID_HANDLE_VALUE) return LastWin32Error();
  Result identified = IdentifyDirectory(handle, identity);
  if (!identified.ok() || !for_listing) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  if (identified.ok()) *listing = handle;
  return identified;
}

Result IdentifyStandardHandle(DWORD which, FileIdentity* identity) {
  HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return Result::Error(ErrorKind::kNotFound);
  }
  return IdentifyHandle(handle, identity);
}

bool IsTerminator(char c) { return c == '\\' || c == '/' || c == ':'; }

bool IsDevicePath(const std::wstring& path) {
  return path.compare(0, 4, L"\\\\.\\") == 0;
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
  if (full.compare(0, 4, L"\\\\?\\") == 0 || IsDevicePath(full)) {
    *resolved = full;
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    *resolved = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *resolved = L"\\\\?\\" + full;
  }
  return Result::Ok();
}

// The source directory the user typed, as ResolveTyped makes it, but a
// device path (\\.\C:\..., a shadow copy's \\.\GLOBALROOT\...) in the
// \\?\ form too: the system still strips trailing dots and spaces from
// names appended to a \\.\ path, which would reach "x" for a listed "x.".
// The archive keeps the \\.\ form, which tells a device apart.
Result ResolveSource(const std::string& path, std::wstring* resolved) {
  Result result = ResolveTyped(path, resolved);
  if (result.ok() && IsDevicePath(*resolved)) (*resolved)[2] = L'?';
  return result;
}

// A scratch file, deleted by the system when its handle is closed, as the
// process ends too, however it ends. Read and written at explicit offsets.
class HandleScratchFile : public ScratchFile {
 public:
  explicit HandleScratchFile(HANDLE handle) : handle_(handle) {}
  ~HandleScratchFile() override { CloseHandle(handle_); }

  Result Identify(FileIdentity* identity) override {
    return IdentifyHandle(handle_, identity);
  }

  Result Write(uint64_t offset, const void* data, size_t length,
               size_t* written) override {
    OVERLAPPED at = At(offset);
    DWORD done = 0;
    if (!WriteFile(handle_, data, Piece(length), &done, &at)) {
      return LastWin32Error();
    }
    *written = done;
    return Result::Ok();
  }

  Result Read(uint64_t offset, void* data, size_t length,
              size_t* read) override {
    OVERLAPPED at = At(offset);
    DWORD done = 0;
    if (!ReadFile(handle_, data, Piece(length), &done, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
      return LastWin32Error();
    }
    *read = done;
    return Result::Ok();
  }

 private:
  static OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }
  // ReadFile and WriteFile take 32-bit counts.
  static DWORD Piece(size_t length) {
    return static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
  }

  HANDLE handle_;
};

// A new scratch file in |directory| (ending in a separator), into
// |*handle|, unchanged on failure. Deleted on close, and marked temporary,
// so that the system keeps its data in memory where it can.
Result OpenScratchIn(const std::wstring& directory, HANDLE* handle) {
  static std::atomic<unsigned> made{0};
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS;
       ++attempt) {
    std::wstring name = directory + L"zipcatalog-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64()) + L"-" +
                        std::to_wstring(made++) + L".tmp";
    HANDLE opened = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
      *handle = opened;
      return Result::Ok();
    }
    error = GetLastError();
  }
  return FromWin32Error(error);
}

// The directory of the file open as |handle|, ending in a separator, as
// the system names it once every link is followed.
bool DirectoryOfHandle(HANDLE handle, std::wstring* directory) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  if (length == 0) return false;
  std::wstring path(length, L'\0');
  length = GetFinalPathNameByHandleW(handle, &path[0], length, flags);
  if (length == 0 || length >= path.size()) return false;
  path.resize(length);
  size_t separator = path.rfind(L'\\');
  if (separator == std::wstring::npos) return false;
  *directory = path.substr(0, separator + 1);
  return true;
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

  // Beside a disk file, in its directory, else in GetTempPath's. The
  // system copies nothing between files itself here: the writer copies
  // through its buffer.
  Result CreateScratchFile(std::unique_ptr<ScratchFile>* scratch) override {
    std::vector<std::wstring> directories;
    std::wstring own;
    if (GetFileType(handle_) == FILE_TYPE_DISK &&
        DirectoryOfHandle(handle_, &own)) {
      directories.push_back(own);
    }
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length > 0 && length <= MAX_PATH) {
      directories.emplace_back(temporary, length);
    }
    Result result = Result::Error(ErrorKind::kNotFound);
    for (const std::wstring& directory : directories) {
      HANDLE opened = INVALID_HANDLE_VALUE;
      result = OpenScratchIn(directory, &opened);
      if (result.ok()) {
        scratch->reset(new HandleScratchFile(opened));
        return result;
      }
    }
    return result;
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

// Whether |path| was typed in the \\.\ form, as a device path.
bool TypedAsDevicePath(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  return path.size() >= 4 && separator(path[0]) && separator(path[1]) &&
         path[2] == '.' && separator(path[3]);
}

// Who holds the file at |path|, which refused to be shared: this process's
// standard error or output when one was redirected into the archive
// (standard error first, so that the refusal is never said there), or
// another process. Only attributes are asked for, which no holder refuses.
ErrorKind HolderOf(const std::wstring& path) {
  HANDLE handle = OpenForAttributes(path);
  if (handle == INVALID_HANDLE_VALUE) return ErrorKind::kInUse;
  FileIdentity file;
  ErrorKind holder = ErrorKind::kInUse;
  if (IdentifyHandle(handle, &file).ok()) {
    for (auto [which, kind] : {std::pair{STD_ERROR_HANDLE,
                                         ErrorKind::kStandardError},
                               std::pair{STD_OUTPUT_HANDLE,
                                         ErrorKind::kStandardOutput}}) {
      FileIdentity stream;
      if (IdentifyStandardHandle(which, &stream).ok() && stream == file) {
        holder = kind;
        break;
      }
    }
  }
  CloseHandle(handle);
  return holder;
}

// The kind of device behind |handle| (FILE_DEVICE_*), or 0 when the system
// does not say. GetFileType calls the null device, a console and a serial
// line all character devices; only this tells them apart.
DEVICE_TYPE DeviceTypeOf(HANDLE handle) {
  IO_STATUS_BLOCK status;
  FILE_FS_DEVICE_INFORMATION device;
  if (NtQueryVolumeInformationFile(handle, &status, &device, sizeof(device),
                                   FileFsDeviceInformation) != 0) {
    return 0;
  }
  return device.DeviceType;
}

// Why the archive may not go to |handle|, or Ok: only a disk file, a pipe
// or the null device takes it. A console would show it as text; a serial
// line or a printer would receive it.
Result RefuseDevice(HANDLE handle) {
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return Result::Ok();
  DEVICE_TYPE device = DeviceTypeOf(handle);
  DWORD mode = 0;
  if (device == FILE_DEVICE_CONSOLE || GetConsoleMode(handle, &mode)) {
    return Result::Error(ErrorKind::kTerminal);
  }
  if (type == FILE_TYPE_CHAR && device == FILE_DEVICE_NULL) {
    return Result::Ok();
  }
  return Result::Error(ErrorKind::kNotDiskFile);
}

// Lists the directory at |path|, which ends in a separator, by name
// pattern, where the volume gives no file IDs: each file is then opened to
// be examined. The find data carries a reparse point's tag.
Result ListByFinding(const std::wstring& path, size_t most_records,
                     std::vector<DirectoryRecord>* records) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirst(path + L"*", &found, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return FromListingError(GetLastError());
  do {
    if (records->size() == most_records) {
      FindClose(search);
      records->clear();
      return Result::Error(ErrorKind::kTooManyRecords);
    }
    DirectoryRecord record;
    record.name = ToUtf8(found.cFileName, std::wcslen(found.cFileName));
    record.type = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                      ? FileType::kDirectory
                      : FileType::kRegular;
    record.link =
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
         found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    records->push_back(std::move(record));
  } while (FindNextFileW(search, &found));
  DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    records->clear();
    return FromWin32Error(error);
  }
  return Result::Ok();
}

// Opens |path| for writing, sharing it with readers only, so that a second
// run meets a sharing violation before it can destroy anything; only then,
// and only once it is known to be no device, is a disk file truncated.
Result OpenExclusively(const std::wstring& path,
                       std::unique_ptr<OutputFile>* file) {
  HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return Result::Error(HolderOf(path));
    }
    return FromWin32Error(error);
  }
  Result result = RefuseDevice(opened);
  if (result.ok() && GetFileType(opened) == FILE_TYPE_DISK &&
      !SetEndOfFile(opened)) {
    result = LastWin32Error();
  }
  if (!result.ok()) {
    CloseHandle(opened);
    return result;
  }
  file->reset(new HandleOutputFile(opened));
  return Result::Ok();
}

class Win32Platform : public Platform {
 public:
  // As many as wanted: a worker holds a directory's handle only while it
  // lists it, so no budget bounds them.
  size_t WalkWorkers(size_t wanted) override { return wanted; }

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

  Result PrepareProcess() override {
    // A drive without its medium fails the call that reaches it, instead of
    // asking in a dialog box that nobody may be there to answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return Result::Ok();
  }

  // Ctrl+C reaches the handler only where the run was not started to
  // ignore it (a new process group, start /b): then it stays ignored.
  void CatchInterruptions() override {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  }

  bool Interrupted() override { return interrupted.load(); }

  std::chrono::microseconds ProcessorTime() override {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel,
                         &user)) {
      return {};
    }
    auto ticks = [](const FILETIME& time) {
      return (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
             time.dwLowDateTime;
    };
    // In ticks of 100 ns.
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
  }

  // With the status the system's own handler gives a process that Ctrl+C
  // ends, 0xC000013A.
  void EndAsInterrupted() override {
    EndAfterInterruption(static_cast<int>(STATUS_CONTROL_C_EXIT));
  }

  // TerminateProcess rather than ExitProcess: no DLL detach or runtime exit
  // code runs, so none waits on a lock that a worker left inside
  // CreateFileW or FindFirstFileExW holds (ExitProcess then hangs, under
  // Windows as under Wine). The runtime's buffers are written out here, as
  // the exit code would have.
  void EndAfterInterruption(int status) override {
    if (!interrupted.load()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  }

  Result CreateOutputFile(const std::string& path,
                          std::unique_ptr<OutputFile>* file) override {
    std::wstring system_path;
    Result resolved = ResolveTyped(path, &system_path);
    if (!resolved.ok()) return resolved;
    // The Win32 rules make a device of "con.zip", "aux .zip" or "CONIN$",
    // which names depending on the Windows version: a device is opened only
    // where it was typed as one, or as "NUL", the null device everywhere.
    if (IsDevicePath(system_path) && !TypedAsDevicePath(path) &&
        _stricmp(path.c_str(), "NUL") != 0) {
      return Result::Error(ErrorKind::kNotDiskFile);
    }
    return OpenExclusively(system_path, file);
  }

  // The directory stays open from here until it is listed, so that it is
  // reached once for both.
  // Handles have no budget here: a call made for either takes what it needs.
  Result OpenDirectory(MadeFor /*made_for*/, DirectoryToken parent,
                       const std::string& name, DirectoryToken* directory,
                       FileIdentity* identity) override {
    std::wstring path;
    Result located = PathOf(parent, name, &path);
    if (!located.ok()) return located;
    HANDLE listing = INVALID_HANDLE_VALUE;
    FileIdentity opened;
    Result result = OpenDirectoryAt(path, &listing, &opened);
    if (!result.ok()) return result;
    // Memory running out here leaves nothing held.
    try {
      if (path.back() != L'\\') path.push_back(L'\\');
      MutexLock lock(&directories_mutex_);
      if (free_tokens_.empty()) {
        directories_.emplace_back();
        free_tokens_.push_back(
            static_cast<DirectoryToken>(directories_.size() - 1));
      }
      *directory = free_tokens_.back();
      free_tokens_.pop_back();
      OpenDirectoryState& state = directories_[*directory];
      state.path = std::move(path);
      state.identity = opened;
      state.listing = listing;
    } catch (...) {
      if (listing != INVALID_HANDLE_VALUE) CloseHandle(listing);
      throw;
    }
    *identity = opened;
    return Result::Ok();
  }

  // Records come in the enumeration's own order: NTFS lists names sorted,
  // FAT in the order they were created. A link to a directory is listed as
  // a directory, and one to a file as a file that opens as its target.
  // The handle OpenDirectory left is closed here; a second listing opens
  // the directory again.
  Result ListDirectory(MadeFor /*made_for*/, DirectoryToken directory,
                       size_t most_records,
                       std::vector<DirectoryRecord>* records) override {
    records->clear();
    std::wstring path;
    FileIdentity identity;
    HANDLE handle;
    {
      MutexLock lock(&directories_mutex_);
      OpenDirectoryState& state = directories_[directory];
      path = state.path;
      identity = state.identity;
      handle = std::exchange(state.listing, INVALID_HANDLE_VALUE);
      state.listed.reset();
    }
    if (handle == INVALID_HANDLE_VALUE) handle = OpenForListing(path);
    if (handle == INVALID_HANDLE_VALUE) return LastWin32Error();
    ClosedAtEnd closed(handle);
    auto listed = std::make_shared<std::vector<ListedStatus>>();
    HandleFileIdQuery query(handle);
    FileIdListing listing =
        ListByFileId(query, identity, most_records, records, listed.get());
    switch (listing.end) {
      case FileIdListingEnd::kListed:
        break;
      case FileIdListingEnd::kEmpty:
        return Result::Error(ErrorKind::kNoMatch,
                             static_cast<int>(listing.error));
      case FileIdListingEnd::kTooManyRecords:
        return Result::Error(ErrorKind::kTooManyRecords);
      case FileIdListingEnd::kRefused:
        return ListByFinding(path, most_records, records);
      case FileIdListingEnd::kFailed:
        return FromWin32Error(listing.error);
    }
    MutexLock lock(&directories_mutex_);
    directories_[directory].listed = std::move(listed);
    return Result::Ok();
  }

  Result ExamineFile(MadeFor /*made_for*/, DirectoryToken directory,
                     const std::string& name, FileStatus* status) override {
    std::wstring path;
    PathOf(directory, name, &path);
    HANDLE file = OpenForAttributes(path);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION) {
        return ExamineByListing(path, name, error, status);
      }
      return FromWin32Error(error);
    }
    Result result = StatusOfHandle(file, status);
    CloseHandle(file);
    return result;
  }

  // Each file as its listing record tells it, without opening it; only a
  // link, or a listing made without file IDs, opens the file.
  void ExamineListed(MadeFor made_for, DirectoryToken directory,
                     const std::vector<DirectoryRecord>& records, size_t begin,
                     size_t end, Examination* examinations) override {
    std::shared_ptr<const std::vector<ListedStatus>> listed;
    {
      MutexLock lock(&directories_mutex_);
      listed = directories_[directory].listed;
    }
    ExamineRegularFiles(
        records, begin, end, examinations,
        [&](size_t index, FileStatus* status) {
          if (listed && index < listed->size() &&
              !(*listed)[index].must_open) {
            *status = (*listed)[index].status;
            return Result::Ok();
          }
          return ExamineFile(made_for, directory, records[index].name, status);
        });
  }

  // What the system calls the file's path once every link and junction is
  // followed (GetFinalPathNameByHandleW), in the form a user types it:
  // without \\?\, a share as \\server\share.
  Result RealPath(MadeFor /*made_for*/, DirectoryToken directory,
                  const std::string& name, std::string* real_path) override {
    std::wstring path;
    Result located = PathOf(directory, name, &path);
    if (!located.ok()) return located;
    HANDLE handle = OpenForAttributes(path);
    if (handle == INVALID_HANDLE_VALUE) return LastWin32Error();
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
    std::wstring final_path(length, L'\0');
    if (length > 0) {
      length = GetFinalPathNameByHandleW(handle, &final_path[0], length, flags);
    }
    Result result = length > 0 && length < final_path.size()
                        ? Result::Ok()
                        : LastWin32Error();
    CloseHandle(handle);
    if (!result.ok()) return result;
    final_path.resize(length);
    if (final_path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
      final_path.replace(0, 8, L"\\\\");
    } else if (final_path.compare(0, 4, L"\\\\?\\") == 0) {
      final_path.erase(0, 4);
    }
    *real_path = ToUtf8(final_path.data(), final_path.size());
    return Result::Ok();
  }

  void CloseDirectory(MadeFor /*made_for*/, DirectoryToken directory) override {
    HANDLE listing;
    {
      MutexLock lock(&directories_mutex_);
      OpenDirectoryState& state = directories_[directory];
      listing = std::exchange(state.listing, INVALID_HANDLE_VALUE);
      state.path.clear();
      state.listed.reset();
      free_tokens_.push_back(directory);
    }
    if (listing != INVALID_HANDLE_VALUE) CloseHandle(listing);
  }

  int64_t CurrentTime() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SecondsSince1970(now);
  }

  // In the system's time zone, with the rule it had in that date's year,
  // as Explorer shows times; TZ, which only the runtime reads, plays no
  // part.
  bool ToLocalTime(int64_t time, LocalTime* local) override {
    if (time < -kSecondsFrom1601To1970 || time > kLastFileTime) return false;
    auto intervals = static_cast<uint64_t>(time + kSecondsFrom1601To1970) *
                     kIntervalsPerSecond;
    FILETIME file_time;
    file_time.dwLowDateTime = static_cast<DWORD>(intervals);
    file_time.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    SYSTEMTIME utc;
    SYSTEMTIME local_time;
    if (!FileTimeToSystemTime(&file_time, &utc) ||
        !SystemTimeToTzSpecificLocalTime(&ZoneOfYear(utc.wYear), &utc,
                                         &local_time)) {
      return false;
    }
    local->year = local_time.wYear - 1900;
    local->month = local_time.wMonth - 1;
    local->day = local_time.wDay;
    local->hour = local_time.wHour;
    local->minute = local_time.wMinute;
    local->second = local_time.wSecond;
    return true;
  }

  // Without best fit, so that "ï" is not stored as the "i" of another file;
  // a character outside the Basic Multilingual Plane is one '?', not two.
  // A lone surrogate has no UTF-8 form.
  void ToArchiveName(const std::string& native_name,
                     ArchiveName* name) override {
    name->utf8 = native_name;
    name->ansi_lossy = false;
    name->has_utf8 = true;
    if (IsAscii(native_name)) {
      name->ansi = native_name;
      return;
    }
    std::wstring wide;
    wide.reserve(native_name.size());
    bool outside_plane = false;
    size_t at = 0;
    while (at < native_name.size()) {
      uint32_t c = NextCodePoint(native_name, &at);
      bool surrogate = c >= 0xD800 && c <= 0xDFFF;
      bool single_unit = !surrogate && c < 0x10000;
      name->has_utf8 = name->has_utf8 && !surrogate;
      outside_plane = outside_plane || !single_unit;
      wide.push_back(single_unit ? static_cast<wchar_t>(c) : L'?');
    }
    bool used_default = false;
    name->ansi = ToCodePage(kArchiveNameCodePage, WC_NO_BEST_FIT_CHARS, wide,
                            "?", &used_default);
    name->ansi_lossy = outside_plane || used_default;
  }

  char PathSeparator() const override { return '\\'; }
  // "C:" names the current directory of drive C, so it takes no separator.
  bool IsPathTerminator(char c) const override { return IsTerminator(c); }
  std::string SystemHelpOption() const override { return "/?"; }
  // Windows has no manual pages; the README comes with the executable.
  std::string Documentation() const override { return "the README"; }

  bool OutputIsTerminal() override {
    return Console(StandardStream::kOutput) != nullptr;
  }

  Result IdentifyStandardStream(StandardStream stream,
                                FileIdentity* identity) override {
    return IdentifyStandardHandle(stream == StandardStream::kOutput
                                      ? STD_OUTPUT_HANDLE
                                      : STD_ERROR_HANDLE,
                                  identity);
  }

  // A console shows UTF-16 whatever its code page; a redirected stream
  // keeps the ANSI code page's bytes that callers have always read, with
  // escapes for what it lacks.
  Result WriteLine(StandardStream stream, std::string_view text) override {
    HANDLE console = Console(stream);
    if (!console) {
      SetLastError(ERROR_SUCCESS);
      if (IsAscii(text)) return Platform::WriteLine(stream, text);
      return Platform::WriteLine(stream,
                                 ToOutputCodePage(ToUtf16(std::string(text))));
    }
    std::wstring wide = ToUtf16(std::string(text));
    wide.push_back(L'\n');
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                       &written, nullptr)) {
      return LastWin32Error();
    }
    return Result::Ok();
  }

  Result FlushStandardOutput() override {
    SetLastError(ERROR_SUCCESS);
    return Platform::FlushStandardOutput();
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
  // Called when the runtime failed a write or flush of a standard stream,
  // with the system's error cleared before it: the runtime's errno calls a
  // pipe whose reader has gone "Invalid argument", the system's own code
  // says why.
  Result FromErrno(int error_number) override {
    DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) return FromWin32Error(error);
    return RuntimeError(error_number);
  }

 private:
  // The \\?\ path of the entry |name| of |directory|, or of what the user
  // typed as |name| with kTypedPath.
  Result PathOf(DirectoryToken directory, const std::string& name,
                std::wstring* path) {
    if (directory == kTypedPath) return ResolveSource(name, path);
    {
      MutexLock lock(&directories_mutex_);
      path->assign(directories_[directory].path);
    }
    AppendUtf16(name, 0, name.size(), path);
    return Result::Ok();
  }

  // What a listing of |path| tells of the file |name| there, which refused
  // even an attribute open with |open_error|, as an active paging file
  // does: its size and times. It cannot be the archive, which opens for
  // attributes, so it needs no identity.
  Result ExamineByListing(const std::wstring& path, const std::string& name,
                          DWORD open_error, FileStatus* status) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirst(path, &found, 0);
    if (search == INVALID_HANDLE_VALUE) return FromWin32Error(open_error);
    FindClose(search);
    // Only the record of that very name, whatever the name would match as
    // a pattern.
    if (ToUtf8(found.cFileName, std::wcslen(found.cFileName)) != name) {
      return FromWin32Error(open_error);
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Result::Error(ErrorKind::kNotRegularFile);
    }
    status->modification_time = SecondsSince1970(found.ftLastWriteTime);
    status->size = SizeOf(found.nFileSizeHigh, found.nFileSizeLow);
    status->identity = FileIdentity();
    return Result::Ok();
  }

  // The system's time zone with its rule for |year|, asked once per year.
  // A zone the system keeps no yearly rules for (one Wine makes up from a
  // POSIX TZ) has its rule of today for every year.
  const TIME_ZONE_INFORMATION& ZoneOfYear(WORD year) {
    auto known = zones_.find(year);
    if (known == zones_.end()) {
      TIME_ZONE_INFORMATION zone = {};
      if (!GetTimeZoneInformationForYear(year, nullptr, &zone)) {
        GetTimeZoneInformation(&zone);
      }
      known = zones_.emplace(year, zone).first;
    }
    return known->second;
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

  // What the seam keeps of a directory the walk holds open.
  struct OpenDirectoryState {
    // Its \\?\ path, ending in a separator.
    std::wstring path;
    // Its own identity, whose volume its files share.
    FileIdentity identity;
    // Open for listing, from OpenDirectory until it is listed.
    HANDLE listing = INVALID_HANDLE_VALUE;
    // What its last listing's records told, index by index; null where it
    // was listed without file IDs. Never changed once listed: the threads
    // that examine the listing read it at once, each through its own
    // reference, which keeps it while a new listing replaces it.
    std::shared_ptr<const std::vector<ListedStatus>> listed;
  };

  // By token, each directory the walk holds open; the tokens of closed
  // ones wait for reuse. The walk's workers share them, under the lock;
  // each call copies what it needs out.
  Mutex directories_mutex_;
  std::vector<OpenDirectoryState> directories_ GUARDED_BY(directories_mutex_);
  std::vector<DirectoryToken> free_tokens_ GUARDED_BY(directories_mutex_);
  std::map<WORD, TIME_ZONE_INFORMATION> zones_;
  HANDLE consoles_[2] = {nullptr, nullptr};
  bool console_known_[2] = {false, false};
};

}  // namespace

Platform& Native() {
  // Never destroyed: a worker still stuck in a system call when the run
  // ends (an unreachable share) returns into it.
  alignas(Win32Platform) static unsigned char room[sizeof(Win32Platform)];
  static Win32Platform* native = new (room) Win32Platform;
  return *native;
}

}  // namespace platform
