// vendor_boot images: version 3 made by Debian's mkbootimg, version 4 (several vendor
// ramdisks, bootconfig) laid out here from the format; round trips, edits, and what a file
// that is neither kind of image is told.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "bootimg_tool.h"
#include "formats/bootimg/compress.h"
#include "formats/bootimg/vendor_header.h"
#include "formats/cpio/cpio.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;
using namespace bootimgtest;

namespace {

// The outer remainder turns a full page of padding into none, so aligned and empty strings come
// back unchanged. For example, 2128 bytes at page 4096 get 1968 zeros. The page must not be zero.
std::string pad(std::string s, size_t page) { return s + std::string((page - s.size() % page) % page, '\0'); }

// The folder entry comes before the file in it, and the trailer ends the archive. The group 1000
// is a value that a rebuild has to take from the recorded metadata.
std::string ramdisk(const std::string& file, const std::string& data, bootimg::Compression c) {
  cpio::Entry dir, f, trailer;
  dir.name = "lib";
  dir.mode = 040755;
  dir.nlink = 2;
  f.name = "lib/" + file;
  f.mode = 0100644;
  f.nlink = 1;
  f.gid = 1000;
  f.data = data;
  trailer.name = cpio::kTrailerName;
  trailer.nlink = 1;
  return bootimg::compress("t", c, cpio::write({dir, f, trailer}));
}

// A name that is not in the archive gives a text no test file contains, so it cannot be confused
// with an empty file and shows up readably in a failed comparison.
std::string unpacked(const std::string& packed, const std::string& name) {
  auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  std::string raw = bootimg::decompress("r", bootimg::detect(p, packed.size()), p, packed.size());
  for (const auto& e : cpio::parse("r", reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))
    if (e.name == name) return e.data;
  return "(missing)";
}

// The type numbers used here read back as 1 platform, 2 recovery and 3 dlkm. The name must fit the
// 32 bytes of its table field, and boardId0 is the first of sixteen board id words.
struct Fragment {
  std::string name;
  uint32_t type;
  std::string bytes;
  uint32_t boardId0;
};

// A version 4 vendor_boot image laid out from the format: header, vendor ramdisk section,
// DTB, vendor ramdisk table, bootconfig, each page-aligned.
std::string v4Image(uint32_t page, const std::vector<Fragment>& frags, const std::string& dtb,
                    const std::string& bootconfig) {
  // The version 4 header is 2128 bytes: the four 32-bit fields from offset 2112 on are what it
  // adds to version 3.
  std::string h(2128, '\0'), section, table;
  for (const Fragment& f : frags) {
    // An entry is three 32-bit numbers, a 32-byte name and sixteen 32-bit board id words: 12 + 32
    // + 64 = 108 bytes.
    std::string e(108, '\0');
    put32(e, 0, static_cast<uint32_t>(f.bytes.size()));
    // The offset is the section's length before this ramdisk is appended, so it must be taken
    // ahead of the append below. Ramdisks of 8 and 4 bytes get offsets 0 and 8, with no padding
    // between them.
    put32(e, 4, static_cast<uint32_t>(section.size()));
    put32(e, 8, f.type);
    // No terminator is copied; the zeros already in the entry end a name shorter than 32 bytes.
    std::memcpy(e.data() + 12, f.name.data(), f.name.size());
    put32(e, 44, f.boardId0);
    // The last board id word is filled too, with a value that differs by type, so a round trip
    // that kept only the first words would show.
    put32(e, 44 + 60, 0x5a5a0000u + f.type);
    table += e;
    section += f.bytes;
  }
  std::memcpy(h.data(), "VNDRBOOT", 8);
  put32(h, 8, 4);
  put32(h, 12, page);
  put32(h, 16, 0x80008000);
  put32(h, 20, 0x81000000);
  // The sizes in the header are the real lengths without padding; a reader rounds them up to pages
  // to find the next part.
  put32(h, 24, static_cast<uint32_t>(section.size()));
  // The command line field runs from 28 to 2076, and the zeros after these 25 bytes end it.
  std::memcpy(h.data() + 28, "androidboot.console=ttyS0", 25);
  put32(h, 2076, 0x80000100);
  std::memcpy(h.data() + 2080, "v4board", 7);
  put32(h, 2096, 2128);
  put32(h, 2100, static_cast<uint32_t>(dtb.size()));
  // The DTB address is the one 64-bit field, so the next one starts at 2112 and not 2108.
  put64(h, 2104, 0x81f00000);
  put32(h, 2112, static_cast<uint32_t>(table.size()));
  put32(h, 2116, static_cast<uint32_t>(frags.size()));
  put32(h, 2120, 108);
  put32(h, 2124, static_cast<uint32_t>(bootconfig.size()));
  // An empty part adds no page at all, and what follows it moves up. At page 2048 the header
  // itself takes two pages.
  return pad(h, page) + pad(section, page) + pad(dtb, page) + pad(table, page) + pad(bootconfig, page);
}

struct V3Case {
  uint32_t page;
  bootimg::Compression compression;
  const char* name;
};

class VendorBootV3 : public ::testing::TestWithParam<V3Case> {};

}  // namespace

