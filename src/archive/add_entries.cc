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

// What both entry kinds check and prepare before anything is written: the
// name, converted in place where it is in Windows-1251, into |*entry|, and the gap before the entry.
int begin_entry(ArchiveWriter* writer, char* entry_name,
                NameEncoding encoding, EntryFields* entry, uint32_t* gap) {
  if (!writer || !writer->state || writer->mode != WriterMode::Writing ||
      !entry_name) {
    return fail(writer, WriterError::kInvalidState);
  }
  size_t name_length = std::strlen(entry_name);
  if (!prepare_entry_name(entry_name, name_length, encoding)) {
    return fail(writer, WriterError::kInvalidName);
  }
  if (name_length > kMaxNameLength) {
    return fail(writer, WriterError::kNameTooLong);
  }
  *gap = alignment_gap(writer);
  entry->name = entry_name;
  entry->name_length = static_cast<uint16_t>(name_length);
  entry->utf8_name = encoding == NameEncoding::kUtf8;
  return 1;
}

// Writes the entry after the gap with one write: the local record and the
// payload. Everything the local header holds is known before the first
// byte goes out, the payload included, and the entry's central record is
// built in its room first, so the archive only ever grows at its end: a
// failure before the write leaves nothing written, and a failed write ends
// the archive (the file then takes nothing more).
int write_entry(ArchiveWriter* writer, uint32_t gap, const EntryFields& entry,
                const unsigned char* payload) {
  WriterState* state = writer->state;
  uint64_t local_header_offset = writer->archive_size + gap;
  size_t central_length = central_record_length(entry, local_header_offset);
  unsigned char* central_record = central_dir_room(writer, central_length);
  if (!central_record) return 0;
  make_central_record(central_record, entry, local_header_offset);

  unsigned char* bytes = state->entry_bytes;
  size_t length = make_local_record(bytes, entry);
  if (entry.compressed_size > 0) {
    std::memcpy(bytes + length, payload,
                static_cast<size_t>(entry.compressed_size));
    length += static_cast<size_t>(entry.compressed_size);
  }
  if ((gap > 0 && !write_zero_bytes(writer, writer->archive_size, gap)) ||
      !write_at(writer, local_header_offset, bytes, length)) {
    return 0;
  }
  central_dir_commit(&state->central_dir, central_length);
  state->zip64_sizes |= sizes_need_zip64(entry);
  writer->total_files += 1;
  writer->archive_size = local_header_offset + length;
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
                   const platform::FileStatus& status, NameEncoding encoding) {
  EntryFields entry{};
  uint32_t gap = 0;
  if (!begin_entry(writer, entry_name, encoding, &entry, &gap)) return 0;
  // Its own entry would record a half-written size.
  const WriterState* state = writer->state;
  if (state->archive_identified && status.identity == state->archive_identity) {
    return fail(writer, WriterError::kSourceIsArchive);
  }
  // Where the system lists it (Windows), until the run ends.
  if (state->scratch_identified && status.identity == state->scratch_identity) {
    return fail(writer, WriterError::kSourceIsScratch);
  }
  to_dos_timestamp(status.modification_time, &entry.dos_time,
                   &entry.dos_date);
  entry.uncompressed_size = status.size;

  // An empty file is stored with no payload; any other is deflated.
  entry.method = kMethodStored;
  const PlaceholderPayload* payload = nullptr;
  if (entry.uncompressed_size != 0) {
    if (!placeholder_payload(writer, entry.uncompressed_size, &payload)) {
      return 0;
    }
    entry.method = kMethodDeflated;
    entry.compressed_size = payload->length;
  }
  return write_entry(writer, gap, entry, payload ? payload->bytes : nullptr);
}

int add_directory_entry(ArchiveWriter* writer, char* entry_name,
                        NameEncoding encoding) {
  EntryFields entry{};
  uint32_t gap = 0;
  if (!begin_entry(writer, entry_name, encoding, &entry, &gap)) return 0;
  // A directory entry carries the time it was added, not the directory's.
  to_dos_timestamp(platform::Current().CurrentTime(), &entry.dos_time,
                   &entry.dos_date);
  entry.method = kMethodStored;
  entry.external_attributes =
      entry.name_length > 0 && entry_name[entry.name_length - 1] == '/'
          ? kDirectoryAttribute
          : 0;
  return write_entry(writer, gap, entry, nullptr);
}
