// AVB footers through bootimg.exe repacks: images of every kind get a footer from the Python
// peer; an unchanged repack is byte-identical, an edited one carries a footer the peer finds
// valid over the new image (signed with the key given, or unsigned), with the stock
// partition size, name, salt, rollback index and properties.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "avb_support.h"
#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"

using namespace brelvane;
using namespace testsupport;
using namespace avbtest;

namespace {

void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
std::string pad(std::string s, size_t page) { return s + std::string((page - s.size() % page) % page, '\0'); }
uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

std::string ramdisk(const std::string& init) {
  cpio::Entry f, trailer;
  f.name = "init";
  f.mode = 0100755;
  f.nlink = 1;
  f.data = init;
  trailer.name = cpio::kTrailerName;
  trailer.nlink = 1;
  return bootimg::compress("t", bootimg::Compression::Gzip, cpio::write({f, trailer}));
}

// Version 4 boot or init_boot image (no kernel) laid out from the format.
std::string v4Boot(const std::string& kernel, const std::string& rd) {
  std::string h(4096, '\0');
  std::memcpy(h.data(), "ANDROID!", 8);
  put32(h, 8, static_cast<uint32_t>(kernel.size()));
  put32(h, 12, static_cast<uint32_t>(rd.size()));
  put32(h, 20, 1584);
  put32(h, 40, 4);
  return h + pad(kernel, 4096) + pad(rd, 4096);
}

std::string mkbootimg(const fs::path& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> a = {"mkbootimg"};
  a.insert(a.end(), extra.begin(), extra.end());
  auto r = run(a, dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(dir / "mk.img");
}

struct ImageKind {
  const char* name;
  const char* partition;
  const char* editedFile;  // in the unpack folder
  std::function<std::string(const fs::path& dir)> make;
};

const ImageKind kKinds[] = {
    {"boot_v2", "boot", "ramdisk/init",
     [](const fs::path& d) {
       writeFile(d / "k", seededBytes("kernel v2", 30000));
       writeFile(d / "r", ramdisk("v2 init"));
       writeFile(d / "dtb", seededBytes("dtb", 2000));
       return mkbootimg(
           d, {"--header_version", "2", "--kernel", "k", "--ramdisk", "r", "--dtb", "dtb", "-o", "mk.img"});
     }},
    {"recovery_v0", "recovery", "ramdisk/init",
     [](const fs::path& d) {
       writeFile(d / "k", seededBytes("kernel v0", 20000));
       writeFile(d / "r", ramdisk("recovery init"));
       writeFile(d / "second", seededBytes("second", 3000));
       return mkbootimg(d, {"--header_version", "0", "--kernel", "k", "--ramdisk", "r", "--second", "second",
                            "-o", "mk.img"});
     }},
    {"boot_v4", "boot", "ramdisk/init",
     [](const fs::path&) { return v4Boot(seededBytes("kernel v4", 40000), ramdisk("v4 init")); }},
    {"init_boot", "init_boot", "ramdisk/init",
     [](const fs::path&) { return v4Boot("", ramdisk("init_boot")); }},
    {"vendor_boot_v3", "vendor_boot", "vendor_ramdisk/init",
     [](const fs::path& d) {
       writeFile(d / "r", ramdisk("vendor init"));
       writeFile(d / "dtb", seededBytes("vendor dtb", 5000));
       return mkbootimg(
           d, {"--header_version", "3", "--vendor_ramdisk", "r", "--dtb", "dtb", "--vendor_boot", "mk.img"});
     }},
};

struct FooterCase {
  const ImageKind* kind;
  bool sign;
};
void PrintTo(const FooterCase& c, std::ostream* os) {
  *os << c.kind->name << (c.sign ? "_signed" : "_unsigned");
}

class FooterRepack : public ::testing::TestWithParam<FooterCase> {};

// The image of KIND with a footer over it: a 64 KiB partition margin, rollback index 7, a
// property, signed with the 2048-bit key.
uint64_t stockImage(const ImageKind& kind, const TempDir& t, std::string& body) {
  body = kind.make(t.path());
  writeFile(t / "stock.img", body);
  const uint64_t size = roundUp(body.size(), 4096) + 65536;
  auto r =
      peer({"footer", "stock.img", "--partition", kind.partition, "--partition-size", std::to_string(size),
            "--key", key("2048").string(), "--rollback", "7", "--prop", "com.example.kept=yes"},
           t.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return size;
}

}  // namespace

TEST_P(FooterRepack, EditedImageGetsTheFooterAgain) {
  for (const char* p : {"mkbootimg", "openssl", "python3"}) REQUIRE_PEER(p);
  const ImageKind& kind = *GetParam().kind;
  const bool sign = GetParam().sign;
  TempDir t;
  std::string body;
  const uint64_t partitionSize = stockImage(kind, t, body);
  const auto stock = peerCheck(t / "stock.img", {"--key", key("2048").string()});
  const std::string hashKey = std::string("hash ") + kind.partition;
  ASSERT_EQ(stock.count(hashKey), 1u);

  auto r = tool("bootimg.exe", {"--unpack-bootimg", "stock.img", "u"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = tool("bootimg.exe", {"--repack-bootimg", "u", "same.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "same.img") == readFile(t / "stock.img"));

  writeFile(t / "u" / kind.editedFile, "edited " + seededBytes("edit", 5000));
  std::vector<std::string> args = {"--repack-bootimg", "u", "new.img"};
  if (sign) args.insert(args.end(), {"--avb-key", key("4096").string()});
  r = tool("bootimg.exe", args, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto now = peerCheck(t / "new.img", sign ? std::vector<std::string>{"--key", key("4096").string()}
                                                 : std::vector<std::string>{"--unsigned"});
  EXPECT_EQ(now.at("algorithm"), sign ? "SHA256_RSA4096" : "NONE");
  EXPECT_EQ(now.at("image_size"), std::to_string(partitionSize));
  EXPECT_EQ(now.at("rollback"), "7");
  EXPECT_EQ(now.at("descriptor"), "0");  // the property, kept
  // Same partition, algorithm and salt; a new size and digest.
  const std::string before = stock.at(hashKey), after = now.at(hashKey);
  EXPECT_EQ(before.substr(0, 7), "sha256 ");
  EXPECT_EQ(after.substr(0, 7), "sha256 ");
  EXPECT_EQ(before.substr(before.rfind(' ')), after.substr(after.rfind(' ')));
  EXPECT_NE(before, after);
  EXPECT_EQ(now.at("original_size"), after.substr(7, after.find(' ', 7) - 7));
  if (!sign) {
    EXPECT_NE(r.out.find("a locked device refuses this image"), std::string::npos) << r.out;
  }

  // The new image unpacks with the edit, and its own unchanged repack keeps it as it is.
  r = tool("bootimg.exe", {"--unpack-bootimg", "new.img", "again"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "again" / kind.editedFile), "edited " + seededBytes("edit", 5000));
  r = tool("bootimg.exe", {"--repack-bootimg", "again", "again.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "again.img") == readFile(t / "new.img"));
}

INSTANTIATE_TEST_SUITE_P(Images, FooterRepack, ::testing::ValuesIn([] {
                           std::vector<FooterCase> v;
                           for (const ImageKind& k : kKinds)
                             for (bool sign : {false, true}) v.push_back({&k, sign});
                           return v;
                         }()),
                         [](const auto& info) {
                           return std::string(info.param.kind->name) +
                                  (info.param.sign ? "_signed" : "_unsigned");
                         });

TEST(FooterRepack, BytesHashedAfterThePartsGoAlong) {
  for (const char* p : {"mkbootimg", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  // A vendor's marker after the parts, inside the hashed image.
  std::string body = kKinds[0].make(t.path()) + "SEANDROIDENFORCE";
  writeFile(t / "stock.img", body);
  const uint64_t size = roundUp(body.size(), 4096) + 65536;
  ASSERT_EQ(
      peer({"footer", "stock.img", "--partition", "boot", "--partition-size", std::to_string(size)}, t.path())
          .exitCode,
      0);
  ASSERT_EQ(tool("bootimg.exe", {"--unpack-bootimg", "stock.img", "u"}, t.path()).exitCode, 0);
  writeFile(t / "u/ramdisk/init", seededBytes("bigger", 9000));
  auto r = tool("bootimg.exe", {"--repack-bootimg", "u", "new.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto now = peerCheck(t / "new.img", {"--unsigned"});
  const uint64_t orig = std::stoull(now.at("original_size"));
  EXPECT_EQ(readFile(t / "new.img").substr(orig - 16, 16), "SEANDROIDENFORCE");
}

TEST(FooterRepack, ImageThatOutgrowsThePartitionIsRefused) {
  for (const char* p : {"mkbootimg", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  std::string body = kKinds[0].make(t.path());
  writeFile(t / "stock.img", body);
  const uint64_t size = roundUp(body.size(), 4096) + 8192;
  ASSERT_EQ(
      peer({"footer", "stock.img", "--partition", "boot", "--partition-size", std::to_string(size)}, t.path())
          .exitCode,
      0);
  ASSERT_EQ(tool("bootimg.exe", {"--unpack-bootimg", "stock.img", "u"}, t.path()).exitCode, 0);
  writeFile(t / "u/ramdisk/init", seededBytes("too big", 20000));
  auto r = tool("bootimg.exe", {"--repack-bootimg", "u", "new.img"}, t.path());
  expectOneLine(r, "bootimg.exe", "no longer fit the partition size " + std::to_string(size));
  EXPECT_FALSE(fs::exists(t / "new.img"));
}

TEST(FooterRepack, KeysAvbCannotUseAreRefusedBeforeWriting) {
  for (const char* p : {"mkbootimg", "openssl", "python3"}) REQUIRE_PEER(p);
  TempDir t;
  std::string body;
  stockImage(kKinds[0], t, body);
  ASSERT_EQ(tool("bootimg.exe", {"--unpack-bootimg", "stock.img", "u"}, t.path()).exitCode, 0);
  writeFile(t / "u/ramdisk/init", "edited");
  writeFile(t / "junk.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n");
  ASSERT_EQ(
      run({"openssl", "rsa", "-in", key("2048").string(), "-pubout", "-out", "pub.pem"}, t.path()).exitCode,
      0);
  const std::pair<fs::path, const char*> cases[] = {
      {key("1024"), "RSA key of 1024 bits; AVB signs with 2048, 4096 or 8192 bits"},
      {key("3072"), "RSA key of 3072 bits"},
      {key("ec"), "AVB signs with RSA keys only"},
      {t / "pub.pem", "not a PEM private key"},
      {t / "junk.pem", "not a PEM private key"},
      {t / "missing.pem", "missing.pem"},
  };
  for (const auto& [k, what] : cases) {
    auto r = tool("bootimg.exe", {"--repack-bootimg", "u", "new.img", "--avb-key", k.string()}, t.path());
    expectOneLine(r, "bootimg.exe", what);
    EXPECT_FALSE(fs::exists(t / "new.img")) << k;
    r = tool("vbmeta.exe", {"--key", k.string(), "stock.img", "v.img"}, t.path());
    expectOneLine(r, "vbmeta.exe", what);
    EXPECT_FALSE(fs::exists(t / "v.img")) << k;
  }
  // A key for an image that has no footer to sign.
  fs::remove(t / "u/tail");
  auto r =
      tool("bootimg.exe", {"--repack-bootimg", "u", "new.img", "--avb-key", key("2048").string()}, t.path());
  expectOneLine(r, "bootimg.exe", "the image has no AVB footer to sign");
}
