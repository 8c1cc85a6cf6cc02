// An image with fscrypt-encrypted entries, made as a kernel leaves one (encrypt flag, the
// context attribute "c" in name index 9, a symlink target stored as length + ciphertext):
// Vellicor.exe says once that such entries come out as stored, keeps their contexts in the
// metadata file, and make_ext4fs.exe writes them back.
#include <gtest/gtest.h>

#include <map>

#include "formats/fsmeta/metafile.h"
#include "support.h"

using namespace testsupport;
namespace fsmeta = brelvane::fsmeta;

namespace {

RunResult peer(std::vector<std::string> argv) {
  argv[0] = peerPath(argv[0]);
  return run(argv);
}

uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// Offsets of attribute entries named "c" with a value of SIZE bytes in name index INDEX.
std::vector<size_t> contextEntries(const std::string& img, uint8_t index, uint32_t size) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 20 < img.size(); ++p)
    if (img[p] == 1 && uint8_t(img[p + 1]) == index && le32(img, p + 4) == 0 && le32(img, p + 8) == size &&
        img[p + 16] == 'c')
      at.push_back(p);
  return at;
}

std::map<std::string, fsmeta::Entry> entries(const fs::path& folder) {
  std::map<std::string, fsmeta::Entry> m;
  for (auto& e : fsmeta::load(folder.string()).entries) m[e.path] = e;
  return m;
}

TEST(VellicorEncrypt, EncryptedEntriesComeOutAsStoredAndTheirContextsTravel) {
  TempDir d;
  const fs::path tree = d / "tree", img = d / "system.img";
  const std::string dir = "secret", file = "secret/QmFzZTY0X2NpcGhlcjEyMw",
                    link = "secret/TGlua0NpcGhlcnRleHQ0NQ";
  fs::create_directories(tree / dir);
  const std::string cipher = seededBytes("ciphertext", 5000);
  writeFile(tree / file, cipher);
  writeFile(tree / "plain.txt", "not encrypted\n");
  fs::create_symlink("PLACEHOLDER-TARGET-20", tree / link);
  RunResult r = peer({"mke2fs", "-F", "-q", "-t", "ext4", "-b", "4096", "-O", "encrypt,^metadata_csum", "-d",
                      tree.string(), img.string(), "16M"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // A v1 context: version, contents and names modes, flags, key descriptor, nonce.
  std::string context("\x01\x01\x04\x00", 4);
  context += "KEYDESC1" + seededBytes("nonce", 16);
  writeFile(d / "ctx", context);
  for (const std::string& p : {dir, file, link}) {
    r = peer({"debugfs", "-w", "-R", "ea_set -f " + (d / "ctx").string() + " /" + p + " c", img.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // debugfs knows no name index 9: its "c" lands in index 0 and is moved here. The symlink
  // gets its stored form: a 2-byte length, then the ciphertext.
  std::string b = readFile(img);
  const std::vector<size_t> at = contextEntries(b, 0, uint32_t(context.size()));
  ASSERT_EQ(at.size(), 3u);
  for (size_t p : at) b[p + 1] = 9;
  const std::string storedTarget = std::string("\x13\x00", 2) + seededBytes("target", 19);
  size_t t = b.find("PLACEHOLDER-TARGET-20");
  ASSERT_NE(t, std::string::npos);
  b.replace(t, 21, storedTarget);
  writeFile(img, b);
  for (const std::string& p : {dir, file, link}) {
    std::string flags = p == link ? "0x800" : "0x80800";  // encrypt (+ extents)
    r = peer({"debugfs", "-w", "-R", "set_inode_field /" + p + " flags " + flags, img.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  r = peer({"e2fsck", "-fn", img.string()});
  ASSERT_EQ(r.exitCode, 0) << "the fixture is not a sound encrypted image\n" << r.out;

  const fs::path out = d / "out";
  r = run({binTool("Vellicor.exe").string(), img.string(), out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Vellicor.exe: warning: " + img.string() +
                       ": holds encrypted entries (fscrypt, e.g. /secret); without their keys, their names, "
                       "contents and link targets are extracted as stored (encrypted), and their encryption "
                       "contexts are kept in .brelvane-fsmeta\n");
  EXPECT_TRUE(readFile(out / file) == cipher);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / link)))
      << "a target with NUL bytes cannot be a host symlink";
  auto meta = entries(out);
  for (const std::string& p : {dir, file, link}) {
    ASSERT_TRUE(meta.count(p)) << p;
    ASSERT_EQ(meta[p].xattrs.size(), 1u) << p;
    EXPECT_EQ(meta[p].xattrs[0].first, "encryption.c") << p;
    EXPECT_EQ(meta[p].xattrs[0].second, context) << p;
  }
  EXPECT_EQ(meta[link].type, 'l');
  EXPECT_EQ(meta[link].linkTarget, storedTarget);
  EXPECT_TRUE(meta["plain.txt"].xattrs.empty());

  // Repacked, the contexts are back in name index 9 and read back the same.
  const fs::path again = d / "again.img";
  r = run({binTool("make_ext4fs.exe").string(), "-l", "16M", again.string(), out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(contextEntries(readFile(again), 9, uint32_t(context.size())).size(), 3u);
  r = peer({"e2fsck", "-fn", again.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = run({binTool("Vellicor.exe").string(), again.string(), (d / "out2").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto meta2 = entries(d / "out2");
  for (const std::string& p : {dir, file, link}) EXPECT_EQ(meta2[p].xattrs, meta[p].xattrs) << p;
  EXPECT_EQ(meta2[link].linkTarget, storedTarget);
  EXPECT_TRUE(readFile(d / "out2" / file) == cipher);
}

}  // namespace
