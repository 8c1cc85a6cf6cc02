// Random folders packed into memory and read back by our extractor come back entry for
// entry, and e2fsck -fn passes each image (the fuzz target's round trip, on fixed seeds).
#include <gtest/gtest.h>

#include <random>

#include "fuzz/ext4_pack_roundtrip.h"
#include "support.h"

using namespace testsupport;

TEST(PackRoundTrip, RandomFoldersComeBackWhole) {
  REQUIRE_PEER("e2fsck");
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    packtrip::Choices choices([&] { return uint32_t(gen()); });
    TempDir tmp;
    fs::create_directories(tmp / "tree");
    packtrip::makeTree(tmp / "tree", choices);
    std::vector<uint8_t> image;
    std::string problem;
    try {
      problem = packtrip::roundTrip(tmp / "tree", tmp / "out", image);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    ASSERT_EQ(problem, "");
    packtrip::writeBytes(tmp / "image", std::string(image.begin(), image.end()));
    RunResult r = run({peerPath("e2fsck"), "-fn", (tmp / "image").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
}