// The same vendor ramdisk and DTB go through mkbootimg and through the tool, first untouched and
// then with one file edited, and the images must agree both times.
TEST_P(VendorBootV3, MatchesMkbootimgAndRoundTrips) {
  for (const char* peer : {"mkbootimg", "unpack_bootimg"}) REQUIRE_PEER(peer);
  const V3Case c = GetParam();
  TempDir t;
  const fs::path in = t / "in", out = t / "out";
  fs::create_directories(in);
  const std::string vr = ramdisk("modules.load", "a.ko\nb.ko\n", c.compression),
                    dtb = seededBytes("dtb", 5000);
  writeFile(in / "vr", vr);
  writeFile(in / "dtb", dtb);
  const std::vector<std::string> args = {"mkbootimg",
                                         "--header_version",
                                         "3",
                                         "--vendor_ramdisk",
                                         "vr",
                                         "--dtb",
                                         "dtb",
                                         "--vendor_cmdline",
                                         "androidboot.hardware=brel",
                                         "--board",
                                         "vboard",
                                         "--base",
                                         "0x40000000",
                                         "--pagesize",
                                         std::to_string(c.page)};
  // The lambda returns nothing because ASSERT_EQ leaves by a plain return. It reads "vr" from the
  // input folder at each call, so replacing that file is enough to build the second image.
  auto mk = [&](const std::string& output) {
    auto a = args;
    a.insert(a.end(), {"--vendor_boot", output});
    auto r = run(a, in);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  mk((t / "vendor_boot.img").string());
  const std::string original = readFile(t / "vendor_boot.img");

  auto r = tool({"--unpack-bootimg", "vendor_boot.img", "out"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("vendor_boot image header version 3"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(out / "vendor_ramdisk.packed"), vr);
  EXPECT_EQ(readFile(out / "vendor_ramdisk/lib/modules.load"), "a.ko\nb.ko\n");
  EXPECT_EQ(readFile(out / "dtb"), dtb);

  auto peer = run({"unpack_bootimg", "--boot_img", "vendor_boot.img", "--out", "peer"}, t.path());
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  auto theirs = keyValues(peer.out, ": ");
  auto ours = keyValues(readFile(out / "bootimg.txt"), " = ");
  EXPECT_EQ(ours["image"], "vendor_boot");
  EXPECT_EQ(ours["header_version"], theirs["vendor boot image header version"]);
  // Addresses are compared as numbers, so the two programs may write them with different widths or
  // prefixes.
  EXPECT_EQ(std::stoull(ours["kernel_addr"], nullptr, 0),
            std::stoull(theirs["kernel load address"], nullptr, 0));
  EXPECT_EQ(std::stoull(ours["ramdisk_addr"], nullptr, 0),
            std::stoull(theirs["ramdisk load address"], nullptr, 0));
  EXPECT_EQ(std::stoull(ours["tags_addr"], nullptr, 0),
            std::stoull(theirs["kernel tags load address"], nullptr, 0));
  EXPECT_EQ(std::stoull(ours["dtb_addr"], nullptr, 0), std::stoull(theirs["dtb address"], nullptr, 0));
  EXPECT_EQ(ours["cmdline"], theirs["vendor command line args"]);
  EXPECT_EQ(ours["board"], theirs["product name"]);
  EXPECT_EQ(ours["page_size"], std::to_string(c.page));
  EXPECT_EQ(ours["vendor_ramdisk_compression"], bootimg::compressionName(c.compression));

  r = tool({"--repack-bootimg", "out", "same.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "same.img") == original) << r.out;

  // An edit is rebuilt with the recorded compression, and mkbootimg makes the same image
  // from the same parts.
  writeFile(out / "vendor_ramdisk/lib/modules.load", "a.ko\nb.ko\nc.ko\n");
  r = tool({"--repack-bootimg", "out", "edited.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("rebuilt"), std::string::npos) << r.out;
  // This output folder exists before the unpack, while "out" above did not; the tool has to accept
  // both.
  fs::create_directory(t / "again");
  ASSERT_EQ(tool({"--unpack-bootimg", "edited.img", "again"}, t.path()).exitCode, 0);
  const std::string rebuilt = readFile(t / "again/vendor_ramdisk.packed");
  auto* p = reinterpret_cast<const uint8_t*>(rebuilt.data());
  EXPECT_EQ(bootimg::detect(p, rebuilt.size()), c.compression);
  EXPECT_EQ(unpacked(rebuilt, "lib/modules.load"), "a.ko\nb.ko\nc.ko\n");
  // mkbootimg receives the tool's own compressed bytes, so any difference left is in the header or
  // the padding.
  writeFile(in / "vr", rebuilt);
  mk((t / "theirs.img").string());
  EXPECT_TRUE(readFile(t / "theirs.img") == readFile(t / "edited.img")) << "differs from mkbootimg's image";
  // The version 3 header has 2112 bytes: it fits one page of 4096 but needs two of 2048.
  if (c.page == 4096) {  // unpack_bootimg assumes a one-page header
    peer = run({"unpack_bootimg", "--boot_img", "edited.img", "--out", "peer2"}, t.path());
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    EXPECT_EQ(readFile(t / "peer2/vendor_ramdisk"), rebuilt);
    EXPECT_EQ(readFile(t / "peer2/dtb"), dtb);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, VendorBootV3,
                         ::testing::Values(V3Case{4096, bootimg::Compression::Gzip, "page4096_gzip"},
                                           V3Case{2048, bootimg::Compression::Lz4Legacy,
                                                  "page2048_lz4_legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three ramdisks with different types, names and compressions share one image. The untouched round
// trip comes first, since the later steps remove the tail and edit the part folder it relies on.
TEST(VendorBootV4, EveryRamdiskInItsFolderRoundTripsAndRebuildsAlone) {
  REQUIRE_PEER("unpack_bootimg");
  TempDir t;
  const std::vector<Fragment> frags = {
      {"", 1, ramdisk("platform.txt", "platform", bootimg::Compression::Lz4Legacy), 0},
      {"dlkm", 3, ramdisk("modules.load", "x.ko\n", bootimg::Compression::Gzip), 0x1234},
      {"recovery_res", 2, ramdisk("res.txt", "recovery", bootimg::Compression::Lz4Legacy), 7}};
  const std::string dtb = seededBytes("v4 dtb", 3000), bootconfig = "androidboot.hardware=brel\nkernel.x=1\n";
  // A 64-byte AVB footer with only its magic and major version set. The version is big-endian, so
  // the 1 goes into the last of its four bytes.
  std::string footer(64, '\0');
  std::memcpy(footer.data(), "AVBf", 4);
  footer[7] = 1;
  const std::string body = v4Image(4096, frags, dtb, bootconfig);
  // The zeros and the footer make exactly 8192 bytes, so the footer fills the last 64 bytes of the
  // image, where it is looked for.
  const std::string original = body + std::string(8192 - 64, '\0') + footer;
  writeFile(t / "vendor_boot.img", original);

  auto r = tool({"--unpack-bootimg", "vendor_boot.img", "out"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out/vendor_ramdisk_0/lib/platform.txt"), "platform");
  EXPECT_EQ(readFile(t / "out/vendor_ramdisk_1/lib/modules.load"), "x.ko\n");
  EXPECT_EQ(readFile(t / "out/vendor_ramdisk_2/lib/res.txt"), "recovery");
  for (size_t i = 0; i < frags.size(); ++i)
    EXPECT_EQ(readFile(t / ("out/vendor_ramdisk_" + std::to_string(i) + ".packed")), frags[i].bytes) << i;
  EXPECT_EQ(readFile(t / "out/dtb"), dtb);
  EXPECT_EQ(readFile(t / "out/bootconfig"), bootconfig);
  auto ours = keyValues(readFile(t / "out/bootimg.txt"), " = ");
  EXPECT_EQ(ours["header_version"], "4");
  EXPECT_EQ(ours["board"], "v4board");
  EXPECT_EQ(ours["cmdline"], "androidboot.console=ttyS0");
  EXPECT_EQ(ours["vendor_ramdisk_0_name"], "");
  EXPECT_EQ(ours["vendor_ramdisk_0_type"], "platform");
  EXPECT_EQ(ours["vendor_ramdisk_1_name"], "dlkm");
  EXPECT_EQ(ours["vendor_ramdisk_1_type"], "dlkm");
  // The value lists all sixteen words, and its first ten characters are the first word, 0x1234
  // written with eight digits.
  EXPECT_EQ(ours["vendor_ramdisk_1_board_id"].substr(0, 10), "0x00001234");
  EXPECT_EQ(ours["vendor_ramdisk_2_type"], "recovery");
  EXPECT_EQ(ours["vendor_ramdisk_2_compression"], "lz4-legacy");

  r = tool({"--repack-bootimg", "out", "same.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "same.img") == original) << r.out;

  // Editing one ramdisk and the table entry of another: only the edited ramdisk is
  // rebuilt, the table follows. The tail (its stand-in footer has no vbmeta to write again)
  // is removed, so the image ends with its parts.
  fs::remove(t / "out/tail");
  writeFile(t / "out/vendor_ramdisk_1/lib/modules.load", "x.ko\ny.ko\nz.ko\n");
  std::string desc = readFile(t / "out/bootimg.txt");
  size_t at = desc.find("vendor_ramdisk_2_name = recovery_res");
  ASSERT_NE(at, std::string::npos);
  // 36 is the length of the text searched for above: 21 for the key, 3 for the separator and 12
  // for the value. A different name there needs a different count.
  desc.replace(at, 36, "vendor_ramdisk_2_name = recovery_new");
  writeFile(t / "out/bootimg.txt", desc);
  r = tool({"--repack-bootimg", "out", "edited.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::create_directory(t / "again");
  ASSERT_EQ(tool({"--unpack-bootimg", "edited.img", "again"}, t.path()).exitCode, 0);
  // The ramdisks around the edited one keep their exact packed bytes, though the third now starts
  // at another offset because the second changed size.
  EXPECT_EQ(readFile(t / "again/vendor_ramdisk_0.packed"), frags[0].bytes);
  EXPECT_EQ(readFile(t / "again/vendor_ramdisk_2.packed"), frags[2].bytes);
  const std::string rebuilt = readFile(t / "again/vendor_ramdisk_1.packed");
  auto* p = reinterpret_cast<const uint8_t*>(rebuilt.data());
  EXPECT_EQ(bootimg::detect(p, rebuilt.size()), bootimg::Compression::Gzip);
  EXPECT_EQ(unpacked(rebuilt, "lib/modules.load"), "x.ko\ny.ko\nz.ko\n");
  auto again = keyValues(readFile(t / "again/bootimg.txt"), " = ");
  EXPECT_EQ(again["vendor_ramdisk_2_name"], "recovery_new");
  // The whole line is compared, which covers the last word set by v4Image as well as the first.
  EXPECT_EQ(again["vendor_ramdisk_1_board_id"], ours["vendor_ramdisk_1_board_id"]);
  EXPECT_EQ(readFile(t / "again/bootconfig"), bootconfig);
  // The same image laid out from the format with the rebuilt ramdisk.
  std::vector<Fragment> want = frags;
  // The expected image takes the rebuilt bytes from the tool and works out sizes, offsets and
  // padding on its own, so the comparison checks the layout and not the compressor.
  want[1].bytes = rebuilt;
  want[2].name = "recovery_new";
  EXPECT_TRUE(readFile(t / "edited.img") == v4Image(4096, want, dtb, bootconfig));
  // unpack_bootimg reads the version 3 fields: the whole section and the DTB.
  auto peer = run({"unpack_bootimg", "--boot_img", "edited.img", "--out", "peer"}, t.path());
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  // The ramdisks lie in the section back to back, so the peer's single file is their plain
  // concatenation.
  EXPECT_EQ(readFile(t / "peer/vendor_ramdisk"), frags[0].bytes + rebuilt + frags[2].bytes);
  EXPECT_EQ(readFile(t / "peer/dtb"), dtb);
}

// The first round has no ramdisks, hence no section and no table pages. The second has one whose
// bytes match no known compression and must still come back unchanged. The bootconfig is empty in
// both.
TEST(VendorBootV4, PageSize2048AndAnEmptyTableRoundTrip) {
  TempDir t;
  for (const auto& frags :
       {std::vector<Fragment>{}, std::vector<Fragment>{{"only", 1, "not a known format", 0}}}) {
    const std::string image = v4Image(2048, frags, seededBytes("d", 100), "");
    writeFile(t / "v.img", image);
    // Both rounds use the same names, so the output of the first is cleared before the second;
    // removing what does not exist is no error.
    fs::remove_all(t / "out");
    fs::remove(t / "new.img");
    auto r = tool({"--unpack-bootimg", "v.img", "out"}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = tool({"--repack-bootimg", "out", "new.img"}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(t / "new.img") == image) << r.out;
  }
}

// Every vendor ramdisk the table may hold, each in its own folder, unpacks and packs back
// byte for byte: the unpack never holds more files open than a few.
class VendorRamdiskCount : public ::testing::TestWithParam<int> {};

TEST_P(VendorRamdiskCount, UnpacksAndRoundTrips) {
  TempDir t;
  std::vector<Fragment> frags;
  // Each ramdisk gets its own name, file, content and board id, so swapped or repeated entries
  // would change the image.
  for (int i = 0; i < GetParam(); ++i)
    frags.push_back({"r" + std::to_string(i), 1,
                     ramdisk("f" + std::to_string(i), seededBytes("frag" + std::to_string(i), 300),
                             bootimg::Compression::Gzip),
                     uint32_t(i)});
  const std::string image = v4Image(4096, frags, "dtb", "");
  writeFile(t / "v.img", image);
  auto r = tool({"--unpack-bootimg", "v.img", "out"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The last folder is the one checked, as a limit reached along the way would show there first.
  // The count must be at least 1.
  const int last = GetParam() - 1;
  EXPECT_EQ(
      readFile(t / "out" / ("vendor_ramdisk_" + std::to_string(last)) / "lib" / ("f" + std::to_string(last))),
      seededBytes("frag" + std::to_string(last), 300));
  // Without the packed file the ramdisk has to be made from its folder. The image can match only
  // if the tool writes the same metadata and the same gzip bytes as ramdisk() did.
  fs::remove(t / "out" / "vendor_ramdisk_0.packed");  // one rebuilt from its folder
  r = tool({"--repack-bootimg", "out", "new.img"}, t.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "new.img") == image) << r.out;
}

// The last value is the limit itself, so raising the constant also raises what is tested.
INSTANTIATE_TEST_SUITE_P(Images, VendorRamdiskCount,
                         ::testing::Values(16, 40, int(bootimg::kMaxVendorRamdisks)));

// Each file must be refused with exit code 1 and a message that names the file and the reason,
// before an output folder is made.
TEST(VendorBoot, WhatIsNotABootImageIsNamed) {
  TempDir t;
  std::string gap = v4Image(4096, {{"a", 1, "12345678", 0}, {"b", 1, "abcd", 0}}, "", "");
  // The header and the ramdisk section take one page each and the empty DTB none, so the table
  // starts at 2 * 4096. Its second entry is 108 bytes on, with the offset field 4 bytes into it;
  // 10 replaces the correct 8.
  put32(gap, 2 * 4096 + 108 + 4, 10);  // the second ramdisk does not start where the first ends
  std::string sparse(4096, '\0');
  // The magic number alone marks a sparse image; the other bytes stay zero.
  put32(sparse, 0, 0xed26ff3a);
  std::string v5 = v4Image(4096, {}, "", "");
  put32(v5, 8, 5);
  struct Case {
    std::string bytes, error;
  };
  // The ELF text is split after \x7f because the E would otherwise be read as another hex digit,
  // and its length is given because it ends in a zero byte. "ANDRO" is a correct beginning, but
  // shorter than the eight-byte magic.
  const std::vector<Case> cases = {
      {std::string("\x7f"
                   "ELF\x02\x01\x01\x00",
                   8) +
           std::string(100, '\0'),
       "not a boot image: magic \"\\x7fELF\\x02\\x01\\x01\\x00\" (a boot image starts with \"ANDROID!\", a "
       "vendor_boot image with \"VNDRBOOT\")"},
      {sparse, "it is an Android sparse image"},
      {"ANDRO", "not a boot image: magic \"ANDRO\""},
      {v5, "unknown vendor_boot header version 5 (offset 8; known: 3 and 4)"},
      {gap,
       "vendor ramdisk 1 starts at offset 10 of the vendor ramdisk section, not where the one before it ends "
       "(8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    writeFile(t / "x.img", c.bytes);
    auto r = tool({"--unpack-bootimg", "x.img", "out"}, t.path());
    EXPECT_EQ(r.exitCode, 1);
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the tool and file name.
    EXPECT_EQ(r.err.rfind("bootimg.exe: x.img: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t / "out"));
  }
}

// Each case spoils one thing in a freshly unpacked folder. The repack must then fail with a
// message that names the file and key or part concerned, and must write no image.
TEST(VendorBoot, BadPartFoldersLeaveNoImage) {
  TempDir t;
  const std::string image =
      v4Image(4096, {{"a", 1, ramdisk("f", "x", bootimg::Compression::Gzip), 0}}, "dtb", "bootconfig=1\n");
  auto setLine = [](const fs::path& p, const std::string& key, const std::string& value) {
    std::string s = readFile(p);
    // The leading newline ties the match to the start of a line, so a key that is only the end of
    // a longer key is not hit. The file's first line cannot be found this way.
    size_t at = s.find("\n" + key + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    // The replaced range starts after the newline found and stops before the next one. With
    // newlines at 40 and 60 it covers 19 characters from 41, the length of "image = vendor_boot".
    s.replace(at + 1, s.find('\n', at + 1) - at - 1, key + " = " + value);
    writeFile(p, s);
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown type",
       [&](const fs::path& d) { setLine(d / "bootimg.txt", "vendor_ramdisk_0_type", "sometimes"); },
       "bootimg.txt: vendor_ramdisk_0_type \"sometimes\" is not none, platform, recovery, dlkm or a 32-bit "
       "number"},
      {"short board id",
       [&](const fs::path& d) { setLine(d / "bootimg.txt", "vendor_ramdisk_0_board_id", "1 2 3"); },
       "bootimg.txt: vendor_ramdisk_0_board_id must be 16 numbers of 32 bits"},
      {"compression we cannot write",
       [&](const fs::path& d) {
         // The file in the folder is edited as well, so that the ramdisk has to be compressed
         // again, in the format named here.
         setLine(d / "bootimg.txt", "vendor_ramdisk_0_compression", "zstd");
         writeFile(d / "vendor_ramdisk_0/lib/f", "edited");
       },
       "bootimg.txt: vendor_ramdisk_0_compression \"zstd\" cannot be written"},
      {"a boot image part", [&](const fs::path& d) { writeFile(d / "kernel", "k"); },
       "kernel: a boot image part, but bootimg.txt describes a vendor_boot image"},
      {"unknown image kind", [&](const fs::path& d) { setLine(d / "bootimg.txt", "image", "floppy"); },
       "bootimg.txt: image \"floppy\" is not boot or vendor_boot"},
      {"a key of another ramdisk",
       [&](const fs::path& d) {
         // The image holds one ramdisk, number 0, so a key for number 5 belongs to nothing.
         writeFile(d / "bootimg.txt", readFile(d / "bootimg.txt") + "vendor_ramdisk_5_type = dlkm\n");
       },
       "bootimg.txt: unknown key \"vendor_ramdisk_5_type\" for a vendor_boot image of header version 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Unpacking anew for each case keeps the edit of one from reaching the next, so each error has
    // a single cause.
    fs::remove_all(t / "out");
    writeFile(t / "v.img", image);
    ASSERT_EQ(tool({"--unpack-bootimg", "v.img", "out"}, t.path()).exitCode, 0);
    c.edit(t / "out");
    auto r = tool({"--repack-bootimg", "out", "new.img"}, t.path());
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // No case may create new.img, so the name can be shared without being cleared between cases.
    EXPECT_FALSE(fs::exists(t / "new.img"));
  }
}
