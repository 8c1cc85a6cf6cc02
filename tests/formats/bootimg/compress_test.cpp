// Ramdisk compressions against the command-line tools: ours decompresses what they make,
// they decompress what ours makes, and the format is told by magic bytes.
#include <gtest/gtest.h>

#include "formats/bootimg/compress.h"
#include "formats/io/error.h"
#include "support.h"

using namespace brelvane;
using namespace brelvane::bootimg;
using namespace testsupport;

namespace {

// Compressible but not trivial: text runs and random blocks.
std::string sampleData() {
  // Forty rounds of 3000 equal letters and 2000 seeded bytes give 200,000 bytes in all. The letter
  // wraps after 26 rounds, so round 26 uses 'a' again.
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += std::string(3000, static_cast<char>('a' + i % 26));
    s += seededBytes("block" + std::to_string(i), 2000);
  }
  return s;
}

struct Peer {
  // The commands name their files relative to the folder they run in, so "in", "in.out" and "ours"
  // must match the names the test writes and reads there.
  Compression c;
  std::vector<std::string> compressCmd;    // reads "in", writes "in.out"
  std::vector<std::string> decompressCmd;  // reads "ours", writes to stdout
};

std::vector<Peer> peers() {
  // gzip, xz and lzma write to stdout with -c, and the redirection into in.out needs a shell,
  // while lz4 takes the output name as an argument. The -l flag selects the legacy frame, which
  // has its own magic. xz gets --check=crc32 because its default check is CRC64.
  return {
      {Compression::Gzip, {"sh", "-c", "gzip -n -9 -c in > in.out"}, {"gzip", "-dc", "ours"}},
      {Compression::Lz4Legacy, {"lz4", "-q", "-l", "-12", "in", "in.out"}, {"lz4", "-dc", "ours"}},
      {Compression::Lz4Frame, {"lz4", "-q", "-9", "in", "in.out"}, {"lz4", "-dc", "ours"}},
      {Compression::Xz, {"sh", "-c", "xz --check=crc32 -c in > in.out"}, {"xz", "-dc", "ours"}},
      {Compression::Lzma, {"sh", "-c", "lzma -c in > in.out"}, {"lzma", "-dc", "ours"}},
  };
}

std::string decompressBytes(Compression c, const std::string& s) {
  return decompress("test", c, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

TEST(Compress, EachFormatAgainstItsPeerBothWays) {
  const std::string data = sampleData();
  for (const Peer& p : peers()) {
    SCOPED_TRACE(compressionName(p.c));
    REQUIRE_PEER(p.decompressCmd[0]);
    // A fresh folder for each peer keeps one tool's in.out from being read as the next tool's
    // output.
    TempDir t;
    writeFile(t / "in", data);
    ASSERT_EQ(run(p.compressCmd, t.path()).exitCode, 0);
    std::string theirs = readFile(t / "in.out");
    EXPECT_EQ(detect(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()), p.c);
    EXPECT_EQ(decompressBytes(p.c, theirs), data);

    std::string ours = compress("test", p.c, data);
    EXPECT_EQ(detect(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()), p.c);
    writeFile(t / "ours", ours);
    auto r = run(p.decompressCmd, t.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The comparison is done inside EXPECT_TRUE so that a mismatch does not print both
    // 200,000-byte strings.
    EXPECT_TRUE(r.out == data) << "peer output differs";
    EXPECT_EQ(decompressBytes(p.c, ours), data);
  }
}

TEST(Compress, XzUsesCrc32AsKernelsRequire) {
  REQUIRE_PEER("xz");
  TempDir t;
  writeFile(t / "ours.xz", compress("test", Compression::Xz, sampleData()));
  // The verbose listing names the integrity check, so a peer tool confirms it independently of our
  // own decoder.
  auto r = run({"xz", "--robot", "-lv", "ours.xz"}, t.path());
  EXPECT_NE(r.out.find("CRC32"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CRC64"), std::string::npos) << r.out;
}

TEST(Compress, PaddingAndTheKernelsSizeTrailerAreAccepted) {
  const std::string data = sampleData();
  // Zero bytes after the stream stand for padding and must not be taken for another gzip member.
  std::string gz = compress("t", Compression::Gzip, data) + std::string(100, '\0');
  EXPECT_EQ(decompressBytes(Compression::Gzip, gz), data);
  std::string lz = compress("t", Compression::Lz4Legacy, data);
  uint32_t n = static_cast<uint32_t>(data.size());
  // The size goes lowest byte first: 200,000 is 0x00030D40, so the bytes added are 40 0D 03 00. A
  // reader that took them for a block length would fail here.
  std::string withSize = lz + std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  EXPECT_EQ(decompressBytes(Compression::Lz4Legacy, withSize), data);
  // Gzip allows several members in a row, and the output is their contents joined, so stopping
  // after the first would return just "ab".
  EXPECT_EQ(decompressBytes(Compression::Gzip,
                            compress("t", Compression::Gzip, "ab") + compress("t", Compression::Gzip, "cd")),
            "abcd");
}

TEST(CompressHostile, DamagedStreamsAreRefused) {
  const std::string data = sampleData();
  for (Compression c : {Compression::Gzip, Compression::Lz4Legacy, Compression::Lz4Frame, Compression::Xz,
                        Compression::Lzma}) {
    SCOPED_TRACE(compressionName(c));
    std::string good = compress("t", c, data);
    std::string truncated = good.substr(0, good.size() / 2);
    std::string flipped = good;
    // The first 20 bytes stay intact, so the magic still matches and the damage is met further in.
    // XOR with a nonzero value changes each byte it touches.
    for (size_t i = 20; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    // Unlike the zero padding accepted above, nonzero bytes after the stream must not be silently
    // ignored.
    std::string trailing = good + "garbage!";
    for (const std::string* bad : {&truncated, &flipped, &trailing}) {
      try {
        std::string out = decompressBytes(c, *bad);
        // A flip may still decode for formats without checksums; it must not come out whole.
        EXPECT_NE(out, data);
      } catch (const FormatError& e) {
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the name given to decompress.
        EXPECT_EQ(std::string(e.what()).rfind("test", 0), 0u);
      }
    }
  }
}

TEST(Compress, MagicBytesOnlyDecideTheFormat) {
  auto d = [](const std::string& s, std::string* name = nullptr) {
    return detect(reinterpret_cast<const uint8_t*>(s.data()), s.size(), name);
  };
  // Both are cpio magics, the plain one and the one with checksums: a ramdisk that is not
  // compressed at all.
  EXPECT_EQ(d("070701..."), Compression::None);
  EXPECT_EQ(d("070702..."), Compression::None);
  std::string name;
  // A hex escape runs on while hex digits follow, and the dots end the last one at \xfd.
  EXPECT_EQ(d("\x28\xb5\x2f\xfd....", &name), Compression::Unsupported);
  EXPECT_EQ(name, "zstd");
  EXPECT_EQ(d("BZh91AY", &name), Compression::Unsupported);
  EXPECT_EQ(name, "bzip2");
  EXPECT_EQ(d("\x1f", &name), Compression::Unsupported);  // too short for any magic
}
