// Adding catalogue entries: a file's name, time and size with a placeholder
// payload instead of its data, and directory entries.
#include <cstring>

#include "archive/writer_internal.h"
#include "miniz.h"

namespace {

// The placeholder payload is what the compressor makes of at most this many
// zero bytes.
constexpr uint64_t kPlaceholderInputSize = 4;
constexpr int kCompressionLevel = 1;
constexpr int kRawDeflateWindowBits = -MZ_DEFAULT_WINDOW_BITS;

// The checks both entry kinds make before anything is written.
int check_room_for_entry(ArchiveWriter* writer, uint64_t name_length,
                         uint32_t gap) {
  if (writer->total_files == kMaxEntries) {
    return fail(writer, WriterError::kTooManyEntries);
  }
  if (writer->archive_size + name_length + gap + kLocalHeaderSize +
          kCentralHeaderSize >
      kMax32) {
    return fail(writer, WriterError::kArchiveTooLarge);
  }
  return 1;
}

int check_writing(ArchiveWriter* writer, const char* entry_name) {
  if (!writer || !writer->state || writer->mode != WriterMode::Writing ||
      !entry_name) {
    return fail(writer, WriterError::kInvalidState);
  }
  return 1;
}

// Makes room in the central directory for one more record, so that once
// the entry is written, recording it cannot fail.
int reserve_central_record(ArchiveWriter* writer, uint16_t name_length) {
  WriterState* state = writer->state;
  return growable_array_reserve(writer, &state->central_dir,
                                static_cast<uint64_t>(state->central_dir.size) +
                                    kCentralHeaderSize + name_length) &&
         growable_array_reserve(
             writer, &state->central_dir_offsets,
             static_cast<uint64_t>(state->central_dir_offsets.size) + 1);
}

// Writes the entry after the gap with one write: the local header, the
// name and the payload. Everything the header holds is known before the
// first byte goes out, the payload included, and room for its central
// record is made first, so the archive only ever grows at its end: a
// failure before the write leaves nothing written, and a failed write ends
// the archive (the file then takes nothing more).
int write_entry(ArchiveWriter* writer, uint32_t gap, const char* name,
                uint16_t name_length, uint64_t size,
                const PlaceholderPayload* payload, uint16_t method,
                uint16_t dos_time, uint16_t dos_date,
                uint32_t external_attributes) {
  uint64_t local_header_offset = writer->archive_size + gap;
  uint64_t compressed = payload ? payload->length : 0;
  uint64_t end = local_header_offset + kLocalHeaderSize + name_length +
                 compressed;
  if (end > kMax32) return fail(writer, WriterError::kArchiveTooLarge);

  size_t length = static_cast<size_t>(end - local_header_offset);
  GrowableArray* entry = &writer->state->entry_bytes;
  if (!growable_array_reserve(writer, entry, length) ||
      !reserve_central_record(writer, name_length)) {
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(entry->data);
  make_local_header(bytes, name_length, size, compressed, 0, method, dos_time,
                    dos_date);
  std::memcpy(bytes + kLocalHeaderSize, name, name_length);
  if (compressed > 0) {
    std::memcpy(bytes + kLocalHeaderSize + name_length, payload->bytes,
                static_cast<size_t>(compressed));
  }
  if ((gap > 0 && !write_zero_bytes(writer, writer->archive_size, gap)) ||
      !write_at(writer, local_header_offset, bytes, length) ||
      !append_central_record(writer, name, name_length, size, compressed, 0,
                             method, dos_time, dos_date, local_header_offset,
                             external_attributes)) {
    return 0;
  }
  writer->total_files += 1;
  writer->archive_size = end;
  return 1;
}

// Runs the compressor once over up to four zero bytes, as for a file of
// |size| bytes, and keeps what it emits in |*payload|.
int compute_placeholder_payload(ArchiveWriter* writer, uint64_t size,
                                PlaceholderPayload* payload) {
  auto* input = static_cast<unsigned char*>(
      writer->allocate(writer->alloc_opaque, 1, kPlaceholderInputSize));
  if (!input) return fail(writer, WriterError::kOutOfMemory);
  std::memset(input, 0, kPlaceholderInputSize);

  auto* compressor = static_cast<tdefl_compressor*>(
      writer->allocate(writer->alloc_opaque, 1, sizeof(tdefl_compressor)));
  if (!compressor) {
    writer->release(writer->alloc_opaque, input);
    return fail(writer, WriterError::kOutOfMemory);
  }

  payload->length = 0;
  PayloadSink sink{payload, false};
  tdefl_init(compressor, payload_sink_put, &sink,
             static_cast<int>(tdefl_create_comp_flags_from_zip_params(
                 kCompressionLevel, kRawDeflateWindowBits,
                 MZ_DEFAULT_STRATEGY)));
  uint64_t in_size =
      size < kPlaceholderInputSize ? size : kPlaceholderInputSize;
  // Only a file the input covers whole is finished; for a larger one the
  // compressor holds its input and emits nothing.
  tdefl_compress_buffer(compressor, input, static_cast<size_t>(in_size),
                        in_size == size ? TDEFL_FINISH : TDEFL_NO_FLUSH);
  writer->release(writer->alloc_opaque, compressor);
  writer->release(writer->alloc_opaque, input);

  if (sink.overflowed) return fail(writer, WriterError::kInvalidState);
  payload->known = true;
  return 1;
}

// The placeholder payload for a non-empty file of |size| bytes, into
// |*payload|. Each kind of payload comes from the compressor the first time
// a run needs it.
int placeholder_payload(ArchiveWriter* writer, uint64_t size,
                        const PlaceholderPayload** payload) {
  size_t kind = size > kPlaceholderInputSize ? 0 : static_cast<size_t>(size);
  PlaceholderPayload* known = &writer->state->placeholder_payloads[kind];
  if (!known->known && !compute_placeholder_payload(writer, size, known)) {
    return 0;
  }
  *payload = known;
  return 1;
}

}  // namespace

int payload_sink_put(const void* data, int length, void* sink_pointer) {
  auto* sink = static_cast<PayloadSink*>(sink_pointer);
  PlaceholderPayload* payload = sink->payload;
  auto count = static_cast<size_t>(length);
  if (count > kMaxPlaceholderPayload - payload->length) {
    sink->overflowed = true;
    return 0;
  }
  std::memcpy(payload->bytes + payload->length, data, count);
  payload->length = static_cast<uint8_t>(payload->length + count);
  return 1;
}

int add_file_entry(ArchiveWriter* writer, char* entry_name,
                   const platform::FileStatus& status) {
  if (!check_writing(writer, entry_name)) return 0;
  size_t name_length = std::strlen(entry_name);
  if (!prepare_entry_name(entry_name, name_length)) {
    return fail(writer, WriterError::kInvalidName);
  }
  if (name_length > kMaxNameLength) {
    return fail(writer, WriterError::kNameTooLong);
  }
  uint32_t gap = alignment_gap(writer);
  if (!check_room_for_entry(writer, name_length, gap)) return 0;

  // Its own entry would record a half-written size.
  if (writer->state->archive_identified &&
      status.identity == writer->state->archive_identity) {
    return fail(writer, WriterError::kSourceIsArchive);
  }
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  to_dos_timestamp(status.modification_time, &dos_time, &dos_date);
  // Sizes beyond the 32-bit field are clamped; there are no ZIP64 fields.
  uint64_t size = status.size > kMax32 ? kMax32 : status.size;

  // An empty file is stored with no payload; any other is deflated.
  const PlaceholderPayload* payload = nullptr;
  if (size != 0 && !placeholder_payload(writer, size, &payload)) return 0;
  return write_entry(writer, gap, entry_name,
                     static_cast<uint16_t>(name_length), size, payload,
                     payload ? kMethodDeflated : kMethodStored, dos_time,
                     dos_date, 0);
}

int add_directory_entry(ArchiveWriter* writer, char* entry_name) {
  if (!check_writing(writer, entry_name)) return 0;
  if (writer->total_files == kMaxEntries) {
    return fail(writer, WriterError::kTooManyEntries);
  }
  size_t name_length = std::strlen(entry_name);
  if (!prepare_entry_name(entry_name, name_length)) {
    return fail(writer, WriterError::kInvalidName);
  }
  // A directory entry carries the time it was added, not the directory's.
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  to_dos_timestamp(platform::Current().CurrentTime(), &dos_time, &dos_date);

  if (name_length > kMaxNameLength) {
    return fail(writer, WriterError::kNameTooLong);
  }
  uint32_t gap = alignment_gap(writer);
  if (!check_room_for_entry(writer, name_length, gap)) return 0;
  uint32_t external_attributes =
      name_length > 0 && entry_name[name_length - 1] == '/'
          ? kDirectoryAttribute
          : 0;

  return write_entry(writer, gap, entry_name,
                     static_cast<uint16_t>(name_length), 0, nullptr,
                     kMethodStored, dos_time, dos_date, external_attributes);
}
