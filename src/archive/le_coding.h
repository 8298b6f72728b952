// Little-endian field encoding for ZIP records, independent of the host's
// byte order.
#ifndef ZIPCATALOG_ARCHIVE_LE_CODING_H_
#define ZIPCATALOG_ARCHIVE_LE_CODING_H_

#include <cstdint>

// Stores the low byte first whatever the host's byte order; |at| needs room for 2 bytes here, and
// for 4 and 8 in the wider ones.
inline void put_le16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

inline void put_le32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

// Low half first, then high: 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
inline void put_le64(unsigned char* at, uint64_t value) {
  put_le32(at, static_cast<uint32_t>(value));
  put_le32(at + 4, static_cast<uint32_t>(value >> 32));
}

inline uint16_t get_le16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Each byte is widened to uint32_t before its shift, so a byte of 0x80 or more moved up by 24 does
// not land in an int's sign bit.
inline uint32_t get_le32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

inline uint64_t get_le64(const unsigned char* at) {
  return static_cast<uint64_t>(get_le32(at)) |
         (static_cast<uint64_t>(get_le32(at + 4)) << 32);
}

#endif  // ZIPCATALOG_ARCHIVE_LE_CODING_H_
