// Inputs that claim enormous sizes or loop: each tool stops with one clear line, within a
// generous time limit (no hang) and under a memory limit of 512 MiB (no huge allocation).
#include <gtest/gtest.h>

#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

// Runs the command-line tools on inputs whose headers claim far more than the file holds, or whose
// structures point back at themselves, and checks how they refuse. Each row of kCases builds its
// input in a fresh temporary folder, sets the output path and returns the arguments; the one
// parameterised test runs the tool on them through runLimited. It then wants exit code 1, no
// signal, no timeout, the row's text on stderr and nothing at the output path. A row must set that
// path, because the last check finds nothing at an empty one.
struct BoundsCase {
  const char* label;
  const char* tool;
  // Writes the input into `dir`; returns the tool's arguments and the output it must not leave.
  std::function<std::vector<std::string>(const fs::path& dir, fs::path& output)> make;
  // Matched as a substring of stderr, so a row can leave out what varies, such as the block number
  // in ExtentTreePointsToItself.
  const char* expect;  // the fault as the error line gives it
};
// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.label; }

// The fields add up to 4 + 4 * 2 + 4 * 4 = 28 bytes, so the first chunk starts at offset 28, the
// offset the expected errors quote.
std::string sparseHeader(uint32_t blockSize, uint32_t totalBlocks, uint32_t chunks) {
  return le32(0xed26ff3a) + le16(1) + le16(0) + le16(28) + le16(12) + le32(blockSize) + le32(totalBlocks) +
         le32(chunks) + le32(0);
}
// totalBytes should count these 12 header bytes plus the payload, but it is written as given and
// no payload is added. Callers append the data themselves, which lets claim and content disagree.
std::string chunk(uint16_t type, uint32_t blocks, uint32_t totalBytes) {
  return le16(type) + le16(0) + le32(blocks) + le32(totalBytes);
}
constexpr uint16_t kRaw = 0xCAC1, kFill = 0xCAC2, kDontCare = 0xCAC3;

// A small ext4 image with a folder "dir" holding a 50 KB file "big".
fs::path smallExt4(const fs::path& dir) {
  fs::path tree = dir / "tree", img = dir / "system.img";
  fs::create_directories(tree / "dir");
  writeFile(tree / "dir" / "big", seededBytes("big", 50000));
  writeFile(tree / "keep", "x");
  // Without metadata_csum a case can patch raw bytes and not trip over a stale checksum first. The
  // block size of 1024 is repeated as a constant in ExtentTreePointsToItself, so change both
  // together.
  makeExt4(tree, img, "-t ext4 -b 1024 -O ^metadata_csum", "4M");
  return img;
}

std::vector<std::string> bootWith(const fs::path& dir, const std::string& ramdisk, fs::path& output) {
  makeBootImage(ramdisk, dir / "boot.img");
  // The folder "out" is made here, before the run, so its presence proves nothing; the output to
  // look for is "ramdisk" inside it.
  output = dir / "out";
  fs::create_directories(output);
  output /= "ramdisk";
  return {"--unpack-bootimg", (dir / "boot.img").string(), (dir / "out").string()};
}

