// bootimg.exe against Debian's mkbootimg and unpack_bootimg: the parts are the inputs,
// the description agrees with unpack_bootimg, an unedited repack is byte-identical, an
// edited one carries the edit and equals what mkbootimg makes from the same parts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "bootimg_tool.h"
#include "cpio_entry.h"
#include "formats/bootimg/compress.h"
#include "formats/cpio/cpio.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;
using namespace bootimgtest;

namespace {

// The entries cover the kinds a ramdisk holds: folders, plain files, a symlink, hard links and a
// device node. "system/bin/a" and "system/bin/b" share number 6 with two links, and only the later
// one carries the bytes, so a reader has to give "linked" to both names.
std::string sampleCpio() {
  std::vector<cpio::Entry> v = {cpioEntry(".", 040755, "", 1, 2),
                                cpioEntry("init", 0100750, seededBytes("init", 20000), 2),
                                cpioEntry("system", 040755, "", 3, 2),
                                cpioEntry("system/bin", 040751, "", 4, 2),
                                cpioEntry("system/bin/sh", 0120777, "/bin/toybox", 5),
                                cpioEntry("system/bin/a", 0100755, "", 6, 2),
                                cpioEntry("system/bin/b", 0100755, "linked", 6, 2),
                                cpioEntry("dev", 040755, "", 7, 2),
                                cpioEntry("dev/console", 020600, "", 8),
                                cpioEntry("init.rc", 0100640, "on boot\n", 9),
                                cpioEntry(cpio::kTrailerName, 0, "", 0, 1)};
  // Index 8 is "dev/console", and the device numbers 5 and 1 are set here by position. An entry
  // inserted before it shifts the index and would put them on another entry.
  v[8].rdevMajor = 5;
  v[8].rdevMinor = 1;
  return cpio::write(v);
}

// The compression is found from the leading bytes rather than passed in, so the same call works
// for each compression in the table of configurations.
std::vector<cpio::Entry> ramdiskEntries(const std::string& packed) {
  auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  std::string raw = bootimg::decompress("ramdisk", bootimg::detect(p, packed.size()), p, packed.size());
  return cpio::parse("ramdisk", reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// The pointer goes into the caller's vector and is good only while that vector lives unchanged. An
// absent name gives null, which the test asserts against before it dereferences.
const cpio::Entry* find(const std::vector<cpio::Entry>& v, const std::string& name) {
  for (const auto& e : v)
    if (e.name == name) return &e;
  return nullptr;
}

// Base 0 lets the prefix choose the base, so "0x800" and "2048" compare equal. An empty string,
// which is what a missing key gives, makes stoull throw and the test fails.
uint64_t num(const std::string& s) { return std::stoull(s, nullptr, 0); }

// The name is built from version, page and compression only. Two rows that differ just in second
// or dtb would get the same test name, which googletest does not accept.
struct Config {
  int version;
  int page;
  const char* compress;  // shell command turning "ramdisk.cpio" into "ramdisk.img"
  bool second, dtb;
  std::string name() const;
};

// -n keeps the file name and time out of the gzip header, so the bytes depend on the input alone.
const char* kGzip = "gzip -n -9 -c ramdisk.cpio > ramdisk.img";
// -l selects the older lz4 container, which begins with a different magic number from the frame
// format below.
const char* kLz4Legacy = "lz4 -q -l -12 ramdisk.cpio ramdisk.img";
const char* kLz4Frame = "lz4 -q ramdisk.cpio ramdisk.img";

// This compares addresses, not text, so a Config must use one of the three constants above; any
// other pointer counts as "lz4". The results must also match the ramdisk_compression values in
// bootimg.txt.
std::string compressionOf(const char* cmd) {
  return cmd == kGzip ? "gzip" : cmd == kLz4Legacy ? "lz4-legacy" : "lz4";
}

// Test names may hold only letters, digits and underscores, so the dash of "lz4-legacy" is
// replaced: version 0 with page 4096 becomes "v0_4096_lz4_legacy".
std::string Config::name() const {
  std::string n = "v" + std::to_string(version) + "_" + std::to_string(page) + "_" + compressionOf(compress);
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
}

// The part names are relative, so the command has to run in the folder that holds them. The output
// option is left to the caller, which builds two images from one list.
std::vector<std::string> mkbootimgArgs(const Config& c) {
  std::vector<std::string> a = {"mkbootimg",
                                "--header_version",
                                std::to_string(c.version),
                                "--kernel",
                                "kernel",
                                "--ramdisk",
                                "ramdisk.img",
                                "--os_version",
                                "11.0.0",
                                "--os_patch_level",
                                "2021-01",
                                "--cmdline",
                                "console=ttyMSM0 androidboot.hardware=qcom"};
  // Header version 3 fixes the page at 4096 and has no board, second or load address fields. For
  // the older ones base plus offset gives the address, such as 0x80000000 + 0x8000 = 0x80008000
  // for the kernel.
  if (c.version < 3) {
    a.insert(a.end(),
             {"--pagesize", std::to_string(c.page), "--board", "brelboard", "--base", "0x80000000",
              "--kernel_offset", "0x8000", "--ramdisk_offset", "0x1000000", "--tags_offset", "0x100"});
    if (c.second) a.insert(a.end(), {"--second", "second"});
    if (c.dtb) a.insert(a.end(), {"--dtb", "dtb", "--dtb_offset", "0x1f00000"});
  }
  return a;
}

class BootimgTool : public ::testing::TestWithParam<Config> {};

}  // namespace

// The steps share the boot folder and must keep their order: the unpack leaves boot-old.img and
// the parts, the first repack needs them unedited, and only then is the ramdisk changed.
TEST_P(BootimgTool, MatchesMkbootimgAndRoundTrips) {
  const Config c = GetParam();
  for (const char* peer : {"mkbootimg", "unpack_bootimg", "lz4"}) REQUIRE_PEER(peer);
  TempDir t;
  const fs::path in = t / "in", boot = t / "boot";
  fs::create_directories(in);
  fs::create_directories(boot);
  writeFile(in / "kernel", seededBytes("kernel" + c.name(), 300000));
  writeFile(in / "second", seededBytes("second", 5000));
  writeFile(in / "dtb", seededBytes("dtb", 7000));
  writeFile(in / "ramdisk.cpio", sampleCpio());
  ASSERT_EQ(run({"sh", "-c", c.compress}, in).exitCode, 0);
  std::vector<std::string> args = mkbootimgArgs(c);
  auto made = run(
      [&] {
        auto a = args;
        a.insert(a.end(), {"-o", (boot / "boot.img").string()});
        return a;
      }(),
      in);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Read now, because the unpack leaves no boot.img behind.
  const std::string original = readFile(boot / "boot.img");

  // Unpack exactly as the window's script runs it.
  auto r = tool({"--unpack-bootimg"}, boot);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_FALSE(fs::exists(boot / "boot.img"));
  EXPECT_EQ(readFile(boot / "boot-old.img"), original);
  EXPECT_EQ(readFile(boot / "kernel"), readFile(in / "kernel"));
  EXPECT_EQ(readFile(boot / "ramdisk.packed"), readFile(in / "ramdisk.img"));
  EXPECT_EQ(fs::exists(boot / "second"), c.second);
  if (c.second) {
    EXPECT_EQ(readFile(boot / "second"), readFile(in / "second"));
  }
  EXPECT_EQ(fs::exists(boot / "dtb"), c.dtb);
  if (c.dtb) {
    EXPECT_EQ(readFile(boot / "dtb"), readFile(in / "dtb"));
  }
  EXPECT_EQ(readFile(boot / "ramdisk/init"), seededBytes("init", 20000));
  EXPECT_EQ(readFile(boot / "ramdisk/system/bin/a"), "linked");
  // The link itself is read, since following an absolute target would lead out of the test folder
  // to the host's own files.
  EXPECT_EQ(fs::read_symlink(boot / "ramdisk/system/bin/sh"), "/bin/toybox");

  // unpack_bootimg reads the same header fields.
  auto peer = run({"unpack_bootimg", "--boot_img", "boot-old.img", "--out", (t / "peer").string()}, boot);
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  // The two outputs use different separators. Each line is split at the first one, so a command
  // line with "=" inside stays whole.
  auto theirs = keyValues(peer.out, ": ");
  auto ours = keyValues(readFile(boot / "bootimg.txt"), " = ");
  EXPECT_EQ(num(theirs["boot image header version"]), num(ours["header_version"]));
  EXPECT_EQ(theirs["os version"], ours["os_version"]);
  EXPECT_EQ(theirs["os patch level"], ours["os_patch_level"]);
  EXPECT_EQ(theirs["command line args"], ours["cmdline"]);
  EXPECT_EQ(ours["ramdisk_compression"], compressionOf(c.compress));
  if (c.version < 3) {
    EXPECT_EQ(num(theirs["page size"]), num(ours["page_size"]));
    EXPECT_EQ(num(theirs["kernel load address"]), num(ours["kernel_addr"]));
    EXPECT_EQ(num(theirs["ramdisk load address"]), num(ours["ramdisk_addr"]));
    EXPECT_EQ(num(theirs["second bootloader load address"]), num(ours["second_addr"]));
    EXPECT_EQ(num(theirs["kernel tags load address"]), num(ours["tags_addr"]));
    EXPECT_EQ(theirs["product name"], ours["board"]);
    EXPECT_EQ(theirs["additional command line args"], ours["extra_cmdline"]);
    EXPECT_EQ(ours["id_type"], "sha1");
  }
  if (c.version >= 1 && c.version < 3) {
    EXPECT_EQ(num(theirs["boot header size"]), num(ours["header_size"]));
  }
  if (c.version == 2) {
    EXPECT_EQ(num(theirs["dtb address"]), num(ours["dtb_addr"]));
  }

  // An unedited repack gives the same bytes.
  r = tool({"--repack-bootimg"}, boot);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both images in full.
  EXPECT_TRUE(readFile(boot / "boot-new.img") == original) << "repack is not byte-identical";
  EXPECT_NE(r.out.find("unchanged"), std::string::npos) << r.out;

  // An edit in the ramdisk folder reaches the new image, with the recorded metadata.
  writeFile(boot / "ramdisk/init.rc", "on boot\n    setprop edited 1\n");
  // With the earlier image gone, the one read below can only come from the second repack.
  fs::remove(boot / "boot-new.img");
  r = tool({"--repack-bootimg"}, boot);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rebuilt"), std::string::npos) << r.out;
  auto peer2 = run({"unpack_bootimg", "--boot_img", "boot-new.img", "--out", (t / "peer2").string()}, boot);
  ASSERT_EQ(peer2.exitCode, 0) << peer2.err;
  std::string newRamdisk = readFile(t / "peer2/ramdisk");
  auto* p = reinterpret_cast<const uint8_t*>(newRamdisk.data());
  // Only the leading magic matters, so eight bytes are enough. The temporary string lives until
  // the end of the whole expression, which keeps its pointer valid during the call.
  EXPECT_EQ(bootimg::detect(p, newRamdisk.size()),
            bootimg::detect(reinterpret_cast<const uint8_t*>(readFile(in / "ramdisk.img").data()), 8));
  auto entries = ramdiskEntries(newRamdisk);
  ASSERT_TRUE(find(entries, "init.rc"));
  EXPECT_EQ(find(entries, "init.rc")->data, "on boot\n    setprop edited 1\n");
  // Writing the file changed only its content on disk, so mode and group have to come from what
  // the unpack recorded.
  EXPECT_EQ(find(entries, "init.rc")->mode, 0100640u);
  EXPECT_EQ(find(entries, "init.rc")->gid, 2000u);
  ASSERT_TRUE(find(entries, "dev/console"));
  EXPECT_EQ(find(entries, "dev/console")->mode, 020600u);
  EXPECT_EQ(find(entries, "dev/console")->rdevMajor, 5u);
  EXPECT_EQ(readFile(t / "peer2/kernel"), readFile(in / "kernel"));

  // mkbootimg given the same parts makes the same image: header, padding and id agree.
  writeFile(in / "ramdisk.img", newRamdisk);
  auto again = run(
      [&] {
        auto a = args;
        a.insert(a.end(), {"-o", (t / "again.img").string()});
        return a;
      }(),
      in);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(readFile(t / "again.img") == readFile(boot / "boot-new.img"))
      << "differs from mkbootimg's image";
}

// Each version 2 row has a dtb and no other row does. Version 3 rows keep page 4096, as the page
// is not passed to mkbootimg for them.
INSTANTIATE_TEST_SUITE_P(
    Images, BootimgTool,
    ::testing::Values(Config{0, 2048, kGzip, true, false}, Config{0, 4096, kLz4Legacy, false, false},
                      Config{1, 2048, kLz4Legacy, true, false}, Config{1, 4096, kGzip, false, false},
                      Config{2, 2048, kGzip, false, true}, Config{2, 4096, kLz4Legacy, true, true},
                      Config{3, 4096, kGzip, false, false}, Config{3, 4096, kLz4Legacy, false, false},
                      Config{2, 2048, kLz4Frame, false, true}),
    [](const auto& info) { return info.param.name(); });
