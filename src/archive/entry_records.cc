// The records of one entry: its DOS timestamp, its local header and its
// central record, which is kept in memory until the archive is finished.
#include <cstring>

#include "archive/le_coding.h"
#include "archive/writer_internal.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kLocalSignatureAt = 0;
constexpr size_t kLocalSharedFieldsAt = 4;

constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr size_t kCentralSignatureAt = 0;
constexpr size_t kCentralVersionMadeByAt = 4;
constexpr size_t kCentralSharedFieldsAt = 6;
constexpr size_t kCentralCommentLengthAt = 32;
constexpr size_t kCentralDiskStartAt = 34;
constexpr size_t kCentralInternalAttributesAt = 36;
constexpr size_t kCentralExternalAttributesAt = 38;
constexpr size_t kCentralLocalHeaderOffsetAt = 42;

// The fields both records hold, in the same order, from the version needed
// to the extra field's length; offsets from the first of them.
constexpr size_t kVersionNeededAt = 0;
constexpr size_t kFlagsAt = 2;
constexpr size_t kMethodAt = 4;
constexpr size_t kTimeAt = 6;
constexpr size_t kDateAt = 8;
constexpr size_t kCrcAt = 10;
constexpr size_t kCompressedSizeAt = 14;
constexpr size_t kUncompressedSizeAt = 18;
constexpr size_t kNameLengthAt = 22;
constexpr size_t kExtraLengthAt = 24;

// General purpose bit 11: the name is in UTF-8.
constexpr uint16_t kUtf8NameFlag = 1 << 11;
// Made by: host 0 (DOS), or for a name in UTF-8 host 11 (NTFS), version
// 6.3, which brought the flag: Info-ZIP's unzip reads the name of an entry
// made on DOS as OEM bytes whatever its flag says. Both hosts take the
// external attributes as DOS ones.
constexpr uint16_t kMadeByDos = 0;
constexpr uint16_t kMadeByUtf8Names = (11 << 8) | 63;

// The ZIP64 extended information extra field.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kExtraIdAt = 0;
constexpr size_t kExtraDataSizeAt = 2;
constexpr size_t kExtraHeaderSize = 4;

// The DOS date's year field counts 0 to 127 from 1980.
constexpr int kFirstDosYear = 80;   // years since 1900
constexpr int kLastDosYear = 207;
constexpr int64_t kFirstDosSecond = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr uint16_t kEarliestDosDate = (0 << 9) | (1 << 5) | 1;    // 1980-01-01
constexpr uint16_t kEarliestDosTime = 0;                           // 00:00:00
constexpr uint16_t kLatestDosDate = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
constexpr uint16_t kLatestDosTime = (23 << 11) | (59 << 5) | 29;  // 23:59:58

uint16_t version_needed(uint16_t method, bool zip64) {
  if (zip64) return kVersionNeededZip64;
  return method != kMethodStored ? 20 : 0;
}

bool offset_needs_zip64(uint64_t local_header_offset) {
  return local_header_offset >= kZip64Marker;
}

// The bytes of the ZIP64 extra field, 0 when there is none.
size_t zip64_extra_length(bool sizes, bool offset) {
  size_t values = (sizes ? 2 : 0) + (offset ? 1 : 0);
  return values == 0 ? 0 : kExtraHeaderSize + values * sizeof(uint64_t);
}

uint32_t field_of(uint64_t value, bool zip64) {
  return zip64 ? kZip64Marker : static_cast<uint32_t>(value);
}

void put_shared_fields(unsigned char* at, const EntryFields& entry,
                       uint16_t version, bool zip64_sizes,
                       size_t extra_length) {
  put_le16(at + kVersionNeededAt, version);
  put_le16(at + kFlagsAt, entry.utf8_name ? kUtf8NameFlag : 0);
  put_le16(at + kMethodAt, entry.method);
  put_le16(at + kTimeAt, entry.dos_time);
  put_le16(at + kDateAt, entry.dos_date);
  put_le32(at + kCrcAt, entry.crc32);
  put_le32(at + kCompressedSizeAt,
           field_of(entry.compressed_size, zip64_sizes));
  put_le32(at + kUncompressedSizeAt,
           field_of(entry.uncompressed_size, zip64_sizes));
  put_le16(at + kNameLengthAt, entry.name_length);
  put_le16(at + kExtraLengthAt, static_cast<uint16_t>(extra_length));
}

