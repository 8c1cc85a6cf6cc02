/*
 * Loads a super image's geometry and then its slots, falling back between the two stored copies of
 * each. The helpers hand back a fault text instead of throwing, so that a caller can try the other
 * copy and quote both reasons if neither works. readMetadata() needs the geometry first, since the
 * slot count and the metadata offsets come from it. The copy chosen for a slot must also pass
 * slotFault() before it is kept.
 */
#include "formats/super/read_super.h"

#include <vector>

#include "formats/io/error.h"

namespace brelvane::super {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// LEN bytes at OFFSET, or FAULT when the source ends first.
bool readAt(const ByteSource& src, uint64_t offset, std::vector<uint8_t>& buf, size_t len,
            std::string& fault) {
  // The offset is tested first so that the subtraction cannot wrap, and offset + len, which could
  // overflow, is never formed. For 100 bytes, offset 90 with length 20 fails because only 10
  // remain.
  if (offset > src.size() || src.size() - offset < len) {
    fault = "past the end of the image (" + num(src.size()) + " bytes)";
    return false;
  }
  buf.resize(len);
  src.read(offset, buf.data(), len);
  return true;
}

Geometry readGeometry(const ByteSource& src, const Say& say) {
  std::vector<uint8_t> buf;
  std::string primaryFault, backupFault;
  std::optional<Geometry> g;
  if (readAt(src, primaryGeometryOffset(), buf, sizeof(RawGeometry), primaryFault))
    g = decodeGeometry(buf.data(), primaryFault);
  // The backup geometry is not even read when the primary decodes.
  if (g) return *g;
  if (readAt(src, backupGeometryOffset(), buf, sizeof(RawGeometry), backupFault))
    g = decodeGeometry(buf.data(), backupFault);
  if (!g) fail(src.name(), "not a super image: " + primaryFault + " (backup geometry: " + backupFault + ")");
  say("geometry: the primary copy is damaged (" + primaryFault + "); using the backup copy");
  return *g;
}

std::optional<Slot> readSlot(const ByteSource& src, const Geometry& g, uint64_t offset, std::string& fault) {
  std::vector<uint8_t> buf;
  if (!readAt(src, offset, buf, g.metadataMaxSize, fault)) return std::nullopt;
  return decodeSlot(g, buf.data(), buf.size(), fault);
}

}  // namespace

Metadata readMetadata(const ByteSource& src, const Say& say) {
  Metadata m;
  m.geometry = readGeometry(src, say);
  const Geometry& g = m.geometry;
  const uint64_t region = metadataRegionSize(g.metadataMaxSize, g.slotCount);
  // Checked before the loop, so an image too short for its metadata is reported once with both
  // sizes and not as a damaged slot.
  if (region > src.size())
    fail(src.name(), "the metadata's " + num(region) + " bytes run past the image's " + num(src.size()));
  for (uint32_t i = 0; i < g.slotCount; ++i) {
    std::string primaryFault, backupFault;
    auto slot = readSlot(src, g, primaryMetadataOffset(g.metadataMaxSize, i), primaryFault);
    // Read even when the primary is good, so that a damaged backup is still logged. When both
    // decode, the primary is used.
    auto backup = readSlot(src, g, backupMetadataOffset(g.metadataMaxSize, g.slotCount, i), backupFault);
    const std::string where = "slot " + num(i);
    if (!slot && !backup)
      fail(src.name(), where + ": " + primaryFault + " (backup copy: " + backupFault + ")");
    if (!slot) {
      say(where + ": the primary metadata is damaged (" + primaryFault + "); using the backup copy");
      slot = std::move(backup);
    } else if (!backup) {
      say(where + ": the backup metadata is damaged (" + backupFault + "); using the primary copy");
    }
    // A copy that decodes but breaks the table rules ends the read; the other copy is not tried in
    // its place.
    std::string fault = slotFault(g, *slot);
    if (!fault.empty()) fail(src.name(), where + ": " + fault);
    m.slots.push_back(std::move(*slot));
  }
  return m;
}

}  // namespace brelvane::super
