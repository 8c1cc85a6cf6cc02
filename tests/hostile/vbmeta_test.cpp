// Damaged and hostile vbmeta images, and footers pointing at them: vbmeta.exe and a
// bootimg.exe repack stop with one line naming the fault, under the memory limit, and leave
// no output.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

// Most significant byte first: for 0x01020304, i = 0 shifts by 24 and stores 0x01, i = 3 shifts by
// 0 and stores 0x04. The vbmeta header, descriptors and footer built below all hold their numbers
// in this order.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * (3 - i)));
  return s;
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// An unsigned vbmeta image laid out from the format around DESCRIPTORS, padded to 64.
std::string vbmeta(const std::string& descriptors, const std::function<void(std::string&)>& patch = {}) {
  // The block sizes must be multiples of 64. kGood is 200 bytes, so its block grows to 256 and the
  // whole image is 512 bytes.
  std::string aux = descriptors;
  aux.resize((aux.size() + 63) / 64 * 64, '\0');
  // Patches address these fields by byte offset: major version at 4, auxiliary block size at 20,
  // algorithm at 28, public key offset at 64, descriptors size at 104. Adding or reordering a
  // field here silently moves every target after it. The descriptors size holds the unpadded
  // length, so padding is not read as descriptors.
  std::string h = "AVB0" + be32(1) + be32(0) + be64(0) + be64(aux.size()) + be32(0) + be64(0) + be64(0) +
                  be64(0) + be64(0) + be64(descriptors.size()) + be64(0) + be64(descriptors.size()) +
                  be64(0) + be64(0) + be64(descriptors.size()) + be64(0) + be32(0) + be32(0);
  h.resize(256, '\0');
  std::string v = h + aux;
  // Runs last, on the finished image, so a patch breaks one field while the rest stays consistent.
  if (patch) patch(v);
  return v;
}

// A hash descriptor of partition NAME with the lengths given.
std::string hashDescriptor(const std::string& name, uint32_t nameLen, uint32_t saltLen, uint32_t digestLen) {
  // The three lengths are claims only: the name, 32 salt bytes and 32 digest bytes are written in
  // full whatever the claims say. A false length therefore points past the real data. For "boot"
  // the body is 184 bytes.
  std::string body = be64(1000) + std::string("sha256") + std::string(26, '\0') + be32(nameLen) +
                     be32(saltLen) + be32(digestLen) + be32(0) + std::string(60, '\0') + name +
                     std::string(32, 's') + std::string(32, 'd');
  body.resize((body.size() + 7) / 8 * 8, '\0');
  // The body size is the true one, so the outer descriptor passes its own length check and a bad
  // inner length is what gets reported.
  return be64(2) + be64(body.size()) + body;
}

// Overwrites in place. The bytes must fit inside the string: a write running over the end would
// lengthen it, and a start past the end throws std::out_of_range.
void put(std::string& s, size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); }

// An image of SIZE bytes whose footer places a vbmeta of VBMETA_SIZE at OFFSET.
std::string footerImage(uint64_t size, uint64_t original, uint64_t offset, uint64_t vbmetaSize,
                        const std::string& blob = {}) {
  std::string img(size, '\0');
  // An offset outside the image falls back to 0, because replacing there would throw. The cases
  // that use such offsets pass an empty blob, so nothing is written.
  put(img, static_cast<size_t>(offset < size ? offset : 0), blob);
  // The footer fills the last 64 bytes and its unwritten tail stays zero, so SIZE must be at least
  // 64.
  put(img, size - 64, "AVBf" + be32(1) + be32(0) + be64(original) + be64(offset) + be64(vbmetaSize));
  return img;
}

// The label becomes part of the gtest name, so it must be unique and hold only letters, digits or
// underscores. The expected text is a substring of the error line.
struct HostileCase {
  const char* label;
  std::string bytes;
  const char* expect;
};
// gtest finds this by argument-dependent lookup and prints the label in place of a dump of the
// struct. It has to stay in the namespace of HostileCase.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

const std::string kGood = hashDescriptor("boot", 4, 32, 32);

