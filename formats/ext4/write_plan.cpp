/*
 * Settles the whole layout of a new image before a block is written, in one WritePlan that the
 * steps pass along. planExt4 runs them in a fixed order: parameters, inode numbers and link
 * counts, file data, attributes, sharing and folders, then block allocation. Only the allocation
 * is repeated, with other block counts or fewer inodes, and planWith starts it with a new
 * Allocator each time. A request that is too small ends in a search for a size that fits, which
 * goes into the error.
 */
#include "formats/ext4/write_plan.h"

#include <algorithm>
#include <ctime>
#include <random>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_csum.h"
#include "formats/ext4/write_data.h"
#include "formats/ext4/write_dir.h"
#include "formats/ext4/write_extents.h"
#include "formats/ext4/write_xattr.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

// The fixed part is the 4-byte end mark and the entry of an attribute named "data". With 256-byte
// inodes and 32 extra bytes, room is 256 - 128 - 32 - 4 = 92 and fixed is 4 + 20 = 24, so a file
// may hold 60 + 68 = 128 bytes.
uint64_t WritePlan::maxInlineFile() const {
  uint32_t room = ibodySpace(), fixed = 4 + xattrEntryLen(4);
  return inlineData && room > fixed ? kInlineDataInBlock + (room - fixed) : 0;
}

