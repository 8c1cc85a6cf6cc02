/*
 * Turns the geometry block and metadata copies of a super device into structs and back, and checks
 * that a slot makes sense. Decoding goes from magic and sizes through checksums to table bounds,
 * and reads table entries only after those have passed; a bad input gives nothing and a fault
 * text. Encoding lays the tables out back to back and computes the digests last. slotFault is a
 * separate step that neither decodeSlot nor encodeSlot runs, so a decoded slot may still hold
 * indexes that point nowhere.
 */
#include "formats/super/metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "formats/io/digest.h"
#include "formats/io/error.h"

namespace brelvane::super {

namespace {

std::vector<uint8_t> sha256(const uint8_t* p, size_t n) {
  Digest d(Digest::Kind::Sha256);
  d.update(p, n);
  return d.finish();
}

// STORED must have 32 readable bytes, the length of a SHA-256 digest.
bool sameDigest(const uint8_t* stored, const std::vector<uint8_t>& computed) {
  return std::memcmp(stored, computed.data(), 32) == 0;
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A fixed name field: text up to its NUL; nothing when it has no NUL.
std::optional<std::string> nameField(const char (&field)[kNameSize]) {
  const void* nul = std::memchr(field, 0, kNameSize);
  if (!nul) return std::nullopt;
  return std::string(field, static_cast<const char*>(nul) - field);
}

// At most 35 bytes are copied over a zeroed field, so a NUL always remains and nameField can read
// the name back. A longer name is cut without notice; usableName is what keeps names within 35.
void putName(char (&field)[kNameSize], const std::string& name) {
  std::memset(field, 0, kNameSize);
  std::memcpy(field, name.data(), std::min(name.size(), kNameSize - 1));
}

// Entries of one table, after its bounds were checked.
template <typename Raw>
Raw entry(const uint8_t* tables, const RawTableDescriptor& d, size_t i) {
  // The stride is sizeof(Raw), which equals the stored entry size only because tableFits has
  // compared the two.
  return loadAs<Raw>(tables + d.offset.get() + i * sizeof(Raw));
}

bool tableFits(const RawTableDescriptor& d, uint32_t tablesSize, size_t entrySize, const char* what,
               std::string& fault) {
  if (d.entrySize.get() != entrySize) {
    fault =
        std::string(what) + " table entry size " + num(d.entrySize) + " (expected " + num(entrySize) + ")";
    return false;
  }
  // The product of two 32-bit values cannot wrap in 64 bits. The offset is tested first so that
  // the subtraction cannot go below zero: with 100 bytes of tables, one 52-byte entry at offset 60
  // is refused, since only 40 bytes are left.
  const uint64_t bytes = uint64_t(d.numEntries) * d.entrySize;
  if (d.offset.get() > tablesSize || bytes > tablesSize - d.offset.get()) {
    fault = std::string(what) + " table (" + num(d.numEntries) + " entries at offset " + num(d.offset) +
            ") runs past the tables' " + num(tablesSize) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

// Zero extents count as well as linear ones. The arithmetic is unchecked here; slotFault refuses a
// partition whose sum or byte size would not fit 64 bits.
uint64_t Partition::bytes() const {
  uint64_t sectors = 0;
  for (const Extent& e : extents) sectors += e.sectors;
  return sectors * kSectorSize;
}

// The size limit leaves room for the NUL in the 36-byte field. Refusing a leading dot also rules
// out "." and "..", and the character set has no slash, space or quote.
bool usableName(const std::string& name) {
  if (name.empty() || name.size() >= kNameSize || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string versionText(const Slot& s) { return num(kMajorVersion) + "." + num(s.minorVersion); }

std::optional<Geometry> decodeGeometry(const uint8_t* p, std::string& fault) {
  RawGeometry raw = loadAs<RawGeometry>(p);
  if (raw.magic.get() != kGeometryMagic) {
    fault = "bad geometry magic " + hex32(raw.magic);
    return std::nullopt;
  }
  if (raw.structSize.get() != sizeof(RawGeometry)) {
    fault = "geometry struct size " + num(raw.structSize) + " (expected 52)";
    return std::nullopt;
  }
  // The digest is taken over a copy, so that raw still holds the stored checksum to compare with.
  RawGeometry zeroed = raw;
  std::memset(zeroed.checksum, 0, sizeof zeroed.checksum);
  if (!sameDigest(raw.checksum, sha256(reinterpret_cast<const uint8_t*>(&zeroed), sizeof zeroed))) {
    fault = "geometry checksum mismatch";
    return std::nullopt;
  }
  Geometry g{raw.metadataMaxSize, raw.metadataSlotCount, raw.logicalBlockSize};
  // A matching checksum only shows that the bytes are unchanged, so the values still have to pass
  // the limits.
  fault = geometryFault(g);
  if (!fault.empty()) return std::nullopt;
  return g;
}

std::string geometryFault(const Geometry& g) {
  // Zero is a multiple of 512, so the lower bound is what refuses it. Sizes from 256 to 511 pass
  // that bound but fail the remainder test, which makes 512 the smallest size accepted.
  if (g.metadataMaxSize < kHeaderSizeV2 || g.metadataMaxSize > kMaxMetadataSize ||
      g.metadataMaxSize % kSectorSize != 0)
    return "metadata maximum size " + num(g.metadataMaxSize) + " is not a multiple of 512 from 512 to " +
           num(kMaxMetadataSize);
  if (g.slotCount == 0 || g.slotCount > kMaxSlots)
    return "metadata slot count " + num(g.slotCount) + " is not from 1 to " + num(kMaxSlots);
  if (g.logicalBlockSize == 0 || g.logicalBlockSize % kSectorSize != 0 || g.logicalBlockSize > (1u << 20))
    return "logical block size " + num(g.logicalBlockSize) + " is not a multiple of 512 up to 1 MiB";
  return "";
}

std::vector<uint8_t> encodeGeometry(const Geometry& g) {
  RawGeometry raw{};
  raw.magic = kGeometryMagic;
  raw.structSize = sizeof(RawGeometry);
  raw.metadataMaxSize = g.metadataMaxSize;
  raw.metadataSlotCount = g.slotCount;
  raw.logicalBlockSize = g.logicalBlockSize;
  // The checksum field is still zero from the initializer here, as the digest requires; it is
  // filled in only afterwards.
  auto sum = sha256(reinterpret_cast<const uint8_t*>(&raw), sizeof raw);
  std::memcpy(raw.checksum, sum.data(), 32);
  // The 52-byte struct is followed by zeros up to the full 4096 bytes.
  std::vector<uint8_t> out(kGeometrySize, 0);
  storeAs(out.data(), raw);
  return out;
}

std::optional<Slot> decodeSlot(const Geometry& g, const uint8_t* p, size_t len, std::string& fault) {
  // At least 256 bytes are required even for a version with the 128-byte header. Both header
  // copies below then stay inside P, and len - headerSize cannot wrap.
  if (len < kHeaderSizeV2 || len > g.metadataMaxSize) {
    fault = "metadata copy of " + num(len) + " bytes";
    return std::nullopt;
  }
  RawHeader h{};
  // The minor version decides the header's length, so only the 128 bytes common to all versions
  // are read first; flags and reserved stay zero until then.
  std::memcpy(&h, p, kHeaderSizeV0);
  if (h.magic.get() != kHeaderMagic) {
    fault = "bad metadata header magic " + hex32(h.magic);
    return std::nullopt;
  }
  if (h.majorVersion.get() != kMajorVersion || h.minorVersion.get() > kMaxMinorVersion) {
    fault = "unsupported metadata version " + num(h.majorVersion) + "." + num(h.minorVersion);
    return std::nullopt;
  }
  const uint32_t headerSize = h.minorVersion.get() >= kMinorExpandedHeader ? kHeaderSizeV2 : kHeaderSizeV0;
  if (h.headerSize.get() != headerSize) {
    fault = "header size " + num(h.headerSize) + " for version 10." + num(h.minorVersion) + " (expected " +
            num(headerSize) + ")";
    return std::nullopt;
  }
  // For version 10.2 this brings in flags and the reserved bytes, which its checksum covers. For
  // 10.0 and 10.1 it copies the same 128 bytes again.
  std::memcpy(&h, p, headerSize);
  RawHeader zeroed = h;
  std::memset(zeroed.headerChecksum, 0, 32);
  if (!sameDigest(h.headerChecksum, sha256(reinterpret_cast<const uint8_t*>(&zeroed), headerSize))) {
    fault = "metadata header checksum mismatch";
    return std::nullopt;
  }
  const uint32_t tablesSize = h.tablesSize;
  // This has to come before the tables are hashed, as the hash reads tablesSize bytes. A
  // 65536-byte copy with a 256-byte header leaves room for 65280.
  if (tablesSize > len - headerSize) {
    fault = "tables of " + num(tablesSize) + " bytes do not fit the metadata's " + num(len) + " bytes";
    return std::nullopt;
  }
  const uint8_t* tables = p + headerSize;
  if (!sameDigest(h.tablesChecksum, sha256(tables, tablesSize))) {
    fault = "metadata tables checksum mismatch";
    return std::nullopt;
  }
  if (!tableFits(h.partitions, tablesSize, sizeof(RawPartition), "partition", fault) ||
      !tableFits(h.extents, tablesSize, sizeof(RawExtent), "extent", fault) ||
      !tableFits(h.groups, tablesSize, sizeof(RawGroup), "group", fault) ||
      !tableFits(h.blockDevices, tablesSize, sizeof(RawBlockDevice), "block device", fault))
    return std::nullopt;

  Slot s;
  s.minorVersion = h.minorVersion;
  s.flags = h.minorVersion.get() >= kMinorExpandedHeader ? h.flags.get() : 0;
  const uint32_t extentCount = h.extents.numEntries;
  for (size_t i = 0; i < h.partitions.numEntries.get(); ++i) {
    auto raw = entry<RawPartition>(tables, h.partitions, i);
    Partition part;
    auto name = nameField(raw.name);
    if (!name) {
      fault = "partition " + num(i) + ": name without NUL";
      return std::nullopt;
    }
    part.name = *name;
    part.attributes = raw.attributes;
    part.group = raw.groupIndex;
    // Widened to 64 bits so that the sum cannot wrap: first 4294967295 with count 2 would come to
    // 1 in 32 bits and pass the test below.
    const uint64_t first = raw.firstExtentIndex, count = raw.numExtents;
    if (first + count > extentCount) {
      fault = "partition " + part.name + ": extents " + num(first) + "+" + num(count) + " past the table's " +
              num(extentCount);
      return std::nullopt;
    }
    // Each partition gets its own copies of its extents in table order, so the table's indexes are
    // not kept; encodeSlot numbers them anew.
    for (uint64_t k = first; k < first + count; ++k) {
      auto e = entry<RawExtent>(tables, h.extents, k);
      part.extents.push_back(Extent{e.numSectors, e.targetType, e.targetData, e.targetSource});
    }
    s.partitions.push_back(std::move(part));
  }
  for (size_t i = 0; i < h.groups.numEntries.get(); ++i) {
    auto raw = entry<RawGroup>(tables, h.groups, i);
    auto name = nameField(raw.name);
    if (!name) {
      fault = "group " + num(i) + ": name without NUL";
      return std::nullopt;
    }
    s.groups.push_back(Group{*name, raw.flags, raw.maximumSize});
  }
  for (size_t i = 0; i < h.blockDevices.numEntries.get(); ++i) {
    auto raw = entry<RawBlockDevice>(tables, h.blockDevices, i);
    auto name = nameField(raw.partitionName);
    if (!name) {
      fault = "block device " + num(i) + ": name without NUL";
      return std::nullopt;
    }
    s.devices.push_back(
        BlockDevice{*name, raw.firstLogicalSector, raw.alignment, raw.alignmentOffset, raw.size, raw.flags});
  }
  // Extents no partition owns could not be written back: they are refused as damage.
  uint64_t owned = 0;
  for (const Partition& part : s.partitions) owned += part.extents.size();
  if (owned != extentCount) {
    fault = num(extentCount) + " extents in the table, " + num(owned) + " owned by partitions";
    return std::nullopt;
  }
  return s;
}

// Only the total size is checked here. Names, group indexes and extents are written as they stand,
// so slotFault is the place to have them checked beforehand.
std::vector<uint8_t> encodeSlot(const Geometry& g, const Slot& s, const std::string& where) {
  const uint32_t headerSize = s.minorVersion >= kMinorExpandedHeader ? kHeaderSizeV2 : kHeaderSizeV0;
  size_t extentCount = 0;
  for (const Partition& p : s.partitions) extentCount += p.extents.size();
  // Two partitions, two extents, two groups and one device take 104 + 48 + 96 + 64 = 312 bytes, or
  // 440 with the 128-byte header.
  const uint64_t tablesSize = s.partitions.size() * sizeof(RawPartition) + extentCount * sizeof(RawExtent) +
                              s.groups.size() * sizeof(RawGroup) + s.devices.size() * sizeof(RawBlockDevice);
  if (headerSize + tablesSize > g.metadataMaxSize)
    fail(where, "the metadata needs " + num(headerSize + tablesSize) + " bytes, its maximum size is " +
                    num(g.metadataMaxSize));
  // The copy always has the full maximum size, with zeros after the tables.
  std::vector<uint8_t> out(g.metadataMaxSize, 0);
  uint8_t* t = out.data() + headerSize;
  RawHeader h{};
  // Gives a table the next free offset, counted from the end of the header, and moves AT past it.
  // The example of 312 bytes gets offsets 0, 104, 152 and 248. The casts lose nothing, because the
  // tables were found to fit a 32-bit maximum size.
  auto place = [&](RawTableDescriptor& d, size_t count, size_t entrySize, uint32_t& at) {
    d.offset = at;
    d.numEntries = static_cast<uint32_t>(count);
    d.entrySize = static_cast<uint32_t>(entrySize);
    at += static_cast<uint32_t>(count * entrySize);
  };
  uint32_t at = 0;
  place(h.partitions, s.partitions.size(), sizeof(RawPartition), at);
  place(h.extents, extentCount, sizeof(RawExtent), at);
  place(h.groups, s.groups.size(), sizeof(RawGroup), at);
  place(h.blockDevices, s.devices.size(), sizeof(RawBlockDevice), at);

  // Runs on across all partitions, so the extents of one partition are consecutive in the table.
  // Its first index must be stored before the inner loop advances the counter; a partition without
  // extents gets 0 and count 0.
  uint32_t extentIndex = 0;
  for (size_t i = 0; i < s.partitions.size(); ++i) {
    const Partition& p = s.partitions[i];
    RawPartition raw{};
    putName(raw.name, p.name);
    raw.attributes = p.attributes;
    raw.firstExtentIndex = p.extents.empty() ? 0 : extentIndex;
    raw.numExtents = static_cast<uint32_t>(p.extents.size());
    raw.groupIndex = p.group;
    storeAs(t + h.partitions.offset.get() + i * sizeof raw, raw);
    for (const Extent& e : p.extents) {
      RawExtent re{};
      re.numSectors = e.sectors;
      re.targetType = e.type;
      re.targetData = e.start;
      re.targetSource = e.device;
      storeAs(t + h.extents.offset.get() + extentIndex++ * sizeof re, re);
    }
  }
  for (size_t i = 0; i < s.groups.size(); ++i) {
    RawGroup raw{};
    putName(raw.name, s.groups[i].name);
    raw.flags = s.groups[i].flags;
    raw.maximumSize = s.groups[i].maximumSize;
    storeAs(t + h.groups.offset.get() + i * sizeof raw, raw);
  }
  for (size_t i = 0; i < s.devices.size(); ++i) {
    const BlockDevice& d = s.devices[i];
    RawBlockDevice raw{};
    raw.firstLogicalSector = d.firstLogicalSector;
    raw.alignment = d.alignment;
    raw.alignmentOffset = d.alignmentOffset;
    raw.size = d.size;
    putName(raw.partitionName, d.name);
    raw.flags = d.flags;
    storeAs(t + h.blockDevices.offset.get() + i * sizeof raw, raw);
  }

  h.magic = kHeaderMagic;
  h.majorVersion = kMajorVersion;
  h.minorVersion = s.minorVersion;
  h.headerSize = headerSize;
  h.tablesSize = static_cast<uint32_t>(tablesSize);
  // The shorter header ends at byte 128, where flags would begin, so older versions cannot store
  // them.
  if (s.minorVersion >= kMinorExpandedHeader) h.flags = s.flags;
  // The order matters: the header's digest covers the tables' digest, so that one is set first.
  // The header's own checksum field must still be zero while it is hashed, and the header is
  // copied out only once both are in place.
  auto tablesSum = sha256(t, tablesSize);
  std::memcpy(h.tablesChecksum, tablesSum.data(), 32);
  auto headerSum = sha256(reinterpret_cast<const uint8_t*>(&h), headerSize);
  std::memcpy(h.headerChecksum, headerSum.data(), 32);
  std::memcpy(out.data(), &h, headerSize);
  return out;
}

// Returns the first fault found. Devices and groups are checked before partitions, which refer to
// both by index.
std::string slotFault(const Geometry& g, const Slot& s) {
  if (s.minorVersion > kMaxMinorVersion) return "unsupported metadata version " + versionText(s);
  if (s.minorVersion < kMinorExpandedHeader && s.flags != 0)
    return "header flags need metadata version 10.2, the slot has " + versionText(s);
  if (s.devices.empty()) return "no block device";
  const uint64_t region = metadataRegionSize(g.metadataMaxSize, g.slotCount);
  // Shared by groups and partitions; the prefix in the key lets a group and a partition have the
  // same name. The count is 0 at the first sight of a name, so only a repeat is a fault.
  std::map<std::string, int> seen;
  for (const BlockDevice& d : s.devices) {
    if (!usableName(d.name)) return "block device name \"" + d.name + "\" is not usable";
    if (d.size % kSectorSize != 0)
      return "block device " + d.name + ": size " + num(d.size) + " is not whole sectors";
    if (d.firstLogicalSector > d.size / kSectorSize)
      return "block device " + d.name + ": first logical sector " + num(d.firstLogicalSector) + " past its " +
             num(d.size / kSectorSize) + " sectors";
  }
  // Only the first device is held against the metadata region, rounded up to whole sectors. With
  // 65536 bytes and two slots the region is 274432 bytes, so sector 536 is the lowest allowed.
  if (s.devices[0].firstLogicalSector < (region + kSectorSize - 1) / kSectorSize)
    return "block device " + s.devices[0].name + ": first logical sector " +
           num(s.devices[0].firstLogicalSector) + " lies inside the metadata's " + num(region) + " bytes";
  for (const Group& gr : s.groups) {
    if (!usableName(gr.name)) return "group name \"" + gr.name + "\" is not usable";
    if (seen[" group " + gr.name]++) return "group " + gr.name + " listed twice";
  }
  const uint32_t mask = s.minorVersion >= kMinorUpdatedAttribute ? kAttrMaskV1 : kAttrMaskV0;
  // Linear extents per device, to find two on the same sectors.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> used(s.devices.size());
  for (const Partition& p : s.partitions) {
    if (!usableName(p.name)) return "partition name \"" + p.name + "\" is not usable";
    if (seen[" partition " + p.name]++) return "partition " + p.name + " listed twice";
    // Any bit outside the version's mask is refused: the updated attribute, 4, is a fault in 10.0
    // but allowed from 10.1 on.
    if (p.attributes & ~mask)
      return "partition " + p.name + ": attributes " + num(p.attributes) + " not allowed in version " +
             versionText(s);
    if (p.group >= s.groups.size())
      return "partition " + p.name + ": group index " + num(p.group) + " past the " + num(s.groups.size()) +
             " groups";
    uint64_t total = 0;
    for (const Extent& e : p.extents) {
      // The second test bounds the size in bytes, so that multiplying by 512 in bytes() cannot
      // wrap either.
      if (addOverflows(total, e.sectors, total) || total > (UINT64_MAX / kSectorSize))
        return "partition " + p.name + ": size overflows";
      // A zero extent uses no device, so its start and device are not looked at, though its
      // sectors were counted above.
      if (e.type == kTargetZero) continue;
      if (e.type != kTargetLinear) return "partition " + p.name + ": extent type " + num(e.type) + " unknown";
      if (e.device >= s.devices.size())
        return "partition " + p.name + ": extent on block device " + num(e.device) + " of " +
               num(s.devices.size());
      const BlockDevice& d = s.devices[e.device];
      uint64_t end;
      // END is the sector after the last one. The overflow test comes first because a wrapped end
      // would look small enough to fit.
      if (addOverflows(e.start, e.sectors, end) || end > d.size / kSectorSize)
        return "partition " + p.name + ": extent " + num(e.start) + "+" + num(e.sectors) +
               " past the end of " + d.name + " (" + num(d.size / kSectorSize) + " sectors)";
      if (e.start < d.firstLogicalSector)
        return "partition " + p.name + ": extent " + num(e.start) + "+" + num(e.sectors) +
               " starts before the first logical sector " + num(d.firstLogicalSector) + " of " + d.name;
      // An empty extent covers no sectors. If kept, 5+0 would be reported as overlapping 0+10.
      if (e.sectors) used[e.device].push_back({e.start, end});
    }
  }
  for (size_t i = 0; i < used.size(); ++i) {
    auto& u = used[i];
    // Once sorted by start, comparing neighbours is enough to find an overlap, be it within one
    // partition or between two. After 2048+100, which ends at 2148, an extent may start at 2148
    // but not at 2147.
    std::sort(u.begin(), u.end());
    for (size_t k = 1; k < u.size(); ++k)
      if (u[k].first < u[k - 1].second)
        return "overlapping extents on " + s.devices[i].name + " at sector " + num(u[k].first);
  }
  return "";
}

}  // namespace brelvane::super
