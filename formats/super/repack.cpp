// Building a super image from super.txt and the partition images beside it.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"
#include "formats/super/description.h"
#include "formats/super/plan.h"
#include "formats/super/progress.h"
#include "formats/super/super.h"
#include "formats/super/write_super.h"

namespace brelvane::super {

namespace fs = std::filesystem;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

constexpr uint64_t kMaxDescription = 16 << 20;

// The images super.txt names that are in the folder, by partition name.
struct Images {
  // Owns the open images. Segments hold plain pointers to these sources, so this map must outlive
  // the writing.
  std::map<std::string, std::unique_ptr<FileSource>> files;
  std::map<std::string, ImageSize> sizes;
};

// Opens each partition's image once, however many slots list the name. A missing file is accepted
// only where the partition has no extents, and such a partition simply stays empty. A file that is
// present for a partition without extents is recorded too, and layOut() then gives it a place.
Images openImages(const Description& d, const Fd& dir, const fs::path& folder) {
  Images out;
  for (const Slot& s : d.metadata.slots)
    for (const Partition& p : s.partitions) {
      // A missing file is not remembered, so a name without extents in slot 0 is looked up again
      // in slot 1 and fails there if it has extents.
      if (out.files.count(p.name)) continue;
      const std::string file = d.imageOf(p.name);
      const std::string label = (folder / file).string();
      Fd fd = openInputBeneath(dir.get(), file, label);
      if (!fd.valid()) {
        if (!p.extents.empty()) fail(label, "missing (partition " + p.name + " has extents)");
        continue;
      }
      auto src = std::make_unique<FileSource>(std::move(fd), label);
      // The size has to be taken before src is moved into the map.
      out.sizes[p.name] = ImageSize{label, src->size()};
      out.files[p.name] = std::move(src);
    }
  return out;
}

// The device's bytes: geometry and metadata copies, then each partition's image at its
// extents (the same extents in several slots are written once).
std::vector<Segment> segmentsOf(const Metadata& m, const std::vector<std::vector<uint8_t>>& slots,
                                const std::vector<uint8_t>& geometry, const Images& images,
                                const std::string& source) {
  std::vector<Segment> out;
  const Geometry& g = m.geometry;
  // Segments point at the buffers and do not copy them: GEOMETRY, SLOTS and IMAGES must stay alive
  // and unmoved until the device is written. GEOMETRY must hold kGeometrySize bytes, and SLOTS one
  // entry of at least metadataMaxSize bytes for each slot.
  out.push_back({primaryGeometryOffset(), kGeometrySize, nullptr, 0, &geometry});
  out.push_back({backupGeometryOffset(), kGeometrySize, nullptr, 0, &geometry});
  for (uint32_t i = 0; i < g.slotCount; ++i) {
    out.push_back({primaryMetadataOffset(g.metadataMaxSize, i), g.metadataMaxSize, nullptr, 0, &slots[i]});
    out.push_back(
        {backupMetadataOffset(g.metadataMaxSize, g.slotCount, i), g.metadataMaxSize, nullptr, 0, &slots[i]});
  }
  struct Owner {
    std::string partition;
    size_t slot;
  };
  std::map<uint64_t, Owner> owners;  // by device offset, to name both sides of a clash
  for (size_t si = 0; si < m.slots.size(); ++si)
    for (const Partition& p : m.slots[si].partitions) {
      auto file = images.files.find(p.name);
      // The position inside the partition, which is also the position in its image. It moves on
      // over extents that are not linear as well: after 8 linear and 8 other sectors, the next
      // linear extent reads the image from sector 16.
      uint64_t at = 0;
      for (const Extent& e : p.extents) {
        const uint64_t bytes = e.sectors * kSectorSize;
        if (e.type == kTargetLinear && file != images.files.end() && at < file->second->size()) {
          // The last segment stops at the end of the image, not of the extent. A 5000-byte image
          // in an 8192-byte extent gives a segment of 5000 bytes, and no segment covers the other
          // 3192.
          Segment s{e.start * kSectorSize, std::min(bytes, file->second->size() - at), file->second.get(), at,
                    nullptr};
          out.push_back(s);
          owners.emplace(s.offset, Owner{p.name, si});
        }
        at += bytes;
      }
    }
  // Sorting by offset and then length puts equal segments from different slots next to each other,
  // and the merge below relies on that.
  std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  std::vector<Segment> merged;
  for (const Segment& s : out) {
    if (!merged.empty()) {
      const Segment& last = merged.back();
      if (s.offset == last.offset && s.length == last.length && s.file == last.file &&
          s.fileOffset == last.fileOffset && s.bytes == last.bytes)
        continue;  // the same partition at the same place in another slot
      // Comparing with the last kept segment is enough, because the kept ones are sorted and
      // disjoint. After one covering 4096 to 8192, a segment at 6144 clashes and one at 8192 does
      // not.
      if (s.offset < last.offset + last.length) {
        auto a = owners.find(last.offset), b = owners.find(s.offset);
        std::string who =
            b != owners.end() ? "slot " + num(b->second.slot) + " " + b->second.partition : "metadata";
        std::string whom =
            a != owners.end() ? "slot " + num(a->second.slot) + " " + a->second.partition : "metadata";
        fail(source, who + " and " + whom + " share the device's bytes at offset " + num(s.offset));
      }
    }
    merged.push_back(s);
  }
  return merged;
}

}  // namespace