// The name, then the ZIP64 extra field holding the values whose fields
// hold the marker, in their fixed order. Returns the end.
unsigned char* put_name_and_extra(unsigned char* at, const EntryFields& entry,
                                  bool zip64_sizes, bool zip64_offset,
                                  uint64_t local_header_offset) {
  std::memcpy(at, entry.name, entry.name_length);
  at += entry.name_length;
  size_t extra_length = zip64_extra_length(zip64_sizes, zip64_offset);
  if (extra_length == 0) return at;
  put_le16(at + kExtraIdAt, kZip64ExtraId);
  put_le16(at + kExtraDataSizeAt,
           static_cast<uint16_t>(extra_length - kExtraHeaderSize));
  at += kExtraHeaderSize;
  if (zip64_sizes) {
    put_le64(at, entry.uncompressed_size);
    put_le64(at + sizeof(uint64_t), entry.compressed_size);
    at += 2 * sizeof(uint64_t);
  }
  if (zip64_offset) {
    put_le64(at, local_header_offset);
    at += sizeof(uint64_t);
  }
  return at;
}

}  // namespace

void to_dos_timestamp(int64_t time, uint16_t* dos_time, uint16_t* dos_date) {
  platform::LocalTime local;
  // A time DOS cannot express is clamped to the nearest one it can, so that
  // a file from 1979 does not show up as one from 2107. A time the local-time
  // conversion refuses clamps by its side of the DOS range.
  bool converted = platform::Current().ToLocalTime(time, &local);
  if (converted ? local.year < kFirstDosYear : time < kFirstDosSecond) {
    *dos_time = kEarliestDosTime;
    *dos_date = kEarliestDosDate;
    return;
  }
  if (!converted || local.year > kLastDosYear) {
    *dos_time = kLatestDosTime;
    *dos_date = kLatestDosDate;
    return;
  }
  *dos_time = static_cast<uint16_t>(local.hour * 2048 + local.minute * 32 +
                                    local.second / 2);
  *dos_date = static_cast<uint16_t>((local.year - kFirstDosYear) * 512 +
                                    (local.month + 1) * 32 + local.day);
}

bool sizes_need_zip64(const EntryFields& entry) {
  return entry.uncompressed_size >= kZip64Marker ||
         entry.compressed_size >= kZip64Marker;
}

size_t local_record_length(const EntryFields& entry) {
  return kLocalHeaderSize + entry.name_length +
         zip64_extra_length(sizes_need_zip64(entry), false);
}

size_t central_record_length(const EntryFields& entry,
                             uint64_t local_header_offset) {
  return kCentralHeaderSize + entry.name_length +
         zip64_extra_length(sizes_need_zip64(entry),
                            offset_needs_zip64(local_header_offset));
}

// The local header holds no offset: an entry whose offset needs ZIP64 has
// a classic one unless its sizes need it too.
size_t make_local_record(unsigned char* buffer, const EntryFields& entry) {
  bool zip64_sizes = sizes_need_zip64(entry);
  put_le32(buffer + kLocalSignatureAt, kLocalSignature);
  put_shared_fields(buffer + kLocalSharedFieldsAt, entry,
                    version_needed(entry.method, zip64_sizes), zip64_sizes,
                    zip64_extra_length(zip64_sizes, false));
  unsigned char* end = put_name_and_extra(buffer + kLocalHeaderSize, entry,
                                          zip64_sizes, false, 0);
  return static_cast<size_t>(end - buffer);
}

size_t make_central_record(unsigned char* buffer, const EntryFields& entry,
                           uint64_t local_header_offset) {
  bool zip64_sizes = sizes_need_zip64(entry);
  bool zip64_offset = offset_needs_zip64(local_header_offset);
  put_le32(buffer + kCentralSignatureAt, kCentralSignature);
  put_le16(buffer + kCentralVersionMadeByAt,
           entry.utf8_name ? kMadeByUtf8Names : kMadeByDos);
  put_shared_fields(buffer + kCentralSharedFieldsAt, entry,
                    version_needed(entry.method, zip64_sizes || zip64_offset),
                    zip64_sizes, zip64_extra_length(zip64_sizes, zip64_offset));
  put_le16(buffer + kCentralCommentLengthAt, 0);
  put_le16(buffer + kCentralDiskStartAt, 0);
  put_le16(buffer + kCentralInternalAttributesAt, 0);
  put_le32(buffer + kCentralExternalAttributesAt, entry.external_attributes);
  put_le32(buffer + kCentralLocalHeaderOffsetAt,
           field_of(local_header_offset, zip64_offset));
  unsigned char* end =
      put_name_and_extra(buffer + kCentralHeaderSize, entry, zip64_sizes,
                         zip64_offset, local_header_offset);
  return static_cast<size_t>(end - buffer);
}
