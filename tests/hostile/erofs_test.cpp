// Damaged EROFS images, made by mkfs.erofs and patched where the format puts each field:
// Vellicor.exe names the fault in one line, within bounded time and memory, extracts what
// is intact, and writes nothing outside its folder.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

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
  // The node numbers of the entries of folder PATH, by name, as dump.erofs --ls lists them.
  std::map<std::string, uint64_t> nids(const std::string& path) {
    RunResult r = run({peerPath("dump.erofs"), "--ls", "--path=" + path, img.string()});
    std::map<std::string, uint64_t> out;
    std::istringstream lines(r.out.substr(r.out.find("FILENAME")));
    std::string line;
    std::getline(lines, line);
    uint64_t n;
    int type;
    std::string name;
    while (lines >> n >> type >> name) out[name] = n;
    return out;
  }
  // Byte offset of an inode: the metadata area's block times the block size, plus nid * 32.
  uint64_t inodeAt(uint64_t n) {
    std::string b = readFile(img);
    return uint64_t(rd32(b, 1024 + 40)) * 4096 + n * 32;
  }
  // Where the data after the inode (inline data or compression indexes) starts.
  uint64_t afterInode(uint64_t n) {
    uint64_t in = inodeAt(n);
    std::string b = readFile(img);
    uint32_t icount = uint8_t(b[in + 2]);
    return in + (uint8_t(b[in]) & 1 ? 64 : 32) + (icount ? 12 + (icount - 1) * 4 : 0);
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
  const char* expect;                           // in the error output
  bool keepExtracted;                           // the intact entries still come out
  int exitCode = 1;                             // 0: the image is sound and reads whole
  std::function<void(Erofs&)> check = nullptr;  // what the folder must hold afterwards
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Bytes of every regular file below DIR, counted once per inode.
uint64_t bytesBelow(const fs::path& dir) {
  std::set<fs::path> seen;
  uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink() && seen.insert(fs::canonical(e.path())).second &&
        fs::hard_link_count(e.path()) == 1)
      n += e.file_size();
  return n;
}

// A sparse image of RAW followed by TAIL_BLOCKS blocks the image does not care about.
void sparseWithTail(const fs::path& raw, const fs::path& out, uint32_t tailBlocks) {
  std::string data = readFile(raw);
  ASSERT_EQ(data.size() % 4096, 0u);
  const uint32_t blocks = uint32_t(data.size() / 4096);
  std::string s = le32(0xED26FF3A) + le16(1) + le16(0) + le16(28) + le16(12) + le32(4096) +
                  le32(blocks + tailBlocks) + le32(2) + le32(0);
  s += le16(0xCAC1) + le16(0) + le32(blocks) + le32(uint32_t(12 + data.size())) + data;
  s += le16(0xCAC3) + le16(0) + le32(tailBlocks) + le32(12);
  writeFile(out, s);
}

void setXattr(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << p << " " << name;
}

