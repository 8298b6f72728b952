// The records of one entry: its DOS timestamp, its local header and its
// central record, which is kept in memory until the archive is finished.
#include <cstring>

#include "archive/le_coding.h"
#include "archive/writer_internal.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kLocalSignatureAt = 0;
constexpr size_t kLocalVersionNeededAt = 4;
constexpr size_t kLocalFlagsAt = 6;
constexpr size_t kLocalMethodAt = 8;
constexpr size_t kLocalTimeAt = 10;
constexpr size_t kLocalDateAt = 12;
constexpr size_t kLocalCrcAt = 14;
constexpr size_t kLocalCompressedSizeAt = 18;
constexpr size_t kLocalUncompressedSizeAt = 22;
constexpr size_t kLocalNameLengthAt = 26;
constexpr size_t kLocalExtraLengthAt = 28;

constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr size_t kCentralSignatureAt = 0;
constexpr size_t kCentralVersionMadeByAt = 4;
constexpr size_t kCentralVersionNeededAt = 6;
constexpr size_t kCentralFlagsAt = 8;
constexpr size_t kCentralMethodAt = 10;
constexpr size_t kCentralTimeAt = 12;
constexpr size_t kCentralDateAt = 14;
constexpr size_t kCentralCrcAt = 16;
constexpr size_t kCentralCompressedSizeAt = 20;
constexpr size_t kCentralUncompressedSizeAt = 24;
constexpr size_t kCentralNameLengthAt = 28;
constexpr size_t kCentralExtraLengthAt = 30;
constexpr size_t kCentralCommentLengthAt = 32;
constexpr size_t kCentralDiskStartAt = 34;
constexpr size_t kCentralInternalAttributesAt = 36;
constexpr size_t kCentralExternalAttributesAt = 38;
constexpr size_t kCentralLocalHeaderOffsetAt = 42;

// The DOS date's year field counts 0 to 127 from 1980.
constexpr int kFirstDosYear = 80;   // years since 1900
constexpr int kLastDosYear = 207;
constexpr int64_t kFirstDosSecond = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr uint16_t kEarliestDosDate = (0 << 9) | (1 << 5) | 1;    // 1980-01-01
constexpr uint16_t kEarliestDosTime = 0;                           // 00:00:00
constexpr uint16_t kLatestDosDate = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
constexpr uint16_t kLatestDosTime = (23 << 11) | (59 << 5) | 29;  // 23:59:58

uint16_t version_needed(uint16_t method) {
  return method != kMethodStored ? 20 : 0;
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

void make_local_header(unsigned char* buffer, const EntryFields& entry) {
  std::memset(buffer, 0, kLocalHeaderSize);
  put_le32(buffer + kLocalSignatureAt, kLocalSignature);
  put_le16(buffer + kLocalVersionNeededAt, version_needed(entry.method));
  put_le16(buffer + kLocalFlagsAt, 0);
  put_le16(buffer + kLocalMethodAt, entry.method);
  put_le16(buffer + kLocalTimeAt, entry.dos_time);
  put_le16(buffer + kLocalDateAt, entry.dos_date);
  put_le32(buffer + kLocalCrcAt, entry.crc32);
  put_le32(buffer + kLocalCompressedSizeAt,
           static_cast<uint32_t>(entry.compressed_size));
  put_le32(buffer + kLocalUncompressedSizeAt,
           static_cast<uint32_t>(entry.uncompressed_size));
  put_le16(buffer + kLocalNameLengthAt, entry.name_length);
  put_le16(buffer + kLocalExtraLengthAt, 0);
}

void make_central_header(unsigned char* buffer, const EntryFields& entry,
                         uint64_t local_header_offset) {
  std::memset(buffer, 0, kCentralHeaderSize);
  put_le32(buffer + kCentralSignatureAt, kCentralSignature);
  put_le16(buffer + kCentralVersionMadeByAt, 0);
  put_le16(buffer + kCentralVersionNeededAt, version_needed(entry.method));
  put_le16(buffer + kCentralFlagsAt, 0);
  put_le16(buffer + kCentralMethodAt, entry.method);
  put_le16(buffer + kCentralTimeAt, entry.dos_time);
  put_le16(buffer + kCentralDateAt, entry.dos_date);
  put_le32(buffer + kCentralCrcAt, entry.crc32);
  put_le32(buffer + kCentralCompressedSizeAt,
           static_cast<uint32_t>(entry.compressed_size));
  put_le32(buffer + kCentralUncompressedSizeAt,
           static_cast<uint32_t>(entry.uncompressed_size));
  put_le16(buffer + kCentralNameLengthAt, entry.name_length);
  put_le16(buffer + kCentralExtraLengthAt, 0);
  put_le16(buffer + kCentralCommentLengthAt, 0);
  put_le16(buffer + kCentralDiskStartAt, 0);
  put_le16(buffer + kCentralInternalAttributesAt, 0);
  put_le32(buffer + kCentralExternalAttributesAt, entry.external_attributes);
  put_le32(buffer + kCentralLocalHeaderOffsetAt,
           static_cast<uint32_t>(local_header_offset));
}

int append_central_record(ArchiveWriter* writer, const EntryFields& entry,
                          uint64_t local_header_offset) {
  GrowableArray* central_dir = &writer->state->central_dir;
  if (local_header_offset > kMax32 ||
      static_cast<uint64_t>(central_dir->size) + kCentralHeaderSize +
              entry.name_length >
          kMax32) {
    return fail(writer, WriterError::kArchiveTooLarge);
  }
  // Room for everything is made first, so that a failure changes nothing;
  // the record is then built in place.
  uint32_t start = central_dir->size;
  GrowableArray* offsets = &writer->state->central_dir_offsets;
  if (!growable_array_reserve(writer, central_dir,
                              static_cast<uint64_t>(start) +
                                  kCentralHeaderSize + entry.name_length) ||
      !growable_array_reserve(writer, offsets,
                              static_cast<uint64_t>(offsets->size) + 1)) {
    return 0;
  }
  make_central_header(static_cast<unsigned char*>(central_dir->data) + start,
                      entry, local_header_offset);
  central_dir->size += kCentralHeaderSize;
  growable_array_append(writer, central_dir, entry.name, entry.name_length);
  growable_array_append(writer, offsets, &start, 1);
  return 1;
}
