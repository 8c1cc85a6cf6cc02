// What Vellicor.exe says about images it cannot read as they are, pinned to the letter:
// kinds of ext4 it does not read, and journals it cannot replay.
#include <gtest/gtest.h>

#include <functional>

#include "support.h"

using namespace testsupport;

namespace {

// argv arrives by value, so swapping the tool name in slot 0 for its peerPath leaves the caller's
// list alone. It must hold at least the tool name.
RunResult peer(std::vector<std::string> argv) {
  argv[0] = peerPath(argv[0]);
  return run(argv);
}

// A failed ASSERT returns from this helper alone; the calling edit and the test carry on.
void debugfsWrite(const fs::path& img, const std::string& cmd) {
  RunResult r = peer({"debugfs", "-w", "-R", cmd, img.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Sets an incompatible feature bit of the journal superblock (4 KiB blocks).
void setJournalFeature(const fs::path& img, uint32_t bit) {
  // Inode 8 is the journal, and bmap prints the block that holds its block 0, the journal
  // superblock. The factor 4096 is why the case using this passes -b 4096.
  const uint64_t at = std::stoull(peer({"debugfs", "-R", "bmap <8> 0", img.string()}).out) * 4096;
  std::string b = readFile(img);
  // The incompatible feature word is big-endian at 0x28 to 0x2B, so its lowest byte is the last
  // one. Only bits up to 0x80 fit here; the cast to char drops higher ones.
  b.at(at + 0x2B) = char(uint8_t(b.at(at + 0x2B)) | bit);
  writeFile(img, b);
}

// One image and the complete output expected for it. A null edit leaves the image as mke2fs made
// it. The "Vellicor.exe: " prefix is added once, so a case with two messages spells the second
// prefix itself.
struct Case {
  const char* label;
  std::vector<std::string> mke2fs;            // options before -d TREE IMG SIZE
  std::function<void(const fs::path&)> edit;  // after mke2fs
  int exitCode;
  std::string err;  // stderr after "Vellicor.exe: ", IMG for the image path
};

TEST(VellicorRefusals, UnreadableKindsAndUnreplayableJournalsAreNamed) {
  const Case cases[] = {
      {"bigalloc",
       {"-t", "ext4", "-O", "bigalloc"},
       nullptr,
       1,
       "IMG: uses bigalloc clusters, which this reader does not support\n"},
      {"external journal device",
       {"-O", "journal_dev"},
       nullptr,
       1,
       "IMG: is an ext4 journal device (the external journal of another file system), not a file system\n"},
      {"needs recovery from an external journal",
       {"-t", "ext4", "-O", "^has_journal"},
       [](const fs::path& img) {
         // The image was made without a journal, so these two commands make the superblock claim
         // one that needs replaying and lives on device 0x801.
         debugfsWrite(img, "feature has_journal,needs_recovery");
         debugfsWrite(img, "ssv journal_dev 0x801");
       },
       0,
       "warning: IMG: its journal is on another device (an external journal) and cannot be replayed; changes "
       "still "
       "in that journal are missing; the file system is read as stored, without those changes\n"},
      {"fast-commit records in the journal",
       {"-t", "ext4", "-b", "4096", "-O", "fast_commit"},
       [](const fs::path& img) {
         TempDir s;
         writeFile(s / "block", seededBytes("fc", 4096));
         // jo opens the journal, jw logs one 4 KiB block aimed at block 9000, and jc closes it.
         // That is the "1 transaction" and "1 block" of the expected text. 9000 is inside the
         // image, as 64M holds 16384 blocks of 4 KiB.
         writeFile(s / "script", "jo\njw -b 9000 " + (s / "block").string() + "\njc\n");
         ASSERT_EQ(peer({"debugfs", "-w", "-f", (s / "script").string(), img.string()}).exitCode, 0);
         setJournalFeature(img, 0x20);
       },
       0,
       "warning: IMG: its journal holds fast-commit records, which cannot be replayed here; changes kept "
       "only there "
       "are missing (full transactions are replayed)\n"
       "Vellicor.exe: warning: IMG: the file system was not cleanly unmounted; 1 transaction from its "
       "journal (1 "
       "block) are applied in memory, as a mount would; the image is not changed\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    fs::create_directories(d / "tree" / "etc");
    writeFile(d / "tree" / "etc" / "hosts", "127.0.0.1 localhost\n");
    const fs::path img = d / "system.img";
    std::vector<std::string> argv{"mke2fs", "-F", "-q"};
    argv.insert(argv.end(), c.mke2fs.begin(), c.mke2fs.end());
    // The label is a const char*, so it is compared as a std::string to match the text and not the
    // pointer. A journal device holds no files and takes no -d.
    if (c.label != std::string("external journal device"))
      argv.insert(argv.end(), {"-d", (d / "tree").string()});
    argv.insert(argv.end(), {img.string(), "64M"});
    RunResult r = peer(argv);
    ASSERT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
    if (c.edit) c.edit(img);
    r = run({binTool("Vellicor.exe").string(), img.string(), (d / "out").string()});
    std::string want = "Vellicor.exe: " + c.err;
    // The last case names the image twice, so one replacement would not do.
    for (size_t at; (at = want.find("IMG")) != std::string::npos;) want.replace(at, 3, img.string());
    // The whole of stderr is compared, so an additional warning fails the case as much as a
    // missing one.
    EXPECT_EQ(r.err, want) << c.label;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.label;
    // Exit code 0 goes with warnings alone, and then the file must have come out intact.
    if (c.exitCode == 0) {
      EXPECT_EQ(readFile(d / "out" / "etc" / "hosts"), "127.0.0.1 localhost\n") << c.label;
    }
  }
}

}  // namespace
