// Windows directory listings that carry file IDs, read without the system's
// headers: the records' bytes, what each record is, and the choice between
// the two forms the system may give, so that all of it runs, and is tested,
// on every system. The Win32 seam makes the queries through FileIdQuery.
#ifndef ZIPCATALOG_PLATFORM_FILE_ID_LISTING_H_
#define ZIPCATALOG_PLATFORM_FILE_ID_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Win32 error codes, with the system's values.
constexpr uint32_t kWindowsErrorInvalidFunction = 1;      // ERROR_INVALID_FUNCTION
constexpr uint32_t kWindowsErrorFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
constexpr uint32_t kWindowsErrorInvalidData = 13;         // ERROR_INVALID_DATA
constexpr uint32_t kWindowsErrorNoMoreFiles = 18;         // ERROR_NO_MORE_FILES
constexpr uint32_t kWindowsErrorNotSupported = 50;        // ERROR_NOT_SUPPORTED
constexpr uint32_t kWindowsErrorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
constexpr uint32_t kWindowsErrorCallNotImplemented = 120; // ERROR_CALL_NOT_IMPLEMENTED
constexpr uint32_t kWindowsErrorInvalidLevel = 124;       // ERROR_INVALID_LEVEL

// File attributes (FILE_ATTRIBUTE_*), with the system's values.
constexpr uint32_t kWindowsAttributeDirectory = 0x10;
constexpr uint32_t kWindowsAttributeReparsePoint = 0x400;

// Reparse point tags (IO_REPARSE_TAG_*), with the system's values.
constexpr uint32_t kWindowsTagMountPoint = 0xA0000003;   // a junction
constexpr uint32_t kWindowsTagSymlink = 0xA000000C;
constexpr uint32_t kWindowsTagAppExecLink = 0x8000001B;  // an app alias
constexpr uint32_t kWindowsTagLxSymlink = 0xA000001D;    // WSL's links
constexpr uint32_t kWindowsTagAfUnix = 0x80000023;       // WSL's specials
constexpr uint32_t kWindowsTagLxFifo = 0x80000024;
constexpr uint32_t kWindowsTagLxChr = 0x80000025;
constexpr uint32_t kWindowsTagLxBlk = 0x80000026;

// FILETIME counts 100-nanosecond intervals from 1601-01-01 UTC.
constexpr int64_t kIntervalsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

inline int64_t SecondsSince1970(uint64_t intervals_since_1601) {
  return static_cast<int64_t>(intervals_since_1601 / kIntervalsPerSecond) -
         kSecondsFrom1601To1970;
}

// The two forms of listing record that carry a file ID.
enum class FileIdRecordForm {
  // FILE_ID_EXTD_DIR_INFO: a 128-bit file ID and the reparse tag.
  kExtended,
  // FILE_ID_BOTH_DIR_INFO: a 64-bit file ID; a reparse point's tag is in
  // the EaSize field.
  kBoth,
};

// Where a record's fields lie, in bytes from its start; all little-endian.
struct FileIdRecordLayout {
  size_t next_entry;  // 32 bits: the next record's offset, 0 for the last
  size_t last_write_time;  // 64 bits, FILETIME intervals
  size_t end_of_file;      // 64 bits
  size_t attributes;       // 32 bits
  size_t name_bytes;       // 32 bits: the name's length in bytes
  size_t reparse_tag;      // 32 bits, read only for a reparse point
  size_t file_id;
  size_t file_id_bytes;
  size_t name;  // UTF-16, not terminated
};

constexpr FileIdRecordLayout kExtendedRecordLayout = {0,  24, 40, 56, 60,
                                                      68, 72, 16, 88};
constexpr FileIdRecordLayout kBothRecordLayout = {0,  24, 40, 56, 60,
                                                  64, 96, 8,  104};

const FileIdRecordLayout& LayoutOf(FileIdRecordForm form);

// The size of the buffer each query fills.
constexpr size_t kFileIdQueryBytes = 64 * 1024;

// The system's part of a listing: the Win32 seam asks the system, tests
// serve buffers of their own.
class FileIdQuery {
 public:
  virtual ~FileIdQuery() = default;
  // Fills the |size| bytes at |buffer|, 8-byte aligned, with as many of
  // the directory's records in |form| as fit: from the first where
  // |restart|, else from the one after those the last query gave. Returns
  // the Win32 error code, 0 on success.
  virtual uint32_t Query(FileIdRecordForm form, bool restart,
                         unsigned char* buffer, size_t size) = 0;
};

// What a listing record tells of the file it names, for ExamineListed.
struct ListedStatus {
  FileStatus status;
  // Only an open tells: a link or a junction, which is followed, and a
  // WSL link, which fails to open and is reported.
  bool must_open = false;
};

// How a listing through file IDs ended.
enum class FileIdListingEnd {
  kListed,
  kEmpty,           // nothing to list
  kTooManyRecords,  // more than the caller allowed
  kRefused,         // the system gives neither form: list another way
  kFailed,          // the system's |error| ended it
};

struct FileIdListing {
  FileIdListingEnd end = FileIdListingEnd::kListed;
  uint32_t error = 0;
};

// Lists a directory through |query|, in the 128-bit form, or in the 64-bit
// one where the system refuses that on the first query, into |*records|
// and, index by index, |*statuses|. The records' file IDs are on the
// volume of |directory|, the directory's own identity: a 64-bit ID goes
// with the 32-bit volume serial number, as a narrow identity. A listing
// of more than |most_records| records ends as soon as that is known. On
// any end but kListed both vectors are empty.
FileIdListing ListByFileId(FileIdQuery& query, const FileIdentity& directory,
                           size_t most_records,
                           std::vector<DirectoryRecord>* records,
                           std::vector<ListedStatus>* statuses);

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_FILE_ID_LISTING_H_
