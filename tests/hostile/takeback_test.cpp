// What the extractor writes with exit 0, the packer packs; what it cannot pack, one of them
// refuses by name. The folder as it stands is the truth: names a hard link no longer joins
// are packed as files of their own, and a record the image cannot hold is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

struct Arena {
  fs::path dir, tree, folder, img;
  explicit Arena(const fs::path& d) : dir(d), tree(d / "tree"), folder(d / "system"), img(d / "out.img") {
    fs::create_directories(tree);
  }
  // Extracts an ext4 image of TREE into FOLDER with Vellicor.exe.
  LimitedRun extractExt4() {
    makeExt4(tree, dir / "in.img", "-t ext4 -O ^metadata_csum", "32M");
    return runLimited({binTool("Vellicor.exe").string(), (dir / "in.img").string(), folder.string()});
  }
  // Extracts an EROFS image of TREE into FOLDER with Vellicor.exe.
  LimitedRun extractErofs() {
    RunResult r = run({peerPath("mkfs.erofs"), "--quiet", (dir / "in.img").string(), tree.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return runLimited({binTool("Vellicor.exe").string(), (dir / "in.img").string(), folder.string()});
  }
  // A folder with FILES (empty files) and a metadata file of the root's record and LINES.
  void handMade(const std::vector<std::string>& files, const std::string& lines) {
    fs::create_directories(folder);
    for (const auto& f : files) writeFile(folder / f, "");
    writeFile(folder / ".brelvane-fsmeta", "brelvane-fsmeta 1\nentry path=/ type=d mode=0755\n" + lines);
  }
  // A chain of LEVELS folders named NAME below TREE (deeper than paths reach), with a file
  // at the end.
  void chain(int levels, const std::string& name) {
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels; ++i) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = sub;
    }
    int f = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    ::close(fd);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "deep", 4), 4);
    ::close(f);
  }
  // make_ext4fs.exe FOLDER, as a shell would start it with an open-file limit of 1024.
  LimitedRun pack() {
    return runLimited({"prlimit", "--nofile=1024:", binTool("make_ext4fs.exe").string(), "-l", "64M",
                       img.string(), folder.string()});
  }
};

struct Case {
  const char* label;
  std::function<void(Arena&)> make;  // leaves a folder to pack
  int exitCode;
  const char* expect;                   // in the packer's error output
  std::function<void(Arena&)> check{};  // of the packed image
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Case kCases[] = {
    {"HardLinkEditedAfterExtraction",
     [](Arena& a) {
       writeFile(a.tree / "a", "one file");
       fs::create_hard_link(a.tree / "a", a.tree / "b");
       ASSERT_EQ(a.extractExt4().exitCode, 0);
       // As sed -i edits: a new file renamed over the name.
       writeFile(a.folder / "b.new", "edited");
       fs::rename(a.folder / "b.new", a.folder / "b");
     },
     0, "",
     [](Arena& a) {
       EXPECT_EQ(debugfs(a.img, "cat /b"), "edited");
       EXPECT_EQ(debugfs(a.img, "cat /a"), "one file");
       EXPECT_NE(debugfs(a.img, "stat /a").find("Links: 1"), std::string::npos);
     }},
    {"HardLinkKeptAfterExtraction",
     [](Arena& a) {
       writeFile(a.tree / "a", "one file");
       fs::create_hard_link(a.tree / "a", a.tree / "b");
       ASSERT_EQ(a.extractExt4().exitCode, 0);
     },
     0, "", [](Arena& a) { EXPECT_NE(debugfs(a.img, "stat /b").find("Links: 2"), std::string::npos); }},
    {"DeviceNumberExt4CannotStore",
     [](Arena& a) { a.handMade({}, "entry path=/dev0 type=c mode=0600 dev=5000,2000000\n"); }, 1,
     "\"dev0\" has the device number 5000,2000000, which ext4 cannot store"},
    {"AttributeTwiceInARecord",
     [](Arena& a) {
       a.handMade({"f"},
                  "entry path=/f type=f mode=0644\nxattr name=security.selinux value=u:a\n"
                  "xattr name=security.selinux value=u:b\n");
     },
     1, "second xattr security.selinux for /f"},
    {"ElevenHundredLevels",
     [](Arena& a) {
#if defined(__SANITIZE_ADDRESS__)
       GTEST_SKIP() << "AddressSanitizer's larger frames do not fit 1,100 levels on the test's stack";
#endif
       a.chain(1100, "d");
       ASSERT_EQ(a.extractErofs().exitCode, 0);
     },
     0, ""},
    {"SeventyLevelsOfLongNames",
     [](Arena& a) {
       writeFile(a.tree / "keep", "kept");
       a.chain(70, std::string(255, 'n'));
       LimitedRun r = a.extractExt4();
       EXPECT_EQ(r.exitCode, 1);
       EXPECT_NE(r.err.find("path longer than 16384 bytes, which the packer does not take"),
                 std::string::npos)
           << r.err;
     },
     0, "", [](Arena& a) { EXPECT_EQ(debugfs(a.img, "cat /keep"), "kept"); }},
};

class TakeBack : public ::testing::TestWithParam<Case> {};

TEST_P(TakeBack, PackedAsTheFolderStandsOrRefusedByName) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("debugfs");
  REQUIRE_PEER("prlimit");
  TempDir d;
  Arena a(d.path());
  GetParam().make(a);
  if (IsSkipped()) return;
  if (!HasFatalFailure()) {
    LimitedRun r = a.pack();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find(GetParam().expect), std::string::npos) << r.err;
    if (r.exitCode == 0 && GetParam().check) GetParam().check(a);
    if (r.exitCode != 0) {
      EXPECT_FALSE(fs::exists(a.img));
    }
  }
  // Trees deeper than paths reach: removed the way rm does, one folder at a time.
  run({"rm", "-rf", a.tree.string(), a.folder.string()});
}

INSTANTIATE_TEST_SUITE_P(Hostile, TakeBack, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// The ramdisk's "unchanged" compares what would be packed: a hard-linked name edited after
// the unpack is a file of its own, and its edit reaches the new image.
TEST(TakeBackRamdisk, HardLinkEditedAfterUnpack) {
  TempDir d;
  makeBootImage(newc({{"a", 0100644, "", 77, 2}, {"b", 0100644, "shared data", 77, 2}}), d / "boot.img");
  auto bootimg = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{binTool("bootimg.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, d.path());
  };
  RunResult r = bootimg({"--unpack-bootimg"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(fs::hard_link_count(d / "ramdisk" / "a"), 2u);
  writeFile(d / "ramdisk" / "a.new", "edited");
  fs::rename(d / "ramdisk" / "a.new", d / "ramdisk" / "a");
  r = bootimg({"--repack-bootimg"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("unchanged"), std::string::npos) << r.out;
  r = bootimg({"--unpack-bootimg", "boot-new.img", "again"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(d / "again" / "ramdisk" / "a"), "edited");
  EXPECT_EQ(readFile(d / "again" / "ramdisk" / "b"), "shared data");
}

}  // namespace