// A POSIX ACL as getxattr gives it: version 2, then tag, permissions and id per entry.
std::string acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string s = le32(2);
  for (auto [tag, perm, id] : entries) s += le16(tag) + le16(perm) + le32(id);
  return s;
}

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
    {"UnknownCompatibleFeatures",
     [](Erofs& e) {
       e.make("");
       // Compatible bits leave the image readable; the checksum bit goes so no warning shows.
       std::string b = readFile(e.img);
       patchAt(e.img, 1024 + 8, le32((rd32(b, 1024 + 8) & ~1u) | 0x40000010u));
     },
     "", true, 0},
    {"OneFileUnderTwoHundredNames",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "big", seededBytes("big", 1 << 20));
       for (int i = 0; i < 199; ++i)
         fs::create_hard_link(e.tree / "dir" / "big", e.tree / "dir" / ("name" + std::to_string(i)));
       e.make("-Eforce-inode-compact");
       patchAt(e.img, e.inodeAt(e.nid("/dir/big")) + 6, le16(1));  // one link, two hundred names
     },
     "", true, 0,
     [](Erofs& e) {
       EXPECT_EQ(fs::hard_link_count(e.out / "dir" / "name7"), 200u);
       EXPECT_EQ(readFile(e.out / "dir" / "name7"), seededBytes("big", 1 << 20));
     }},
    {"TwoHundredInodesShareOneExtent",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "big", seededBytes("big", 1 << 20));
       for (int i = 0; i < 199; ++i) writeFile(e.tree / "dir" / ("f" + std::to_string(i)), "");
       e.make("-Eforce-inode-compact -Enoinline_data");
       std::string b = readFile(e.img);
       std::map<std::string, uint64_t> nids = e.nids("/dir");
       const uint64_t big = e.inodeAt(nids["big"]);
       for (int i = 0; i < 199; ++i) {
         uint64_t in = e.inodeAt(nids["f" + std::to_string(i)]);
         patchAt(e.img, in, le16(0));                       // compact, flat
         patchAt(e.img, in + 8, le32(1 << 20));             // the big file's size
         patchAt(e.img, in + 16, le32(rd32(b, big + 16)));  // and its blocks
       }
     },
     "times the image's size", true, 1, [](Erofs& e) { EXPECT_LT(bytesBelow(e.out), uint64_t(8) << 20); }},
    {"IndexesShareOneCluster",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "text", compressible(16 << 20));
       e.make("-zlz4 -Elegacy-compress");
       // Every full index record becomes a head on the first physical cluster.
       const uint64_t base = ((e.afterInode(e.nid("/dir/text")) + 7) & ~7ull) + 16;
       std::string b = readFile(e.img);
       const uint32_t first = rd32(b, base + 4);
       std::string records;
       for (int i = 0; i < 4096; ++i) records += le16(1) + le16(0) + le32(first);
       patchAt(e.img, base, records);
     },
     "times the image's size", true, 1, [](Erofs& e) { EXPECT_LT(bytesBelow(e.out), uint64_t(8) << 20); }},
    {"IndexAreaOfASparseImage",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "text", compressible(200000));
       e.make("-zlz4 -Eforce-inode-extended");
       // 2^40 bytes claimed: 512 MiB of compacted indexes, which the sparse image's empty
       // tail of 4 GiB covers.
       patchAt(e.img, e.inodeAt(e.nid("/dir/text")) + 8, le64(uint64_t(1) << 40));
       fs::path raw = e.dir / "raw.img";
       fs::rename(e.img, raw);
       sparseWithTail(raw, e.img, 1u << 20);
     },
     "inode", true},
    {"FolderOfOneRepeatedBlock",
     [](Erofs& e) {
       fs::create_directories(e.tree / "rep");
       for (int i = 0; i < 2000; ++i) {
         char name[16];
         std::snprintf(name, sizeof name, "n_%05d", i);
         writeFile(e.tree / "rep" / name, "");
       }
       e.make("-Eforce-inode-compact");
       std::string b = readFile(e.img);
       const uint64_t first = uint64_t(rd32(b, e.inodeAt(e.nid("/rep")) + 16)) * 4096;
       const std::string block = b.substr(first, 4096);
       for (int k = 1; k < 8; ++k) patchAt(e.img, first + k * 4096, block);
     },
     "more than 1000 damaged blocks or repeated names", true},
    {"AttributeNamedTwice",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "labelled", "x");
       setXattr(e.tree / "dir" / "labelled", "user.dupe_name_1", "first");
       setXattr(e.tree / "dir" / "labelled", "user.dupe_name_2", "second");
       e.make("");
       patchFirst(e.img, "dupe_name_2", "dupe_name_1");
     },
     "has the attribute user.dupe_name_1 twice", true, 1,
     [](Erofs& e) {
       EXPECT_EQ(readFile(e.out / "dir" / "labelled"), "x");
       EXPECT_EQ(readFile(e.out / ".brelvane-fsmeta").find("dupe_name"), std::string::npos);
     }},
    {"MalformedAcl",
     [](Erofs& e) {
       writeFile(e.tree / "dir" / "shared", "x");
       setXattr(e.tree / "dir" / "shared", "system.posix_acl_access",
                acl({{1, 6, 0xFFFFFFFF},
                     {2, 4, 1000},
                     {4, 4, 0xFFFFFFFF},
                     {0x10, 6, 0xFFFFFFFF},
                     {0x20, 4, 0xFFFFFFFF}}));
       e.make("");
       patchFirst(e.img, le16(2) + le16(4) + le32(1000), le16(0x40) + le16(4) + le32(1000));
     },
     "system.posix_acl_access is a POSIX ACL with an entry of unknown tag", true, 1,
     [](Erofs& e) {
       // What was extracted packs.
       RunResult p = run({binTool("make_ext4fs.exe").string(), "-l", "16M",
                          (e.dir / "work" / "new.img").string(), e.out.string()});
       EXPECT_EQ(p.exitCode, 0) << p.err;
       fs::remove(e.dir / "work" / "new.img");
     }},
    {"MetadataPastWhatThePackerReads",
     [](Erofs& e) {
       // 5,800 names of one file with 4,000 bytes of attribute, which the metadata file
       // records for each name at three bytes a byte: more than the 64 MiB the packer reads.
       // They sit in "links", after "keep": what comes after the full budget fits only if
       // its record happens to fit the bytes left over.
       fs::create_directories(e.tree / "links");
       writeFile(e.tree / "links" / "a", "x");
       setXattr(e.tree / "links" / "a", "user.blob", std::string(4000, '\x01'));
       for (int i = 0; i < 5800; ++i)
         fs::create_hard_link(e.tree / "links" / "a", e.tree / "links" / ("l" + std::to_string(i)));
       e.make("");
     },
     "past 67108864 bytes, which the packer does not read", true, 1,
     [](Erofs& e) {
       EXPECT_LE(fs::file_size(e.out / ".brelvane-fsmeta"), 64u << 20);
       // Every name extracted has its record: none would pack with made-up owners.
       const std::string meta = readFile(e.out / ".brelvane-fsmeta");
       size_t recorded = 0;
       for (size_t at = meta.find("entry path=/links/"); at != std::string::npos;
            at = meta.find("entry path=/links/", at + 1))
         ++recorded;
       EXPECT_EQ(listing(e.out / "links").size(), recorded);
       EXPECT_GT(recorded, 5000u);
       RunResult p = run({binTool("make_ext4fs.exe").string(), "-b", "4096", "-l", "64M",
                          (e.dir / "work" / "new.img").string(), e.out.string()});
       EXPECT_EQ(p.exitCode, 0) << p.err;
       fs::remove(e.dir / "work" / "new.img");
     }},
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
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
  if (GetParam().exitCode != 0) {
    EXPECT_TRUE(startsWithToolName(r.err, "Vellicor.exe")) << r.err;
  }
  EXPECT_NE(r.err.find(GetParam().expect), std::string::npos) << r.err;
  if (GetParam().exitCode == 0) {
    EXPECT_EQ(r.err, "");
  }
  if (GetParam().check) GetParam().check(e);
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
