// Images and ramdisks whose entries try to leave the target folder: names with "..", "/",
// absolute names, entries through a symlink (absolute and relative), hard links to a path
// outside, a folder replaced by a symlink. Each is refused or made harmless, and the
// folder beside the target, the target's parent and a decoy reached by absolute symlinks
// are exactly as before the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

// d/outside  the decoy: a file and a folder anything escaping would touch
// d/work     the input and the target folder "out", nothing else
struct Arena {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of declaration.
  TempDir d;
  // The constructor does not create "out"; a test that needs it beforehand makes it. "stage" lies
  // beside "work" so that source trees do not show up in the listing of "work".
  fs::path outside = d / "outside", work = d / "work", out = d / "work" / "out", stage = d / "stage";
  Snapshot before;
  std::vector<std::string> top;
  Arena() {
    fs::create_directories(outside / "sub");
    fs::create_directories(work);
    fs::create_directories(stage);
    // Both decoy files exist beforehand, so an escape shows as changed content as well as a new
    // name.
    writeFile(outside / "victim", "original");
    writeFile(outside / "sub" / "victim", "original");
  }
  // Call this once the setup is complete and before the tool runs. Whatever the test itself
  // changed in "outside", or added directly under d, after this point would count as an escape.
  void seal() {
    before = snapshot(outside);
    top = listing(d.path());
  }
  // workNames is the complete content of "work" after the run, input and target folder included,
  // so a stray temporary file fails the test too. The callers give the names in alphabetical
  // order.
  void expectUntouched(const std::vector<std::string>& workNames) {
    EXPECT_EQ(snapshot(outside), before) << "the folder beside the target changed";
    EXPECT_EQ(listing(d.path()), top) << "something appeared beside the work folder";
    EXPECT_EQ(listing(work), workNames) << "something appeared beside the target folder";
  }
};

// ---- ext4 images through Vellicor.exe ----

struct Ext4Case {
  const char* label;
  // Builds the source tree; returns the byte patches (same length) to apply to the image.
  std::function<std::vector<std::pair<std::string, std::string>>(const fs::path& tree, const Arena& a)> make;
};
void PrintTo(const Ext4Case& c, std::ostream* os) { *os << c.label; }

// Gives the part of an ext4 directory entry from the name length on, so dirent(kFile, "zz") is the
// bytes 2, 1, 'z', 'z'. With length and type in the pattern, patchFirst does not stop at the same
// text inside a longer name or a file's data. The length is a single byte, so a name can have at
// most 255.
std::string dirent(char type, const std::string& name) {
  return std::string(1, char(name.size())) + std::string(1, type) + name;  // name_len, file_type, name
}
// These are the file type codes of ext4 directory entries. A pattern finds its entry only if the
// code matches what the tree really holds there.
constexpr char kFile = 1, kDir = 2;

