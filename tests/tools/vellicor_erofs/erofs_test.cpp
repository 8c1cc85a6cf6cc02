// Vellicor.exe on EROFS images made by mkfs.erofs with each layout and compressor: the files
// match what fsck.erofs --extract writes, and every field of the metadata file matches the
// source tree (owners, modes, times, attributes, links, devices) as mkfs.erofs stored it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "formats/fsmeta/metafile.h"
#include "sample_tree.h"
#include "support.h"

using namespace testsupport;
namespace fsmeta = brelvane::fsmeta;

namespace {

bool isRoot() { return geteuid() == 0; }

const std::string kLabel("u:object_r:system_file:s0\0", 26);
const std::string kExecLabel("u:object_r:system_exec:s0\0", 26);

void setXattr(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << p << " " << name;
}

// A tree with what Android system images hold, and every layout's edge cases.
void makeTree(const fs::path& t) {
  addSystemFiles(t, {0, 1, 100, 4095, 4096, 4097, 8191, 70000}, "names", "entry_with_a_longer_name_");
  fs::create_directories(t / "empty");
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i)
    text += "line " + std::to_string(i % 977) + " of a compressible file\n";
  writeFile(t / "bin" / "text", text);
  // The longest name Debian's mkfs.erofs 1.5 accepts (the format allows 255 bytes).
  writeFile(t / "names" / std::string(254, 'n'), "a long name");
  addHolesAndLinks(t);
  fs::create_hard_link(t / "bin" / "f4097", t / "bin" / "hardlink");
  fs::create_hard_link(t / "bin" / "text", t / "app" / "text_link");
  fs::permissions(t / "bin" / "f100", fs::perms(04755), fs::perm_options::replace);
  mkfifo((t / "bin" / "fifo").c_str(), 0640);
  if (isRoot()) {
    ASSERT_EQ(chown((t / "bin" / "f1").c_str(), 1000, 2000), 0);
    ASSERT_EQ(chown((t / "app").c_str(), 1000, 1000), 0);
    ASSERT_EQ(mknod((t / "bin" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((t / "bin" / "blk").c_str(), S_IFBLK | 0600, makedev(259, 70000)), 0);
    // Many entries share one label (shared attributes); a few have their own.
    for (auto& e : fs::recursive_directory_iterator(t))
      if (!fs::is_symlink(e.symlink_status())) setXattr(e.path(), "security.selinux", kLabel);
    setXattr(t / "bin" / "f100", "security.selinux", kExecLabel);
    // A file capability (CAP_NET_RAW, permitted and effective), as setcap stores it.
    std::string cap =
        std::string("\x01\x00\x00\x02", 4) + std::string("\x00\x20\x00\x00", 4) + std::string(12, '\0');
    setXattr(t / "bin" / "f4096", "security.capability", cap);
    setXattr(t / "bin" / "f0", "user.comment", "hello");
    setXattr(t / "bin" / "f0", "trusted.note", std::string(300, 'v'));
  }
}

void mkfsErofs(const fs::path& tree, const fs::path& img, const std::string& opts) {
  std::vector<std::string> argv = withOptions({peerPath("mkfs.erofs"), "--quiet"}, opts);
  argv.insert(argv.end(), {img.string(), tree.string()});
  RunResult r = run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

char typeOf(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISFIFO(m)) return 'p';
  return 's';
}

std::map<std::string, std::string> xattrsOf(const fs::path& p) {
  std::map<std::string, std::string> out;
  char names[65536];
  ssize_t n = llistxattr(p.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1) {
    char value[65536];
    ssize_t v = lgetxattr(p.c_str(), names + i, value, sizeof value);
    if (v >= 0) out[names + i] = std::string(value, size_t(v));
  }
  return out;
}

// Every entry fsck.erofs extracted is in OUT with the same type and content, and the
// metadata file's record of it agrees field by field with what the image holds.
void compareWithPeer(const fs::path& src, const fs::path& ref, const fs::path& out, size_t minEntries) {
  fsmeta::Metadata meta = fsmeta::load(out.string());
  EXPECT_FALSE(meta.image.present) << "no ext4 parameters come from an EROFS image";
  std::map<std::string, const fsmeta::Entry*> byPath;
  for (auto& e : meta.entries) byPath[e.path] = &e;
  std::map<std::pair<dev_t, ino_t>, std::string> firstOfInode;
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(ref); it != fs::end(it); ++it) {
    std::string rel = it->path().lexically_relative(ref).string();
    struct stat rs {
    }, ss{}, os{};
    ASSERT_EQ(lstat(it->path().c_str(), &rs), 0);
    ASSERT_EQ(lstat((src / rel).c_str(), &ss), 0) << rel;
    ASSERT_EQ(lstat((out / rel).c_str(), &os), 0) << rel;
    ASSERT_TRUE(byPath.count(rel)) << rel;
    const fsmeta::Entry& e = *byPath[rel];
    EXPECT_EQ(e.type, typeOf(rs.st_mode)) << rel;
    EXPECT_EQ(typeOf(os.st_mode), typeOf(rs.st_mode)) << rel;
    // Modes and owners as the source had them (fsck.erofs drops set-id bits when it
    // changes the owner afterwards); times as fsck.erofs sets them, since compact inodes
    // keep only the image's build time.
    EXPECT_EQ(e.mode, ss.st_mode & 07777) << rel;
    EXPECT_EQ(e.uid, ss.st_uid) << rel;
    EXPECT_EQ(e.gid, ss.st_gid) << rel;
    if (!S_ISDIR(rs.st_mode) && !S_ISLNK(rs.st_mode)) {
      EXPECT_EQ(e.mtime, rs.st_mtim.tv_sec) << rel;
      EXPECT_EQ(e.mtimeNs, uint32_t(rs.st_mtim.tv_nsec)) << rel;
    }
    if (S_ISREG(rs.st_mode)) {
      EXPECT_EQ(os.st_size, rs.st_size) << rel;
      EXPECT_TRUE(readFile(out / rel) == readFile(it->path())) << rel;
    }
    if (S_ISLNK(rs.st_mode)) {
      EXPECT_EQ(e.linkTarget, fs::read_symlink(it->path()).string()) << rel;
      EXPECT_EQ(fs::read_symlink(out / rel), fs::read_symlink(it->path())) << rel;
    }
    if (S_ISCHR(rs.st_mode) || S_ISBLK(rs.st_mode)) {
      EXPECT_EQ(e.devMajor, major(rs.st_rdev)) << rel;
      EXPECT_EQ(e.devMinor, minor(rs.st_rdev)) << rel;
    }
    // Hard links: the second path names the first, in the image's own order.
    if (!S_ISDIR(ss.st_mode) && ss.st_nlink > 1) {
      auto key = std::make_pair(ss.st_dev, ss.st_ino);
      if (!e.hardLinkOf.empty()) {
        struct stat fs1 {};
        ASSERT_EQ(lstat((src / e.hardLinkOf).c_str(), &fs1), 0);
        EXPECT_EQ(fs1.st_ino, ss.st_ino) << rel;
        if (S_ISREG(ss.st_mode)) {
          struct stat of {};
          ASSERT_EQ(lstat((out / e.hardLinkOf).c_str(), &of), 0);
          EXPECT_EQ(of.st_ino, os.st_ino) << rel;
        }
      }
      firstOfInode.emplace(key, rel);
    }
    // Attributes: what the source entry carries is what the image recorded.
    std::map<std::string, std::string> want = xattrsOf(src / rel), got(e.xattrs.begin(), e.xattrs.end());
    EXPECT_EQ(got, want) << rel;
    ++count;
  }
  EXPECT_GE(count, minEntries);
  EXPECT_EQ(meta.entries.size(), count + 1);  // and the root
}

struct Case {
  const char* label;
  const char* opts;
};

class Layouts : public ::testing::TestWithParam<Case> {};

TEST_P(Layouts, ExtractsAsFsckErofsAndRecordsEveryField) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir d;
  makeTree(d / "tree");
  fs::path img = d / "system.img";
  mkfsErofs(d / "tree", img, GetParam().opts);
  RunResult r = runVellicor({img.string(), (d / "out").string(), "-i"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("File system: EROFS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("l /app/long -> " + std::string(200, 'L') + "/target"), std::string::npos);
  EXPECT_NE(r.out.find("f /bin/text => /app/text_link"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Extracted "), std::string::npos);
  RunResult f = run({peerPath("fsck.erofs"), "--extract=" + (d / "ref").string(), img.string()});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  compareWithPeer(d / "tree", d / "ref", d / "out", 700);

  // dump.erofs agrees on link counts and sizes.
  RunResult dump = run({peerPath("dump.erofs"), "--path=/bin/text", img.string()});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_NE(dump.out.find("Size: " + std::to_string(fs::file_size(d / "tree" / "bin" / "text"))),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("Links: 2"), std::string::npos) << dump.out;
}

INSTANTIATE_TEST_SUITE_P(
    Vellicor, Layouts,
    ::testing::Values(Case{"plain", ""}, Case{"compact_inodes", "-Eforce-inode-compact"},
                      Case{"extended_inodes", "-Eforce-inode-extended"}, Case{"no_inline", "-Enoinline_data"},
                      Case{"block_maps", "--chunksize=8192"},
                      Case{"chunk_indexes", "-Eforce-chunk-indexes --chunksize=4096"}, Case{"lz4", "-zlz4"},
                      Case{"lz4hc", "-zlz4hc"}, Case{"lz4hc_level", "-zlz4hc,12"},
                      Case{"lz4_tailpacking", "-zlz4 -Eztailpacking"},
                      Case{"lz4hc_big_pcluster", "-zlz4hc -C65536"},
                      Case{"lz4hc_big_pcluster_tailpacking", "-zlz4hc -C16384 -Eztailpacking"},
                      Case{"lz4_full_indexes", "-zlz4 -Elegacy-compress"},
                      Case{"lz4hc_full_indexes_big", "-zlz4hc -C131072 -Elegacy-compress -Eztailpacking"},
                      Case{"lz4_compact_inodes", "-zlz4 -Eforce-inode-compact -Eztailpacking"}),
    [](const auto& info) { return std::string(info.param.label); });

// SELinux labels given by a file_contexts file, and a sparse image of the result.
TEST(VellicorErofs, FileContextsLabelsAndSparseImage) {
  REQUIRE_PEER("mkfs.erofs");
  REQUIRE_PEER("img2simg");
  TempDir d;
  fs::create_directories(d / "tree" / "bin");
  fs::create_directories(d / "tree" / "etc");
  writeFile(d / "tree" / "bin" / "sh", seededBytes("sh", 20000));
  writeFile(d / "tree" / "etc" / "hosts", "127.0.0.1 localhost\n");
  writeFile(d / "contexts", "/(.*)?  u:object_r:system_file:s0\n/bin(/.*)?  u:object_r:system_exec:s0\n");
  fs::path img = d / "raw.img";
  mkfsErofs(d / "tree", img, "-zlz4hc --file-contexts=" + (d / "contexts").string());
  RunResult s = run({peerPath("img2simg"), img.string(), (d / "system.img").string()});
  ASSERT_EQ(s.exitCode, 0) << s.err;
  RunResult r = runVellicor({(d / "system.img").string(), (d / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(d / "out" / "bin" / "sh"), seededBytes("sh", 20000));
  fsmeta::Metadata meta = fsmeta::load((d / "out").string());
  std::map<std::string, std::string> label;
  for (auto& e : meta.entries) {
    for (auto& [n, v] : e.xattrs)
      if (n == "security.selinux") label[e.path] = v;
  }
  // mkfs.erofs stores the label without a trailing NUL.
  EXPECT_EQ(label["bin/sh"], "u:object_r:system_exec:s0");
  EXPECT_EQ(label["etc/hosts"], "u:object_r:system_file:s0");
}

// 50,000 files in nested folders, compressed: all of them, as fsck.erofs sees them.
TEST(VellicorErofs, FiftyThousandFiles) {
  REQUIRE_PEER("mkfs.erofs");
  TempDir d;
  for (int i = 0; i < 50000; ++i) {
    fs::path dir = d / "tree" / ("d" + std::to_string(i / 2000)) / ("e" + std::to_string(i / 100 % 20));
    if (i % 100 == 0) fs::create_directories(dir);
    writeFile(dir / ("file_" + std::to_string(i)),
              i % 7 ? std::to_string(i) : seededBytes(std::to_string(i), 5000));
  }
  fs::path img = d / "system.img";
  mkfsErofs(d / "tree", img, "-zlz4hc");
  RunResult r = runVellicor({img.string(), (d / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("50000 files"), std::string::npos) << r.out.substr(r.out.size() - 300);
  RunResult f = run({peerPath("fsck.erofs"), "--extract=" + (d / "ref").string(), img.string()});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  RunResult diff = run({"diff", "-r", "--no-dereference", "-x", fsmeta::kFileName, (d / "out").string(),
                        (d / "ref").string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 2000);
}

// The usual way to make a read-only system editable: extract the EROFS image and pack the
// folder as ext4, which e2fsck passes and which holds the same files and metadata.
TEST(VellicorErofs, ExtractedFolderPacksAsExt4) {
  REQUIRE_PEER("mkfs.erofs");
  REQUIRE_PEER("e2fsck");
  TempDir d;
  makeTree(d / "tree");
  fs::path img = d / "system.img";
  mkfsErofs(d / "tree", img, "-zlz4hc -Eztailpacking");
  RunResult r = runVellicor({img.string(), (d / "system").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::path ext = d / "system_ext4.img";
  RunResult p = run({binTool("make_ext4fs.exe").string(), "-l", "128M", "-a", "system", ext.string(),
                     (d / "system").string()});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  RunResult fsck = run({peerPath("e2fsck"), "-fn", ext.string()});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  RunResult back = runVellicor({ext.string(), (d / "again").string()});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(readFile(d / "again" / "bin" / "text"), readFile(d / "tree" / "bin" / "text"));
  fsmeta::Metadata a = fsmeta::load((d / "system").string()), b = fsmeta::load((d / "again").string());
  std::map<std::string, const fsmeta::Entry*> second;
  for (auto& e : b.entries) second[e.path] = &e;
  for (auto& e : a.entries) {
    ASSERT_TRUE(second.count(e.path)) << e.path;
    const fsmeta::Entry& o = *second[e.path];
    EXPECT_EQ(o.type, e.type) << e.path;
    EXPECT_EQ(o.mode, e.mode) << e.path;
    EXPECT_EQ(o.uid, e.uid) << e.path;
    EXPECT_EQ(o.gid, e.gid) << e.path;
    EXPECT_EQ(o.mtime, e.mtime) << e.path;
    EXPECT_EQ(o.linkTarget, e.linkTarget) << e.path;
    std::map<std::string, std::string> want(e.xattrs.begin(), e.xattrs.end()),
        got(o.xattrs.begin(), o.xattrs.end());
    EXPECT_EQ(got, want) << e.path;
  }
}

}  // namespace