namespace {

struct OutOfSpace {};

// The source's parameters where they fit, else mke2fs's; a new identity when the source had none.
void chooseParameters(WritePlan& p) {
  const auto& im = p.img();
  p.shape = chooseShape(im, p.opt.blockSize, p.opt.sizeBytes, p.opt.journal,
                        p.tree.folder + "/" + fsmeta::kFileName);
  // The sizes the layout will have, for what is planned before it (makeGeo).
  p.geo.blockSize = p.shape.blockSize;
  p.geo.inodeSize = p.shape.inodeSize;
  p.feat = {p.shape.compat, p.shape.incompat, p.shape.roCompat};
  if (p.opt.shareBlocks) p.feat.ro |= RO_COMPAT_SHARED_BLOCKS;
  p.journal = p.shape.journal;
  p.csum = p.feat.ro & RO_COMPAT_METADATA_CSUM;
  p.inlineData = p.feat.incompat & INCOMPAT_INLINE_DATA;
  for (const Node& n : p.tree.nodes)
    if (!n.xattrs.empty()) p.feat.compat |= COMPAT_EXT_ATTR;
  p.geo.descSize = p.shape.descSize;
  p.extraIsize = p.geo.inodeSize > kGoodOldInodeSize ? 32 : 0;

  std::random_device rd;
  bool haveUuid = im.present && std::any_of(im.uuid.begin(), im.uuid.end(), [](uint8_t b) { return b; });
  for (int i = 0; i < 16; ++i) p.uuid[i] = haveUuid ? im.uuid[i] : uint8_t(rd());
  // A random UUID carries version 4 in the high half of byte 6 and the variant in the top two bits
  // of byte 8: 0xA7 becomes 0x47 and 0xFF becomes 0xBF.
  if (!haveUuid) {
    p.uuid[6] = uint8_t((p.uuid[6] & 0x0F) | 0x40);
    p.uuid[8] = uint8_t((p.uuid[8] & 0x3F) | 0x80);
  }
  bool haveSeed =
      im.present && std::any_of(im.hashSeed.begin(), im.hashSeed.end(), [](uint8_t b) { return b; });
  for (int i = 0; i < 16; ++i) p.hashSeed[i] = haveSeed ? im.hashSeed[i] : uint8_t(rd());
  // Needs the final UUID, since the checksums of attribute values and blocks start from this seed.
  p.fsSeed = crc32c(~0u, p.uuid, 16);
  p.now = p.opt.timestamp ? *p.opt.timestamp : int64_t(std::time(nullptr));
}

// Inode numbers: root 2, journal 8, lost+found 11, then the tree breadth first.
void numberInodes(WritePlan& p) {
  // Zero means not numbered yet, which the walk below relies on to give each inode one number.
  p.nodeIno.assign(p.tree.nodes.size(), 0);
  p.inodes.resize(kGoodOldFirstIno + 1);
  auto& root = p.inodes[kRootIno];
  root.node = 0;
  root.type = NodeType::Dir;
  p.nodeIno[0] = kRootIno;
  if (p.journal) {
    p.inodes[kJournalIno].special = Special::Journal;
    p.inodes[kJournalIno].type = NodeType::File;
  }
  // lost+found: the folder's own, or a new empty one.
  uint32_t lf = UINT32_MAX;
  for (uint32_t c : p.tree.nodes[0].children)
    if (p.tree.nodes[c].name == "lost+found") lf = c;
  auto& lfr = p.inodes[kGoodOldFirstIno];
  lfr.special = Special::LostFound;
  lfr.type = NodeType::Dir;
  lfr.node = lf;
  if (lf == UINT32_MAX) {
    p.lostFound.name = "lost+found";
    p.lostFound.type = NodeType::Dir;
    p.lostFound.perm = 0700;
    const Node& r = p.tree.nodes[0];
    p.lostFound.atime = p.lostFound.mtime = p.lostFound.ctime = p.lostFound.crtime =
        p.opt.timestamp ? *p.opt.timestamp : r.mtime;
  } else {
    p.nodeIno[lf] = kGoodOldFirstIno;
  }
  std::vector<uint32_t> queue{0};
  for (size_t q = 0; q < queue.size(); ++q) {
    for (uint32_t c : p.tree.nodes[queue[q]].children) {
      const Node& n = p.tree.nodes[c];
      if (p.nodeIno[c] == 0) {
        // Whichever name of a hard-linked file comes first numbers the primary, and the other
        // names then copy that number. Links start at 0 because the loop further down adds one for
        // each name.
        uint32_t primary = n.hardLinkOf >= 0 ? uint32_t(n.hardLinkOf) : c;
        if (p.nodeIno[primary] == 0) {
          if (p.inodes.size() > 0xFFFFFFF0u) fail(p.tree.folder, "too many entries");
          p.nodeIno[primary] = uint32_t(p.inodes.size());
          InodeRec r;
          r.node = primary;
          r.type = p.tree.nodes[primary].type;
          r.links = 0;
          p.inodes.push_back(std::move(r));
        }
        p.nodeIno[c] = p.nodeIno[primary];
      }
      // Outside the test above, so that an existing lost+found, numbered in advance, still has its
      // children numbered.
      if (n.type == NodeType::Dir) queue.push_back(c);
    }
  }
  p.maxIno = uint32_t(p.inodes.size() - 1);
  // Link counts: names for files, 2 + subfolders for folders.
  for (uint32_t i = 0; i < p.tree.nodes.size(); ++i) {
    const Node& n = p.tree.nodes[i];
    InodeRec& r = p.inodes[p.nodeIno[i]];
    if (n.type == NodeType::Dir) {
      uint64_t sub = 0;
      for (uint32_t c : n.children)
        if (p.tree.nodes[c].type == NodeType::Dir) ++sub;
      if (i == 0 && lf == UINT32_MAX) ++sub;
      uint64_t links = 2 + sub;
      // With dir_nlink a count of 1 means that a folder's links are not tracked, so a folder with
      // too many subfolders is still stored, while a file with too many names fails.
      if (links > kMaxLinks) {
        p.feat.ro |= RO_COMPAT_DIR_NLINK;
        links = 1;
      }
      r.links = uint32_t(links);
    } else if (i != 0) {
      ++r.links;
      if (r.links > kMaxLinks)
        fail(p.tree.hostPath(i), "more than " + std::to_string(kMaxLinks) + " hard links to one file");
    }
  }
  if (lf == UINT32_MAX) p.inodes[kGoodOldFirstIno].links = 2;
  for (uint32_t ino = kGoodOldFirstIno; ino <= p.maxIno; ++ino) {
    InodeRec& r = p.inodes[ino];
    const Node& n = p.nodeOf(r);
    if (r.type == NodeType::File) r.size = n.size;
    if (r.type == NodeType::Symlink) {
      r.size = n.linkTarget.size();
      if (r.size == 0 || r.size >= p.geo.blockSize)
        fail(p.tree.hostPath(r.node), "symlink target is empty or longer than a block");
    }
  }
  if (p.journal) p.inodes[kJournalIno].links = 1;
}

// Hands out data blocks front to back, group after group.
struct Allocator {
  const Geometry& g;
  uint32_t group = 0;
  uint64_t cur;
  explicit Allocator(const Geometry& geo) : g(geo), cur(dataStartAt(geo, 0)) {}
  // `n` blocks for file blocks from `logical` on (appended after the runs before).
  void take(uint64_t n, std::vector<Run>& runs, uint64_t logical = UINT64_MAX) {
    if (logical == UINT64_MAX) logical = runs.empty() ? 0 : runs.back().logical + runs.back().count;
    while (n > 0) {
      // A group may be all metadata, so the test is repeated after each move to the next one.
      if (cur >= g.groupEnd(group)) {
        if (++group >= g.groupCount) throw OutOfSpace{};
        cur = dataStartAt(g, group);
        continue;
      }
      // A piece ends with its group: 5 blocks wanted at 32766, with the group ending at 32768 and
      // the next one's data starting at 33000, become 2 blocks at 32766 and 3 at 33000.
      uint64_t k = std::min(n, g.groupEnd(group) - cur);
      Run* last = runs.empty() ? nullptr : &runs.back();
      // A run grows only when both its image blocks and its file blocks continue, and never when
      // it is shared, since its blocks were handed out elsewhere.
      if (last && !last->shared && last->start + last->count == cur && last->logical + last->count == logical)
        last->count += k;
      else
        runs.push_back({logical, cur, k});
      cur += k;
      n -= k;
      logical += k;
    }
  }
  uint64_t one() {
    std::vector<Run> r;
    take(1, r);
    return r[0].start;
  }
};

// The extent tree blocks just taken into SCRATCH become INO's.
void fillTreeNrs(WritePlan& p, uint32_t ino, std::vector<Run>& scratch) {
  auto& v = p.treeBlockNrs[ino];
  v.clear();
  for (const Run& r : scratch)
    for (uint64_t k = 0; k < r.count; ++k) v.push_back(r.start + k);
  scratch.clear();
}

// Tries one image size. On false the plan may hold a half-finished allocation, so a caller must
// plan again before using it.
bool planWith(WritePlan& p, uint64_t blocks, const FsShape& shape, std::string& why) {
  if (!makeGeo(blocks, shape, p.maxIno, p.geo, why)) return false;
  try {
    Allocator a(p.geo);
    p.journalBlocks = !p.journal              ? 0
                      : p.shape.journalBlocks ? p.shape.journalBlocks
                                              : defaultJournalBlocks(p.geo.blockCount);
    p.journalRuns.clear();
    std::vector<Run> scratch;
    p.treeBlockNrs.assign(p.maxIno + 1, {});
    if (p.journalBlocks) {
      a.take(p.journalBlocks, p.journalRuns);
      auto& j = p.inodes[kJournalIno];
      j.runs = p.journalRuns;
      j.dataBlocks = p.journalBlocks;
      j.size = uint64_t(p.journalBlocks) * p.geo.blockSize;
      // The extent count is known only once the data is placed, so tree blocks are taken after it.
      j.treeBlocks = treeBlocksFor(p.geo.blockSize, extentsOf(j.runs).size());
      a.take(j.treeBlocks, scratch);
      fillTreeNrs(p, kJournalIno, scratch);
    }
    for (uint32_t ino = kRootIno; ino <= p.maxIno; ++ino) {
      InodeRec& r = p.inodes[ino];
      if (ino == kJournalIno || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
      r.runs.clear();
      if (r.type == NodeType::File && r.special == Special::None && !r.inlined) {
        r.dataBlocks = 0;
        // Shared pieces reuse block numbers given out earlier and take none here, yet they count
        // in dataBlocks like new ones.
        for (const Piece& pc : r.pieces) {
          if (pc.fromIno)
            shareRuns(p, pc, r.runs);
          else
            a.take(pc.count, r.runs, pc.logical);
          r.dataBlocks += pc.count;
        }
      } else {
        // Targets under 60 bytes live in i_block itself; one of 60 needs a block unless it was
        // inlined.
        if (r.type == NodeType::Symlink) r.dataBlocks = r.inlined || r.size < kInlineDataInBlock ? 0 : 1;
        a.take(r.dataBlocks, r.runs);
      }
      r.treeBlocks = (r.type == NodeType::File || r.type == NodeType::Dir) && !r.inlined
                         ? treeBlocksFor(p.geo.blockSize, extentsOf(r.runs).size())
                         : 0;
      scratch.clear();
      a.take(r.treeBlocks, scratch);
      fillTreeNrs(p, ino, scratch);
    }
    p.xattrBlockNr.clear();
    for (size_t i = 0; i < p.xattrBlocks.size(); ++i) p.xattrBlockNr.push_back(a.one());
    p.groupUsedEnd.assign(p.geo.groupCount, 0);
    // Blocks are handed out without gaps inside a group, so one end per group describes its use:
    // full before the current group, up to the cursor in it, metadata only after it.
    for (uint32_t g = 0; g < p.geo.groupCount; ++g)
      p.groupUsedEnd[g] = g < a.group ? p.geo.groupEnd(g) : g == a.group ? a.cur : dataStartAt(p.geo, g);
  } catch (OutOfSpace&) {
    why = "not enough free blocks";
    return false;
  }
  return true;
}

// The source's inode count or ratio where the tree fits with it; else only the inodes the
// tree needs, as a tight image made with a count (mke2fs -N) would have.
bool tryPlan(WritePlan& p, uint64_t blocks, std::string& why) {
  p.leanInodes = false;
  if (planWith(p, blocks, p.shape, why)) return true;
  FsShape lean = p.shape;
  lean.exactInodesAtBlocks = 0;
  lean.bytesPerInode = 1e30;
  // Kept apart so that a failure reports the reason of the first attempt.
  std::string leanWhy;
  p.leanInodes = planWith(p, blocks, lean, leanWhy);
  return p.leanInodes;
}

// The smallest block count that holds the tree, found by doubling then bisecting; in bytes,
// rounded up to a MiB.
uint64_t smallestSize(WritePlan& p, uint64_t failed) {
  std::string why;
  // LO is a count that failed and HI the next to try. After the doubling HI fits, and bisecting
  // keeps both true until they are neighbours.
  uint64_t lo = failed, hi = std::max<uint64_t>(failed * 2, 4096);
  const uint64_t cap = (p.geo.descSize == 64 ? (1ull << 40) : 0xFFFFFFFFull);
  while (!tryPlan(p, hi, why)) {
    if (hi >= cap) return hi * p.geo.blockSize;
    lo = hi;
    hi = std::min(hi * 2, cap);
  }
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (tryPlan(p, mid, why))
      hi = mid;
    else
      lo = mid;
  }
  // With 4096-byte blocks, 300 blocks are 1228800 bytes, which round up to 2 MiB.
  return (hi * p.geo.blockSize + (1 << 20) - 1) / (1 << 20) * (1 << 20);
}

}  // namespace

