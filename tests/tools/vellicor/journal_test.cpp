// Vellicor.exe on images whose journal still holds committed transactions, written with
// debugfs's journal commands: the extraction must equal the tree that e2fsck -fy leaves
// after replaying them, and the image itself must stay as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

using namespace testsupport;

namespace {

RunResult peer(const std::vector<std::string>& argv) {
  std::vector<std::string> a = argv;
  a[0] = peerPath(a[0]);
  return run(a);
}

std::string debugfsOut(const fs::path& img, const std::string& cmd) {
  return peer({"debugfs", "-R", cmd, img.string()}).out;
}

// debugfs -w -f SCRIPT: the journal commands are only reachable from a command file.
void debugfsScript(const fs::path& img, const fs::path& dir, const std::string& script) {
  writeFile(dir / "script", script);
  RunResult r = peer({"debugfs", "-w", "-f", (dir / "script").string(), img.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.err.find("rror"), std::string::npos) << script << r.err;
}

uint64_t bmap(const fs::path& img, const std::string& what) {
  return std::stoull(debugfsOut(img, "bmap " + what + " 0"));
}

// crc32c as jbd2 chains it (no final inversion).
uint32_t crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
  }
  return crc;
}

void putBe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// Turns on journal checksums (0x8 = v2, 0x10 = v3) in the journal superblock, as a kernel
// mounting with journal checksums does; debugfs then writes checksummed blocks.
void setJournalChecksum(const fs::path& img, uint32_t feature, uint32_t blockSize) {
  const uint64_t at = bmap(img, "<8>") * blockSize;
  std::string b = readFile(img);
  std::string sb = b.substr(at, 1024);
  uint32_t incompat = uint32_t(uint8_t(sb[0x28])) << 24 | uint32_t(uint8_t(sb[0x29])) << 16 |
                      uint32_t(uint8_t(sb[0x2A])) << 8 | uint8_t(sb[0x2B]);
  putBe32(sb, 0x28, incompat | feature);
  sb[0x50] = 4;  // crc32c
  putBe32(sb, 0xFC, 0);
  putBe32(sb, 0xFC, crc32c(~0u, reinterpret_cast<const uint8_t*>(sb.data()), 1024));
  b.replace(at, 1024, sb);
  writeFile(img, b);
}

std::string list(const std::vector<uint64_t>& blocks) {
  std::string s;
  for (uint64_t b : blocks) s += (s.empty() ? "" : ",") + std::to_string(b);
  return s;
}

// Both trees hold the same entries with the same types, contents and link targets.
void sameTree(const fs::path& want, const fs::path& got, const std::string& label) {
  size_t n = 0;
  for (const fs::path& side : {want, got}) {
    const fs::path& other = side == want ? got : want;
    for (auto it = fs::recursive_directory_iterator(side); it != fs::end(it); ++it) {
      fs::path rel = it->path().lexically_relative(side);
      if (rel.string() == ".brelvane-fsmeta") continue;
      auto st = fs::symlink_status(it->path()), ot = fs::symlink_status(other / rel);
      ASSERT_EQ(int(ot.type()), int(st.type())) << label << ": " << rel << " in " << side;
      if (fs::is_symlink(st)) {
        EXPECT_EQ(fs::read_symlink(other / rel), fs::read_symlink(it->path())) << rel;
      }
      if (fs::is_regular_file(st)) {
        EXPECT_TRUE(readFile(other / rel) == readFile(it->path())) << label << ": " << rel;
      }
      ++n;
    }
  }
  EXPECT_GT(n, 20u) << label;
}

struct JournalCase {
  const char* label;
  const char* options;  // mke2fs
  uint32_t checksum;    // journal checksum feature to turn on, 0 for none
  uint32_t blockSize;
};

