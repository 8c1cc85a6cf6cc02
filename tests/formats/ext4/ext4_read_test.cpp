// The ext4 reader's checksums and ACL forms against images made by mke2fs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/layout_xattr.h"
#include "formats/ext4/read_dir.h"
#include "formats/ext4/read_fs.h"
#include "formats/ext4/read_xattr.h"
#include "support.h"

using namespace testsupport;
using namespace brelvane;

namespace {

// The sbin folders are often missing from a normal user's PATH, so the full path is tried first
// and the bare name is left to the PATH search.
std::string mke2fs() { return access("/usr/sbin/mke2fs", X_OK) == 0 ? "/usr/sbin/mke2fs" : "mke2fs"; }

// Builds an 8 MiB image holding one folder of 300 one-byte files, with the given features passed
// to -O. The exit code is checked with EXPECT because ASSERT needs a function returning void, so a
// failed run still returns the path.
fs::path makeImage(const TempDir& d, const std::string& features) {
  fs::create_directories(d / "tree" / "dir");
  for (int i = 0; i < 300; ++i) writeFile(d / "tree" / "dir" / ("n" + std::to_string(i)), "x");
  RunResult r = run({mke2fs(), "-F", "-q", "-t", "ext4", "-O", features, "-d", (d / "tree").string(),
                     (d / "img").string(), "8M"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return d / "img";
}

// Our checksums equal what mke2fs stored: no warning on a clean metadata_csum image.
TEST(Ext4Read, ChecksumsMatchMke2fs) {
  TempDir d;
  fs::path img = makeImage(d, "metadata_csum,64bit");
  std::vector<std::string> warnings;
  ext4::Reader fs(std::make_unique<FileSource>(img.string()),
                  [&](const std::string& w) { warnings.push_back(w); });
  // Without this check a reader that skips verification would pass the test, since it would have
  // no warnings to give.
  ASSERT_TRUE(fs.verifying());
  EXPECT_EQ(ext4::superblockChecksum(fs.sb()), fs.sb().s_checksum.get());
  ext4::InodeInfo root = fs.inode(ext4::kRootIno);
  std::vector<ext4::DirEntry> list =
      ext4::listDir(fs, root, [&](const std::string& e) { warnings.push_back(e); });
  // Reading each entry's inode and listing each folder below the root takes the reader through the
  // 300 entries of dir as well.
  for (auto& e : list) {
    ext4::InodeInfo in = fs.inode(e.ino);
    if (in.isDir()) ext4::listDir(fs, in, [&](const std::string& w) { warnings.push_back(w); });
  }
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A flipped byte in an inode is a warning, not a failure.
TEST(Ext4Read, DamagedInodeChecksumWarns) {
  TempDir d;
  fs::path img = makeImage(d, "metadata_csum");
  std::vector<std::string> warnings;
  {
    // This reader serves to fetch the root inode's raw bytes, so its warnings are ignored. The
    // scope ends it before the changed image is opened again.
    ext4::Reader fs(std::make_unique<FileSource>(img.string()), [](const std::string&) {});
    // Locate the root inode and change its atime.
    ext4::InodeInfo root = fs.inode(ext4::kRootIno);
    std::string bytes = readFile(img);
    // Searching the file for the whole raw inode gives its offset without working it out from the
    // group layout.
    std::string raw(reinterpret_cast<const char*>(root.raw.data()), fs.geo().inodeSize);
    size_t at = bytes.find(raw);
    ASSERT_NE(at, std::string::npos);
    // The field is little-endian, so this moves the access time by one second and leaves the
    // stored checksum stale. Nothing needed to read the inode changes.
    bytes[at + offsetof(ext4::Inode, i_atime)] ^= 1;
    writeFile(img, bytes);
  }
  ext4::Reader fs(std::make_unique<FileSource>(img.string()),
                  [&](const std::string& w) { warnings.push_back(w); });
  // The call is made for its warning alone. It has to return normally, as an exception would fail
  // the test.
  fs.inode(ext4::kRootIno);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("inode 2 checksum does not match"), std::string::npos) << warnings[0];
}

TEST(Ext4Read, AclFormsRoundTrip) {
  // user::rw- user:1000:r-- group::r-- mask::r-- other::---
  std::string x("\x02\x00\x00\x00", 4);
  // Appends one 8-byte entry of the xattr form, all little-endian: tag at 0, permissions at 2, id
  // at 4.
  auto add = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    uint8_t e[8];
    storeLe16(e, tag);
    storeLe16(e + 2, perm);
    storeLe32(e + 4, id);
    x.append(reinterpret_cast<char*>(e), 8);
  };
  // Only the tag 2 entry names a particular user. The others carry 0xFFFFFFFF, which means no id.
  add(1, 6, 0xFFFFFFFF);
  add(2, 4, 1000);
  add(4, 4, 0xFFFFFFFF);
  add(0x10, 4, 0xFFFFFFFF);
  add(0x20, 0, 0xFFFFFFFF);
  std::string disk, back;
  ASSERT_TRUE(ext4::aclXattrToDisk(x, disk));
  // The disk form keeps an id only for the named user, so that entry takes 8 bytes and the other
  // four take 4 each. With the 4-byte header that makes 28 bytes, against 4 + 5 * 8 = 44 in the
  // xattr form.
  EXPECT_EQ(disk.size(), 4u + 4 + 8 + 4 + 4 + 4);
  ASSERT_TRUE(ext4::aclDiskToXattr(disk, back));
  EXPECT_EQ(back, x);
  // Two bytes short, the last entry is cut in half, and the conversion has to refuse it.
  EXPECT_FALSE(ext4::aclDiskToXattr(disk.substr(0, disk.size() - 2), back));
}

// crc32c does neither inversion itself: the caller passes ~0u as the seed and complements the
// result.
TEST(Ext4Read, Crc32cKnownValue) {
  // crc32c("123456789") with the usual pre- and post-inversion is 0xE3069283.
  EXPECT_EQ(~crc32c(~0u, "123456789", 9), 0xE3069283u);
}

}  // namespace
