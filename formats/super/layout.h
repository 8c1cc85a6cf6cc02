#pragma once
// The on-disk structs of Android's logical partition metadata (the "super" partition): the
// geometry, the metadata header and its four tables, of the little-endian fields in le.h.
//
// A super device starts with 4 KiB of zeros, the geometry (4 KiB) and its backup copy
// (4 KiB), then one metadata copy of metadata_max_size bytes per slot and, after those, the
// backup copy of each slot. Logical partitions live from first_logical_sector on.
#include <cstddef>
#include <cstdint>

#include "formats/io/le.h"

namespace brelvane::super {

constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kReservedBytes = 4096;
constexpr uint64_t kGeometrySize = 4096;
constexpr uint32_t kGeometryMagic = 0x616c4467;
constexpr uint32_t kHeaderMagic = 0x414c5030;
constexpr uint16_t kMajorVersion = 10;
constexpr uint16_t kMaxMinorVersion = 2;
constexpr uint16_t kMinorUpdatedAttribute = 1;  // the updated and disabled attributes
constexpr uint16_t kMinorExpandedHeader = 2;    // header flags

constexpr uint32_t kHeaderFlagVirtualAb = 1;

constexpr uint32_t kAttrReadonly = 1;
constexpr uint32_t kAttrSlotSuffixed = 2;
constexpr uint32_t kAttrUpdated = 4;
constexpr uint32_t kAttrDisabled = 8;
constexpr uint32_t kAttrMaskV0 = kAttrReadonly | kAttrSlotSuffixed;
constexpr uint32_t kAttrMaskV1 = kAttrMaskV0 | kAttrUpdated | kAttrDisabled;

constexpr uint32_t kGroupSlotSuffixed = 1;
constexpr uint32_t kDeviceSlotSuffixed = 1;

constexpr uint32_t kTargetLinear = 0;
constexpr uint32_t kTargetZero = 1;

constexpr size_t kNameSize = 36;

struct RawGeometry {
  le32 magic;
  le32 structSize;
  uint8_t checksum[32];  // SHA-256 of the struct with this field zero
  le32 metadataMaxSize;
  le32 metadataSlotCount;
  le32 logicalBlockSize;
};
static_assert(sizeof(RawGeometry) == 52);

struct RawTableDescriptor {
  le32 offset;  // from the end of the header
  le32 numEntries;
  le32 entrySize;
};

struct RawHeader {
  le32 magic;
  le16 majorVersion;
  le16 minorVersion;
  le32 headerSize;
  uint8_t headerChecksum[32];  // SHA-256 of headerSize bytes with this field zero
  le32 tablesSize;
  uint8_t tablesChecksum[32];  // SHA-256 of the tables
  RawTableDescriptor partitions;
  RawTableDescriptor extents;
  RawTableDescriptor groups;
  RawTableDescriptor blockDevices;
  le32 flags;  // version 10.2 on
  uint8_t reserved[124];
};
static_assert(offsetof(RawHeader, flags) == 128);
static_assert(sizeof(RawHeader) == 256);
constexpr uint32_t kHeaderSizeV0 = 128;
constexpr uint32_t kHeaderSizeV2 = 256;

struct RawPartition {
  char name[kNameSize];
  le32 attributes;
  le32 firstExtentIndex;
  le32 numExtents;
  le32 groupIndex;
};
static_assert(sizeof(RawPartition) == 52);

struct RawExtent {
  le64 numSectors;
  le32 targetType;
  le64 targetData;    // linear: the first sector on the block device
  le32 targetSource;  // linear: the block device's index
};
static_assert(sizeof(RawExtent) == 24);

struct RawGroup {
  char name[kNameSize];
  le32 flags;
  le64 maximumSize;  // bytes; 0 is no limit
};
static_assert(sizeof(RawGroup) == 48);

struct RawBlockDevice {
  le64 firstLogicalSector;
  le32 alignment;
  le32 alignmentOffset;
  le64 size;
  char partitionName[kNameSize];
  le32 flags;
};
static_assert(sizeof(RawBlockDevice) == 64);

// Where the copies lie on the device that holds the metadata.
constexpr uint64_t primaryGeometryOffset() { return kReservedBytes; }
constexpr uint64_t backupGeometryOffset() { return kReservedBytes + kGeometrySize; }
inline uint64_t primaryMetadataOffset(uint32_t maxSize, uint32_t slot) {
  return kReservedBytes + 2 * kGeometrySize + uint64_t(maxSize) * slot;
}
inline uint64_t backupMetadataOffset(uint32_t maxSize, uint32_t slots, uint32_t slot) {
  return kReservedBytes + 2 * kGeometrySize + uint64_t(maxSize) * (uint64_t(slots) + slot);
}
// Bytes from the device's start to the end of the last backup copy.
inline uint64_t metadataRegionSize(uint32_t maxSize, uint32_t slots) {
  return backupMetadataOffset(maxSize, slots, slots);
}

}  // namespace brelvane::super