std::vector<HostileCase> cases() {
  // Values are picked so that one check answers. The size 0xFFFFFFFFFFFFFFC0 is a multiple of 64,
  // yet adding the 256-byte header wraps to 192, which would look small. Likewise footer offset
  // 0xFFFFFFFFFFFFF000 plus 8192 wraps to 4096, inside the 8192-byte image. A vbmeta of 100000
  // bytes at 4096 does fit its 200000-byte image, so only the size limit can refuse it.
  return {
      {"BadMagic", vbmeta(kGood, [](std::string& v) { put(v, 0, "AVBX"); }),
       "neither a vbmeta image (magic \"AVB0\")"},
      {"UnknownMajorVersion", vbmeta(kGood, [](std::string& v) { put(v, 4, be32(2)); }), "needs libavb 2.0"},
      {"UnknownAlgorithm", vbmeta(kGood, [](std::string& v) { put(v, 28, be32(77)); }),
       "algorithm 77 is unknown"},
      {"HugeAuxiliaryBlock", vbmeta(kGood, [](std::string& v) { put(v, 20, be64(0xFFFFFFFFFFFFFFC0ull)); }),
       "more than the 65536 bytes"},
      {"BlocksPastTheFile", vbmeta(kGood, [](std::string& v) { put(v, 20, be64(8192)); }),
       "vbmeta blocks need"},
      {"BlockSizeNotMultipleOf64", vbmeta(kGood, [](std::string& v) { put(v, 20, be64(100)); }),
       "not multiples of 64"},
      {"DescriptorsPastTheBlock", vbmeta(kGood, [](std::string& v) { put(v, 104, be64(1 << 20)); }),
       "descriptors (1048576 bytes at offset 0) passes the end of the auxiliary block"},
      {"DescriptorLengthPastTheEnd",
       vbmeta(kGood, [](std::string& v) { put(v, 256 + 8, be64(0xFFFFFFFFFFFFFF00ull)); }),
       "claims 18446744073709551360 bytes, past the end of the descriptors"},
      {"DescriptorLengthNotMultipleOf8", vbmeta(kGood, [](std::string& v) { put(v, 256 + 8, be64(13)); }),
       "not a multiple of 8"},
      {"ThousandsOfDescriptorsTheFirstCut",
       vbmeta(std::string(16 * 4000, '\0'), [](std::string& v) { put(v, 256 + 8, be64(0)); }),
       "property descriptor of 16 bytes is shorter than its 32-byte header"},
      {"PartitionNamePastTheDescriptor", vbmeta(hashDescriptor("boot", 0x7FFFFFFF, 32, 32)),
       "hash descriptor's partition name length 2147483647 passes the descriptor's end"},
      {"DigestPastTheDescriptor", vbmeta(hashDescriptor("boot", 4, 32, 0xFFFFFFFF)),
       "hash descriptor's digest length 4294967295"},
      {"PropertyKeyPastTheDescriptor",
       vbmeta(be64(0) + be64(24) + be64(0xFFFFFFFFFFFFFFFFull) + be64(0) + be64(0)),
       "property descriptor's key length 18446744073709551615"},
      {"PublicKeyPastTheBlock",
       vbmeta(kGood, [](std::string& v) { put(v, 64, be64(0xFFFFFFFFFFFFFFF0ull)); }), "public key"},
      {"FooterVbmetaPastTheImage", footerImage(8192, 0, 4096, 1ull << 40), "past the end of the image"},
      {"FooterVbmetaOffsetWraps", footerImage(8192, 0, 0xFFFFFFFFFFFFF000ull, 8192),
       "past the end of the image"},
      {"FooterVbmetaTooBig", footerImage(200000, 0, 4096, 100000), "more than the 65536 bytes"},
      {"FooterVbmetaBadMagic", footerImage(8192, 0, 4096, 320, "AVBX" + vbmeta(kGood).substr(4)),
       "not a vbmeta image: magic \"AVBX\""},
      {"FooterVbmetaEmpty", footerImage(8192, 0, 4096, 0), "shorter than its 256-byte header"},
      {"FooterOriginalSizePastVbmeta", footerImage(8192, 5000, 4096, 256, vbmeta(kGood)),
       "runs into its vbmeta"},
      {"TruncatedHeader", std::string("AVB0", 4) + std::string(100, '\0'), "neither a vbmeta image"},
  };
}

class HostileVbmeta : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(HostileVbmeta, OneLineNoOutput) {
  const HostileCase& c = GetParam();
  TempDir t;
  writeFile(t / "in.img", c.bytes);
  // Each input goes through both the reading and the writing command, since both must refuse it
  // with the same message.
  for (bool change : {false, true}) {
    std::vector<std::string> argv = {binTool("vbmeta.exe").string()};
    if (change)
      argv.insert(argv.end(), {"--disable-verity", (t / "in.img").string(), (t / "out.img").string()});
    else
      argv.insert(argv.end(), {"--info", (t / "in.img").string()});
    auto r = runLimited(argv);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(startsWithToolName(r.err, "vbmeta.exe")) << r.err;
    // Exactly one newline means one complete line, with no second message after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("in.img: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t / "out.img"));
  }
}

// The prefix names this suite Inputs/HostileVbmeta, which keeps it apart from the plain TEST below
// that uses the same suite name without the fixture.
INSTANTIATE_TEST_SUITE_P(Inputs, HostileVbmeta, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A boot image whose tail holds a footer pointing at a hostile vbmeta: an unchanged repack
// copies it as it is; a changed one refuses it in one line.
TEST(HostileVbmeta, DamagedFooterInABootImageTail) {
  TempDir t;
  makeBootImage(newc({{"init", 0100755, "x"}}), t / "boot.img");
  const std::string body = readFile(t / "boot.img");
  // Rounds up to a 4096 boundary: 10000 becomes 12288, while 8192 stays as it is.
  const uint64_t vbmetaAt = (body.size() + 4095) / 4096 * 4096;
  std::string bad = vbmeta(hashDescriptor("boot", 0x7FFFFFFF, 32, 32));
  std::string image = body + std::string(vbmetaAt - body.size(), '\0') + bad;
  // The 512-byte vbmeta sits at the start of these 8192 bytes, well clear of the footer in the
  // last 64.
  image.resize(vbmetaAt + 8192, '\0');
  // The footer itself is valid, with true offsets and sizes, so the damage lies only in the
  // descriptor's name length.
  put(image, image.size() - 64,
      "AVBf" + be32(1) + be32(0) + be64(body.size()) + be64(vbmetaAt) + be64(bad.size()));
  writeFile(t / "boot.img", image);
  const std::string tool = binTool("bootimg.exe").string();
  auto r = runLimited({tool, "--unpack-bootimg", "boot.img", "u"}, {}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runLimited({tool, "--repack-bootimg", "u", "same.img"}, {}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
  EXPECT_TRUE(readFile(t / "same.img") == image);
  // A changed ramdisk file is what stops the next repack from reproducing the old image and makes
  // it deal with the footer.
  writeFile(t / "u/ramdisk/init", "changed");
  r = runLimited({tool, "--repack-bootimg", "u", "new.img"}, {}, t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("cannot write the AVB footer again"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t / "new.img"));
}
