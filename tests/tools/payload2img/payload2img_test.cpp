// payload2img.exe on payloads made from the public format: every operation kind, extents out
// of order, several partitions, bare and zipped, signed and unsigned, full and incremental.
// Each image must equal the one the generator started from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "formats/payload/payload.h"
#include "payload_fixture.h"

using namespace testsupport;
using namespace payloadtest;

namespace {

// Walks the generator's images, so a missing output fails but an extra one goes unnoticed; callers
// compare names() for that. An empty list means all images. The ASSERT leaves only this function,
// and the calling test goes on. Bytes are compared inside EXPECT_TRUE so that a failure does not
// print whole images.
void expectImagesEqual(const fs::path& made, const fs::path& out, const std::vector<std::string>& only = {}) {
  for (const auto& e : fs::directory_iterator(made / "new")) {
    const std::string name = e.path().filename().string();
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    ASSERT_TRUE(fs::exists(out / name)) << name;
    EXPECT_TRUE(readFile(e.path()) == readFile(out / name)) << name << " differs from the generator's image";
  }
}

// One payload to extract: the scenario and flags select what the generator makes, and the scenario
// "incremental" also makes the test pass the old images.
struct Shape {
  const char* scenario;
  std::vector<std::string> flags;
  const char* signature;  // the line that reports it
};

// Holds no state of its own; it only hands each Shape to the test.
class PayloadShapes : public testing::TestWithParam<Shape> {};

// Runs the whole extraction for one Shape, then checks the contents and the set of names
// separately, since neither check covers the other.
TEST_P(PayloadShapes, ExtractsEveryImageExactly) {
  REQUIRE_PAYLOAD_PEERS();
  const Shape& s = GetParam();
  const fs::path& made = shared(s.scenario, s.flags);
  TempDir t;
  std::vector<std::string> args{payloadIn(made).string(), (t / "out").string()};
  // An incremental payload builds its images from those of the old build, so the run needs their
  // folder.
  if (std::string(s.scenario) == "incremental")
    args.insert(args.begin(), {"--source", (made / "old").string()});
  auto r = payload2img(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(s.signature), std::string::npos) << r.out;
  expectImagesEqual(made, t / "out");
  std::vector<std::string> want = names(made / "new");
  want.push_back("super.txt");  // the payload has dynamic partitions
  // The added name has to be sorted into place because the vectors are compared element by
  // element.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(t / "out"), want) << "only the images and super.txt, nothing left over";
}

// Covers both scenarios, bare and zipped, signed and unsigned, though not each combination. The
// signature text is searched for as a part of the output, so only the first case also checks the
// number of signatures.
INSTANTIATE_TEST_SUITE_P(Shapes, PayloadShapes,
                         testing::Values(Shape{"full", {}, "signature: RSA 2048-bit (1 signature)"},
                                         Shape{"full", {"--zip"}, "signature: RSA 2048-bit"},
                                         Shape{"full", {"--zip64", "--unsigned"}, "signature: none"},
                                         Shape{"incremental", {}, "signature: RSA 2048-bit"},
                                         Shape{"incremental", {"--zip", "--unsigned"}, "signature: none"}));

// Checks the space the image takes on disk, not its length, so it relies on a temporary folder
// whose filesystem supports holes.
TEST(Payload2img, ZerosAndDiscardsStayHoles) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full");
  TempDir t;
  auto r = payload2img({payloadIn(made).string(), (t / "out").string(), "--partitions", "system"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // st_blocks counts units of 512 bytes whatever the filesystem's block size. The limit is 76 *
  // 4096 = 311296 bytes, against a length of 393216.
  struct stat st {};
  ASSERT_EQ(::stat((t / "out/system.img").c_str(), &st), 0);
  // 20 of the 96 blocks are ZERO or DISCARD.
  EXPECT_LE(uint64_t(st.st_blocks) * 512, uint64_t(76) * 4096);
}

TEST(Payload2img, PartitionsOptionWritesOnlyThose) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full", {"--zip"});
  TempDir t;
  // The names are given in another order than the sorted one expected below, and the option stands
  // before the paths here but after them in the test above.
  auto r = payload2img({"--partitions", "vendor,boot", payloadIn(made).string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(names(t / "out"), (std::vector<std::string>{"boot.img", "vendor.img"}));
  expectImagesEqual(made, t / "out", {"boot.img", "vendor.img"});

  // One unknown name refuses the whole run: vendor exists, yet not even the output folder is made.
  r = payload2img({"--partitions", "vendor,odm", payloadIn(made).string(), (t / "out2").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("holds no partition odm"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t / "out2"));
}

TEST(Payload2img, ListPrintsNameSizeKindsAndHashAndWritesNothing) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full");
  TempDir t;
  // An output folder is passed on purpose, to show that listing leaves it uncreated.
  auto r = payload2img({"--list", payloadIn(made).string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(t / "out"));
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // hash.
  auto sha = run({"sha256sum", (made / "new/system.img").string()});
  // 393216 is the 96 blocks of 4096 bytes in system; the kinds are expected in exactly this order,
  // each named once.
  const std::string systemLine =
      "system 393216 REPLACE_XZ,ZERO,REPLACE,REPLACE_BZ,DISCARD,REPLACE_ZSTD " + sha.out.substr(0, 64) + "\n";
  EXPECT_NE(r.out.find(systemLine), std::string::npos) << r.out;
  // The leading line break ties the name to the start of a line. 163840 bytes are 40 blocks, and
  // boot's 32768 are 8.
  EXPECT_NE(r.out.find("\nvendor 163840 REPLACE_ZSTD "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nboot 32768 REPLACE "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npayload: full\n"), std::string::npos) << r.out;

  // Listing an incremental payload works without --source, unlike extracting one.
  auto inc = payload2img({"--list", payloadIn(shared("incremental")).string()});
  ASSERT_EQ(inc.exitCode, 0) << inc.err;
  EXPECT_NE(inc.out.find("system 393216 SOURCE_COPY,SOURCE_BSDIFF,BROTLI_BSDIFF,REPLACE_XZ,ZERO "),
            std::string::npos)
      << inc.out;
  EXPECT_NE(inc.out.find("\npayload: incremental\n"), std::string::npos) << inc.out;
}

TEST(Payload2img, ProgressLinesRiseToOneHundred) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full");
  TempDir t;
  auto r = payload2img({"--progress", payloadIn(made).string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<int> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress: ", 0) != 0) continue;
    ASSERT_EQ(line.back(), '%') << line;
    // The prefix is ten characters long and stoi stops at the percent sign, so "progress: 37%"
    // gives 37.
    seen.push_back(std::stoi(line.substr(10)));
  }
  // Three values mean that at least one report came between 0 and 100.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  // Strictly greater, so a repeated percentage fails as well as a falling one.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "one line per change";
  auto plain = payload2img({payloadIn(made).string(), (t / "plain").string()});
  EXPECT_EQ(plain.out.find("progress:"), std::string::npos) << "only when asked";
}

TEST(Payload2img, KeyChecksTheSignatureAgainstOpenssl) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full");
  TempDir t;
  // The matching key comes first, so the refusals below cannot be explained by --key failing for
  // every payload.
  auto r =
      payload2img({"--key", (made / "key.pem").string(), payloadIn(made).string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("signature: verified with"), std::string::npos);

  // A key openssl makes now signed nothing here.
  ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                 (t / "other.key").string()})
                .exitCode,
            0);
  // Only the public half of the new key is passed to --key.
  ASSERT_EQ(run({"openssl", "pkey", "-in", (t / "other.key").string(), "-pubout", "-out",
                 (t / "other.pem").string()})
                .exitCode,
            0);
  r = payload2img({"--key", (t / "other.pem").string(), payloadIn(made).string(), (t / "out2").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("was not made by the key in"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t / "out2"));

  // A signature over other bytes fails with the right key; an unsigned payload cannot pass.
  TempDir bad;
  // Generated into a folder of its own, apart from the payloads the other cases use. Its own
  // key.pem is passed below, so the key is right and only the signature is wrong.
  generate("full", bad.path(), {"--mutate", "signature"});
  r = payload2img(
      {"--key", (bad / "key.pem").string(), payloadIn(bad.path()).string(), (t / "out3").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("its signature was not made by the key"), std::string::npos) << r.err;
  // With --key given, a payload without a signature is an error, although the same kind of payload
  // extracts normally when no key is asked for.
  const fs::path& unsigned_ = shared("full", {"--zip64", "--unsigned"});
  r = payload2img(
      {"--key", (made / "key.pem").string(), payloadIn(unsigned_).string(), (t / "out4").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not signed"), std::string::npos) << r.err;
}

// Goes through three sources in turn: none given, an image with the right name and size but other
// contents, and a folder without the image.
TEST(Payload2img, IncrementalNeedsTheRightSourceBuild) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("incremental");
  TempDir t;
  auto r = payload2img({payloadIn(made).string(), (t / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("partition system is incremental: give the folder of the old build's images with --source"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(t / "out"));

  // One changed byte in the old image: refused before anything is written, and an earlier
  // run's image of the same name does not stay to pass for this one's.
  fs::create_directories(t / "old");
  std::string old = readFile(made / "old/system.img");
  // Flips the lowest bit of byte 7 in block 5, offset 20487. The size stays the same, so only a
  // check of the contents can notice it.
  old[5 * 4096 + 7] ^= 1;
  writeFile(t / "old/system.img", old);
  // The output folder exists before this run, so the check is that it stays empty and not that it
  // is absent.
  fs::create_directories(t / "out");
  r = payload2img({"--source", (t / "old").string(), payloadIn(made).string(), (t / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("old/system.img: is not the build this payload updates"), std::string::npos) << r.err;
  EXPECT_TRUE(names(t / "out").empty());

  // The source folder itself remains, so the error has to name the missing image.
  fs::remove(t / "old/system.img");
  r = payload2img({"--source", (t / "old").string(), payloadIn(made).string(), (t / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("old/system.img: is missing"), std::string::npos) << r.err;
}

// Reads the manifest through the library instead of the program's output, on a zipped payload, so
// opening also has to find the payload inside the archive.
TEST(PayloadLibrary, DynamicPartitionMetadataIsExposed) {
  REQUIRE_PAYLOAD_PEERS();
  auto p = brelvane::payload::Payload::open(payloadIn(shared("full", {"--zip"})).string());
  EXPECT_TRUE(p.inZip());
  const auto& d = p.manifest().dynamic;
  ASSERT_TRUE(d.present);
  // Asserted rather than expected, because the lines below index the first group.
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].name, "qti_dynamic_partitions");
  // 4 GiB; the cast comes before the shift because the result does not fit in a 32-bit int.
  EXPECT_EQ(d.groups[0].size, uint64_t(4) << 30);
  // Only system and vendor belong to the group; boot is in the payload but is not a dynamic
  // partition.
  EXPECT_EQ(d.groups[0].partitions, (std::vector<std::string>{"system", "vendor"}));
  EXPECT_TRUE(d.snapshotEnabled);
  EXPECT_TRUE(d.vabcEnabled);
  EXPECT_EQ(d.vabcCompression, "lz4");
  EXPECT_EQ(d.cowVersion, 2u);
  // The second partition's size is the 163840 bytes that --list prints for vendor.
  EXPECT_EQ(p.manifest().partitions[1].newInfo.size, 163840u);
}

}  // namespace