const Ext4Case kExt4Cases[] = {
    {"DotDot",
     [](const fs::path& t, const Arena&) {
       // No file can be created under the name "..", so a name of the same length is stored and
       // patched in the finished image.
       writeFile(t / "zz", "x");
       return std::vector<std::pair<std::string, std::string>>{{dirent(kFile, "zz"), dirent(kFile, "..")}};
     }},
    {"RelativePathName",
     [](const fs::path& t, const Arena&) {
       std::string evil = "../../outside/victim";
       writeFile(t / std::string(evil.size(), 'Q'), "PWNED");
       return std::vector<std::pair<std::string, std::string>>{
           {dirent(kFile, std::string(evil.size(), 'Q')), dirent(kFile, evil)}};
     }},
    {"AbsoluteName",
     [](const fs::path& t, const Arena& a) {
       std::string evil = (a.outside / "victim").string();
       writeFile(t / std::string(evil.size(), 'A'), "PWNED");
       return std::vector<std::pair<std::string, std::string>>{
           {dirent(kFile, std::string(evil.size(), 'A')), dirent(kFile, evil)}};
     }},
    {"FolderNamedLikeAbsoluteSymlink",
     [](const fs::path& t, const Arena& a) {
       // After the patch the root holds two entries called esc2, this folder and the symlink to
       // the decoy. Extracting the folder's files through the link would overwrite both victims.
       fs::create_directories(t / "esc1");
       writeFile(t / "esc1" / "victim", "PWNED");
       fs::create_directories(t / "esc1" / "sub");
       writeFile(t / "esc1" / "sub" / "victim", "PWNED");
       fs::create_directory_symlink(a.outside, t / "esc2");
       return std::vector<std::pair<std::string, std::string>>{{dirent(kDir, "esc1"), dirent(kDir, "esc2")}};
     }},
    {"FolderNamedLikeRelativeSymlink",
     [](const fs::path& t, const Arena&) {
       fs::create_directories(t / "n" / "esc1");
       writeFile(t / "n" / "esc1" / "victim", "PWNED");
       // A relative target counts from the folder holding the link: three steps up from work/out/n
       // is d, and the decoy lies there.
       fs::create_directory_symlink("../../../outside", t / "n" / "esc2");
       return std::vector<std::pair<std::string, std::string>>{{dirent(kDir, "esc1"), dirent(kDir, "esc2")}};
     }},
    {"HardLinkThroughSymlinkedFolder",
     [](const fs::path& t, const Arena& a) {
       writeFile(t / "keep", "PWNED");
       fs::create_directories(t / "esc1");
       // Both names share one inode, so an extractor that recreates hard links would make a link
       // at esc2/victim where other cases write a file. That operation must not pass through the
       // symlink either.
       fs::create_hard_link(t / "keep", t / "esc1" / "victim");
       fs::create_directory_symlink(a.outside, t / "esc2");
       return std::vector<std::pair<std::string, std::string>>{{dirent(kDir, "esc1"), dirent(kDir, "esc2")}};
     }},
    {"SlashInFolderName",
     [](const fs::path& t, const Arena&) {
       // The patched name xx/yy would lead through the symlink xx, which points at the file
       // system's root.
       fs::create_directories(t / "xx_yy");
       writeFile(t / "xx_yy" / "victim", "PWNED");
       fs::create_directory_symlink("/", t / "xx");
       return std::vector<std::pair<std::string, std::string>>{
           {dirent(kDir, "xx_yy"), dirent(kDir, "xx/yy")}};
     }},
};

class Ext4Escape : public ::testing::TestWithParam<Ext4Case> {};

TEST_P(Ext4Escape, RefusedOrHarmless) {
  Arena a;
  fs::path tree = a.stage / "tree", img = a.work / "system.img";
  fs::create_directories(tree);
  writeFile(tree / "plain", "still extracted");
  auto patches = GetParam().make(tree, a);
  // Without metadata checksums the renamed entries reach the extractor's own name checks and are
  // not turned away for a stale checksum.
  makeExt4(tree, img, "-t ext4 -O ^metadata_csum", "4M");
  for (auto& [from, to] : patches) patchFirst(img, from, to);
  a.seal();

  LimitedRun r = runLimited({binTool("Vellicor.exe").string(), img.string(), a.out.string()});
  RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  // Refusing the entry and extracting it harmlessly are both accepted; the checks below decide
  // whether the outcome was right.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
  if (r.exitCode == 1) {
    EXPECT_NE(r.err.find("Vellicor.exe: "), std::string::npos) << r.err;
  }
  // One hostile entry must not cost the user the rest of the image, whichever exit code came back.
  EXPECT_EQ(readFile(a.out / "plain"), "still extracted");
  a.expectUntouched({"out", "system.img"});
}

