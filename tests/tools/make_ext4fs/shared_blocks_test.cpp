// Identical data blocks stored once (shared_blocks): only when asked or when the source
// image had them; e2fsck -fn passes, debugfs and Vellicor.exe read every file whole, and
// an extracted folder repacks at its image's own size, sharing again.
#include <gtest/gtest.h>

#include <fstream>

#include "ext4_peers.h"
#include "support.h"

using namespace testsupport;
using namespace ext4peers;

namespace {

uint64_t usedBlocks(const fs::path& img) {
  return std::stoull(superField(img, "Block count")) - std::stoull(superField(img, "Free blocks"));
}

// Whole copies, a block repeated inside one file, a copy with a new tail, a short tail
// equal to another file's, a sparse file repeating data after its hole, and zero blocks.
void duplicatesTree(const fs::path& t) {
  fs::create_directories(t / "a");
  fs::create_directories(t / "b" / "c");
  std::string apk = seededBytes("apk", 300000);
  for (auto p : {t / "a" / "one.apk", t / "b" / "two.apk", t / "b" / "c" / "three.apk"}) writeFile(p, apk);
  std::string blk = seededBytes("blk", 4096), repeated;
  for (int i = 0; i < 50; ++i) repeated += blk;
  writeFile(t / "a" / "repeated", repeated);
  writeFile(t / "a" / "newtail", apk.substr(0, 8192 * 10) + seededBytes("tail", 7000));
  writeFile(t / "a" / "short", apk.substr(4096 * 73, 300000 - 4096 * 73));
  writeFile(t / "a" / "zeros", std::string(40960, '\0'));
  writeFile(t / "a" / "unique", seededBytes("unique", 123456));
  {
    std::ofstream f(t / "b" / "sparse", std::ios::binary);
    f << blk;
    f.seekp(10 << 20);
    f << repeated.substr(0, 4096 * 3);
  }
  writeFile(t / "b" / "small", "tiny\n");
}

void expectSameFiles(const fs::path& want, const fs::path& got) {
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(want); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    fs::path rel = it->path().lexically_relative(want);
    ASSERT_TRUE(fs::exists(got / rel)) << rel;
    EXPECT_TRUE(readFile(it->path()) == readFile(got / rel)) << rel;
    ++files;
  }
  EXPECT_EQ(files, 10u);
}

TEST(SharedBlocks, StoredOnceOnlyWhenAskedAndRepackedAtTheImagesOwnSize) {
  REQUIRE_PEER("e2fsck");
  REQUIRE_PEER("debugfs");
  TempDir tmp;
  fs::path tree = tmp / "tree";
  duplicatesTree(tree);
  fs::path plain = tmp / "plain.img", shared = tmp / "shared.img";
  const std::string pack = binTool("make_ext4fs.exe").string(), vellicor = binTool("Vellicor.exe").string();
  ASSERT_EQ(run({pack, "-b", "4096", "-l", "32M", plain.string(), tree.string()}).exitCode, 0);
  RunResult r = run({pack, "--share-blocks", "-b", "4096", "-l", "32M", shared.string(), tree.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Shared blocks: "), std::string::npos) << r.out;
  EXPECT_EQ(fsck(plain), "");
  EXPECT_EQ(fsck(shared), "");
  EXPECT_EQ(superField(plain, "Filesystem features").find("shared_blocks"), std::string::npos);
  EXPECT_NE(superField(shared, "Filesystem features").find("shared_blocks"), std::string::npos);
  // Not stored again: two of three apk copies, 49 of 50 repeated blocks, 20 blocks of
  // newtail, short's one, 9 of 10 zero blocks and the sparse file's 4. Stored in addition:
  // an extent block each for repeated and zeros, whose blocks are now one extent apiece.
  EXPECT_EQ(usedBlocks(plain) - usedBlocks(shared), 2 * 74 + 49 + 20 + 1 + 9 + 4 - 2u);

  fs::path dumped = tmp / "dumped";
  fs::create_directories(dumped);
  run({peerPath("debugfs"), "-R", "rdump / " + dumped.string(), shared.string()});
  expectSameFiles(tree, dumped);

  // Each file extracted whole; the metadata records the feature, so a repack at the
  // image's own size shares again.
  fs::path ex = tmp / "ex", again = tmp / "again.img", ex2 = tmp / "ex2";
  ASSERT_EQ(run({vellicor, shared.string(), ex.string()}).exitCode, 0);
  expectSameFiles(tree, ex);
  r = run({pack, "-l", std::to_string(fs::file_size(shared)), again.string(), ex.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fsck(again), "");
  EXPECT_NE(superField(again, "Filesystem features").find("shared_blocks"), std::string::npos);
  EXPECT_EQ(usedBlocks(again), usedBlocks(shared));
  ASSERT_EQ(run({vellicor, again.string(), ex2.string()}).exitCode, 0);
  expectSameFiles(tree, ex2);
}

}  // namespace
