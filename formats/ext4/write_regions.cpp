/*
 * Lists what goes into the used blocks of the image, for a writer to fill in ascending order.
 * mapRegions adds the group metadata, the journal, the inodes' blocks and the attribute blocks,
 * then sorts the list. It also settles each i_block on the way, so it must run before inodes are
 * written. Regions point into the result's own buffers and into the plan, so both must stay alive
 * and unchanged.
 */
#include "formats/ext4/write_regions.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_extents.h"
#include "formats/ext4/write_xattr.h"

namespace brelvane::ext4 {

namespace {

// The bytes must be whole blocks, as the count is a plain division. The pointer stays good when
// out.mem grows, because moving a vector keeps its buffer.
void addMem(const WritePlan& p, ImageRegions& out, uint64_t start, std::vector<uint8_t> bytes) {
  out.mem.push_back(std::move(bytes));
  auto& m = out.mem.back();
  out.regions.push_back({start, m.size() / p.geo.blockSize, RegionKind::Mem, 0, 0, m.data()});
}

void addTree(const WritePlan& p, ImageRegions& out, std::vector<TreeBlock> blocks) {
  for (TreeBlock& t : blocks) addMem(p, out, t.nr, std::move(t.bytes));
}

void addOwnBytes(const WritePlan& p, ImageRegions& out, uint32_t ino, InodeRec& r) {
  addTree(p, out, buildExtentTree(p, ino, r));
  size_t off = 0;
  // The buffer is spread over the runs in order: after a run of 2 blocks of 4096 bytes the next
  // one reads from offset 8192.
  for (const Run& run : r.runs) {
    out.regions.push_back({run.start, run.count, RegionKind::Mem, 0, 0, r.ownBytes.data() + off});
    off += run.count * p.geo.blockSize;
  }
}

}  // namespace

ImageRegions mapRegions(WritePlan& p) {
  ImageRegions out;
  for (uint32_t g = 0; g < p.geo.groupCount; ++g)
    out.regions.push_back({g == 0 ? 0 : p.geo.groupFirstBlock(g),
                           dataStartAt(p.geo, g) - (g == 0 ? 0 : p.geo.groupFirstBlock(g)), RegionKind::Group,
                           g, 0, nullptr});
  if (p.journalBlocks) {
    auto& j = p.inodes[kJournalIno];
    addTree(p, out, buildExtentTree(p, kJournalIno, j));
    std::vector<uint8_t> sb(p.geo.blockSize, 0);
    JournalSuperblock js{};
    js.s_header.h_magic = kJournalMagic;
    js.s_header.h_blocktype = JBD2_SUPERBLOCK_V2;
    js.s_blocksize = p.geo.blockSize;
    js.s_maxlen = p.journalBlocks;
    js.s_first = 1;
    js.s_sequence = 1;
    js.s_nr_users = 1;
    std::memcpy(js.s_uuid, p.uuid, 16);
    std::memcpy(sb.data(), &js, sizeof js);
    addMem(p, out, p.journalRuns[0].start, std::move(sb));
    // The superblock took the first block, so a first run of 1024 blocks at 5000 leaves 1023 zero
    // blocks from 5001.
    bool first = true;
    for (const Run& r : p.journalRuns) {
      uint64_t s = r.start + (first ? 1 : 0), c = r.count - (first ? 1 : 0);
      first = false;
      if (c) out.regions.push_back({s, c, RegionKind::Zero, 0, 0, nullptr});
    }
  }
  for (uint32_t ino = kRootIno; ino <= p.maxIno; ++ino) {
    InodeRec& r = p.inodes[ino];
    if (ino == kJournalIno || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
    const Node& n = p.nodeOf(r);
    switch (r.type) {
      case NodeType::Dir:
        if (!r.inlined) addOwnBytes(p, out, ino, r);
        break;
      case NodeType::File: {
        if (r.special == Special::XattrValue) {
          addOwnBytes(p, out, ino, r);
          break;
        }
        if (r.inlined) break;
        addTree(p, out, buildExtentTree(p, ino, r));
        // Shared runs are in the extent tree but get no region: those blocks are written where
        // they were first stored, and regions must not overlap.
        for (const Run& run : r.runs)
          if (!run.shared)
            out.regions.push_back({run.start, run.count, RegionKind::File, ino, run.logical, nullptr});
        break;
      }
      case NodeType::Symlink:
        if (r.inlined) break;
        if (r.dataBlocks == 0) {
          std::memcpy(r.iblock, n.linkTarget.data(), n.linkTarget.size());
        } else {
          addTree(p, out, buildExtentTree(p, ino, r));
          std::vector<uint8_t> blk(p.geo.blockSize, 0);
          std::memcpy(blk.data(), n.linkTarget.data(), n.linkTarget.size());
          addMem(p, out, r.runs[0].start, std::move(blk));
        }
        break;
      case NodeType::CharDev:
      case NodeType::BlockDev:
        // Small numbers use the old form in the first word, 8:1 as 0x0801; others use the second
        // word, 259:300 as 0x11032C, and leave the first zero.
        if (n.devMajor < 256 && n.devMinor < 256) {
          storeLe32(r.iblock, (n.devMajor << 8) | n.devMinor);
        } else {
          storeLe32(r.iblock + 4,
                    (n.devMinor & 0xFF) | ((n.devMajor & 0xFFF) << 8) | ((n.devMinor & ~0xFFu) << 12));
        }
        break;
      default:
        break;
    }
  }
  for (size_t i = 0; i < p.xattrBlocks.size(); ++i) addMem(p, out, p.xattrBlockNr[i], xattrBlockBytes(p, i));
  std::sort(out.regions.begin(), out.regions.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
  return out;
}

}  // namespace brelvane::ext4
