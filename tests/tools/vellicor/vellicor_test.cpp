// Vellicor.exe against images made by mke2fs -d, checked against the source tree and
// debugfs's view; hostile images made by editing bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "formats/fsmeta/metafile.h"
#include "sample_tree.h"
#include "support.h"

using namespace testsupport;
namespace fsmeta = brelvane::fsmeta;

namespace {

// Changing owners and making device nodes need root, so the tree and the checks on it both ask
// here and stay in step.
bool isRoot() { return geteuid() == 0; }

// A tree with what real system images hold.
void makeTree(const fs::path& t) {
  // The sizes sit around two limits: 60 bytes is what the 15 four-byte words of i_block hold, and
  // 4096 is a common block size. Later checks rely on bin/f59, f61, f4095 and f4097 by name.
  addSystemFiles(t, {0, 1, 59, 60, 61, 4095, 4097, 70000}, "names with blanks", "entry_");
  addHolesAndLinks(t);
  fs::create_hard_link(t / "bin" / "f61", t / "bin" / "hardlink");
  fs::permissions(t / "bin" / "f4095", fs::perms(04755), fs::perm_options::replace);
  // The umask may clear bits of 0640, so the test compares the recorded mode with debugfs and not
  // with this constant.
  mkfifo((t / "bin" / "fifo").c_str(), 0640);
  if (isRoot()) {
    chown((t / "bin" / "f59").c_str(), 1000, 2000);
    mknod((t / "bin" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
  }
}

struct Image {
  fs::path path;
};

// A failed ASSERT leaves this helper only; the test goes on with whatever image there is.
void mkfs(const fs::path& tree, const fs::path& img, const std::string& opts,
          const std::string& size = "48M") {
  std::vector<std::string> argv = withOptions({peerPath("mke2fs"), "-F", "-q"}, opts);
  argv.insert(argv.end(), {"-d", tree.string(), img.string(), size});
  RunResult r = run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Returns stdout and drops the exit code, so a command that failed shows up only in the checks
// that follow. debugfs opens the image read-only unless -w is given.
std::string debugfs(const fs::path& img, const std::string& cmd, bool write = false) {
  std::vector<std::string> argv{peerPath("debugfs")};
  if (write) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", cmd, img.string()});
  return run(argv).out;
}

// Copies the entries, keyed by path; if a path came twice, the later one would win. Looking up an
// absent path with [] adds a default entry, so a caller that needs the entry to exist checks
// count() first.
std::map<std::string, fsmeta::Entry> byPath(const fsmeta::Metadata& m) {
  std::map<std::string, fsmeta::Entry> out;
  for (auto& e : m.entries) out[e.path] = e;
  return out;
}

// Every entry of the source tree is in the output with the same type, content and target.
void compareTrees(const fs::path& src, const fs::path& out) {
  size_t count = 0;
  // The walk follows the source, so things found only in the output, such as lost+found or the
  // metadata file, do not count as differences.
  for (auto it = fs::recursive_directory_iterator(src); it != fs::end(it); ++it) {
    fs::path rel = it->path().lexically_relative(src);
    fs::path o = out / rel;
    auto st = fs::symlink_status(it->path());
    // symlink_status does not follow links, so a link that came out as a copy of its target is
    // caught by the type check.
    auto ot = fs::symlink_status(o);
    ASSERT_EQ(int(ot.type()), int(st.type())) << rel;
    if (fs::is_symlink(st)) {
      EXPECT_EQ(fs::read_symlink(o), fs::read_symlink(it->path())) << rel;
    } else if (fs::is_regular_file(st)) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' contents.
      EXPECT_TRUE(readFile(o) == readFile(it->path())) << rel;
    }
    ++count;
  }
  // Keeps the comparison from passing on an empty or half-made source tree.
  EXPECT_GT(count, 700u);
}

// The label becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores. opts goes to mke2fs through withOptions.
struct FeatureCase {
  const char* label;
  const char* opts;
};

class Features : public ::testing::TestWithParam<FeatureCase> {};

// Each feature set extracts to the same tree, and the metadata file agrees with debugfs.
TEST_P(Features, ExtractsTreeAndMetadataAsDebugfsSeesThem) {
  TempDir d;
  makeTree(d / "tree");
  fs::path img = d / "system.img";
  mkfs(d / "tree", img, GetParam().opts);
  // Both attributes are written into the finished image, not the source tree, so this has to come
  // before the extraction.
  debugfs(img, "ea_set /app/Settings/Settings.apk security.selinux u:object_r:system_file:s0", true);
  debugfs(img, "ea_set /bin/f4097 user.comment hello", true);
  RunResult r = runVellicor({img.string(), (d / "out").string(), "-i"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Block size:"), std::string::npos);
  EXPECT_NE(r.out.find("Extracted "), std::string::npos);
  compareTrees(d / "tree", d / "out");

  // Hard links stay hard links; holes stay holes.
  EXPECT_TRUE(fs::equivalent(d / "out" / "bin" / "f61", d / "out" / "bin" / "hardlink"));
  struct stat st {};
  ASSERT_EQ(stat((d / "out" / "holes").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6 << 20);
  // st_blocks counts units of 512 bytes whatever the block size. The file is 6 MiB long but must
  // occupy less than 1 MiB, which fails if its holes were written out as zeros.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  ASSERT_EQ(stat((d / "out" / "bin" / "f4095").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // From here on the metadata file is checked, first against debugfs's stat output and then
  // against what makeTree put in.
  fsmeta::Metadata meta = fsmeta::load((d / "out").string());
  ASSERT_TRUE(meta.image.present);
  auto entries = byPath(meta);
  for (std::string p :
       {"bin/f4095", "bin/f59", "app/long", "bin/fifo", "holes", "app", "names with blanks/été ünïcödé"}) {
    ASSERT_TRUE(entries.count(p)) << p;
    // The path is quoted for debugfs because one of them contains blanks.
    std::string stat = debugfs(img, "stat \"/" + p + "\"");
    const fsmeta::Entry& e = entries[p];
    char mode[16];
    // Mode 04755 gives "Mode:  04755", 12 characters and a NUL, which fits the 16 bytes.
    std::snprintf(mode, sizeof mode, "Mode:  0%o", e.mode);
    EXPECT_NE(stat.find(mode), std::string::npos) << p << "\n" << stat;
    // debugfs right-aligns the owner in five columns: uid 0 needs four blanks before it, 1000
    // needs one and 10000 none. The padding covers ids of one, four, and five or more digits.
    EXPECT_NE(stat.find("User: " +
                        std::string(e.uid < 10      ? 4
                                    : e.uid < 10000 ? 1
                                                    : 0,
                                    ' ') +
                        std::to_string(e.uid)),
              std::string::npos)
        << p << "\n"
        << stat;
    // Same five columns as for the user: group 2000 of bin/f59, set when run as root, gets one
    // blank.
    EXPECT_NE(stat.find("Group: " +
                        std::string(e.gid < 10      ? 4
                                    : e.gid < 10000 ? 1
                                                    : 0,
                                    ' ') +
                        std::to_string(e.gid)),
              std::string::npos)
        << p << "\n"
        << stat;
  }
  EXPECT_EQ(entries["bin/fifo"].type, 'p');
  // The target is 207 bytes, too long for the 60 bytes of i_block, so it is stored elsewhere than
  // a short target would be.
  EXPECT_EQ(entries["app/long"].linkTarget, std::string(200, 'L') + "/target");
  EXPECT_EQ(entries["bin/hardlink"].hardLinkOf, "bin/f61");
  // makeTree makes the foreign owner and the device node as root only, so they can be checked only
  // then.
  if (isRoot()) {
    EXPECT_EQ(entries["bin/f59"].uid, 1000u);
    EXPECT_EQ(entries["bin/null"].type, 'c');
    EXPECT_EQ(entries["bin/null"].devMajor, 1u);
    EXPECT_EQ(entries["bin/null"].devMinor, 3u);
  }
  // Returning "<missing>" tells an absent attribute from an empty one. It is spelled as
  // std::string so that both returns deduce the same type.
  auto xattr = [&](const std::string& p, const std::string& name) {
    for (auto& [n, v] : entries[p].xattrs)
      if (n == name) return v;
    return std::string("<missing>");
  };
  // debugfs stores the text it is given, without a trailing NUL.
  EXPECT_EQ(xattr("app/Settings/Settings.apk", "security.selinux"), "u:object_r:system_file:s0");
  EXPECT_EQ(xattr("bin/f4097", "user.comment"), "hello");
  EXPECT_EQ(meta.image.blockSize * meta.image.blockCount, meta.image.sizeBytes);
}

// A caret switches a feature off. ext2_block_maps and no_extent_ext4 make files use indirect block
// maps in place of extents. An inode of 128 bytes has no room for attributes, so with small_inodes
// those set by ea_set go to a separate block. The last argument names each test after its label.
INSTANTIATE_TEST_SUITE_P(Vellicor, Features,
                         ::testing::Values(FeatureCase{"ext4", "-t ext4"},
                                           FeatureCase{"no_journal", "-t ext4 -O ^has_journal"},
                                           FeatureCase{"ext2_block_maps", "-t ext2"},
                                           FeatureCase{"ext3", "-t ext3 -b 2048"},
                                           FeatureCase{"csum64_1k", "-t ext4 -b 1024 -O 64bit,metadata_csum"},
                                           FeatureCase{"no_extent_ext4", "-t ext4 -O ^extent,^64bit"},
                                           FeatureCase{"meta_bg", "-t ext4 -O meta_bg,^resize_inode"},
                                           FeatureCase{"small_inodes", "-t ext4 -I 128"},
                                           FeatureCase{"inline_data", "-t ext4 -I 256 -O inline_data"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Many names of one symlink inode: each becomes a link to the first, while the metadata
// list grows under the extractor.
TEST(Vellicor, HardLinksToASymlink) {
  TempDir d;
  fs::create_directories(d / "tree" / "d");
  // The target does not exist, and need not: only the link's text is compared.
  fs::create_symlink("../target/file", d / "tree" / "d" / "sym");
  mkfs(d / "tree", d / "img", "-t ext4", "8M");
  constexpr int kNames = 40;
  std::string script;
  // debugfs's ln adds a directory entry without raising the inode's link count, so the sif line
  // sets it by hand to 41, the original name plus 40 links.
  for (int i = 0; i < kNames; ++i) script += "ln /d/sym /d/link" + std::to_string(i) + "\n";
  script += "sif /d/sym links_count " + std::to_string(kNames + 1) + "\n";
  writeFile(d / "script", script);
  ASSERT_EQ(run({peerPath("debugfs"), "-w", "-f", (d / "script").string(), (d / "img").string()}).exitCode,
            0);
  // -f forces the check on a file system marked clean and -n changes nothing. Exit code 0 shows
  // that the hand-made links and their count agree, so a later failure is not due to a broken
  // image.
  RunResult r = run({peerPath("e2fsck"), "-fn", (d / "img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  r = runVellicor({(d / "img").string(), (d / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto entries = byPath(fsmeta::load((d / "out").string()));
  std::vector<std::string> names{"d/sym"}, firsts;
  for (int i = 0; i < kNames; ++i) names.push_back("d/link" + std::to_string(i));
  // Exactly one of the 41 names may lack hardLinkOf. The test does not assume which, since that
  // depends on the order of the walk. An absent entry would also read as empty here and raise the
  // count.
  for (const std::string& p : names)
    if (entries[p].hardLinkOf.empty()) firsts.push_back(p);
  // ASSERT, because firsts[0] is read below.
  ASSERT_EQ(firsts.size(), 1u);
  for (const std::string& p : names) {
    EXPECT_EQ(fs::read_symlink(d / "out" / p), "../target/file") << p;
    EXPECT_EQ(entries[p].linkTarget, "../target/file") << p;
    if (p != firsts[0]) {
      EXPECT_EQ(entries[p].hardLinkOf, firsts[0]) << p;
    }
  }
}

// The window's two command lines: the short relative one and the quoted full path.
TEST(Vellicor, ShortFormAndSparseImage) {
  TempDir d;
  makeTree(d / "tree");
  // Blocks of one repeated word become a fill chunk of the sparse image.
  std::string word("\x01\x02\x03\x04", 4), pattern;
  // 3072 words of 4 bytes make 12288 bytes, three blocks of 4 KiB.
  for (int i = 0; i < 3 * 4096 / 4; ++i) pattern += word;
  // The 8192 bytes in front start the pattern on a 4 KiB boundary of the file, so its three blocks
  // are uniform throughout.
  writeFile(d / "tree" / "patterned", seededBytes("p", 2 * 4096) + pattern + seededBytes("q", 1000));
  // Files whose last bytes are never written: a hole at the end, and zero blocks, which the
  // sparse image keeps as a zero fill.
  writeFile(d / "tree" / "hole at end", seededBytes("h", 5000));
  // Growing the file to 3 MiB after the write leaves everything past byte 5000 unwritten.
  fs::resize_file(d / "tree" / "hole at end", 3 << 20);
  // These zeros are really written. The file is 21384 bytes long, and bytes 8192 to 20479 are
  // three whole blocks of zeros.
  writeFile(d / "tree" / "zeros at end", seededBytes("z", 5000) + std::string(4 * 4096, '\0'));
  fs::create_directories(d / "prog");
  mkfs(d / "tree", d / "raw.img", "-t ext4");
  // The raw image is extracted first, so if only the second comparison fails, the sparse form is
  // to blame.
  RunResult raw = runVellicor({(d / "raw.img").string(), (d / "raw").string()});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  compareTrees(d / "tree", d / "raw");
  RunResult s = run({peerPath("img2simg"), (d / "raw.img").string(), (d / "prog" / "system.img").string()});
  ASSERT_EQ(s.exitCode, 0) << s.err;
  // Run with prog as the working directory, so both relative names resolve there and the output
  // lands in prog/system.
  RunResult r = runVellicor({"system.img", "system", "-i"}, d / "prog");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  compareTrees(d / "tree", d / "prog" / "system");
  EXPECT_NE(r.out.find("[inode "), std::string::npos);
}

TEST(Vellicor, Usage) {
  // A wrong command line exits with 2, apart from the 1 given for an image that cannot be read in
  // full. The files named here need not exist.
  EXPECT_EQ(runVellicor({}).exitCode, 2);
  EXPECT_EQ(runVellicor({"a"}).exitCode, 2);
  EXPECT_EQ(runVellicor({"a", "b", "-x"}).exitCode, 2);
  RunResult h = runVellicor({"--help"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find("-i"), std::string::npos);
}

// ---- hostile images ----

std::string readAll(const fs::path& p) { return readFile(p); }

// Replaces the first occurrence of `from` with `to` (same length) in the image.
void patch(const fs::path& img, const std::string& from, const std::string& to) {
  // Equal lengths keep the following bytes in place, along with the record and name lengths stored
  // in directory entries. Directory checksums are not renewed, so callers that patch names build
  // the image with ^metadata_csum.
  ASSERT_EQ(from.size(), to.size());
  std::string b = readAll(img);
  size_t at = b.find(from);
  ASSERT_NE(at, std::string::npos) << "pattern not found";
  b.replace(at, to.size(), to);
  writeFile(img, b);
}

// Nothing appeared beside the output folder, and the decoy folder outside stays empty.
void expectContained(const fs::path& dir, const fs::path& outside) {
  size_t n = 0;
  // Direct children are enough: anything deeper would need a folder here.
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 0u) << "something was written outside OUTDIR";
  (void)outside;
}

// Common ground for the damaged images: a small source tree, a work folder for the image and
// OUTDIR, and a decoy folder outside it. d is declared first because the paths after it are built
// from it. OUTDIR is only named, not created, so a test can check that it never appeared or fill
// it beforehand.
struct Hostile {
  TempDir d;
  fs::path tree = d / "tree", img = d / "work" / "system.img", out = d / "work" / "out",
           outside = d / "outside";
  Hostile() {
    fs::create_directories(tree / "dir");
    fs::create_directories(d / "work");
    fs::create_directories(outside);
    // Tests read this file back to show that one bad entry does not stop the rest.
    writeFile(tree / "keep.txt", "still extracted");
    writeFile(tree / "dir" / "big", seededBytes("big", 50000));
  }
  RunResult extract() { return runVellicor({img.string(), out.string()}); }
  // Either path may be absent; what fails is a third name in the work folder or anything in the
  // decoy.
  void checkWorkDir() {
    // Only the image and OUTDIR in the work folder; nothing in the decoy.
    for (auto& e : fs::directory_iterator(d / "work"))
      EXPECT_TRUE(e.path() == img || e.path() == out) << e.path();
    expectContained(outside, outside);
  }
};

TEST(VellicorHostile, NotAnImage) {
  Hostile h;
  writeFile(h.img, seededBytes("junk", 100000));
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not an ext2/3/4 file system"), std::string::npos) << r.err;
  // The image is rejected before OUTDIR is created.
  EXPECT_FALSE(fs::exists(h.out));
}

TEST(VellicorHostile, TruncatedImage) {
  Hostile h;
  mkfs(h.tree, h.img, "-t ext4 -O ^has_journal", "8M");
  // Cuts 8 MiB down to 2. The superblock, 1024 bytes in, survives, so the image is still
  // recognised and the error is about its length.
  fs::resize_file(h.img, 2 << 20);
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("image is truncated"), std::string::npos) << r.err;
  h.checkWorkDir();
}

TEST(VellicorHostile, ExtentPointingOutside) {
  Hostile h;
  mkfs(h.tree, h.img, "-t ext4", "8M");
  // i_block word 5 is the first extent's start block.
  debugfs(h.img, "sif /dir/big block[5] 0x7ffffff0", true);
  // An 8M image has at most 8192 blocks even at 1 KiB each, so 0x7ffffff0 is far beyond its end.
  // debugfs renews the checksums of what it writes, so the image can keep them, unlike with
  // patch().
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("points outside the file system"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(h.out / "keep.txt"), "still extracted");
  // The damaged file leaves nothing behind, not even an empty one, while its neighbours are
  // extracted.
  EXPECT_FALSE(fs::exists(h.out / "dir" / "big"));
  h.checkWorkDir();
}

TEST(VellicorHostile, DirectoryLoop) {
  Hostile h;
  mkfs(h.tree, h.img, "-t ext4", "8M");
  // The folder now contains itself, so a walk without a check would descend through dir/loop/loop
  // without end.
  debugfs(h.img, "ln /dir /dir/loop", true);
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("directory loop"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(h.out / "dir" / "big"));
  h.checkWorkDir();
}

TEST(VellicorHostile, BadNames) {
  Hostile h;
  // The source tree cannot hold a slash, a NUL or a second "..", so the files get harmless names
  // of the same length, which are changed in the image.
  writeFile(h.tree / "evil_nameX", "a");
  writeFile(h.tree / "zq", "b");
  writeFile(h.tree / "e0", "c");
  mkfs(h.tree, h.img, "-t ext4 -O ^metadata_csum", "8M");
  patch(h.img, "evil_nameX", "evil/nameX");
  // A directory entry stores the name length, 2, and the file type, 1 for a regular file, right
  // before the name. Including them finds the entry and not a stray "zq" in other data.
  patch(h.img, std::string("\x02\x01zq", 4), std::string("\x02\x01..", 4));
  // The literal is split because \x01 followed by "e0" would be read as one longer hex escape. The
  // explicit length 4 keeps the NUL at the end of the new name.
  patch(h.img,
        std::string("\x02\x01"
                    "e0",
                    4),
        std::string("\x02\x01"
                    "e\0",
                    4));
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  // All three messages come from one run, so a bad name is reported and skipped without ending the
  // extraction.
  EXPECT_NE(r.err.find("contains '/'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is a dot name"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("contains a NUL byte"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(h.out / "keep.txt"), "still extracted");
  EXPECT_FALSE(fs::exists(h.out / "evil"));
  h.checkWorkDir();
}

// A symlink and a folder of the same name: entries of the folder must not follow the link.
TEST(VellicorHostile, SymlinkThenEntryEscape) {
  Hostile h;
  fs::create_directories(h.tree / "esc1");
  writeFile(h.tree / "esc1" / "pwned", "x");
  // Points at the decoy folder, so writing pwned through this link would put it where checkWorkDir
  // looks.
  fs::create_symlink(h.outside, h.tree / "esc2");
  fs::create_symlink("../../outside", h.tree / "dir" / "up");
  mkfs(h.tree, h.img, "-t ext4 -O ^metadata_csum", "8M");
  // Length 4 and type 2, a directory, pick out the entry of the folder esc1. Afterwards the folder
  // and the symlink are both called esc2. The literals are split because "e" is a hex digit.
  patch(h.img,
        std::string("\x04\x02"
                    "esc1",
                    6),
        std::string("\x04\x02"
                    "esc2",
                    6));
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("names 'esc2' twice"), std::string::npos) << r.err;
  h.checkWorkDir();
}

// A leftover symlink in OUTDIR (an earlier run) is replaced, never followed.
TEST(VellicorHostile, LeftoverSymlinkInOutdir) {
  Hostile h;
  mkfs(h.tree, h.img, "-t ext4", "8M");
  fs::create_directories(h.out);
  // Following this link would put big into the decoy folder.
  fs::create_directory_symlink(h.outside, h.out / "dir");
  // This link dangles: opening keep.txt for writing through it would create the file in the decoy
  // folder.
  fs::create_symlink(h.outside / "keep.txt", h.out / "keep.txt");
  RunResult r = h.extract();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // symlink_status looks at dir itself, so a link to a folder would not pass for one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(h.out / "dir")));
  EXPECT_EQ(readFile(h.out / "dir" / "big"), seededBytes("big", 50000));
  h.checkWorkDir();
}

}  // namespace
