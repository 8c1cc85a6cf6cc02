// The sparse writers and the expanded-image reader, checked against each other and against
// Debian's libsparse tools.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/io/error.h"
#include "formats/sparse/block_writer.h"
#include "formats/sparse/sparse_source.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

constexpr uint32_t kBs = 4096;

// A small image exercising every writer call: data with zero blocks inside, fills of zero and
// of a pattern, gaps, and a tail never mentioned.
void feed(BlockImageWriter& w) {
  std::string a = seededBytes("a", 5 * kBs);
  std::memset(a.data() + 2 * kBs, 0, kBs);
  w.write(0, a.data(), 5);
  w.fill(5, 0xdeadbeef, 3);
  w.fill(8, 0, 2);
  std::string b = seededBytes("b", 4 * kBs);
  w.write(20, b.data(), 4);
  w.write(24, b.data(), 1);
  w.fill(30, 0x01020304, 1);
  w.finish();
}

std::string expected() {
  std::string img(40 * kBs, '\0');
  std::string a = seededBytes("a", 5 * kBs);
  std::memset(a.data() + 2 * kBs, 0, kBs);
  img.replace(0, a.size(), a);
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
  for (uint64_t off : {0ull, 4095ull, 5ull * kBs - 3, 8ull * kBs - 1, 19ull * kBs + 7}) {
    std::string part(3 * kBs + 5, '\0');
    src->read(off, part.data(), part.size());
    EXPECT_EQ(part, exp.substr(off, part.size())) << off;
  }
}

TEST(SparseWriter, DebianSimg2imgExpandsOurSparseOutput) {
  if (!havePeer("simg2img")) GTEST_SKIP() << "simg2img not installed";
  TempDir t;
  auto sp = makeSparseImageWriter(t / "sparse.img", kBs, 40);
  feed(*sp);
  auto r = run({"simg2img", (t / "sparse.img").string(), (t / "out.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out.img"), expected());
}

TEST(SparseWriter, OutputVanishesWithoutFinish) {
  TempDir t;
  {
    auto w = makeSparseImageWriter(t / "s.img", kBs, 10);
    std::string d = seededBytes("d", kBs);
    w->write(2, d.data(), 1);
    EXPECT_THROW(w->write(1, d.data(), 1), FormatError);  // out of order
    EXPECT_THROW(w->write(9, d.data(), 2), FormatError);  // past the end
  }
  EXPECT_FALSE(fs::exists(t / "s.img"));
}

}  // namespace
