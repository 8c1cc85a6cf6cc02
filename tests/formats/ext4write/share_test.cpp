// The index of identical blocks: a match is returned only when the stored bytes read back
// equal, and a full index still finds what it holds but remembers nothing new.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "formats/ext4/write_share.h"

using namespace brelvane::ext4;

namespace {

constexpr uint32_t kB = 1024;

std::string block(char c) { return std::string(kB, c); }
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SharedBlocks, SharesOnlyBlocksWhoseBytesReadBackEqual) {
  std::map<uint32_t, std::string> disk;  // what each stored block reads back as, by inode
  SharedBlockIndex index(kB, 100, [&](BlockRef ref, uint8_t* out) {
    std::copy(disk.at(ref.ino).begin(), disk.at(ref.ino).end(), out);
  });
  disk[11] = block('a');
  EXPECT_FALSE(index.findOrAdd(bytes(disk[11]), {11, 0}));
  auto same = index.findOrAdd(bytes(block('a')), {12, 5});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ino, 11u);
  EXPECT_EQ(same->logical, 0u);
  EXPECT_FALSE(index.findOrAdd(bytes(block('b')), {13, 0}));

  // Same hash, other bytes on disk (the stored block changed): not shared, stored anew.
  disk[11] = block('z');
  EXPECT_FALSE(index.findOrAdd(bytes(block('a')), {14, 0}));
  disk[14] = block('a');
  auto again = index.findOrAdd(bytes(block('a')), {15, 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ino, 14u);
}

TEST(SharedBlocks, FullIndexKeepsWhatItHoldsAndAddsNothing) {
  std::map<uint32_t, std::string> disk;
  SharedBlockIndex index(kB, 2000, [&](BlockRef ref, uint8_t* out) {
    std::copy(disk.at(ref.ino).begin(), disk.at(ref.ino).end(), out);
  });
  for (uint32_t i = 0; i < 2000; ++i) {
    disk[100 + i] = std::to_string(i) + block('.');
    disk[100 + i].resize(kB);
    ASSERT_FALSE(index.findOrAdd(bytes(disk[100 + i]), {100 + i, 0}));
  }
  EXPECT_EQ(index.blocks(), 2000u);
  disk[5000] = block('n');
  EXPECT_FALSE(index.findOrAdd(bytes(disk[5000]), {5000, 0}));
  EXPECT_FALSE(index.findOrAdd(bytes(disk[5000]), {5001, 0}));
  EXPECT_EQ(index.blocks(), 2000u);
  for (uint32_t i : {0u, 999u, 1999u}) {
    auto hit = index.findOrAdd(bytes(disk[100 + i]), {6000, 0});
    ASSERT_TRUE(hit) << i;
    EXPECT_EQ(hit->ino, 100 + i);
  }
}

TEST(SharedBlocks, HashSeesEveryByte) {
  std::string a = block('q');
  uint64_t h = blockHash(bytes(a), a.size());
  for (size_t at : {size_t(0), size_t(7), size_t(8), size_t(31), size_t(512), size_t(kB - 1)}) {
    std::string b = a;
    b[at] ^= 1;
    EXPECT_NE(blockHash(bytes(b), b.size()), h) << at;
  }
}

}  // namespace
