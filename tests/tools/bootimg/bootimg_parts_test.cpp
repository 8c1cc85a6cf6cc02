// Parts mkbootimg cannot make here (version 4, recovery DTBO, MediaTek headers, AVB
// footers), edits of the description, and a folder unpacked twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "bootimg_tool.h"
#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;
using namespace bootimgtest;

namespace {

uint64_t alignTo(uint64_t v, uint64_t page) { return (v + page - 1) / page * page; }

std::string pad(std::string s, size_t page) { return s + std::string((page - s.size() % page) % page, '\0'); }

std::string smallRamdisk(const std::string& initData) {
  cpio::Entry init;
  init.name = "init";
  init.mode = 0100755;
  init.nlink = 1;
  init.data = initData;
  cpio::Entry trailer;
  trailer.name = cpio::kTrailerName;
  trailer.nlink = 1;
  return bootimg::compress("t", bootimg::Compression::Lz4Legacy, cpio::write({init, trailer}));
}

// A version 4 image laid out by hand: header page, kernel, ramdisk, boot signature.
std::string v4Image(const std::string& kernel, const std::string& ramdisk, const std::string& signature) {
  std::string h(4096, '\0');
  std::memcpy(h.data(), "ANDROID!", 8);
  put32(h, 8, static_cast<uint32_t>(kernel.size()));
  put32(h, 12, static_cast<uint32_t>(ramdisk.size()));
  put32(h, 16, (((12u << 14) | (1u << 7)) << 11) | ((22u << 4) | 3u));  // 12.1.0, 2022-03
  put32(h, 20, 1584);
  put32(h, 40, 4);
  std::memcpy(h.data() + 44, "console=ttyS0", 13);
  put32(h, 1580, static_cast<uint32_t>(signature.size()));
  return h + pad(kernel, 4096) + pad(ramdisk, 4096) + pad(signature, 4096);
}

std::string mkbootimg(const TempDir& t, std::vector<std::string> extra, const std::string& kernel,
                      const std::string& ramdisk) {
  writeFile(t / "mk_kernel", kernel);
  writeFile(t / "mk_ramdisk", ramdisk);
  std::vector<std::string> a = {"mkbootimg",  "--kernel", "mk_kernel", "--ramdisk",
                                "mk_ramdisk", "-o",       "mk.img"};
  a.insert(a.end(), extra.begin(), extra.end());
  auto r = run(a, t.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(t / "mk.img");
}

}  // namespace

TEST(BootimgParts, Version4WithBootSignature) {
  TempDir t;
  const std::string kernel = seededBytes("k4", 10000), ramdisk = smallRamdisk("v4 init"),
                    sig = seededBytes("sig", 300);
  const std::string image = v4Image(kernel, ramdisk, sig);
  writeFile(t / "boot.img", image);
  auto r = tool({"--unpack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "kernel"), kernel);
  EXPECT_EQ(readFile(t / "ramdisk.packed"), ramdisk);
  EXPECT_EQ(readFile(t / "boot_signature"), sig);
  EXPECT_EQ(readFile(t / "ramdisk/init"), "v4 init");
  std::string desc = readFile(t / "bootimg.txt");
  EXPECT_NE(desc.find("header_version = 4"), std::string::npos);
  EXPECT_NE(desc.find("os_version = 12.1.0"), std::string::npos);
  EXPECT_NE(desc.find("os_patch_level = 2022-03"), std::string::npos);
  EXPECT_NE(desc.find("cmdline = console=ttyS0"), std::string::npos);
  ASSERT_EQ(tool({"--repack-bootimg"}, t.path()).exitCode, 0);
  EXPECT_TRUE(readFile(t / "boot-new.img") == image);
  if (havePeer("unpack_bootimg")) {
    auto peer = run({"unpack_bootimg", "--boot_img", "boot-new.img", "--out", "peer"}, t.path());
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    EXPECT_NE(peer.out.find("command line args: console=ttyS0"), std::string::npos) << peer.out;
    EXPECT_EQ(readFile(t / "peer/kernel"), kernel);
  }
}

TEST(BootimgParts, DescriptionEditsAndAddedRecoveryDtboReachTheHeader) {
  for (const char* peer : {"mkbootimg", "unpack_bootimg"}) REQUIRE_PEER(peer);
  TempDir t;
  writeFile(t / "boot.img", mkbootimg(t, {"--header_version", "1", "--cmdline", "a=1"},
                                      seededBytes("k", 5000), smallRamdisk("x")));
  ASSERT_EQ(tool({"--unpack-bootimg"}, t.path()).exitCode, 0);
  std::string desc = readFile(t / "bootimg.txt");
  auto set = [&](const std::string& key, const std::string& value) {
    size_t at = desc.find("\n" + key + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    desc.replace(at + 1, desc.find('\n', at + 1) - at - 1, key + " = " + value);
  };
  set("os_patch_level", "2023-07");
  set("cmdline", std::string(600, 'c'));  // spills into extra_cmdline as mkbootimg does
  set("board", "new\\x20board");
  writeFile(t / "bootimg.txt", desc);
  writeFile(t / "recovery_dtbo", seededBytes("dtbo", 3000));
  auto r = tool({"--repack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto peer = run({"unpack_bootimg", "--boot_img", "boot-new.img", "--out", "peer"}, t.path());
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  EXPECT_NE(peer.out.find("os patch level: 2023-07"), std::string::npos) << peer.out;
  EXPECT_NE(peer.out.find("command line args: " + std::string(512, 'c') + "\n"), std::string::npos);
  EXPECT_NE(peer.out.find("additional command line args: " + std::string(88, 'c')), std::string::npos);
  EXPECT_NE(peer.out.find("product name: new board"), std::string::npos);
  EXPECT_NE(peer.out.find("recovery dtbo size: 3000"), std::string::npos);
  EXPECT_EQ(readFile(t / "peer/recovery_dtbo"), seededBytes("dtbo", 3000));
  // Our own unpack of the result gives the DTBO back and the same description.
  fs::create_directory(t / "again");
  ASSERT_EQ(tool({"--unpack-bootimg", "boot-new.img", "again"}, t.path()).exitCode, 0);
  EXPECT_EQ(readFile(t / "again/recovery_dtbo"), seededBytes("dtbo", 3000));
  std::string again = readFile(t / "again/bootimg.txt");
  EXPECT_NE(again.find("os_patch_level = 2023-07\n"), std::string::npos) << again;
  EXPECT_NE(again.find("board = new board\n"), std::string::npos) << again;
  EXPECT_TRUE(fs::exists(t / "boot-new.img"));  // explicit arguments leave the image in place
}

TEST(BootimgParts, MediaTekHeadersAreKeptAsReadUntilTheirPartChanges) {
  REQUIRE_PEER("mkbootimg");
  TempDir t;
  auto mtk = [](const std::string& payload, const char* name, uint32_t declared) {
    std::string h(512, '\xff');
    put32(h, 0, 0x58881688);
    put32(h, 4, declared);
    std::string n(32, '\0');
    std::memcpy(n.data(), name, std::strlen(name));
    h.replace(8, 32, n);
    return h + payload;
  };
  // Real headers may declare a size other than the payload's: here the kernel's is rounded
  // up, the ramdisk's is exact.
  const std::string kernel = seededBytes("mtk kernel", 7000), ramdisk = smallRamdisk("mtk");
  const uint32_t kernelDeclared = 8192;
  const std::string image = mkbootimg(t, {}, mtk(kernel, "KERNEL", kernelDeclared),
                                      mtk(ramdisk, "ROOTFS", static_cast<uint32_t>(ramdisk.size())));
  writeFile(t / "boot.img", image);
  auto r = tool({"--unpack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("kernel: MediaTek header kept in kernel_mtk_header (its size field says 8192)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(t / "kernel"), kernel);
  EXPECT_EQ(readFile(t / "ramdisk.packed"), ramdisk);
  EXPECT_EQ(readFile(t / "ramdisk/init"), "mtk");
  ASSERT_EQ(tool({"--repack-bootimg"}, t.path()).exitCode, 0);
  EXPECT_TRUE(readFile(t / "boot-new.img") == image);

  // The edited ramdisk's header follows its new size; the unchanged kernel's stays as read.
  writeFile(t / "ramdisk/init", "mtk, longer after the edit");
  fs::remove(t / "boot-new.img");
  ASSERT_EQ(tool({"--repack-bootimg"}, t.path()).exitCode, 0);
  fs::create_directory(t / "again");
  ASSERT_EQ(tool({"--unpack-bootimg", "boot-new.img", "again"}, t.path()).exitCode, 0);
  EXPECT_EQ(readFile(t / "again/ramdisk/init"), "mtk, longer after the edit");
  auto declaredIn = [](const std::string& header) {
    uint32_t size;
    std::memcpy(&size, header.data() + 4, 4);
    return size;
  };
  std::string header = readFile(t / "again/ramdisk_mtk_header");
  EXPECT_EQ(declaredIn(header), readFile(t / "again/ramdisk.packed").size());
  EXPECT_EQ(header.substr(8, 6), "ROOTFS");
  EXPECT_EQ(readFile(t / "again/kernel_mtk_header"), readFile(t / "kernel_mtk_header"));

  // An edited kernel gets its true size.
  writeFile(t / "again/kernel", seededBytes("other kernel", 9000));
  ASSERT_EQ(tool({"--repack-bootimg", "again", "third.img"}, t.path()).exitCode, 0);
  fs::create_directory(t / "third");
  ASSERT_EQ(tool({"--unpack-bootimg", "third.img", "third"}, t.path()).exitCode, 0);
  EXPECT_EQ(declaredIn(readFile(t / "third/kernel_mtk_header")), 9000u);
}

// Header values the parts do not determine are kept as read while the parts are unchanged.
TEST(BootimgParts, OddHeaderValuesRoundTripByteForByte) {
  for (const char* peer : {"mkbootimg", "unpack_bootimg"}) REQUIRE_PEER(peer);
  TempDir t;
  const std::string kernel = seededBytes("odd kernel", 6000), ramdisk = smallRamdisk("odd");
  writeFile(t / "mk_dtbo", seededBytes("dtbo", 3000));
  writeFile(t / "mk_dtb", seededBytes("dtb", 2000));
  struct Case {
    const char* name;
    std::string image;
  };
  std::vector<Case> cases;
  // v1 whose recovery_dtbo_offset is not where the recovery DTBO lies. (Debian's mkbootimg
  // fails on --recovery_dtbo, so the DTBO is added by an unpack and repack.)
  writeFile(t / "boot.img", mkbootimg(t, {"--header_version", "1"}, kernel, ramdisk));
  ASSERT_EQ(tool({"--unpack-bootimg", "boot.img", "with_dtbo"}, t.path()).exitCode, 0);
  fs::copy_file(t / "mk_dtbo", t / "with_dtbo/recovery_dtbo");
  ASSERT_EQ(tool({"--repack-bootimg", "with_dtbo", "v1.img"}, t.path()).exitCode, 0);
  std::string v1 = readFile(t / "v1.img");
  put32(v1, 1636, 0x12345);
  cases.push_back({"v1 odd recovery_dtbo_offset", v1});
  // v2 without a recovery DTBO whose offset field is set all the same.
  std::string v2 = mkbootimg(t, {"--header_version", "2", "--dtb", "mk_dtb"}, kernel, ramdisk);
  put32(v2, 1636, 0x800);
  cases.push_back({"v2 offset without a recovery DTBO", v2});
  std::string v3 = mkbootimg(t, {"--header_version", "3"}, kernel, ramdisk);
  for (size_t at = 24; at < 40; at += 4) put32(v3, at, 0xa5000000u + static_cast<uint32_t>(at));
  cases.push_back({"v3 reserved bytes", v3});
  std::string v4 = v4Image(kernel, ramdisk, seededBytes("sig", 200));
  put32(v4, 28, 0xdeadbeef);
  cases.push_back({"v4 reserved bytes", v4});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t / "u";
    fs::remove_all(dir);
    fs::remove(t / "new.img");
    writeFile(t / "boot.img", c.image);
    auto r = tool({"--unpack-bootimg", "boot.img", "u"}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = tool({"--repack-bootimg", "u", "new.img"}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(t / "new.img") == c.image) << r.out;
  }

  // Once the parts change, recovery_dtbo_offset follows the DTBO again.
  writeFile(t / "boot.img", v1);
  fs::remove_all(t / "u");
  ASSERT_EQ(tool({"--unpack-bootimg", "boot.img", "u"}, t.path()).exitCode, 0);
  writeFile(t / "u/ramdisk/init", "odd, edited");
  fs::remove(t / "new.img");
  auto r = tool({"--repack-bootimg", "u", "new.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto peer = run({"unpack_bootimg", "--boot_img", "new.img", "--out", "peer"}, t.path());
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  const uint64_t dtboAt = 2048 + 6144 + alignTo(readFile(t / "peer/ramdisk").size(), 2048);
  std::ostringstream want;
  want << "recovery dtbo offset: 0x" << std::hex << dtboAt << "\n";
  EXPECT_NE(peer.out.find(want.str()), std::string::npos) << peer.out;
  EXPECT_EQ(readFile(t / "peer/recovery_dtbo"), seededBytes("dtbo", 3000));
}

// An old Qualcomm image: header version 0, an appended device tree (dt.img) after the
// second stage, its size at offset 40 where later versions keep the version, and an id
// that digests it too. A short Python reader judges the id and the layout.
const char* const kQcdtCheck = R"(
import hashlib, struct, sys
b = open(sys.argv[1], 'rb').read()
k, r, s, page, dt = (struct.unpack_from('<I', b, o)[0] for o in (8, 16, 24, 36, 40))
up = lambda n: (n + page - 1) // page * page
h, at = hashlib.sha1(), page
for n in (k, r, s, dt):
    h.update(b[at:at + n]); h.update(struct.pack('<I', n)); at += up(n)
print('id ok' if h.digest() == b[576:596] else 'id wrong', 'end', at, 'of', len(b))
)";

std::string qcdtCheck(const TempDir& t, const std::string& image) {
  return run({"python3", "-c", kQcdtCheck, image}, t.path()).out;
}

TEST(BootimgParts, OldQualcommDeviceTreeRoundTripsByteForByte) {
  REQUIRE_PEER("mkbootimg");
  REQUIRE_PEER("python3");
  TempDir t;
  const std::string kernel = seededBytes("qcdt kernel", 7000), ramdisk = smallRamdisk("qcdt");
  const std::string dt = "QCDT" + seededBytes("dt.img", 5000);
  std::string image =
      mkbootimg(t, {"--header_version", "0", "--pagesize", "2048"}, kernel, ramdisk) + pad(dt, 2048);
  put32(image, 40, static_cast<uint32_t>(dt.size()));
  writeFile(t / "qcdt.img", image);
  // The id as such a tool writes it: the Python reader's digest, put in place.
  auto fix =
      run({"python3", "-c",
           std::string(kQcdtCheck) + "\nopen(sys.argv[1], 'r+b').write(b[:576] + h.digest() + b[596:])",
           "qcdt.img"},
          t.path());
  ASSERT_EQ(fix.exitCode, 0) << fix.err;
  image = readFile(t / "qcdt.img");
  ASSERT_EQ(qcdtCheck(t, "qcdt.img"),
            "id ok end " + std::to_string(image.size()) + " of " + std::to_string(image.size()) + "\n");

  auto r = tool({"--unpack-bootimg", "qcdt.img", "u"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "u/dt"), dt);
  const auto desc = keyValues(readFile(t / "u/bootimg.txt"), " = ");
  EXPECT_EQ(desc.at("header_version"), "0");
  EXPECT_EQ(desc.at("id_type"), "sha1");
  r = tool({"--repack-bootimg", "u", "same.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "same.img") == image) << r.out;

  // Edited: the id digests the device tree again, its size stays at offset 40.
  writeFile(t / "u/ramdisk/init", "qcdt, edited");
  r = tool({"--repack-bootimg", "u", "edited.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string edited = readFile(t / "edited.img");
  EXPECT_EQ(qcdtCheck(t, "edited.img"),
            "id ok end " + std::to_string(edited.size()) + " of " + std::to_string(edited.size()) + "\n");
  EXPECT_NE(edited.find(dt), std::string::npos);

  // A value at offset 40 whose device tree would not fit is an unknown version, named.
  writeFile(t / "short.img", image.substr(0, image.size() - 2048));
  r = tool({"--unpack-bootimg", "short.img", "s"}, t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "bootimg.exe: short.img: unknown boot image header version " + std::to_string(dt.size()) +
                       " (offset 40; known: 0 to 4)\n");
  EXPECT_FALSE(fs::exists(t / "s"));
}

TEST(BootimgParts, UnpackCreatesAMissingFolder) {
  REQUIRE_PEER("mkbootimg");
  TempDir t;
  const std::string kernel = seededBytes("k", 5000);
  writeFile(t / "boot.img", mkbootimg(t, {}, kernel, smallRamdisk("new folder")));
  auto r = tool({"--unpack-bootimg", "boot.img", "NEWFOLDER"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "NEWFOLDER/kernel"), kernel);
  EXPECT_EQ(readFile(t / "NEWFOLDER/ramdisk/init"), "new folder");
  // A file that is no boot image leaves no folder behind.
  writeFile(t / "junk.img", std::string(4096, 'j'));
  r = tool({"--unpack-bootimg", "junk.img", "OTHER"}, t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(t / "OTHER"));
}

TEST(BootimgParts, AvbFooterWithoutVbmetaIsKeptWhenUnchangedAndRefusedWhenChanged) {
  REQUIRE_PEER("mkbootimg");
  TempDir t;
  std::string body = mkbootimg(t, {"--header_version", "2", "--dtb", "mk_kernel"}, seededBytes("k", 5000),
                               smallRamdisk("avb"));
  std::string footer(64, '\0');
  std::memcpy(footer.data(), "AVBf", 4);
  footer[7] = 1;  // version 1.0
  for (int i = 0; i < 8; ++i)
    footer[12 + i] = static_cast<char>(static_cast<uint64_t>(body.size()) >> (8 * (7 - i)));
  const std::string image = body + std::string(65536 - 64, '\0') + footer;
  writeFile(t / "boot.img", image);
  auto r = tool({"--unpack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("AVB footer 1.0"), std::string::npos) << r.out;
  r = tool({"--repack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "boot-new.img") == image);
  EXPECT_NE(r.out.find("still valid"), std::string::npos) << r.out;

  writeFile(t / "ramdisk/init", "changed");
  fs::remove(t / "boot-new.img");
  // The footer points at no vbmeta: it cannot be written again for the changed image, and
  // an image without it is not what was asked for.
  r = tool({"--repack-bootimg"}, t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot write the AVB footer again"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(t / "boot-new.img"));
}

TEST(BootimgParts, SecondUnpackReplacesTheFirstAndUnknownRamdisksStayPacked) {
  REQUIRE_PEER("mkbootimg");
  TempDir t;
  writeFile(t / "boot.img", mkbootimg(t, {"--header_version", "2", "--dtb", "mk_kernel"},
                                      seededBytes("k", 5000), smallRamdisk("first")));
  ASSERT_EQ(tool({"--unpack-bootimg"}, t.path()).exitCode, 0);
  ASSERT_TRUE(fs::exists(t / "dtb"));
  const std::string zstdLike = std::string("\x28\xb5\x2f\xfd", 4) + seededBytes("z", 3000);
  writeFile(t / "boot.img", mkbootimg(t, {}, seededBytes("k2", 5000), zstdLike));
  auto r = tool({"--unpack-bootimg"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("zstd format, not unpacked"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t / "dtb"));
  EXPECT_FALSE(fs::exists(t / "ramdisk"));
  EXPECT_FALSE(fs::exists(t / "ramdisk.meta"));
  EXPECT_EQ(readFile(t / "ramdisk.packed"), zstdLike);
  ASSERT_EQ(tool({"--repack-bootimg"}, t.path()).exitCode, 0);
  // The first unpack's input stays boot-old.img; the second one's is boot-old-2.img.
  EXPECT_TRUE(readFile(t / "boot-new.img") == readFile(t / "boot-old-2.img"));
}
