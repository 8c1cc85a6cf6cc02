// Planning a new file system's shape: the source's parameters where they fit, mke2fs's
// choice where there is no source, ext4's limits refused with the reason.
#include <gtest/gtest.h>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_geometry.h"
#include "formats/io/error.h"

using namespace brelvane;
using namespace brelvane::ext4;

namespace {

// Builds the parameters as if recorded from an existing image, with inode size, features and
// journal length fixed. Tests change single fields afterwards to get a missing or invalid value.
fsmeta::ImageParams source(uint32_t bs, uint64_t blocks, uint32_t bpg, uint32_t ipg, uint32_t inodes) {
  fsmeta::ImageParams p;
  p.present = true;
  p.blockSize = bs, p.blockCount = blocks, p.sizeBytes = blocks * bs;
  p.blocksPerGroup = bpg, p.inodesPerGroup = ipg, p.inodeCount = inodes, p.inodeSize = 256;
  p.featureCompat = COMPAT_HAS_JOURNAL | COMPAT_EXT_ATTR;
  p.featureIncompat = INCOMPAT_FILETYPE | INCOMPAT_EXTENTS;
  p.featureRoCompat = RO_COMPAT_SPARSE_SUPER;
  p.journalBlocks = 1024;
  return p;
}

// Each row goes through chooseShape and then makeGeo, and the group count follows from the size:
// 31744 blocks in groups of 1024 make 31 groups, and 256 MiB in 4 KiB blocks is 65536 blocks, or 2
// groups of 32768.
TEST(Geometry, SourceShapesAtTheirOwnSizeAndWithoutSource) {
  struct Case {
    const char* name;
    fsmeta::ImageParams src;
    uint64_t size;
    uint32_t wantBs, wantBpg, wantIpg, wantGroups;
  } cases[] = {
      {"1k blocks, 1024 per group", source(1024, 31744, 1024, 256, 7936), 31744ull * 1024, 1024, 1024, 256,
       31},
      {"4k blocks", source(4096, 32768, 32768, 8192, 8192), 128ull << 20, 4096, 32768, 8192, 1},
      {"8k blocks: at most 65528 per group", source(8192, 131056, 65528, 4096, 8192), 131056ull * 8192, 8192,
       65528, 4096, 2},
      {"twice the source's size keeps its inode ratio", source(4096, 32768, 32768, 8192, 8192), 256ull << 20,
       4096, 32768, 8192, 2},
      {"no source, small: mke2fs's 1k blocks", {}, 64ull << 20, 1024, 8192, 2048, 8},
      {"no source, large", {}, 1ull << 30, 4096, 32768, 8192, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A block size of 0 requests none, so it comes from the source, or from the default for the
    // size when the source is empty.
    FsShape s = chooseShape(c.src, 0, c.size, true, "meta");
    EXPECT_EQ(s.blockSize, c.wantBs);
    EXPECT_EQ(s.blocksPerGroup, c.wantBpg);
    Geometry g;
    std::string why;
    // The block count has to use the block size just chosen, not the source's. The checks below
    // read g, so a refusal stops the test here.
    ASSERT_TRUE(makeGeo(c.size / s.blockSize, s, 100, g, why)) << why;
    EXPECT_EQ(g.inodesPerGroup, c.wantIpg);
    EXPECT_EQ(g.groupCount, c.wantGroups);
    // The problem functions return an empty string for an acceptable value and a reason otherwise.
    EXPECT_TRUE(blocksPerGroupProblem(g.blocksPerGroup, g.blockSize).empty());
    EXPECT_TRUE(inodesPerGroupProblem(g.inodesPerGroup, g.blockSize, g.inodeSize).empty());
    // The first group must have room left for data after its metadata.
    EXPECT_LT(dataStartAt(g, 0), g.groupEnd(0));
  }
}

TEST(Geometry, EveryBlockSizeGivesValidGroupsOrIsRefused) {
  for (uint64_t bs :
       {512ull, 1024ull, 2048ull, 3000ull, 4096ull, 8192ull, 16384ull, 32768ull, 65536ull, 131072ull}) {
    SCOPED_TRACE(bs);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999
    // is 2992. The sizes 512 and 131072 are powers of two but fall outside the range.
    bool valid = bs >= 1024 && bs <= 65536 && !(bs & (bs - 1));
    EXPECT_EQ(blockSizeProblem(bs).empty(), valid);
    if (!valid) continue;
    FsShape s = chooseShape({}, uint32_t(bs), 256ull << 20, true, "meta");
    // Two limits apply together. One bitmap block has 8 * bs bits, which gives 8192 blocks for 1
    // KiB. From 8 KiB up that would be 65536 or more, so 65528 becomes the tighter bound.
    EXPECT_LE(s.blocksPerGroup, 65528u);
    EXPECT_LE(s.blocksPerGroup, 8 * bs);
    Geometry g;
    std::string why;
    ASSERT_TRUE(makeGeo((256ull << 20) / bs, s, 11, g, why)) << why;
    EXPECT_TRUE(inodesPerGroupProblem(g.inodesPerGroup, g.blockSize, g.inodeSize).empty());
  }
}

// Each row spoils a source that the first test accepts at the same 128 MiB, so the refusal comes
// from the spoiled values.
TEST(Geometry, RecordedValuesOutsideTheLimitsAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(fsmeta::ImageParams&);
    const char* says;
  } cases[] = {
      {"8k blocks, 65536 per group",
       [](fsmeta::ImageParams& p) { p.blockSize = 8192, p.blocksPerGroup = 65536; }, "65528"},
      {"block size", [](fsmeta::ImageParams& p) { p.blockSize = 3000; }, "block size 3000"},
      {"inode size", [](fsmeta::ImageParams& p) { p.inodeSize = 100; }, "inode size 100"},
      {"inodes per group", [](fsmeta::ImageParams& p) { p.inodesPerGroup = 40000; },
       "inodes per group 40000"},
      {"journal", [](fsmeta::ImageParams& p) { p.journalBlocks = 10; }, "journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsmeta::ImageParams p = source(4096, 32768, 32768, 8192, 8192);
    c.spoil(p);
    try {
      // The last argument names where the parameters came from, and the message has to repeat it.
      // Reaching the next line means nothing was thrown.
      chooseShape(p, 0, 128ull << 20, true, "folder/.brelvane-fsmeta");
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      // The text sought is the refused value, the name of the field, or in the first row the
      // limit, 65528, that 65536 breaks.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(".brelvane-fsmeta"), std::string::npos) << e.what();
    }
  }
}

TEST(Geometry, AnOlderMetadataFileSaysWhatItLacks) {
  fsmeta::ImageParams p = source(4096, 32768, 32768, 8192, 8192);
  // Zero stands for a value that was not recorded. It leads to a note and a default, whereas the
  // 10-block journal in the test above is refused.
  p.journalBlocks = 0;
  p.blocksPerGroup = 0;
  FsShape s = chooseShape(p, 0, 128ull << 20, true, "meta");
  // The notes are indexed below, so their count must hold first. Their order is fixed too: blocks
  // per group, then journal size.
  ASSERT_EQ(s.notes.size(), 2u);
  EXPECT_NE(s.notes[0].find("blocks per group"), std::string::npos);
  EXPECT_NE(s.notes[1].find("journal size"), std::string::npos);
  EXPECT_EQ(s.journalBlocks, 0u);  // as mke2fs would, for the block count
  EXPECT_EQ(defaultJournalBlocks(32768), 4096u);
}

}  // namespace
