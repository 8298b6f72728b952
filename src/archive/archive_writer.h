// The catalogue writer: a ZIP file whose central directory lists entries
// (name, DOS time, size) without storing any file contents.
//
// Every operation returns 1 on success and 0 on failure; on failure
// |last_error| (and, for system calls, |last_system_error|) tell why, and the
// caller decides whether to go on.
#ifndef ZIPCATALOG_ARCHIVE_ARCHIVE_WRITER_H_
#define ZIPCATALOG_ARCHIVE_ARCHIVE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

enum class WriterMode : uint32_t { Idle = 0, Writing, Finished };

// Why the last failing operation failed, in the writer's own terms.
enum class WriterError {
  kNone = 0,
  kInvalidState,       // wrong mode, missing state or a bad argument
  // a leading '/', or in a name in UTF-8 a ':', a '\' or a control byte
  kInvalidName,
  kNameTooLong,        // more than 65535 bytes as stored
  kOutOfMemory,        // no memory for the central directory or the compressor
  kSourceIsArchive,    // the source is the archive being written
  kSourceIsScratch,    // the source is the writer's own scratch file
  kCreateFailed,       // the archive could not be created
  kArchiveInUse,       // another process is writing the archive
  kArchiveNotDiskFile, // the archive's path names a device
  kArchiveIsTerminal,  // the archive's path is a terminal
  // this process's own standard output or error holds the archive's file
  kArchiveIsStandardOutput,
  kArchiveIsStandardError,
  kWriteFailed,        // a write, seek or flush of the archive failed
  kCloseFailed,        // closing the archive reported an error
};

struct WriterState;

using AllocateFunction = void* (*)(void* opaque, size_t count, size_t size);
using ReleaseFunction = void (*)(void* opaque, void* block);
// Writes |length| bytes at absolute |offset|; returns how many were written.
using WriteFunction = size_t (*)(void* io_opaque, uint64_t offset,
                                 const void* data, size_t length);

// A value-initialised ArchiveWriter (every field zero) is Idle and takes the
// default allocation pair and the default memory bound when it is opened.
struct ArchiveWriter {
  uint64_t archive_size = 0;
  uint64_t central_dir_offset = 0;
  uint64_t total_files = 0;
  WriterMode mode = WriterMode::Idle;
  uint32_t file_offset_alignment = 0;
  // How much memory the central directory of an archive file may take
  // (0: 4 MiB); past that its records go to a scratch file, in as few
  // blocks as that leaves room for.
  uint64_t central_dir_memory = 0;
  AllocateFunction allocate = nullptr;
  ReleaseFunction release = nullptr;
  void* alloc_opaque = nullptr;
  WriteFunction write = nullptr;
  void* io_opaque = nullptr;
  WriterState* state = nullptr;

  WriterError last_error = WriterError::kNone;
  platform::Result last_system_error;
};

// Starts an archive whose first entry goes at |reserved_size|, writing
// through the |write| function the caller installed.
int begin_archive(ArchiveWriter* writer, uint64_t reserved_size);

// Creates the file at |path|, writes its 32-byte zero prefix and starts the
// archive. A scratch file made beside it (platform::OutputFile's
// CreateScratchFile) takes the central directory once it holds more than
// |central_dir_memory|; where none can be made, the central directory
// stays in memory.
int open_archive_file(ArchiveWriter* writer, const char* path);

// How an entry's name is given and stored: in Windows-1251, stored as
// CP866, or in UTF-8, stored as it is with the language encoding flag
// (general purpose bit 11) set in both of the entry's records.
enum class NameEncoding { kWindows1251, kUtf8 };

// Whether CP866 cannot hold the Windows-1251 name |ansi_name| faithfully
// and safely: the table stores a character of it as '_', or it would hold
// a byte that no stored name holds: a ':' (which extracting on Windows
// makes an alternate data stream), a '\' (a separator on Windows and in
// some readers) or a control byte (from '…', '•', '§', '¶' or the name
// itself). Such a name is stored in UTF-8 where it has a UTF-8 form;
// where it has none, those bytes are stored as '_'.
bool cp866_cannot_hold(const char* ansi_name, size_t length);

// Appends the UTF-8 name |name| to |*stored| as a name stored in UTF-8
// holds it: ':' and '\' as the fullwidth U+FF1A and U+FF3C, a control
// character as its Control Picture (U+2401 to U+241F, U+2421 for DEL).
void append_utf8_entry_name(std::string_view name, std::string* stored);

// Appends the entry name |stored|, as the writer stored it in |encoding|,
// to |*shown| in UTF-8, as readers show it: CP866 decoded, or as it is.
// Two entries whose shown names are the same read back as one name.
void append_shown_entry_name(std::string_view stored, NameEncoding encoding,
                             std::string* shown);

// Catalogues a file as |entry_name| (in Windows-1251, converted in place
// to CP866, unless |encoding| says UTF-8, in the form that
// append_utf8_entry_name gives), from what examining it found.
// No file data is read. The archive itself, under whatever path it was
// reached, is refused with kSourceIsArchive, and the writer's scratch file
// with kSourceIsScratch.
//
// A value a classic field cannot hold (a size or an offset of 0xFFFFFFFF or
// more) goes into a ZIP64 extra field. On failure nothing of the entry is
// in the archive or in the writer, which can go on or be finished with
// what it holds (kOutOfMemory included: finishing takes no memory); but
// after kWriteFailed, the archive's or its scratch file's, the archive's
// file takes nothing more.
int add_file_entry(ArchiveWriter* writer, char* entry_name,
                   const platform::FileStatus& status,
                   NameEncoding encoding = NameEncoding::kWindows1251);

// Adds a directory entry; |entry_name| ends in '/'. Fails as
// add_file_entry does.
int add_directory_entry(ArchiveWriter* writer, char* entry_name,
                        NameEncoding encoding = NameEncoding::kWindows1251);

// Whether the open archive's file is a FIFO or a device, which the walk
// lists as a special file.
int archive_is_special(const ArchiveWriter* writer);

// The identity of the open archive's file into |*identity|; 0 when it is
// not known, |*identity| then unchanged.
int archive_identity(const ArchiveWriter* writer,
                     platform::FileIdentity* identity);

// Writes the central directory (what its scratch file holds first, copied
// without taking memory) and the end record, preceded by the ZIP64
// end record and its locator where the entry count reaches 65535, the
// central directory's size or offset 0xFFFFFFFF, or an entry's sizes are
// in ZIP64 fields; the end record's counts are then 0xFFFF, which sends
// readers to the ZIP64 records, and its size and offset their own values
// where they fit, for readers that know no ZIP64 end records. The end
// record carries |comment| (at most 65535 bytes) where one is given:
// viewers show it. On failure the writer stays Writing
// and the file may hold part of what was being written.
int finish_archive(ArchiveWriter* writer, const char* comment = nullptr);

// Releases the writer's memory and closes its file; does not finish.
int close_archive(ArchiveWriter* writer);

const char* describe_writer_error(WriterError error);

#endif  // ZIPCATALOG_ARCHIVE_ARCHIVE_WRITER_H_
