#pragma once
// Logical partition metadata in memory: the geometry and, per slot, the header's version and
// flags with the four tables. Decoding checks the format's own limits and checksums;
// encoding writes a slot back with fresh checksums.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/super/layout.h"

namespace brelvane::super {

// Sane bounds for what a file claims (real devices use 64 KiB and 2 or 3 slots).
constexpr uint32_t kMaxMetadataSize = 16 << 20;
constexpr uint32_t kMaxSlots = 16;

struct Geometry {
  uint32_t metadataMaxSize = 65536;
  uint32_t slotCount = 2;
  uint32_t logicalBlockSize = 4096;
};

struct Extent {
  uint64_t sectors = 0;
  uint32_t type = kTargetLinear;
  uint64_t start = 0;   // linear: first sector on the block device
  uint32_t device = 0;  // linear: index of the block device
  bool operator==(const Extent&) const = default;
};

struct Partition {
  std::string name;
  uint32_t attributes = 0;
  uint32_t group = 0;  // index into the slot's groups
  std::vector<Extent> extents;
  uint64_t bytes() const;  // what the extents hold
};

struct Group {
  std::string name;
  uint32_t flags = 0;
  uint64_t maximumSize = 0;  // 0: no limit
};

struct BlockDevice {
  std::string name;
  uint64_t firstLogicalSector = 0;
  uint32_t alignment = 0;
  uint32_t alignmentOffset = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
};

struct Slot {
  uint16_t minorVersion = 0;
  uint32_t flags = 0;  // header flags, version 10.2 on
  std::vector<BlockDevice> devices;
  std::vector<Group> groups;
  std::vector<Partition> partitions;
};

struct Metadata {
  Geometry geometry;
  std::vector<Slot> slots;
};

// The geometry block (at least sizeof(RawGeometry) bytes); nothing and FAULT when bad.
std::optional<Geometry> decodeGeometry(const uint8_t* p, std::string& fault);
// The geometry's limits and the space its metadata copies take; "" when sound.
std::string geometryFault(const Geometry& g);
std::vector<uint8_t> encodeGeometry(const Geometry& g);  // kGeometrySize bytes

// One metadata copy (LEN bytes, at most the geometry's maximum size); nothing and FAULT
// when its header, checksums or tables are bad.
std::optional<Slot> decodeSlot(const Geometry& g, const uint8_t* p, size_t len, std::string& fault);
// A slot as metadataMaxSize bytes; throws FormatError naming WHERE when its tables do not fit.
std::vector<uint8_t> encodeSlot(const Geometry& g, const Slot& s, const std::string& where);

// What the tables say beyond their bytes: names, group and device indexes, extents inside
// their device and clear of the metadata, no two extents on the same sectors; "" when sound.
std::string slotFault(const Geometry& g, const Slot& s);

// A name usable in super.txt and as a file name: 1..35 of [A-Za-z0-9_.-], not starting with '.'.
bool usableName(const std::string& name);

std::string versionText(const Slot& s);  // "10.2"

}  // namespace brelvane::super