const BoundsCase kCases[] = {
    {"SparseClaimsTerabytes", "simg2img",
     [](const fs::path& d, fs::path& out) {
       // 0xFFFFFFFF blocks of 64 KiB: 256 TiB.
       writeFile(d / "in.simg", sparseHeader(65536, 0xFFFFFFFFu, 1) + chunk(kDontCare, 0xFFFFFFFFu, 12));
       out = d / "out.img";
       return std::vector<std::string>{(d / "in.simg").string(), out.string()};
     },
     "in.simg: header claims an image of 281474976645120 bytes, more than the limit"},
    {"SparseRawChunkBeyondFile", "simg2img",
     [](const fs::path& d, fs::path& out) {
       // The chunk claims 12 + 100000 * 4096 = 409600012 bytes and agrees with the header's block
       // count; only the single block of data that follows contradicts it.
       writeFile(d / "in.simg", sparseHeader(4096, 100000, 1) + chunk(kRaw, 100000, 12 + 100000u * 4096) +
                                    std::string(4096, 'x'));
       out = d / "out.img";
       return std::vector<std::string>{(d / "in.simg").string(), out.string()};
     },
     "in.simg: chunk 0 at offset 28: chunk of 409600012 bytes runs past the end of the file"},
    {"SparseChunksBeyondTotal", "simg2img",
     [](const fs::path& d, fs::path& out) {
       // The header allows 16 blocks and the first chunk alone claims 65535, so the error must
       // come at chunk 0, not after walking all 200000.
       std::string s = sparseHeader(4096, 16, 200000);
       for (int i = 0; i < 200000; ++i) s += chunk(kFill, 0xFFFFu, 16) + le32(0x01010101);
       writeFile(d / "in.simg", s);
       out = d / "out.img";
       return std::vector<std::string>{(d / "in.simg").string(), out.string()};
     },
     "in.simg: chunk 0 at offset 28: chunk ends at block 65535, past the image's 16 blocks"},
    {"TransferListClaimsTerabytes", "sdat2img.exe",
     [](const fs::path& d, fs::path& out) {
       writeFile(d / "system.transfer.list", "4\n4294967295\n0\n0\nerase 2,0,4294967295\n");
       writeFile(d / "system.new.dat", "");
       out = d / "system.img";
       return std::vector<std::string>{(d / "system.transfer.list").string(), (d / "system.new.dat").string(),
                                       out.string()};
     },
     "system.transfer.list: line 5: block 4294967295 is beyond the limit"},
    {"TransferListNewBeyondData", "sdat2img.exe",
     [](const fs::path& d, fs::path& out) {
       // 1 TiB of new blocks, 8 KiB of data.
       writeFile(d / "system.transfer.list", "4\n268435455\n0\n0\nnew 2,0,268435455\n");
       // The list needs 268435455 * 4096 = 1099511623680 bytes, the figure in the expected error.
       writeFile(d / "system.new.dat", seededBytes("dat", 8192));
       out = d / "system.img";
       return std::vector<std::string>{(d / "system.transfer.list").string(), (d / "system.new.dat").string(),
                                       out.string()};
     },
     "system.new.dat: new data holds 8192 bytes, but the transfer list needs 1099511623680"},
    {"TransferListHugeRangeCount", "sdat2img.exe",
     [](const fs::path& d, fs::path& out) {
       // Blocks 0 to 2 and 8192 bytes of data fit together, so the count of 4000000000 in front of
       // just two numbers is the only fault.
       writeFile(d / "system.transfer.list", "4\n2\n0\n0\nnew 4000000000,0,2\n");
       writeFile(d / "system.new.dat", std::string(8192, 'x'));
       out = d / "system.img";
       return std::vector<std::string>{(d / "system.transfer.list").string(), (d / "system.new.dat").string(),
                                       out.string()};
     },
     "system.transfer.list: line 5: range set count 4000000000 is more than the line holds"},
    {"DirectoryLoop", "Vellicor.exe",
     [](const fs::path& d, fs::path& out) {
       fs::path img = smallExt4(d);
       debugfs(img, "ln /dir /dir/loop", true);
       out = d / "out" / "dir" / "loop";
       return std::vector<std::string>{img.string(), (d / "out").string()};
     },
     "appears twice (a directory loop) (/dir/loop skipped)"},
    {"DirectoryLoopToRoot", "Vellicor.exe",
     [](const fs::path& d, fs::path& out) {
       fs::path img = smallExt4(d);
       // In debugfs <2> means inode 2, the ext4 root: the root holds dir, dir holds up, and up is
       // the root again.
       debugfs(img, "ln <2> /dir/up", true);
       out = d / "out" / "dir" / "up";
       return std::vector<std::string>{img.string(), (d / "out").string()};
     },
     "folder inode 2 appears twice (a directory loop) (/dir/up skipped)"},
    {"ExtentTreePointsToItself", "Vellicor.exe",
     [](const fs::path& d, fs::path& out) {
       fs::path img = smallExt4(d);
       // The block holding the file's first data is reused as the extent node. The words set below
       // are little-endian pairs: 0x0001F30A is magic F30A with 1 entry, 0x00020004 a maximum of 4
       // entries at depth 2.
       uint32_t b = uint32_t(std::stoul(debugfs(img, "bmap /dir/big 0")));
       // Inode root: depth 2, one index entry -> block b. Block b: depth 1, index -> b.
       for (auto [word, value] : std::vector<std::pair<int, uint32_t>>{
                {0, 0x0001F30A}, {1, 0x00020004}, {2, 0}, {3, 0}, {4, b}, {5, 0}})
         debugfs(img, "sif /dir/big block[" + std::to_string(word) + "] " + std::to_string(value), true);
       // The maximum of (1024 - 12) / 12 = 84 entries is right for this block size, so the header
       // looks sound and the fault lies in the index leading back to b.
       std::string node =
           le16(0xF30A) + le16(1) + le16((1024 - 12) / 12) + le16(1) + le32(0) + le32(0) + le32(b) + le32(0);
       patchAt(img, uint64_t(b) * 1024, node);
       out = d / "out" / "dir" / "big";
       return std::vector<std::string>{img.string(), (d / "out").string()};
     },
     "extent tree visits block"},
    {"InlineDataHeldOutsideTheInode", "Vellicor.exe",
     [](const fs::path& d, fs::path& out) {
       // 3000 bytes of inline data in an attribute block, which any number of inodes could
       // share: the value is set as user.data, then its name index and that of the inode's own
       // empty system.data swapped.
       fs::create_directories(d / "tree");
       writeFile(d / "tree" / "a", "inline");
       writeFile(d / "value", std::string(3000, 'v'));
       fs::path img = d / "system.img";
       makeExt4(d / "tree", img, "-t ext4 -b 4096 -I 256 -O inline_data,^metadata_csum,^has_journal", "4M");
       debugfs(img, "ea_set -f " + (d / "value").string() + " /a user.data", true);
       // 60 bytes of inline data sit in the inode's block area and 3000 in the attribute, so the
       // size matches once the indexes are swapped.
       debugfs(img, "sif /a size 3060", true);
       std::string b = readFile(img);
       // The two bytes can occur anywhere in the image, so a match counts only with "data" 16
       // bytes on. The result is the offset of the name length; the index is one byte later.
       auto entryOf = [&](char index) {  // e_name_len 4, then the index; the name 16 bytes on
         for (size_t at = b.find(std::string{4, index}); at != std::string::npos;
              at = b.find(std::string{4, index}, at + 1))
           if (at + 20 <= b.size() && b.compare(at + 16, 4, "data") == 0) return at;
         return std::string::npos;
       };
       const size_t system = entryOf(7), user = entryOf(1);
       EXPECT_NE(system, std::string::npos);
       EXPECT_NE(user, std::string::npos);
       patchAt(img, system + 1, std::string(1, 1));
       patchAt(img, user + 1, std::string(1, 7));
       out = d / "out" / "a";
       return std::vector<std::string>{img.string(), (d / "out").string()};
     },
     "3060 bytes of inline data, more than an inode of 256 bytes holds (/a skipped)"},
    {"CpioNameOf4GiB", "bootimg.exe",
     [](const fs::path& d, fs::path& out) {
       CpioRecord r{"init", 0100755, "#!init\n"};
       // With 0xFFFFFFFF, the most that eight hex digits hold, 32-bit arithmetic would wrap:
       // adding 3 for padding gives 2.
       r.fakeNameSize = 0xFFFFFFFFu;
       return bootWith(d, newc({r}), out);
     },
     "boot.img ramdisk: corrupt cpio: name size 4294967295 at offset 0 (must be 1..4096)"},
    {"CpioDataOf4GiB", "bootimg.exe",
     [](const fs::path& d, fs::path& out) {
       CpioRecord r{"init", 0100755, "#!init\n"};
       r.fakeFileSize = 0xFFFFFFFFu;
       return bootWith(d, newc({r}), out);
     },
     "boot.img ramdisk: corrupt cpio: data of \"init\" (4294967295 bytes) runs past the end of the archive"},
};

class Bounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, ClearErrorInBoundedTimeAndMemory) {
  TempDir d;
  const BoundsCase& c = GetParam();
  fs::path output;
  std::vector<std::string> argv{binTool(c.tool).string()};
  for (auto& a : c.make(d.path(), output)) argv.push_back(a);
  // A fatal failure inside a helper ends only that helper, so the test must stop here or it would
  // run the tool on a half-built input.
  if (HasFatalFailure()) return;

  LimitedRun r = runLimited(argv);
  RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut) << "no answer within the time limit";
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(startsWithToolName(r.err, c.tool)) << r.err;
  EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
  // symlink_status does not follow links, so a dangling symlink at the output path also counts as
  // left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << output << " was left behind";
}

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Hostile, Bounds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
