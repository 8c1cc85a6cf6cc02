// The sparse writers and the expanded-image reader, checked against each other and against
// Debian's libsparse tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <vector>

#include "formats/io/error.h"
#include "formats/io/space.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/output_size.h"
#include "formats/sparse/sparse_image.h"
#include "formats/sparse/sparse_source.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

// Sends one 40-block image through the raw, sparse and memory writers and compares the result with
// expected(), which is built without them. feed(), feedHeadLast() and expected() describe that
// same image and must change together. Writers take blocks in ascending order, apart from a
// reserved head, and keep their output only after finish(). Size estimates are held against what
// the writers really take on disk. Sparse files built by hand from header() and chunks() then test
// the reader on overlapping pieces, checksums and damage.
constexpr uint32_t kBs = 4096;

// A small image exercising every writer call: data with zero blocks inside, fills of zero and
// of a pattern, gaps, and a tail never mentioned.
void feed(BlockImageWriter& w) {
  std::string a = seededBytes("a", 5 * kBs);
  // Block 2 turns to zeros in the middle of a data run; however a writer stores it, it must read
  // back as zeros.
  std::memset(a.data() + 2 * kBs, 0, kBs);
  w.write(0, a.data(), 5);
  // The arguments are first block, value, count: this covers blocks 5 to 7.
  w.fill(5, 0xdeadbeef, 3);
  w.fill(8, 0, 2);
  std::string b = seededBytes("b", 4 * kBs);
  // Blocks 10 to 19 are skipped, and must read as zeros.
  w.write(20, b.data(), 4);
  // Touches the run before it on disk but repeats the first block of b, so joining the two runs
  // must not simply read on in the source buffer.
  w.write(24, b.data(), 1);
  w.fill(30, 0x01020304, 1);
  w.finish();
}

std::string expected() {
  // Starting from zeros settles the gaps, the zero fill at 8 and the tail after block 30; only the
  // other blocks are set below.
  std::string img(40 * kBs, '\0');
  std::string a = seededBytes("a", 5 * kBs);
  std::memset(a.data() + 2 * kBs, 0, kBs);
  img.replace(0, a.size(), a);
  // The fill value is stored little-endian, so 0xdeadbeef repeats as ef be ad de.
  for (size_t i = 5 * kBs; i < 8 * kBs; i += 4) std::memcpy(&img[i], "\xef\xbe\xad\xde", 4);
  std::string b = seededBytes("b", 4 * kBs);
  img.replace(20 * kBs, b.size(), b);
  img.replace(24 * kBs, kBs, b.substr(0, kBs));
  for (size_t i = 30 * kBs; i < 31 * kBs; i += 4) std::memcpy(&img[i], "\x04\x03\x02\x01", 4);
  return img;
}

std::string readAll(const ByteSource& s) {
  std::string out(s.size(), '\0');
  s.read(0, out.data(), out.size());
  return out;
}

TEST(SparseWriter, RawAndSparseOutputsExpandToTheSameImage) {
  TempDir t;
  auto raw = makeRawImageWriter(t / "raw.img", kBs, 40);
  feed(*raw);
  auto sp = makeSparseImageWriter(t / "sparse.img", kBs, 40);
  feed(*sp);
  EXPECT_EQ(readFile(t / "raw.img"), expected());
  auto src = openImage((t / "sparse.img").string());
  EXPECT_EQ(readAll(*src), expected());
  // Unaligned reads across extent borders.
  std::string exp = expected();
  // Each read is 12293 bytes long. The one at 5 * kBs - 3 = 20477 ends at 32770: three bytes of
  // data, the whole three-block pattern, then two bytes of the zero fill.
  for (uint64_t off : {0ull, 4095ull, 5ull * kBs - 3, 8ull * kBs - 1, 19ull * kBs + 7}) {
    std::string part(3 * kBs + 5, '\0');
    src->read(off, part.data(), part.size());
    EXPECT_EQ(part, exp.substr(off, part.size())) << off;
  }
}

