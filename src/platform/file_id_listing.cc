#include "platform/file_id_listing.h"

#include <memory>
#include <utility>

#include "platform/utf8.h"

namespace platform {
namespace {

uint64_t ReadLittleEndian(const unsigned char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

uint32_t Read32(const unsigned char* at) {
  return static_cast<uint32_t>(ReadLittleEndian(at, 4));
}

// Whether |error|, on a directory's first query, says that the system or
// the volume does not give that form of record.
bool IsRefusal(uint32_t error) {
  switch (error) {
    case kWindowsErrorInvalidLevel:
    case kWindowsErrorInvalidParameter:
    case kWindowsErrorNotSupported:
    case kWindowsErrorInvalidFunction:
    case kWindowsErrorCallNotImplemented:
      return true;
    default:
      return false;
  }
}

// What a record is, by its attributes and its reparse tag, which means
// something only where the attributes hold a reparse point.
struct RecordKind {
  FileType type = FileType::kRegular;
  bool link = false;
  bool must_open = false;
  bool empty = false;  // catalogued with no size, whatever it holds
};

RecordKind KindOf(uint32_t attributes, uint32_t tag) {
  RecordKind kind;
  if ((attributes & kWindowsAttributeDirectory) != 0) {
    kind.type = FileType::kDirectory;
  }
  if ((attributes & kWindowsAttributeReparsePoint) == 0) return kind;
  switch (tag) {
    case kWindowsTagSymlink:
    case kWindowsTagMountPoint:
      kind.link = true;
      kind.must_open = true;
      break;
    case kWindowsTagLxSymlink:
      kind.must_open = true;
      break;
    case kWindowsTagAfUnix:
    case kWindowsTagLxFifo:
    case kWindowsTagLxChr:
    case kWindowsTagLxBlk:
      kind.type = FileType::kSpecial;
      break;
    // An app alias's data is where it leads, not a file's.
    case kWindowsTagAppExecLink:
      kind.empty = true;
      break;
    // Every other tag is catalogued as it is listed: a cloud file's, with
    // whatever flags it carries under IO_REPARSE_TAG_CLOUD_MASK, since an
    // open could bring its data down; a cloud folder is walked.
    default:
      break;
  }
  return kind;
}

// How the records of one buffer were taken.
enum class Decoded { kAll, kTooManyRecords, kMalformed };

// Appends the records chained in the |size| bytes at |buffer|, in |form|.
Decoded DecodeRecords(FileIdRecordForm form, const unsigned char* buffer,
                      size_t size, const FileIdentity& directory,
                      size_t most_records,
                      std::vector<DirectoryRecord>* records,
                      std::vector<ListedStatus>* statuses) {
  const FileIdRecordLayout& layout = LayoutOf(form);
  size_t offset = 0;
  for (;;) {
    if (size - offset < layout.name) return Decoded::kMalformed;
    const unsigned char* record = buffer + offset;
    const uint32_t name_bytes = Read32(record + layout.name_bytes);
    if (name_bytes % 2 != 0 || size - offset - layout.name < name_bytes) {
      return Decoded::kMalformed;
    }
    if (records->size() == most_records) return Decoded::kTooManyRecords;
    const uint32_t attributes = Read32(record + layout.attributes);
    const RecordKind kind =
        KindOf(attributes, Read32(record + layout.reparse_tag));

    records->emplace_back();
    DirectoryRecord& listed = records->back();
    const unsigned char* name = record + layout.name;
    listed.name.reserve(name_bytes / 2);
    AppendUtf16AsUtf8(
        [name](size_t i) {
          return static_cast<uint16_t>(ReadLittleEndian(name + 2 * i, 2));
        },
        name_bytes / 2, &listed.name);
    listed.type = kind.type;
    listed.link = kind.link;

    statuses->emplace_back();
    ListedStatus& status = statuses->back();
    status.must_open = kind.must_open;
    status.status.modification_time =
        SecondsSince1970(ReadLittleEndian(record + layout.last_write_time, 8));
    status.status.size =
        kind.empty ? 0 : ReadLittleEndian(record + layout.end_of_file, 8);
    FileIdentity& identity = status.status.identity;
    identity.inode = ReadLittleEndian(record + layout.file_id, 8);
    if (layout.file_id_bytes > 8) {
      identity.inode_high = ReadLittleEndian(record + layout.file_id + 8, 8);
      identity.device = directory.device;
      identity.narrow = directory.narrow;
    } else {
      identity.device = static_cast<uint32_t>(directory.device);
      identity.narrow = true;
    }

    const uint32_t next = Read32(record + layout.next_entry);
    if (next == 0) return Decoded::kAll;
    if (next > size - offset) return Decoded::kMalformed;
    offset += next;
  }
}

FileIdListing Ended(FileIdListingEnd end, uint32_t error,
                    std::vector<DirectoryRecord>* records,
                    std::vector<ListedStatus>* statuses) {
  records->clear();
  statuses->clear();
  return FileIdListing{end, error};
}

}  // namespace

const FileIdRecordLayout& LayoutOf(FileIdRecordForm form) {
  return form == FileIdRecordForm::kExtended ? kExtendedRecordLayout
                                             : kBothRecordLayout;
}

FileIdListing ListByFileId(FileIdQuery& query, const FileIdentity& directory,
                           size_t most_records,
                           std::vector<DirectoryRecord>* records,
                           std::vector<ListedStatus>* statuses) {
  records->clear();
  statuses->clear();
  // 64-bit elements, for the alignment the system's records need.
  std::unique_ptr<uint64_t[]> words(
      new uint64_t[kFileIdQueryBytes / sizeof(uint64_t)]);
  auto* buffer = reinterpret_cast<unsigned char*>(words.get());

  FileIdRecordForm form = FileIdRecordForm::kExtended;
  uint32_t error = query.Query(form, true, buffer, kFileIdQueryBytes);
  if (IsRefusal(error)) {
    form = FileIdRecordForm::kBoth;
    error = query.Query(form, true, buffer, kFileIdQueryBytes);
  }
  if (IsRefusal(error)) {
    return Ended(FileIdListingEnd::kRefused, error, records, statuses);
  }
  // An empty FAT root has not even "." and "..".
  if (error == kWindowsErrorNoMoreFiles || error == kWindowsErrorFileNotFound) {
    return Ended(FileIdListingEnd::kEmpty, error, records, statuses);
  }
  while (error == 0) {
    switch (DecodeRecords(form, buffer, kFileIdQueryBytes, directory,
                          most_records, records, statuses)) {
      case Decoded::kAll:
        break;
      case Decoded::kTooManyRecords:
        return Ended(FileIdListingEnd::kTooManyRecords, 0, records, statuses);
      case Decoded::kMalformed:
        return Ended(FileIdListingEnd::kFailed, kWindowsErrorInvalidData,
                     records, statuses);
    }
    error = query.Query(form, false, buffer, kFileIdQueryBytes);
  }
  if (error != kWindowsErrorNoMoreFiles) {
    return Ended(FileIdListingEnd::kFailed, error, records, statuses);
  }
  return FileIdListing{FileIdListingEnd::kListed, 0};
}

}  // namespace platform
