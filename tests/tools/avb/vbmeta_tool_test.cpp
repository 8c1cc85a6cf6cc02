// vbmeta.exe on vbmeta images made by the Python peer and on images with a footer: flags set
// with and without signing again, hash descriptors recomputed; the peer judges every output.
#include <gtest/gtest.h>

#include "avb_support.h"

using namespace testsupport;
using namespace avbtest;

namespace {

struct FlagCase {
  const char* name;
  std::vector<std::string> make;  // avb_peer.py vbmeta in.img ...; "K2048", "K4096" name keys
  std::vector<std::string> args;  // vbmeta.exe ... in.img out.img
  std::vector<std::string> check;
  const char* algorithm;
  const char* flags;
  const char* says;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> withKeys(std::vector<std::string> v) {
  for (auto& s : v)
    for (const char* bits : {"2048", "4096"}) {
      const std::string name = std::string("K") + bits;
      if (size_t at = s.find(name); at != std::string::npos) s.replace(at, name.size(), key(bits).string());
    }
  return v;
}

const FlagCase kFlagCases[] = {
    {"both_flags_signature_kept_stale",
     {"--key", "K4096", "--hash", "boot=part.img", "--chain", "system:1:K2048", "--prop", "a=b", "--pad",
      "65536"},
     {"--disable-verity", "--disable-verification"},
     {"--stale"},
     "SHA256_RSA4096",
     "3",
     "the signature no longer verifies"},
    {"verification_flag_signed_again",
     {"--key", "K4096", "--hash", "boot=part.img", "--pad", "65536"},
     {"--disable-verification", "--key", "K2048"},
     {"--key", "K2048"},
     "SHA256_RSA2048",
     "2",
     "signed with"},
    {"sha512_kept_when_signed_again",
     {"--key", "K2048", "--sha512", "--flags", "2", "--rollback", "3", "--hash", "boot=part.img", "--pad",
      "4096"},
     {"--disable-verity", "--key", "K4096"},
     {"--key", "K4096"},
     "SHA512_RSA4096",
     "3",
     "SHA512_RSA4096"},
    {"vbmeta_system_unsigned_verity_off",
     {"--hashtree", "system", "--hashtree", "product", "--prop", "com.android.build.system.os_version=14",
      "--pad", "4096"},
     {"--disable-verity"},
     {"--unsigned"},
     "NONE",
     "1",
     "unsigned, as the input was"},
    {"rehash_and_sign",
     {"--key", "K2048", "--hash", "boot=old.img", "--hash", "dtbo=part.img", "--pad", "65536"},
     {"--rehash", "boot=part.img", "--key", "K2048"},
     {"--key", "K2048", "--image", "boot=part.img", "--image", "dtbo=part.img"},
     "SHA256_RSA2048",
     "0",
     "boot: sha256"},
};

class VbmetaFlags : public ::testing::TestWithParam<FlagCase> {};

}  // namespace

TEST_P(VbmetaFlags, PeerAgreesWithTheOutput) {
  for (const char* p : {"openssl", "python3"}) REQUIRE_PEER(p);
  const FlagCase& c = GetParam();
  TempDir t;
  writeFile(t / "part.img", seededBytes("partition", 70000));
  writeFile(t / "old.img", seededBytes("old partition", 50000));
  std::vector<std::string> make = {"vbmeta", "in.img"};
  for (const auto& s : withKeys(c.make)) make.push_back(s);
  auto r = peer(make, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> args = withKeys(c.args);
  args.insert(args.end(), {"in.img", "out.img"});
  r = tool("vbmeta.exe", args, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  const auto out = peerCheck(t / "out.img", withKeys(c.check));
  EXPECT_EQ(out.at("algorithm"), c.algorithm);
  EXPECT_EQ(out.at("flags"), c.flags);
  EXPECT_EQ(fs::file_size(t / "out.img"), fs::file_size(t / "in.img"));
  // What the input held besides is kept.
  const auto in = peerCheck(t / "in.img", {});
  EXPECT_EQ(out.at("rollback"), in.at("rollback"));
  EXPECT_EQ(out.at("release"), in.at("release"));
  if (in.count("descriptor")) {
    EXPECT_EQ(out.at("descriptor"), in.at("descriptor"));
  }
  if (in.count("hash dtbo")) {
    EXPECT_EQ(out.at("hash dtbo"), in.at("hash dtbo"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VbmetaFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VbmetaTool, InfoShowsWhatThePeerReads) {
  for (const char* p : {"openssl", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  writeFile(t / "part.img", seededBytes("partition", 1000));
  ASSERT_EQ(
      peer({"vbmeta", "in.img", "--key", key("4096").string(), "--rollback", "12", "--hash", "boot=part.img",
            "--chain", "vbmeta_system:2:" + key("2048").string(), "--hashtree", "vendor", "--prop", "k=v"},
           t.path())
          .exitCode,
      0);
  const auto in = peerCheck(t / "in.img", {"--key", key("4096").string()});
  auto r = tool("vbmeta.exe", {"--info", "in.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& s : std::vector<std::string>{
           "SHA256_RSA4096", "Signature:                valid", "Rollback Index:           12",
           "Hash descriptor", "Partition Name:          vbmeta_system", "Hashtree descriptor",
           "Prop: k -> 'v'", "Public key (sha1):        " + in.at("public_key_sha1")})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST(VbmetaTool, VbmetaInAFooterIsSignedAgainAndItsFlagsSet) {
  for (const char* p : {"openssl", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  writeFile(t / "boot.img", seededBytes("boot image", 90000));
  ASSERT_EQ(peer({"footer", "boot.img", "--partition", "boot", "--partition-size", "200704", "--key",
                  key("2048").string()},
                 t.path())
                .exitCode,
            0);
  auto r = tool("vbmeta.exe", {"--key", key("4096").string(), "boot.img", "signed.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = peerCheck(t / "signed.img", {"--key", key("4096").string()});
  EXPECT_EQ(out.at("image_size"), "200704");
  EXPECT_EQ(out.at("original_size"), "90000");
  r = tool("vbmeta.exe", {"--disable-verification", "boot.img", "flags.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  out = peerCheck(t / "flags.img", {"--stale"});
  EXPECT_EQ(out.at("flags"), "2");
  r = tool("vbmeta.exe", {"--info", "signed.img"}, t.path());
  EXPECT_NE(r.out.find("Digest of boot matches the image: yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Original image size:      90000 bytes"), std::string::npos) << r.out;
}

TEST(VbmetaTool, RefusalsAreOneLineAndLeaveNoOutput) {
  for (const char* p : {"openssl", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  writeFile(t / "part.img", seededBytes("p", 100));
  ASSERT_EQ(
      peer({"vbmeta", "tight.img", "--hash", "boot=part.img", "--hashtree", "system"}, t.path()).exitCode, 0);
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--key", key("2048").string(), "tight.img", "out.img"}, "does not fit the"},
      {{"--rehash", "nope=part.img", "tight.img", "out.img"}, "no hash descriptor for partition \"nope\""},
      {{"--rehash", "system=part.img", "tight.img", "out.img"}, "system has a hashtree descriptor"},
      {{"--rehash", "boot=gone.img", "tight.img", "out.img"}, "gone.img"},
      {{"--disable-verity", "part.img", "out.img"}, "part.img: neither a vbmeta image"},
  };
  for (const auto& [args, what] : cases) {
    auto r = tool("vbmeta.exe", args, t.path());
    expectOneLine(r, "vbmeta.exe", what);
    EXPECT_FALSE(fs::exists(t / "out.img"));
  }
  for (const std::vector<std::string>& usage :
       std::vector<std::vector<std::string>>{{"--disable-verity", "tight.img"},
                                             {"tight.img", "out.img"},
                                             {"--rehash", "boot", "tight.img", "o.img"}}) {
    EXPECT_EQ(tool("vbmeta.exe", usage, t.path()).exitCode, 2);
  }
}