// The plan keeps references to both arguments, so they must outlive it. chooseParameters comes
// first because it assigns the feature words that numberInodes may add to, and settleXattrs comes
// before the allocation because it can add inodes and raise maxIno.
WritePlan planExt4(const SourceTree& tree, const WriteOptions& opt) {
  WritePlan p(tree, opt);
  chooseParameters(p);
  numberInodes(p);
  mapFileData(p);
  settleXattrs(p);
  shareBlocks(p);
  buildDirectories(p);
  uint64_t blocks = opt.sizeBytes / p.geo.blockSize;
  std::string why;
  if (!tryPlan(p, blocks, why)) {
    uint64_t need = smallestSize(p, blocks);
    throw TooSmallError(tree.folder + ": does not fit in " + std::to_string(opt.sizeBytes) + " bytes (" +
                            why + "); it needs at least " + std::to_string(need) + " bytes (" +
                            std::to_string((need + (1 << 20) - 1) >> 20) + " MiB)",
                        need);
  }
  if (!p.journalBlocks) p.feat.compat &= ~COMPAT_HAS_JOURNAL;  // too small for one
  p.freeBlocks = 0;
  for (uint32_t g = 0; g < p.geo.groupCount; ++g) p.freeBlocks += p.geo.groupEnd(g) - p.groupUsedEnd[g];
  return p;
}

}  // namespace brelvane::ext4