TEST(VellicorJournal, ReplaysCommittedTransactionsAsE2fsckDoes) {
  const JournalCase cases[] = {
      {"32-bit, no checksums", "^64bit,^metadata_csum", 0, 4096},
      {"64-bit, checksum v3", "64bit,metadata_csum", 0x10, 4096},
      {"32-bit, checksum v3", "^64bit,metadata_csum", 0x10, 4096},
      {"64-bit, checksum v2", "64bit,^metadata_csum", 0x8, 4096},
      {"32-bit, checksum v2, 1 KiB blocks", "^64bit,^metadata_csum", 0x8, 1024},
  };
  for (const JournalCase& c : cases) {
    TempDir d;
    const fs::path tree = d / "tree", a = d / "a.img", b = d / "b.img";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "etc");
    for (int i = 0; i < 12; ++i)
      writeFile(tree / "bin" / ("f" + std::to_string(i)), seededBytes("f" + std::to_string(i), 9000));
    writeFile(tree / "etc" / "old", "removed by the journal\n");
    RunResult r = peer({"mke2fs", "-F", "-q", "-t", "ext4", "-O", c.options, "-b",
                        std::to_string(c.blockSize), "-d", tree.string(), a.string(), "32M"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (c.checksum) setJournalChecksum(a, c.checksum, c.blockSize);

    // The changes a running system made: done on a copy without the journal, then logged
    // into the original's journal block by block. One file starts with the journal's magic
    // number, so its copy is escaped.
    fs::copy_file(a, b);
    writeFile(d / "magic", std::string("\xC0\x3B\x39\x98", 4) + seededBytes("m", 5000));
    writeFile(d / "big", seededBytes("big", 70000));
    debugfsScript(b, d.path(),
                  "mkdir newdir\nwrite " + (d / "magic").string() + " newdir/magic\nwrite " +
                      (d / "big").string() +
                      " newdir/big\nrm etc/old\nsymlink newdir/ln /bin/f1\nmkdir newdir/sub\n");
    const std::string before = readFile(a), after = readFile(b);
    std::vector<uint64_t> changed;
    for (uint64_t i = 0; i * c.blockSize < before.size(); ++i)
      if (before.compare(i * c.blockSize, c.blockSize, after, i * c.blockSize, c.blockSize) != 0)
        changed.push_back(i);
    ASSERT_GT(changed.size(), 6u) << c.label;
    const size_t half = changed.size() / 2;
    const std::vector<uint64_t> first(changed.begin(), changed.begin() + half),
        second(changed.begin() + half, changed.end());
    auto data = [&](const std::vector<uint64_t>& blocks, const std::string& name) {
      std::string s;
      for (uint64_t blk : blocks) s += after.substr(blk * c.blockSize, c.blockSize);
      writeFile(d / name, s);
      return (d / name).string();
    };
    // A stale copy of a file's block that a later transaction revokes, and a transaction
    // that never committed: neither may show. (debugfs leaves a transaction that both
    // logs and revokes blocks without its commit, so the revoke has its own.)
    const uint64_t revoked = bmap(a, "/bin/f2"), uncommitted = bmap(a, "/bin/f3");
    writeFile(d / "garbage", std::string(c.blockSize, 'G'));
    debugfsScript(a, d.path(),
                  "jo\njw -b " + std::to_string(revoked) + " " + (d / "garbage").string() + "\njw -b " +
                      list(first) + " " + data(first, "t2") + "\njw -b " + list(second) + " " +
                      data(second, "t3") + "\njw -r " + std::to_string(revoked) + "\njw -b " +
                      std::to_string(uncommitted) + " -c " + (d / "garbage").string() + "\njc\n");
    ASSERT_NE(debugfsOut(a, "logdump").find("commit block"), std::string::npos);

    // What a mount shows: e2fsck replays the journal of a copy, debugfs dumps the tree.
    fs::copy_file(a, d / "fixed.img");
    r = peer({"e2fsck", "-fy", (d / "fixed.img").string()});
    ASSERT_LE(r.exitCode, 1) << r.out << r.err;
    ASSERT_NE(r.out.find("recovering journal"), std::string::npos) << r.out;
    fs::create_directories(d / "want");
    peer({"debugfs", "-R", "rdump / " + (d / "want").string(), (d / "fixed.img").string()});
    ASSERT_TRUE(fs::exists(d / "want" / "newdir" / "magic")) << c.label;

    const std::string image = readFile(a);
    r = run({binTool("Vellicor.exe").string(), a.string(), (d / "got").string()});
    EXPECT_EQ(r.exitCode, 0) << c.label << "\n" << r.err;
    EXPECT_NE(r.err.find("Vellicor.exe: warning: " + a.string() +
                         ": the file system was not cleanly unmounted; 4 transactions from its journal ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" blocks) are applied in memory, as a mount would; the image is not changed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("needs_recovery"), std::string::npos) << r.out;
    sameTree(d / "want", d / "got", c.label);
    for (const char* f : {"bin/f2", "bin/f3"})
      EXPECT_TRUE(readFile(d / "got" / f) == readFile(tree / f)) << f;
    EXPECT_TRUE(readFile(a) == image) << "the image was written";
  }
}

}  // namespace
