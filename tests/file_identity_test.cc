#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using platform::FileIdentity;

FileIdentity Wide(uint64_t device, uint64_t high, uint64_t low) {
  FileIdentity identity;
  identity.device = device;
  identity.inode_high = high;
  identity.inode = low;
  return identity;
}

// What a system without 128-bit file IDs reports for the same file.
FileIdentity Narrow(uint32_t device, uint64_t low) {
  FileIdentity identity;
  identity.device = device;
  identity.inode = low;
  identity.narrow = true;
  return identity;
}

struct IdentityCase {
  const char* what;
  FileIdentity a;
  FileIdentity b;
  bool same;
};

TEST(FileIdentityTest, NarrowSidesCompareOnlyTheWidthsTheyHave) {
  const IdentityCase cases[] = {
      {"one file, both wide", Wide(0xAB00000012, 7, 42),
       Wide(0xAB00000012, 7, 42), true},
      // ReFS: file numbers alike in their low 64 bits.
      {"high file number differs", Wide(0xAB00000012, 7, 42),
       Wide(0xAB00000012, 8, 42), false},
      {"device differs above 32 bits", Wide(0xAB00000012, 7, 42),
       Wide(0xCD00000012, 7, 42), false},
      {"low file number differs", Wide(0xAB00000012, 7, 42),
       Wide(0xAB00000012, 7, 43), false},
      // The archive identified one way, the file found in the tree the
      // other: still the same file.
      {"narrow against wide", Narrow(0x12, 42), Wide(0xAB00000012, 7, 42),
       true},
      {"wide against narrow", Wide(0xAB00000012, 7, 42), Narrow(0x12, 42),
       true},
      {"narrow, other device", Narrow(0x13, 42), Wide(0xAB00000012, 7, 42),
       false},
      {"narrow, other file", Narrow(0x12, 43), Wide(0xAB00000012, 7, 42),
       false},
      {"both narrow", Narrow(0x12, 42), Narrow(0x12, 42), true},
      {"both narrow, other file", Narrow(0x12, 42), Narrow(0x12, 41), false},
  };
  for (const IdentityCase& c : cases) {
    EXPECT_EQ(c.same, c.a == c.b) << c.what;
  }
}

}  // namespace
