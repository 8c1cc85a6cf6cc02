// The plan's pieces checked against each other: the extent tree blocks planning reserves
// are the ones the tree is built in, and the blocks announced before writing (which the
// free-space check counts) are the blocks the emitter then writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_emit.h"
#include "formats/ext4/write_extents.h"
#include "formats/ext4/write_plan.h"
#include "formats/ext4/write_regions.h"
#include "support.h"

using namespace brelvane;
using namespace brelvane::ext4;
using namespace testsupport;

namespace {

// Leaf extents reached from a tree whose root is `node`, checking each node's header.
void walkTree(const uint8_t* node, uint16_t max, uint16_t depth,
              const std::map<uint64_t, std::vector<uint8_t>>& blocks, std::vector<Extent>& leaves) {
  // The header is copied out because the byte buffer need not be aligned for the struct.
  ExtentHeader h;
  std::memcpy(&h, node, sizeof h);
  ASSERT_EQ(h.eh_magic, kExtentMagic);
  ASSERT_EQ(h.eh_depth, depth);
  // The maximum is what fits after the 12-byte header: 4 in the inode's own root, (1024 - 12) / 12
  // = 84 in a 1 KiB block and 340 in a 4 KiB block.
  ASSERT_EQ(h.eh_max, max);
  ASSERT_GE(h.eh_entries, 1);
  ASSERT_LE(h.eh_entries, max);
  for (uint16_t i = 0; i < h.eh_entries; ++i) {
    // Leaf and index entries are both 12 bytes long, so one formula finds either kind.
    const uint8_t* entry = node + 12 + 12 * i;
    if (depth == 0) {
      Extent e;
      std::memcpy(&e, entry, sizeof e);
      leaves.push_back(e);
      continue;
    }
    ExtentIndex idx;
    std::memcpy(&idx, entry, sizeof idx);
    // The child's block number is split into a low 32-bit part and a high part.
    auto child = blocks.find(idx.ei_leaf_lo | (uint64_t(idx.ei_leaf_hi) << 32));
    ASSERT_NE(child, blocks.end()) << "an index points to a block the tree does not have";
    // Each step down must lower the depth by one, so all leaves sit at the same level. Children
    // are visited left to right, which keeps the leaves in file order for the comparison
    // afterwards. A failed ASSERT returns from the current call alone, but the failure stays
    // recorded.
    walkTree(child->second.data(), uint16_t((child->second.size() - 12) / 12), uint16_t(depth - 1), blocks,
             leaves);
  }
}

// Four extents fit in the inode's root and five need a tree block. With 1 KiB blocks, two levels
// below the root hold 4 * 84 * 84 = 28224 extents, so the case with one more forces a third level.
TEST(PlanPieces, ExtentTreesFillExactlyTheBlocksPlannedForThem) {
  struct Case {
    uint32_t blockSize;
    size_t extents;
  };
  // 84 and 340 extents fill a 1 KiB and a 4 KiB tree block; one more needs another.
  const Case cases[] = {
      {1024, 4},       {1024, 5},          {1024, 84 * 4}, {1024, 84 * 4 + 1}, {1024, 84 * 84 * 4 + 1},
      {4096, 340 * 4}, {4096, 340 * 4 + 1}};
  SourceTree tree;
  WriteOptions opt;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockSize) + " / " + std::to_string(c.extents));
    WritePlan p(tree, opt);
    p.geo.blockSize = c.blockSize;
    const uint32_t ino = kGoodOldFirstIno;
    InodeRec r;
    // Each run is one block long with a gap after it, at logical blocks 0, 2, 4 and so on, so
    // neighbours cannot merge and the number of extents equals the number of runs.
    for (size_t i = 0; i < c.extents; ++i) r.runs.push_back({2 * i, 100000 + 2 * i, 1});
    const uint32_t planned = treeBlocksFor(p.geo.blockSize, extentsOf(r.runs).size());
    // The list is indexed by inode number, so it needs ino + 1 slots.
    p.treeBlockNrs.resize(ino + 1);
    // These numbers are made up. They start at 5000, well below the data blocks at 100000, so the
    // two ranges stay apart.
    for (uint32_t i = 0; i < planned; ++i) p.treeBlockNrs[ino].push_back(5000 + i);

    std::vector<TreeBlock> below = buildExtentTree(p, ino, r);
    // Fewer blocks would leave reserved ones unwritten, and more would run past the reservation.
    ASSERT_EQ(below.size(), planned);
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    for (TreeBlock& t : below) {
      // The size is checked before the bytes are moved into the map, because afterwards t.bytes no
      // longer holds them.
      ASSERT_EQ(t.bytes.size(), p.geo.blockSize);
      ASSERT_TRUE(blocks.emplace(t.nr, std::move(t.bytes)).second) << "block " << t.nr << " used twice";
    }
    ExtentHeader root;
    std::memcpy(&root, r.iblock, sizeof root);
    std::vector<Extent> leaves;
    // The root's depth is taken from its own header, and the walk then checks every level below
    // against it.
    walkTree(r.iblock, 4, root.eh_depth, blocks, leaves);
    std::vector<Extent> want = extentsOf(r.runs);
    ASSERT_EQ(leaves.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(leaves[i].ee_block, want[i].ee_block) << i;
      EXPECT_EQ(leaves[i].ee_start_lo, want[i].ee_start_lo) << i;
    }
  }
}

