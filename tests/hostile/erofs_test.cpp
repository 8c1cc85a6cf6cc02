// Damaged EROFS images, made by mkfs.erofs and patched where the format puts each field:
// Vellicor.exe names the fault in one line, within bounded time and memory, extracts what
// is intact, and writes nothing outside its folder.
#include <gtest/gtest.h>

#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "sample_tree.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

uint32_t rd32(const std::string& b, uint64_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// A small image of TREE: "keep" (intact), "dir/file" and what the case adds.
struct Erofs {
  fs::path dir, tree, img, out, outside;
  explicit Erofs(const fs::path& d)
      : dir(d),
        tree(d / "tree"),
        img(d / "work" / "system.img"),
        out(d / "work" / "out"),
        outside(d / "outside") {
    fs::create_directories(tree / "dir");
    fs::create_directories(d / "work");
    fs::create_directories(outside);
    writeFile(tree / "keep", "still extracted");
  }
  void make(const std::string& opts) {
    std::vector<std::string> argv =
        withOptions({peerPath("mkfs.erofs"), "--quiet", "-T", "1500000000"}, opts);
    argv.insert(argv.end(), {img.string(), tree.string()});
    RunResult r = run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The node number dump.erofs reports for PATH.
  uint64_t nid(const std::string& path) {
    RunResult r = run({peerPath("dump.erofs"), "--path=" + path, img.string()});
    size_t at = r.out.find("NID: ");
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 5));
  }
  // Byte offset of an inode: the metadata area's block times the block size, plus nid * 32.
  uint64_t inodeAt(uint64_t n) {
    std::string b = readFile(img);
    return uint64_t(rd32(b, 1024 + 40)) * 4096 + n * 32;
  }
  // The first extent's physical start of PATH, from dump.erofs -e.
  uint64_t firstExtent(const std::string& path) {
    RunResult r = run({peerPath("dump.erofs"), "-e", "--path=" + path, img.string()});
    size_t at = r.out.find("   0:");
    EXPECT_NE(at, std::string::npos) << r.out;
    at = r.out.find(':', r.out.find('|', at));
    return std::stoull(r.out.substr(at + 1));
  }
};

struct Case {
  const char* label;
  std::function<void(Erofs&)> make;
  const char* expect;
  bool keepExtracted;  // the intact entries still come out
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::string compressible(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 311) + " of text\n";
  return s.substr(0, n);
}

const Case kCases[] = {
    {"DirectoryLoop",
     [](Erofs& e) {
       fs::create_directories(e.tree / "dir" / "sub");
       writeFile(e.tree / "dir" / "sub" / "loopX", "x");
       e.make("");
       // The file's entry (the third, after "." and "..") now names the folder that holds it.
       uint64_t sub = e.nid("/dir/sub");
       uint64_t in = e.inodeAt(sub);
       std::string b = readFile(e.img);
       ASSERT_EQ((uint8_t(b[in]) >> 1) & 7, 2) << "the folder's entries follow its inode";
       uint32_t icount = uint8_t(b[in + 2]);
       uint64_t data = in + (uint8_t(b[in]) & 1 ? 64 : 32) + (icount ? 12 + (icount - 1) * 4 : 0);
       patchAt(e.img, data + 2 * 12, le64(sub));
     },
     "directory loop", true},
    {"NameWithSlash",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "evil_nameX", "x");
       e.make("");
       patchFirst(e.img, "evil_nameX", "evil/nameX");
     },
     "contains '/'", true},
    {"DuplicateNameOverSymlink",
     [](Erofs& e) {
       fs::create_directories(e.tree / "esc1");
       writeFile(e.tree / "esc1" / "pwned", "x");
       fs::create_symlink(e.outside, e.tree / "esc2");
       e.make("");
       patchFirst(e.img, "esc1", "esc2");
     },
     "names 'esc2' twice", true},
    {"CompressedClusterDamaged",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "text", compressible(200000));
       e.make("-zlz4hc");
       uint64_t at = e.firstExtent("/dir/text");
       patchAt(e.img, at, std::string(4096, '\xF0'));
     },
     "does not decode", true},
    {"CompressedClusterOutside",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "text", compressible(200000));
       e.make("-zlz4 -Elegacy-compress");
       // The first full index record's block address (after 16 bytes of header and padding).
       uint64_t in = e.inodeAt(e.nid("/dir/text"));
       std::string b = readFile(e.img);
       uint32_t icount = uint8_t(b[in + 2]);
       uint64_t base =
           ((in + (uint8_t(b[in]) & 1 ? 64 : 32) + (icount ? 12 + (icount - 1) * 4 : 0) + 7) & ~7ull) + 16;
       patchAt(e.img, base + 4, le32(0x7FFFFFF0));
     },
     "lies outside the image", true},
    {"IndexesPastTheEnd",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "text", compressible(200000));
       e.make("-zlz4 -Eforce-inode-extended");
       patchAt(e.img, e.inodeAt(e.nid("/dir/text")) + 8, le64(uint64_t(1) << 40));
     },
     "indexes", true},
    {"ChunkTablePastTheEnd",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "file", seededBytes("f", 20000));
       e.make("--chunksize=4096 -Eforce-inode-extended");
       patchAt(e.img, e.inodeAt(e.nid("/dir/file")) + 8, le64(uint64_t(1) << 50));
     },
     "chunk table past the end", true},
    {"DataBlocksOutside",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "file", seededBytes("f", 20000));
       e.make("-Eforce-inode-extended -Enoinline_data");
       patchAt(e.img, e.inodeAt(e.nid("/dir/file")) + 16, le32(0x7FFFFFF0));
     },
     "lies outside the image", true},
    {"UnknownFeature",
     [](Erofs& e) {
       e.make("");
       std::string b = readFile(e.img);
       patchAt(e.img, 1024 + 80, le32(rd32(b, 1024 + 80) | 0x80000000u));
     },
     "unknown incompatible feature bits 0x80000000", false},
    {"MicroLzmaImage",
     [](Erofs& e) {
       e.make("");
       std::string b = readFile(e.img);
       patchAt(e.img, 1024 + 80, le32(rd32(b, 1024 + 80) | 0x2));
       patchAt(e.img, 1024 + 84, le16(0x3));
     },
     "MicroLZMA", false},
    {"NotEvenASuperblock",
     [](Erofs& e) {
       e.make("");
       patchAt(e.img, 1024 + 12, std::string(1, '\x30'));
     },
     "block size", false},
};

class ErofsHostile : public ::testing::TestWithParam<Case> {};

TEST_P(ErofsHostile, NamedFaultBoundedAndContained) {
  REQUIRE_PEER("mkfs.erofs");
  REQUIRE_PEER("dump.erofs");
  TempDir d;
  Erofs e(d.path());
  GetParam().make(e);
  if (HasFatalFailure()) return;
  LimitedRun r = runLimited({binTool("Vellicor.exe").string(), e.img.string(), e.out.string()});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(startsWithToolName(r.err, "Vellicor.exe")) << r.err;
  EXPECT_NE(r.err.find(GetParam().expect), std::string::npos) << r.err;
  if (GetParam().keepExtracted) {
    EXPECT_EQ(readFile(e.out / "keep"), "still extracted");
  }
  EXPECT_TRUE(listing(e.outside).empty());
  for (auto& entry : fs::directory_iterator(d / "work"))
    EXPECT_TRUE(entry.path() == e.img || entry.path() == e.out) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Hostile, ErofsHostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
