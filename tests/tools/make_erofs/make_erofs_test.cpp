// make_erofs.exe: folders unpacked from mkfs.erofs and make_ext4fs.exe images pack back into
// EROFS images that fsck.erofs passes, whose files fsck.erofs extracts unchanged, and whose
// metadata Vellicor.exe reads back as it was; the kernel mounts them where a loop mount works.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <random>

#include "formats/fsmeta/metafile.h"
#include "sample_tree.h"
#include "support.h"

using namespace testsupport;
namespace fsmeta = brelvane::fsmeta;

namespace {

bool isRoot() { return geteuid() == 0; }

void setXattr(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << p << " " << name;
}

// Android's shapes: many small files in one folder, inline tails of every length, a
// compressible and an incompressible file each compressed in several pieces, hard links,
// special files, labels, a capability and other attributes.
void makeTree(const fs::path& t) {
  addSystemFiles(t, {0, 1, 100, 4095, 4096, 4097, 8191, 70000}, "names", "entry_with_a_longer_name_");
  fs::create_directories(t / "many");
  for (int i = 0; i < 2500; ++i) writeFile(t / "many" / ("file_" + std::to_string(i)), std::to_string(i));
  std::string text;
  int line = 0;
  for (; text.size() < (3u << 20); ++line) text += "line " + std::to_string(line % 977) + " of a text\n";
  writeFile(t / "bin" / "text", text);
  for (; text.size() < (9u << 20); ++line) text += "line " + std::to_string(line % 977) + " of a text\n";
  writeFile(t / "bin" / "text_long", text);
  writeFile(t / "bin" / "random", seededBytes("random", 5 << 20));
  addHolesAndLinks(t);
  fs::create_hard_link(t / "bin" / "text", t / "app" / "text_link");
  fs::create_hard_link(t / "bin" / "f4097", t / "bin" / "hardlink");
  fs::permissions(t / "bin" / "f100", fs::perms(04755), fs::perm_options::replace);
  mkfifo((t / "bin" / "fifo").c_str(), 0640);
  if (!isRoot()) return;
  ASSERT_EQ(chown((t / "bin" / "f1").c_str(), 1000, 70000), 0);
  ASSERT_EQ(mknod((t / "bin" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((t / "bin" / "blk").c_str(), S_IFBLK | 0600, makedev(259, 70000)), 0);
  const std::string label("u:object_r:system_file:s0\0", 26);
  for (auto& e : fs::recursive_directory_iterator(t))
    if (!fs::is_symlink(e.symlink_status())) setXattr(e.path(), "security.selinux", label);
  setXattr(t / "bin" / "f100", "security.selinux", std::string("u:object_r:system_exec:s0\0", 26));
  setXattr(t / "bin" / "f4096", "security.capability",
           std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0'));
  setXattr(t / "bin" / "f0", "user.comment", "hello");
  setXattr(t / "bin" / "f0", "trusted.note", std::string(300, 'v'));
}

// A system's size: 50,000 files in nested folders, one folder of 5,000 entries, small text,
// compressible and random contents.
void makeWideTree(const fs::path& t) {
  for (int i = 0; i < 50000; ++i) {
    const fs::path dir =
        i < 5000 ? t / "wide" : t / ("d" + std::to_string(i / 2000)) / ("e" + std::to_string(i / 100 % 20));
    if (i == 0 || (i >= 5000 && i % 100 == 0)) fs::create_directories(dir);
    std::string body = std::to_string(i);
    if (i % 7 == 0) body = seededBytes(body, 3000 + i % 9000);
    if (i % 11 == 0) body = std::string(5000 + i % 20000, 'a') + body;
    writeFile(dir / ("file_" + std::to_string(i)), body);
  }
}

// The sample tree and 20 MiB of zeros: a file that compresses far beyond any one cluster's reach,
// whose extents must not end anywhere but where a cluster is full.
void makeTreeWithZeros(const fs::path& t) {
  makeTree(t);
  writeFile(t / "bin" / "zeros", std::string(20 << 20, '\0'));
}

RunResult makeErofs(const std::vector<std::string>& args) {
  std::vector<std::string> argv{binTool("make_erofs.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Every regular file and link under A is the same under B, and nothing more is there.
void expectSameFiles(const fs::path& a, const fs::path& b) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(a); it != fs::end(it); ++it) {
    std::string rel = it->path().lexically_relative(a).string();
    if (rel == fsmeta::kFileName) continue;
    ++n;
    auto st = fs::symlink_status(b / rel);
    ASSERT_TRUE(fs::exists(st)) << rel;
    if (it->is_symlink()) {
      EXPECT_EQ(fs::read_symlink(b / rel), fs::read_symlink(it->path())) << rel;
    } else if (it->is_regular_file()) {
      EXPECT_TRUE(readFile(b / rel) == readFile(it->path())) << rel;
    }
  }
  size_t m = 0;
  for (auto it = fs::recursive_directory_iterator(b); it != fs::end(it); ++it)
    m += it->path().lexically_relative(b).string() != fsmeta::kFileName;
  EXPECT_EQ(n, m);
}

void fsckClean(const fs::path& img) {
  RunResult f = run({peerPath("fsck.erofs"), img.string()});
  EXPECT_EQ(f.exitCode, 0) << f.out << f.err;
}

// The kernel's own reading of IMG: the same files as TREE. Skipped where loop mounts fail.
void mountAndCompare(const fs::path& img, const fs::path& tree, const fs::path& at) {
  if (!isRoot()) return;
  fs::create_directories(at);
  RunResult m = run({"mount", "-t", "erofs", "-o", "loop,ro", img.string(), at.string()});
  if (m.exitCode != 0) {
    std::cerr << "kernel mount not available here: " << m.err;
    return;
  }
  expectSameFiles(tree, at);
  run({"umount", at.string()});
}

struct Case {
  const char* label;
  const char* mkfs;  // how the source image was made
  std::vector<std::string> args;
  void (*makeSource)(const fs::path&) = makeTree;
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, PacksBackWhatWasUnpacked) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir d;
  GetParam().makeSource(d / "tree");
  fs::path src = d / "src.img", out = d / "new.img";
  std::vector<std::string> mk = withOptions({peerPath("mkfs.erofs"), "--quiet"}, GetParam().mkfs);
  mk.insert(mk.end(), {src.string(), (d / "tree").string()});
  RunResult r = run(mk);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(runVellicor({src.string(), (d / "a").string()}).exitCode, 0);

  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {out.string(), (d / "a").string()});
  r = makeErofs(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Wrote " + out.string()), std::string::npos) << r.out;
  if (std::find(args.begin(), args.end(), "-s") != args.end()) {
    REQUIRE_PEER("simg2img");
    fs::path raw = d / "raw.img";
    ASSERT_EQ(run({peerPath("simg2img"), out.string(), raw.string()}).exitCode, 0);
    out = raw;
  }
  fsckClean(out);

  RunResult x = run({peerPath("fsck.erofs"), "--extract=" + (d / "x").string(), out.string()});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  expectSameFiles(d / "tree", d / "x");

  // Read back: the same files and, record for record, the same metadata.
  ASSERT_EQ(runVellicor({out.string(), (d / "b").string()}).exitCode, 0);
  expectSameFiles(d / "a", d / "b");
  fsmeta::Metadata a = fsmeta::load((d / "a").string()), b = fsmeta::load((d / "b").string());
  ASSERT_TRUE(a.erofs.present && b.erofs.present);
  EXPECT_EQ(b.erofs.uuid, a.erofs.uuid);
  EXPECT_EQ(b.erofs.buildTime, a.erofs.buildTime);
  if (GetParam().args.empty()) {  // packed back with the source's own settings
    EXPECT_EQ(b.erofs.compression, a.erofs.compression);
    EXPECT_EQ(b.erofs.pclusterBytes, a.erofs.pclusterBytes);
    EXPECT_EQ(b.erofs.tailPacking, a.erofs.tailPacking);
    EXPECT_LE(fs::file_size(out), fs::file_size(src));  // it must fit the partition it came from
  }
  a.erofs = b.erofs;
  EXPECT_EQ(fsmeta::serialize(b), fsmeta::serialize(a));
  mountAndCompare(out, d / "tree", d / "mnt");
}

INSTANTIATE_TEST_SUITE_P(
    MakeErofs, RoundTrip,
    ::testing::Values(
        Case{"uncompressed", "", {"-z", "none"}}, Case{"lz4", "-zlz4", {"-z", "lz4"}},
        Case{"lz4hc", "-zlz4hc", {"-z", "lz4hc"}},
        Case{"lz4hc_big_clusters", "-zlz4hc -C65536", {"-z", "lz4hc,12", "-P", "64K"}},
        Case{"lz4_big_clusters_sparse", "-zlz4 -Eztailpacking", {"-z", "lz4", "-P", "16K", "-s"}},
        Case{"tails_inline_as_the_source", "-zlz4hc -C65536 -Eztailpacking", {}},
        Case{"tails_inline_asked", "-zlz4hc", {"-z", "lz4hc", "-E", "ztailpacking"}},
        Case{"big_file_as_the_source", "-zlz4hc", {}, makeTreeWithZeros},
        Case{"fifty_thousand_files", "-zlz4hc -C16384 -Eztailpacking", {}, makeWideTree}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MakeErofs, PacksAFolderUnpackedFromExt4) {
  TempDir d;
  makeTree(d / "tree");
  RunResult r = run({binTool("make_ext4fs.exe").string(), "-l", "64M", "-a", "system", (d / "e.img").string(),
                     (d / "tree").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(runVellicor({(d / "e.img").string(), (d / "a").string()}).exitCode, 0);
  r = makeErofs({(d / "new.img").string(), (d / "a").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Note: "), std::string::npos) << r.out;
  REQUIRE_PEER("fsck.erofs");
  fsckClean(d / "new.img");
  RunResult x = run({peerPath("fsck.erofs"), "--extract=" + (d / "x").string(), (d / "new.img").string()});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  expectSameFiles(d / "a", d / "x");
  ASSERT_EQ(runVellicor({(d / "new.img").string(), (d / "b").string()}).exitCode, 0);
  fsmeta::Metadata a = fsmeta::load((d / "a").string()), b = fsmeta::load((d / "b").string());
  std::map<std::string, const fsmeta::Entry*> byPath;
  for (const fsmeta::Entry& e : b.entries) byPath[e.path] = &e;
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (const fsmeta::Entry& e : a.entries) {
    ASSERT_TRUE(byPath.count(e.path)) << e.path;
    const fsmeta::Entry& y = *byPath[e.path];
    EXPECT_EQ(e.mode, y.mode) << e.path;
    EXPECT_EQ(e.uid, y.uid) << e.path;
    EXPECT_EQ(e.gid, y.gid) << e.path;
    EXPECT_EQ(e.mtime, y.mtime) << e.path;
    EXPECT_EQ(e.mtimeNs, y.mtimeNs) << e.path;
    EXPECT_EQ(e.devMajor, y.devMajor) << e.path;
    EXPECT_EQ(e.devMinor, y.devMinor) << e.path;
    EXPECT_EQ(e.hardLinkOf.empty(), y.hardLinkOf.empty()) << e.path;
    EXPECT_EQ(e.xattrs, y.xattrs) << e.path;
  }
}

// Text files of 1-60 KiB, as a system's configuration and scripts: inline tails and short
// indexes of every length, which the inodes' placement packs as tightly as mkfs.erofs does.
// Only 4 KiB blocks are written: a source with other blocks is packed with them, and said so.
TEST(MakeErofs, SaysWhenTheSourceBlocksDiffer) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir d;
  makeTree(d / "tree");
  RunResult r =
      run({peerPath("mkfs.erofs"), "--quiet", "-zlz4hc", (d / "src.img").string(), (d / "tree").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(runVellicor({(d / "src.img").string(), (d / "a").string()}).exitCode, 0);
  const fs::path meta = d / "a" / fsmeta::kFileName;
  std::string text = readFile(meta);
  const size_t at = text.find("block_size=4096");
  ASSERT_NE(at, std::string::npos);
  writeFile(meta, text.replace(at, 15, "block_size=16384"));
  r = makeErofs({(d / "new.img").string(), (d / "a").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Note: the source image has 16384-byte blocks; this one has 4096-byte blocks"),
            std::string::npos)
      << r.out;
  fsckClean(d / "new.img");
}

TEST(MakeErofs, NoLargerThanMkfsErofs) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir d;
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back(std::to_string(rng()) + "word");
  for (int f = 0; f < 4; ++f) fs::create_directories(d / "tree" / ("d" + std::to_string(f)));
  for (int f = 0; f < 400; ++f) {
    std::string text;
    const size_t size = 1000 + rng() % 60000;
    while (text.size() < size) text += words[rng() % words.size()] + (rng() % 8 ? " " : "\n");
    writeFile(d / "tree" / ("d" + std::to_string(f % 4)) / ("t" + std::to_string(f)), text);
  }
  struct Size {
    std::string ours, peer;
    bool tails;
  };
  for (const Size& c :
       {Size{"4K", "4096", false}, {"64K", "65536", false}, {"4K", "4096", true}, {"64K", "65536", true}}) {
    const std::string label = c.ours + (c.tails ? "_tails" : "");
    const fs::path a = d / ("ours" + label), b = d / ("peer" + label);
    std::vector<std::string> ours{"-z", "lz4hc", "-P", c.ours, "-T", "0"},
        peer{peerPath("mkfs.erofs"), "--quiet", "-zlz4hc", "-C" + c.peer, "-T0"};
    if (c.tails) ours.insert(ours.end(), {"-E", "ztailpacking"}), peer.push_back("-Eztailpacking");
    ours.insert(ours.end(), {a.string(), (d / "tree").string()});
    peer.insert(peer.end(), {b.string(), (d / "tree").string()});
    RunResult r = makeErofs(ours);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run(peer);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LE(fs::file_size(a), fs::file_size(b)) << label;
    fsckClean(a);
  }
}

// -l: refused with one line giving the size the image needs, and no output left, whether
// that is known before writing (uncompressed), once the compressed data outgrows the limit,
// or only when everything but the metadata is written.
TEST(MakeErofs, RefusesASizeTooSmallAndLeavesNoOutput) {
  TempDir d;
  makeTree(d / "tree");
  const fs::path out = d / "new.img";
  const std::string tree = (d / "tree").string();
  RunResult r = makeErofs({"-z", "lz4hc", out.string(), tree});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const uint64_t size = fs::file_size(out);
  r = makeErofs({"-z", "lz4hc", "-l", std::to_string(size), out.string(), tree});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct Case {
    std::vector<std::string> args;
    uint64_t limit;
    bool knownSize;  // the message gives the size the lz4hc image takes
  };
  for (const Case& c :
       {Case{{"-z", "none"}, 1 << 20, false}, Case{{"-z", "lz4hc"}, 1 << 20, true},
        Case{{"-z", "lz4hc"}, size - 4096, true}, Case{{"-z", "lz4hc", "-s"}, size - 4096, true}}) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-l", std::to_string(c.limit), out.string(), tree});
    r = makeErofs(args);
    SCOPED_TRACE(args[1] + " " + args[args.size() - 3]);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("make_erofs.exe: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.knownSize ? "needs " + std::to_string(size) + " bytes" : "needs "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::to_string(c.limit) + " bytes are available"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".incomplete"));
  }
}

TEST(MakeErofs, WrongUsageExitsTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-z", "zstd", "a.img", "dir"},
                                               {"-P", "5000", "a.img", "dir"},
                                               {"-E", "fragments", "a.img", "dir"},
                                               {"a.img"}}) {
    RunResult r = makeErofs(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.err.find("usage: make_erofs.exe"), std::string::npos);
  }
}

}  // namespace