TEST(SparseWriter, DebianSimg2imgExpandsOurSparseOutput) {
  REQUIRE_PEER("simg2img");
  TempDir t;
  auto sp = makeSparseImageWriter(t / "sparse.img", kBs, 40);
  feed(*sp);
  // An independent reader: a mistake shared by this program's own writer and reader would cancel
  // out in the test above, but not here.
  auto r = run({"simg2img", (t / "sparse.img").string(), (t / "out.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out.img"), expected());
}

TEST(SparseWriter, OutputVanishesWithoutFinish) {
  TempDir t;
  {
    // The inner scope destroys the writer before the file is looked for; without finish() the
    // destructor is the last chance to remove it.
    auto w = makeSparseImageWriter(t / "s.img", kBs, 10);
    std::string d = seededBytes("d", kBs);
    w->write(2, d.data(), 1);
    EXPECT_THROW(w->write(1, d.data(), 1), FormatError);  // out of order
    // Block 9 is the last of 10, so a count of 2 runs one block over.
    EXPECT_THROW(w->write(9, d.data(), 2), FormatError);  // past the end
  }
  EXPECT_FALSE(fs::exists(t / "s.img"));
}

// The same image as feed()'s, its first two blocks reserved and given last, to writers made
// for a larger image and told its size at the end (as an image whose head describes the rest).
void feedHeadLast(BlockImageWriter& w) {
  std::string a = seededBytes("a", 5 * kBs);
  std::memset(a.data() + 2 * kBs, 0, kBs);
  // Holds back blocks 0 and 1, so ordinary writing starts at block 2, with the source pointer
  // moved on by the same two blocks.
  w.reserve(0, 2);
  w.write(2, a.data() + 2 * kBs, 3);
  w.fill(5, 0xdeadbeef, 3);
  w.fill(8, 0, 2);
  std::string b = seededBytes("b", 4 * kBs);
  w.write(20, b.data(), 4);
  w.write(24, b.data(), 1);
  w.fill(30, 0x01020304, 1);
  // Supplies exactly the two reserved blocks, from the start of a. This has to come before
  // finish(), which refuses a reservation left open.
  w.writeReserved(a.data());
  // Shrinks the image from the 100 blocks it was made for to 40, which still covers the last block
  // written, 30.
  w.setTotalBlocks(40);
  w.finish();
}

TEST(SparseWriter, ReservedHeadAndLateSizeGiveTheSameImage) {
  REQUIRE_PEER("simg2img");
  TempDir t;
  // The temporary writer is destroyed at the end of this statement, before the file is read.
  feedHeadLast(*makeRawImageWriter(t / "raw.img", kBs, 100));
  EXPECT_EQ(readFile(t / "raw.img"), expected());
  feedHeadLast(*makeSparseImageWriter(t / "sparse.img", kBs, 100));
  auto r = run({"simg2img", (t / "sparse.img").string(), (t / "out.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out.img"), expected());
  std::vector<uint8_t> mem;
  feedHeadLast(*makeMemoryImageWriter(mem, kBs, 100));
  // Compared inside EXPECT_TRUE, so a failure does not print 160 KiB of binary.
  EXPECT_TRUE(std::string(mem.begin(), mem.end()) == expected());
}

TEST(SparseWriter, ReservedBlocksNeverWrittenLeaveNoOutput) {
  TempDir t;
  for (bool sparse : {false, true}) {
    const fs::path out = t / (sparse ? "s.img" : "r.img");
    {
      auto w = sparse ? makeSparseImageWriter(out, kBs, 10) : makeRawImageWriter(out, kBs, 10);
      std::string d = seededBytes("d", kBs);
      w->reserve(0, 1);
      w->write(1, d.data(), 1);
      // Block 1 is already written, so the image needs at least 2 blocks.
      EXPECT_THROW(w->setTotalBlocks(1), FormatError);   // below what was written
      EXPECT_THROW(w->setTotalBlocks(11), FormatError);  // above what it was made for
      // Block 0 was reserved but not supplied; finishing now would leave a hole where the head
      // belongs.
      EXPECT_THROW(w->finish(), FormatError);
    }
    EXPECT_FALSE(fs::exists(out)) << out;
  }
}

// Writers fed SPANS: data spans get seeded bytes with every third block zero.
void feedSpans(BlockImageWriter& w, const std::vector<BlockSpan>& spans, uint32_t bs) {
  for (const BlockSpan& sp : spans) {
    if (sp.fill) {
      w.fill(sp.first, sp.value, sp.count);
      continue;
    }
    // The seed includes the first block number, so spans hold different bytes and a mix-up would
    // show.
    std::string d = seededBytes("span" + std::to_string(sp.first), size_t(sp.count) * bs);
    // Zeroes blocks 2, 5, 8 and so on: a span of 700 blocks gets 233 zero blocks, one of 2 gets
    // none.
    for (uint64_t i = 2; i < sp.count; i += 3) std::memset(d.data() + i * bs, 0, bs);
    w.write(sp.first, d.data(), sp.count);
  }
  w.finish();
}

// The output's size known before writing must never be below what the writers then take
// on disk (or the free-space check lets a full disk cut the output), nor far above it.
TEST(OutputSize, EstimatesBoundWhatTheWritersTake) {
  struct Case {
    const char* name;
    uint32_t bs;
    uint64_t total;
    std::vector<BlockSpan> spans;
  };
  const std::vector<Case> cases = {
      {"every call",
       4096,
       40,
       {{0, 5}, {5, 3, true, 0xdeadbeef}, {8, 2, true, 0}, {20, 4}, {24, 1}, {30, 1, true, 7}}},
      {"1K blocks apart", 1024, 9000, {{1, 1}, {3, 2}, {9, 1}, {4000, 3, true, 7}, {8191, 1}}},
      {"a long run", 4096, 2000, {{0, 1}, {1, 700}, {1500, 10, true, 0}, {1600, 33}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    struct statvfs vfs {};
    // f_frsize is the unit in which the file system hands out space; 1 KiB blocks far apart can
    // each take a whole unit.
    ASSERT_EQ(statvfs(t.path().c_str(), &vfs), 0);
    auto raw = makeRawImageWriter(t / "raw.img", c.bs, c.total);
    feedSpans(*raw, c.spans, c.bs);
    auto sp = makeSparseImageWriter(t / "sparse.img", c.bs, c.total);
    feedSpans(*sp, c.spans, c.bs);
    struct stat rawSt {
    }, sparseSt{};
    ASSERT_EQ(stat((t / "raw.img").c_str(), &rawSt), 0);
    ASSERT_EQ(stat((t / "sparse.img").c_str(), &sparseSt), 0);

    // Sums what the raw estimate may reach: the bytes of each span that is not a zero fill, plus
    // two file system units for its partly used ends. Zero fills count for nothing.
    uint64_t written = 0, blocks = 0;
    for (const BlockSpan& s : c.spans)
      if (!s.fill || s.value) written += s.count * c.bs + 2 * vfs.f_frsize, blocks += s.count;
    const uint64_t rawBound = rawImageDiskBytes(c.spans, c.bs, vfs.f_frsize);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    EXPECT_LE(uint64_t(rawSt.st_blocks) * 512, rawBound);
    EXPECT_LE(rawBound, written);
    // The estimate sees spans, not contents, so it cannot know which data blocks are zero. The
    // upper limit therefore allows one block in three, plus 16 bytes for each block and span. In
    // the first case, with 14 blocks and 6 spans, that is 16 * 22 = 352 bytes plus 5 * 4096.
    const uint64_t sparseBound = sparseImageFileBytes(c.spans, c.bs);
    EXPECT_LE(uint64_t(sparseSt.st_size), sparseBound);
    EXPECT_LE(sparseBound,
              uint64_t(sparseSt.st_size) + 16 * (blocks + c.spans.size() + 2) + c.bs * (blocks / 3 + 1));
  }
}

TEST(OutputSize, RefusedOnlyWhenTheTargetHasTooLittleRoom) {
  struct Case {
    uint64_t needed, free;
    bool refused;
  };
  // Needing exactly what is free is accepted, 4096 in 4096; one byte more is refused.
  const Case cases[] = {
      {0, 0, false}, {4096, 4096, false}, {4097, 4096, true}, {uint64_t(1) << 40, 1 << 30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " in " + std::to_string(c.free));
    try {
      requireFreeSpace("/out/system.img", c.needed, c.free);
      // Reached only when nothing was thrown, so each case checks both outcomes.
      EXPECT_FALSE(c.refused);
    } catch (const FormatError& e) {
      EXPECT_TRUE(c.refused);
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("/out/system.img: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(std::to_string(c.needed) + " bytes"), std::string::npos) << msg;
      EXPECT_NE(msg.find(std::to_string(c.free) + " bytes free"), std::string::npos) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
  }
}

}  // namespace

// Hand-built sparse files for the reader's validation.
namespace {

// Block count, data and size field are set separately, so a test can make them contradict each
// other.
struct Chunk {
  uint16_t type;
  uint32_t blocks;
  std::string data;
  int64_t totalSzDelta = 0;  // added to the correct total_sz
};

// Fields go to fixed offsets in host byte order, which matches the format on a little-endian
// machine. The last field ends at byte 24, so hdrSz must not be smaller; bytes not set here stay
// zero.
std::string header(uint32_t bs, uint32_t totalBlocks, uint32_t chunks, uint16_t hdrSz = 28,
                   uint16_t chunkHdrSz = 12, uint32_t magic = 0xed26ff3a, uint16_t major = 1) {
  std::string h(hdrSz, '\0');
  auto put16 = [&](size_t o, uint16_t v) { std::memcpy(&h[o], &v, 2); };
  auto put32 = [&](size_t o, uint32_t v) { std::memcpy(&h[o], &v, 4); };
  put32(0, magic);
  put16(4, major);
  put16(8, hdrSz);
  put16(10, chunkHdrSz);
  put32(12, bs);
  put32(16, totalBlocks);
  put32(20, chunks);
  return h;
}

std::string chunks(const std::vector<Chunk>& cs, uint16_t chunkHdrSz = 12) {
  std::string out;
  for (const auto& c : cs) {
    std::string h(chunkHdrSz, '\0');
    // A delta of -4100 on a 4096-byte chunk gives 12 + 4096 - 4100 = 8, less than the header
    // itself.
    uint32_t total = static_cast<uint32_t>(chunkHdrSz + c.data.size() + c.totalSzDelta);
    std::memcpy(&h[0], &c.type, 2);
    std::memcpy(&h[4], &c.blocks, 4);
    std::memcpy(&h[8], &total, 4);
    out += h + c.data;
  }
  return out;
}

std::string le32(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

std::string expand(const std::string& bytes) {
  TempDir t;
  writeFile(t / "x.simg", bytes);
  return readAll(*openImage((t / "x.simg").string()));
}

}  // namespace

TEST(SparseReader, LongerHeadersAndOddBlockSizesRead) {
  // Newer minor versions may add header bytes; any multiple of 4 is a valid block size.
  std::string d = seededBytes("d", 2 * 12);
  // Five blocks of 12 bytes: two raw, one don't-care, two filled. The 32 and 16 byte headers make
  // the reader step by the stated sizes, not by 28 and 12.
  std::string img =
      header(12, 5, 3, 32, 16) + chunks({{0xcac1, 2, d}, {0xcac3, 1, ""}, {0xcac2, 2, le32(0x44332211)}}, 16);
  std::string want = d + std::string(12, '\0');
  // Two 12-byte blocks of fill are six copies of the 4-byte value.
  for (int i = 0; i < 6; ++i) want += "\x11\x22\x33\x44";
  EXPECT_EQ(expand(img), want);
}

// A later piece's chunks replace what earlier pieces hold where they overlap: a raw extent
// it lands inside is cut in two, and the part after it still reads its own bytes.
TEST(SparseReader, LaterPiecesCutEarlierExtents) {
  TempDir t;
  const std::string a = seededBytes("a", 6 * 4096), b = seededBytes("b", 2 * 4096);
  const std::string fill(4096, '\x5a');
  writeFile(t / "1.simg", header(4096, 6, 1) + chunks({{0xcac1, 6, a}}));
  writeFile(t / "2.simg",
            header(4096, 6, 4) +
                chunks({{0xcac3, 1, ""}, {0xcac1, 2, b}, {0xcac3, 2, ""}, {0xcac2, 1, le32(0x5a5a5a5a)}}));
  // Don't-care chunks in the second piece leave the first piece's bytes alone: block 0 and blocks
  // 3 and 4 come from a, blocks 1 and 2 from b, and block 5 from the fill.
  const std::string want = a.substr(0, 4096) + b + a.substr(3 * 4096, 2 * 4096) + fill;
  EXPECT_EQ(readAll(*openImage(std::vector<std::string>{t / "1.simg", t / "2.simg"})), want);
  // The other way round the first piece covers everything.
  EXPECT_EQ(readAll(*openImage(std::vector<std::string>{t / "2.simg", t / "1.simg"})), a);
}

TEST(SparseReader, Crc32ChunksAreVerified) {
  TempDir t;
  std::string d = seededBytes("c", 4096);
  std::string image = d + std::string(4096, '\0');
  uint32_t good = 0;
  {
    // CRC32 over the expanded bytes so far, don't-care counted as zeros (zlib's crc32).
    uint32_t c = 0xffffffff;
    for (unsigned char ch : image) {
      c ^= ch;
      // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    good = ~c;
  }
  auto make = [&](uint32_t crc) {
    // The checksum chunk covers no blocks of its own, so the header says 2 blocks but 3 chunks.
    return header(4096, 2, 3) + chunks({{0xcac1, 1, d}, {0xcac3, 1, ""}, {0xcac4, 0, le32(crc)}});
  };
  writeFile(t / "good.simg", make(good));
  writeFile(t / "bad.simg", make(good ^ 1));
  SparseImage({(t / "good.simg").string()}).verifyChecksums();  // a mismatch throws
  EXPECT_EQ(expand(make(good)), image);
  try {
    SparseImage({(t / "bad.simg").string()}).verifyChecksums();
    FAIL() << "bad CRC accepted";
  } catch (const FormatError& e) {
    // Chunks are counted from 0, so the third one is chunk 2.
    EXPECT_NE(std::string(e.what()).find("CRC32 chunk 2"), std::string::npos) << e.what();
  }
}

TEST(SparseReader, DamagedAndHostileHeadersAreRefused) {
  const std::string d = seededBytes("h", 4096);
  // One well-formed raw block of 4096 bytes, for the cases whose fault lies in the header before
  // it.
  const std::string ok = chunks({{0xcac1, 1, d}});
  // The message ties each refusal to its own cause, so a file turned away by some other check
  // fails the test. For example, the delta of 4096 in "chunk past file end" makes the chunk's size
  // agree with its 2 blocks, leaving the short file as the fault.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"short", "\x3a\xff\x26\xed", "too small"},
      {"magic", header(4096, 1, 1, 28, 12, 0x12345678) + ok, "not an Android sparse image"},
      {"major", header(4096, 1, 1, 28, 12, 0xed26ff3a, 2) + ok, "major version 2"},
      {"header size", header(4096, 1, 1, 24) + ok, "header size 24"},
      {"chunk header size", header(4096, 1, 1, 28, 8) + ok, "chunk header size 8"},
      {"block size zero", header(0, 1, 1) + ok, "block size 0"},
      {"block size odd", header(4094, 1, 1) + ok, "block size 4094"},
      {"terabytes claimed", header(1u << 31, 0xffffffff, 1) + chunks({{0xcac3, 0xffffffff, ""}}),
       "more than the limit"},
      {"chunk count beyond file", header(4096, 1, 1000000) + ok, "cannot hold them"},
      {"chunk size below header", header(4096, 1, 1) + chunks({{0xcac1, 1, d, -4100}}),
       "smaller than its header"},
      {"chunk past file end", header(4096, 2, 1) + chunks({{0xcac1, 2, d, 4096}}),
       "past the end of the file"},
      {"raw size mismatch", header(4096, 2, 1) + chunks({{0xcac1, 2, d}}), "expected 8192"},
      {"fill size", header(4096, 1, 1) + chunks({{0xcac2, 1, "abcdef"}}), "expected 4"},
      {"CRC32 size", header(4096, 1, 2) + chunks({{0xcac1, 1, d}, {0xcac4, 0, "abcdef"}}),
       "CRC32 chunk holds 6 data bytes, expected 4"},
      {"don't care with data", header(4096, 1, 1) + chunks({{0xcac3, 1, "abcd"}}), "expected 0"},
      {"past total blocks", header(4096, 1, 2) + chunks({{0xcac1, 1, d}, {0xcac3, 5, ""}}),
       "past the image's 1 blocks"},
      {"too few blocks", header(4096, 3, 1) + ok, "chunks cover 1 blocks"},
      {"unknown chunk", header(4096, 1, 1) + chunks({{0xcac9, 1, d}}), "unknown chunk type 0xcac9"},
  };
  for (const auto& c : cases) {
    try {
      TempDir t;
      writeFile(t / "x.simg", c.bytes);
      // Constructing the image must already throw; no block is read and no checksum asked for.
      SparseImage({(t / "x.simg").string()});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}
