// Random folders packed into EROFS images in memory, with random compression and cluster
// sizes, come back entry for entry through our extractor, and fsck.erofs passes each image
// (the fuzz target's round trip, on fixed seeds).
#include <gtest/gtest.h>

#include <random>

#include "fuzz/erofs_pack_roundtrip.h"
#include "support.h"

using namespace testsupport;

TEST(ErofsPackRoundTrip, RandomFoldersComeBackWhole) {
  REQUIRE_PEER("fsck.erofs");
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
      problem = packtrip::erofsRoundTrip(tmp / "tree", tmp / "out", image, choices);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    ASSERT_EQ(problem, "");
    packtrip::writeBytes(tmp / "image", std::string(image.begin(), image.end()));
    RunResult r =
        run({peerPath("fsck.erofs"), "--extract=" + (tmp / "x").string(), (tmp / "image").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}