// Takes the emitter's output and keeps only which blocks were touched and how, not the bytes.
// Calls that an ext4 image has no use for fail the test.
class Recorder : public BlockImageWriter {
 public:
  std::map<uint64_t, int64_t> blocks;  // block -> -1 for data, else the fill value
  // The map's value is 64 bits wide, so -1 cannot be mistaken for a 32-bit fill value, not even
  // 0xFFFFFFFF.
  void write(uint64_t first, const void*, uint64_t count) override { mark(first, count, -1); }
  void fill(uint64_t first, uint32_t value, uint64_t count) override { mark(first, count, value); }
  void reserve(uint64_t, uint64_t) override { ADD_FAILURE() << "ext4 images reserve no blocks"; }
  void writeReserved(const void*) override { ADD_FAILURE() << "ext4 images reserve no blocks"; }
  void setTotalBlocks(uint64_t) override { ADD_FAILURE() << "ext4 images know their size up front"; }
  void finish() override {}

 private:
  void mark(uint64_t first, uint64_t count, int64_t what) {
    // emplace refuses a key that is already there, so a block written twice fails the test.
    for (uint64_t b = first; b < first + count; ++b) ASSERT_TRUE(blocks.emplace(b, what).second) << b;
  }
};

TEST(PlanPieces, AnnouncedSpansAreWhatTheEmitterWrites) {
  TempDir t;
  fs::create_directories(t / "tree/d");
  writeFile(t / "tree/small", "x");
  writeFile(t / "tree/d/data", seededBytes("data", 70000));
  // The same seed and length as d/data give identical contents, so the case with sharing on has
  // blocks to share.
  writeFile(t / "tree/copy", seededBytes("data", 70000));
  {
    std::string holey(300000, '\0');
    // One byte in every 20000 is set, 15 in all, with long runs of zeros between them.
    for (size_t i = 0; i < holey.size(); i += 20000) holey[i] = 'h';
    writeFile(t / "tree/holey", holey);
  }
  SourceTree tree = fsmeta::scanTree((t / "tree").string(), {});
  struct Case {
    uint32_t blockSize;
    bool journal, share;
  };
  for (const Case& c : {Case{1024, true, false}, Case{4096, true, true}, Case{2048, false, false}}) {
    SCOPED_TRACE(std::to_string(c.blockSize) + (c.journal ? " journal" : "") + (c.share ? " shared" : ""));
    WriteOptions opt;
    opt.sizeBytes = 8 << 20;
    opt.blockSize = c.blockSize;
    opt.journal = c.journal;
    opt.shareBlocks = c.share;
    opt.timestamp = 1700000000;
    WritePlan p = planExt4(tree, opt);
    ImageRegions image = mapRegions(p);
    // Uses the same coding as Recorder, -1 for data and the value for a fill, so the two maps
    // compare directly.
    std::map<uint64_t, int64_t> announced;
    for (const BlockSpan& s : imageSpans(p, image))
      for (uint64_t b = s.first; b < s.first + s.count; ++b)
        ASSERT_TRUE(announced.emplace(b, s.fill ? int64_t(s.value) : -1).second) << b;
    Recorder rec;
    emitImage(p, image, rec, {});
    // Equality fails for a block announced but not written, one written but not announced, and one
    // filled with another value.
    EXPECT_EQ(announced, rec.blocks);
  }
}

}  // namespace