INSTANTIATE_TEST_SUITE_P(Hostile, Ext4Escape, ::testing::ValuesIn(kExt4Cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- ramdisks through bootimg.exe ----

struct CpioCase {
  const char* label;
  std::function<std::vector<CpioRecord>(const Arena& a)> make;
};
void PrintTo(const CpioCase& c, std::ostream* os) { *os << c.label; }

// In a cpio archive, records with the same ino and an nlink above 1 are names of one file. The
// hard link cases pass both; other files keep the default nlink of 1.
CpioRecord file(const std::string& name, const std::string& data, uint32_t ino = 0, uint32_t nlink = 1) {
  return {name, 0100644, data, ino, nlink};
}
CpioRecord dir(const std::string& name) { return {name, 040755, "", 0, 2}; }
// A cpio symlink has its target as the record's data, so the target goes where a file's content
// would.
CpioRecord link(const std::string& name, const std::string& target) { return {name, 0120777, target, 0, 1}; }

const CpioCase kCpioCases[] = {
    {"DotDot", [](const Arena&) { return std::vector<CpioRecord>{file("..", "PWNED")}; }},
    {"RelativePath",
     [](const Arena&) { return std::vector<CpioRecord>{file("../../outside/victim", "PWNED")}; }},
    {"DotDotInside",
     [](const Arena&) {
       // The name starts in a real folder and climbs only afterwards, so looking at its first
       // component is not enough.
       return std::vector<CpioRecord>{dir("a"), file("a/../../../outside/victim", "PWNED")};
     }},
    {"AbsolutePath",
     [](const Arena& a) { return std::vector<CpioRecord>{file((a.outside / "victim").string(), "PWNED")}; }},
    {"ThroughAbsoluteSymlink",
     [](const Arena& a) {
       // One record would overwrite an existing file through the link and the other create a new
       // one; the snapshot of the decoy shows either.
       return std::vector<CpioRecord>{link("lnk", a.outside.string()), file("lnk/victim", "PWNED"),
                                      file("lnk/new", "PWNED")};
     }},
    {"ThroughRelativeSymlink",
     [](const Arena&) {
       return std::vector<CpioRecord>{dir("d"), link("d/lnk", "../../../outside"),
                                      file("d/lnk/victim", "PWNED"), dir("d/lnk/sub2")};
     }},
    {"SymlinkToFileOutside",
     [](const Arena& a) {
       // Here the last component is itself the link, so checking just the parent folders would not
       // catch it: opening "victim" for writing would follow the link to the decoy.
       return std::vector<CpioRecord>{link("victim", (a.outside / "victim").string()),
                                      file("victim", "PWNED")};
     }},
    {"HardLinkToPathOutside",
     [](const Arena&) {
       // Two names of one inode: the first outside, the second carries the data.
       return std::vector<CpioRecord>{file("../../outside/victim", "", 77, 2),
                                      file("inside", "PWNED", 77, 2)};
     }},
    {"HardLinkThroughSymlink",
     [](const Arena& a) {
       // The name behind the link comes first and is empty, the data comes with "inside". Linking
       // the two or filling the first name later would both go through lnk.
       return std::vector<CpioRecord>{link("lnk", a.outside.string()), file("lnk/victim", "", 78, 2),
                                      file("inside", "PWNED", 78, 2)};
     }},
    {"FolderReplacedBySymlink",
     [](const Arena& a) {
       // "d" is a real folder when d/first is written and a symlink by the time d/victim arrives,
       // so a check remembered from the earlier record would be out of date.
       return std::vector<CpioRecord>{dir("d"), file("d/first", "ok"), link("d", a.outside.string()),
                                      file("d/victim", "PWNED"), dir("d/sub")};
     }},
    {"FolderReplacedByRelativeSymlink",
     [](const Arena&) {
       return std::vector<CpioRecord>{dir("d"), link("d", "../../outside"), file("d/victim", "PWNED")};
     }},
    {"SymlinkThenFolderOfSameName",
     [](const Arena& a) {
       // The reverse order: creating "d" finds a symlink to a folder already there, which a test
       // that follows links would take for the folder itself.
       return std::vector<CpioRecord>{link("d", a.outside.string()), dir("d"), file("d/victim", "PWNED")};
     }},
};

class RamdiskEscape : public ::testing::TestWithParam<CpioCase> {};

TEST_P(RamdiskEscape, RefusedOrHarmless) {
  Arena a;
  fs::path img = a.work / "boot.img";
  // An ordinary record opens each archive. Its inode number 1 differs from the 77 and 78 of the
  // hard link cases, so it cannot be taken for one of their names.
  std::vector<CpioRecord> recs{file("init", "#!init\n", 1)};
  for (auto& r : GetParam().make(a)) recs.push_back(r);
  makeBootImage(newc(recs), img);
  fs::create_directories(a.out);
  a.seal();

  LimitedRun r =
      runLimited({binTool("bootimg.exe").string(), "--unpack-bootimg", img.string(), a.out.string()});
  RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
  if (r.exitCode == 1) {
    EXPECT_NE(r.err.find("bootimg.exe: "), std::string::npos) << r.err;
    // The first newline must also be the last character, which holds only for a single, complete
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  a.expectUntouched({"boot.img", "out"});
}

INSTANTIATE_TEST_SUITE_P(Hostile, RamdiskEscape, ::testing::ValuesIn(kCpioCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- packing a folder from a stranger: nothing outside it is read into the image ----

const std::string kSecret = "SECRET-OUTSIDE-DATA";

// No image counts as no secret, so a run that refuses its input passes this check.
bool imageHoldsSecret(const fs::path& img) {
  return fs::exists(img) && readFile(img).find(kSecret) != std::string::npos;
}

// Links in the folder are stored as links; metadata records naming paths outside are refused.
TEST(PackEscape, Ext4FolderWithLinksAndMetadataLeadingOutside) {
  Arena a;
  // Replaces the decoy's content before seal, so the snapshot includes it. Finding this text in an
  // image proves that a file outside the folder was read.
  writeFile(a.outside / "victim", kSecret);
  fs::path tree = a.work / "tree";
  fs::create_directories(tree / "etc");
  writeFile(tree / "etc" / "a", "inside");
  // Following this link would pull in the whole decoy folder, and following filelink the secret
  // itself; stored as links, they carry only the path.
  fs::create_directory_symlink(a.outside, tree / "dirlink");
  fs::create_symlink(a.outside / "victim", tree / "filelink");
  fs::create_symlink("../../outside/victim", tree / "etc" / "rel");
  a.seal();
  LimitedRun r = runLimited(
      {binTool("make_ext4fs.exe").string(), "-l", "4M", (a.work / "out.img").string(), tree.string()});
  RecordProperty("stderr", r.err);
  // Links that point outside are legitimate content, so this run must succeed, unlike the one with
  // the metadata file.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(imageHoldsSecret(a.work / "out.img"));
  EXPECT_EQ(snapshot(a.outside), a.before);

  // The same folder with a metadata file that names a path outside it.
  writeFile(tree / ".brelvane-fsmeta",
            "brelvane-fsmeta 1\n"
            "entry path=/ type=d mode=0755 uid=0 gid=0\n"
            "entry path=/../../outside/victim type=f mode=0644 uid=0 gid=0\n"
            "entry path=/etc/b type=f mode=0644 uid=0 gid=0 hardlink=/../../outside/victim\n");
  // The metadata names the decoy twice, as an entry's own path and as a hard link's target; from
  // work/tree, two steps up is d. A new output name keeps the first run's image from being taken
  // for this one's.
  r = runLimited(
      {binTool("make_ext4fs.exe").string(), "-l", "4M", (a.work / "out2.img").string(), tree.string()});
  RecordProperty("stderr2", r.err);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(startsWithToolName(r.err, "make_ext4fs.exe")) << r.err;
  EXPECT_FALSE(fs::exists(a.work / "out2.img"));
  EXPECT_EQ(snapshot(a.outside), a.before);
}

// ramdisk.meta names outside the folder and through a link in it: refused, or left out.
TEST(PackEscape, RamdiskMetaLeadingOutside) {
  Arena a;
  writeFile(a.outside / "victim", kSecret);
  makeBootImage(newc({file("init", "#!init\n", 1)}), a.work / "boot.img");
  fs::create_directories(a.out);
  // Unpacks a sound image first, because the repacking below starts from the folder and the
  // ramdisk.meta this run leaves.
  auto u = run(
      {binTool("bootimg.exe").string(), "--unpack-bootimg", (a.work / "boot.img").string(), a.out.string()});
  ASSERT_EQ(u.exitCode, 0) << u.err;
  std::string meta = readFile(a.out / "ramdisk.meta");
  ASSERT_NE(meta.find("TRAILER!!!"), std::string::npos) << meta;
  // Searches back from the trailer to the newline that ends the line before it. If there is none,
  // npos + 1 wraps to 0, the start of the text.
  size_t trailer = meta.rfind('\n', meta.find("TRAILER!!!")) + 1;  // its line
  // Gives the second name below its way out: lnk/victim has no "..", so its text alone does not
  // show that it leaves the folder.
  fs::create_directory_symlink(a.outside, a.out / "ramdisk" / "lnk");
  a.seal();

  // From out/ramdisk three steps up is d, so the first name reaches the decoy directly and the
  // second one through the link.
  for (const std::string name : {"../../../outside/victim", "lnk/victim"}) {
    SCOPED_TRACE(name);
    // Each round starts from the untouched metadata, so one outside name is tested at a time.
    std::string m = meta;
    m.insert(trailer, "070701 5 100644 0 0 1 0 0 0 0 0 0 1 0 " + name + "\n");
    writeFile(a.out / "ramdisk.meta", m);
    LimitedRun r = runLimited(
        {binTool("bootimg.exe").string(), "--repack-bootimg", a.out.string(), (a.work / "new.img").string()});
    RecordProperty("stderr", r.err);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
    EXPECT_FALSE(imageHoldsSecret(a.work / "new.img"));
    EXPECT_EQ(snapshot(a.outside), a.before);
    // Clears the result so the next round cannot be judged by this one's image. If the tool
    // refused and wrote nothing, remove just returns false.
    fs::remove(a.work / "new.img");
  }
}

}  // namespace