void repack(const std::string& folder, const std::string& output, const RepackOptions& options,
            const Say& say, const Percent& percent) {
  const fs::path dirPath(folder);
  const std::string source = (dirPath / kDescriptionName).string();
  Fd dir = openFolder(folder);
  Fd textFd = openInputBeneath(dir.get(), kDescriptionName, source);
  if (!textFd.valid()) fail(source, "missing");
  Description d = parseDescription(source, readSmallFile(textFd, source, "description", kMaxDescription));
  Metadata& m = d.metadata;
  for (Slot& s : m.slots) {
    if (s.devices.size() > 1)
      fail(source, "the super spans " + num(s.devices.size()) +
                       " block devices (retrofit); only a super of one block device is built");
    // The new size goes into every slot and has to be set before layOut(), which takes the end of
    // the free space from it.
    if (options.size && !s.devices.empty()) s.devices[0].size = *options.size;
  }
  // Size 0 counts as not given. The test follows the override, so --size can supply what super.txt
  // leaves out.
  for (size_t i = 0; i < m.slots.size(); ++i)
    if (!m.slots[i].devices.empty() && m.slots[i].devices[0].size == 0)
      fail(source, "slot " + num(i) + ": block device " + m.slots[i].devices[0].name +
                       " has no size (give --size BYTES)");

  Images images = openImages(d, dir, dirPath);
  std::vector<std::string> inputs{source};
  for (const auto& [name, size] : images.sizes) inputs.push_back(size.path);
  // Done before a writer is created, with super.txt and the path of every opened image as inputs.
  checkOutputs(inputs, {output});

  layOut(m, images.sizes);
  // Checked after layOut() so that the new extents are covered too. Only one device is written, at
  // slot 0's size, so the other slots have to agree with that size.
  for (size_t i = 0; i < m.slots.size(); ++i) {
    std::string fault = slotFault(m.geometry, m.slots[i]);
    if (!fault.empty()) fail(source, "slot " + num(i) + ": " + fault);
    if (m.slots[i].devices[0].size != m.slots[0].devices[0].size)
      fail(source, "slot " + num(i) + ": block device size differs from slot 0's");
  }
  std::vector<std::vector<uint8_t>> slots;
  // Encoding follows layOut(), or the tables would describe the old extents. All slots are encoded
  // before segmentsOf() runs, since growing this vector later would move the buffers that the
  // segments point to.
  for (size_t i = 0; i < m.slots.size(); ++i) slots.push_back(encodeSlot(m.geometry, m.slots[i], source));
  const std::vector<uint8_t> geometry = encodeGeometry(m.geometry);
  const std::vector<Segment> segments = segmentsOf(m, slots, geometry, images, source);

  const uint64_t size = m.slots[0].devices[0].size;
  // Counted from the merged segments, so data shared by several slots counts once, just as the
  // writers report it.
  uint64_t total = 0;
  for (const Segment& s : segments) total += s.length;
  Progress progress(total, percent);
  if (options.sparse) {
    // writeSparseDevice() needs a block that divides the size. With 4096-byte logical blocks, a
    // device of 10240 bytes leaves 2048 over, so the sector size is used instead.
    const uint32_t block =
        size % m.geometry.logicalBlockSize == 0 ? m.geometry.logicalBlockSize : kSectorSize;
    writeSparseDevice(output, size, block, segments, progress);
  } else {
    writeRawDevice(output, size, segments, progress);
  }
  for (const auto& [name, file] : images.files) file->requireUnchanged();
  progress.finish();
  // Only slot 0 is listed, with the size of the extents and not of the image: a 5000-byte image
  // laid out in 4096-byte blocks shows as 8192.
  for (const Partition& p : m.slots[0].partitions)
    say(p.name + ": " + num(p.bytes()) + " bytes, " + num(p.extents.size()) + " extent" +
        (p.extents.size() == 1 ? "" : "s"));
  say(output + ": " + num(size) + " bytes" + (options.sparse ? " (sparse)" : ""));
}

}  // namespace brelvane::super
