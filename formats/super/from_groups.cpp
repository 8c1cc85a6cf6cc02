/*
 * Fills one slot with a default group, then the given groups and their partitions for each suffix,
 * and copies it to every slot of the geometry. A suffixed name that usableName rejects ends the
 * call.
 */
#include "formats/super/from_groups.h"

#include "formats/io/error.h"

namespace brelvane::super {

namespace {

constexpr uint32_t kAlignment = 1 << 20;

}  // namespace

Description descriptionFromGroups(const std::string& source, const std::vector<GroupSpec>& groups,
                                  bool virtualAb) {
  Description d;
  Metadata& m = d.metadata;
  m.geometry.slotCount = virtualAb ? 3 : 2;
  const uint64_t region = metadataRegionSize(m.geometry.metadataMaxSize, m.geometry.slotCount);
  Slot s;
  s.minorVersion = virtualAb ? kMinorExpandedHeader : 0;
  s.flags = virtualAb ? kHeaderFlagVirtualAb : 0;
  // Rounds the metadata region up to 1 MiB, counted in sectors: two slots of 65536 bytes take
  // 274432 bytes, which become 1048576, or sector 2048.
  s.devices.push_back(BlockDevice{"super", (region + kAlignment - 1) / kAlignment * kAlignment / kSectorSize,
                                  kAlignment, 0, 0, 0});
  s.groups.push_back(Group{"default", 0, 0});
  for (const char* suffix : {"_a", "_b"})
    for (const GroupSpec& g : groups) {
      const std::string name = g.name + suffix;
      if (!usableName(name)) fail(source, "group name \"" + g.name + "\" cannot be written to super.txt");
      s.groups.push_back(Group{name, 0, g.maximumSize});
      for (const std::string& p : g.partitions) {
        const std::string part = p + suffix;
        if (!usableName(part)) fail(source, "partition name \"" + p + "\" cannot be written to super.txt");
        // The group index is that of the group just pushed; default holds index 0, so the first
        // given group has 1.
        s.partitions.push_back(
            Partition{part, kAttrReadonly, static_cast<uint32_t>(s.groups.size() - 1), {}});
        if (std::string(suffix) == "_a") d.images[part] = p + ".img";
      }
    }
  m.slots.assign(m.geometry.slotCount, s);
  return d;
}

}  // namespace brelvane::super
