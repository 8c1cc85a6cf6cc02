/*
 * Turns the folders of the plan into their stored form. entriesOf produces the ordered entry list,
 * which buildDirectories packs into whole blocks and encodeInlineDir into the inode's small area
 * plus an overflow string. An entry never crosses the end of a block or of the inode area, and the
 * last one there has its record length stretched over the free space. buildDirectories skips
 * inodes marked `inlined`, so that choice must be made before it runs.
 */
#include "formats/ext4/write_dir.h"

#include <cstring>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_csum.h"

namespace brelvane::ext4 {

namespace {

uint8_t fileType(NodeType t) {
  switch (t) {
    case NodeType::File:
      return FT_REG_FILE;
    case NodeType::Dir:
      return FT_DIR;
    case NodeType::Symlink:
      return FT_SYMLINK;
    case NodeType::CharDev:
      return FT_CHRDEV;
    case NodeType::BlockDev:
      return FT_BLKDEV;
    case NodeType::Fifo:
      return FT_FIFO;
    // Types not listed above are stored as sockets, so a new node type needs its own case.
    default:
      return FT_SOCK;
  }
}

}  // namespace

// The root is its own parent and lost+found belongs to the root; both are answered without looking
// up a tree node, which they may not have.
uint32_t parentOf(const WritePlan& p, uint32_t ino) {
  const InodeRec& r = p.inodes[ino];
  return ino == kGoodOldFirstIno || ino == kRootIno ? kRootIno : p.nodeIno[p.tree.nodes[r.node].parent];
}

DirEntries entriesOf(const WritePlan& p, uint32_t ino, bool dots) {
  // The list holds pointers to names, so these are static to outlive the call. The other names
  // belong to p.tree, which must stay unchanged while the list is in use.
  static const std::string dot = ".", dotdot = "..", lfName = "lost+found";
  const InodeRec& r = p.inodes[ino];
  DirEntries ents;
  if (dots) {
    ents.emplace_back(&dot, ino, FT_DIR);
    ents.emplace_back(&dotdot, parentOf(p, ino), FT_DIR);
  }
  // lost+found comes first in the root, as mke2fs lays it out.
  if (ino == kRootIno) ents.emplace_back(&lfName, kGoodOldFirstIno, FT_DIR);
  // UINT32_MAX means no tree node stands behind the folder. A child that already has the
  // lost+found inode is passed over, or the root would list it twice.
  if (r.node != UINT32_MAX)
    for (uint32_t c : p.tree.nodes[r.node].children)
      if (p.nodeIno[c] != kGoodOldFirstIno)
        ents.emplace_back(&p.tree.nodes[c].name, p.nodeIno[c], fileType(p.tree.nodes[c].type));
  return ents;
}

void buildDirectories(WritePlan& p) {
  for (uint32_t ino = kRootIno; ino <= p.maxIno; ++ino) {
    InodeRec& r = p.inodes[ino];
    if (r.type != NodeType::Dir || r.inlined) continue;
    DirEntries ents = entriesOf(p, ino, true);
    // The checksum tail takes the last 12 bytes, so entries in a 4096-byte block end at 4084.
    uint32_t limit = p.csum ? p.geo.blockSize - 12 : p.geo.blockSize;
    std::vector<uint8_t>& out = r.ownBytes;
    // These are offsets, not pointers, because growing `out` can move its memory.
    size_t blockStart = 0, used = 0, lastEntry = 0;
    auto newBlock = [&] {
      blockStart = out.size();
      out.resize(out.size() + p.geo.blockSize, 0);
      used = 0;
    };
    auto closeBlock = [&] {
      if (used == 0) {  // an empty block: one unused entry over it
        storeLe16(&out[blockStart + 4], uint16_t(limit == 65536 ? 0 : limit));
      } else {
        // With a limit of 4084 and the last entry 24 bytes into the block, its length becomes
        // 4060. A length of 65536 does not fit the 16-bit field and is stored as 0.
        uint32_t rl = uint32_t(limit - (lastEntry - blockStart));
        storeLe16(&out[lastEntry + 4], uint16_t(rl == 65536 ? 0 : rl));
      }
      if (p.csum) {
        // The tail has the shape of an unused entry, with inode 0 and length 12; its checksum is
        // filled in at the end.
        uint8_t* t = &out[blockStart + p.geo.blockSize - 12];
        storeLe16(t + 4, 12);
        t[7] = kDirTailFileType;
      }
    };
    newBlock();
    for (auto& [name, child, ft] : ents) {
      uint32_t rec = dirRecLen(uint32_t(name->size()));
      // Closing must come first, since it works on the current blockStart and lastEntry.
      if (used + rec > limit) {
        closeBlock();
        newBlock();
      }
      uint8_t* e = &out[blockStart + used];
      storeLe32(e, child);
      storeLe16(e + 4, uint16_t(rec));
      e[6] = uint8_t(name->size());
      e[7] = ft;
      std::memcpy(e + 8, name->data(), name->size());
      lastEntry = blockStart + used;
      used += rec;
    }
    closeBlock();
    // lost+found keeps room so e2fsck can reconnect entries without allocating.
    if (ino == kGoodOldFirstIno)
      while (out.size() < 16384) {
        newBlock();
        closeBlock();
      }
    r.size = out.size();
    r.dataBlocks = out.size() / p.geo.blockSize;
    // Checksums come last because they cover the final bytes, stretched lengths included.
    if (p.csum) {
      uint32_t seed = inodeChecksumSeed(p.fsSeed, ino, 0);
      for (size_t off = 0; off < out.size(); off += p.geo.blockSize)
        storeLe32(&out[off + p.geo.blockSize - 4], dirBlockChecksum(seed, &out[off], p.geo.blockSize));
    }
  }
}

bool encodeInlineDir(uint32_t parentIno, const DirEntries& ents, uint32_t maxTail, std::string& iblock,
                     std::string& tail) {
  iblock.assign(kInlineDataInBlock, '\0');
  tail.clear();
  storeLe32(reinterpret_cast<uint8_t*>(iblock.data()), parentIno);
  auto put = [](std::string& out, size_t at, uint32_t ino, uint32_t rec, const std::string& name,
                uint8_t ft) {
    auto* e = reinterpret_cast<uint8_t*>(out.data()) + at;
    storeLe32(e, ino);
    storeLe16(e + 4, uint16_t(rec));
    e[6] = uint8_t(name.size());
    e[7] = ft;
    std::memcpy(e + 8, name.data(), name.size());
  };
  size_t used = 4, last = 0;
  bool spill = false;
  size_t lastTail = 0;
  for (auto& [name, child, ft] : ents) {
    uint32_t rec = dirRecLen(uint32_t(name->size()));
    if (!spill && used + rec <= kInlineDataInBlock) {
      put(iblock, used, child, rec, *name, ft);
      last = used;
      used += rec;
      continue;
    }
    // After the first entry that does not fit, all later ones go to the tail too, even short ones,
    // which keeps the order.
    spill = true;
    // On false, both output strings are left incomplete.
    if (tail.size() + rec > maxTail) return false;
    lastTail = tail.size();
    tail.resize(tail.size() + rec, '\0');
    put(tail, lastTail, child, rec, *name, ft);
  }
  auto* b = reinterpret_cast<uint8_t*>(iblock.data());
  // The last entry takes up the free space: at offset 16 with length 12 and 28 of 60 bytes used,
  // it grows to 44 and ends at 60.
  if (used == 4)
    storeLe16(b + 8, uint16_t(kInlineDataInBlock - 4));  // one unused entry over the space
  else
    storeLe16(b + last + 4, uint16_t(loadLe16(b + last + 4) + kInlineDataInBlock - used));
  return true;
}

}  // namespace brelvane::ext4
