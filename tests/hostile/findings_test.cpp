// Inputs the fuzz targets found faults with, rebuilt at test time. Under the sanitizer
// build (./brelvane test --sanitize) each fault would stop the tool.
#include <gtest/gtest.h>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

// fuzz_ext4_extract, seed mke2fs -O inline_data: an empty file with inline data was copied
// from a null buffer.
TEST(FuzzFindings, EmptyInlineDataFile) {
  TempDir d;
  fs::create_directories(d / "tree" / "etc");
  writeFile(d / "tree" / "etc" / "empty", "");
  writeFile(d / "tree" / "etc" / "small", "inline");
  makeExt4(d / "tree", d / "system.img", "-t ext4 -b 1024 -O ^has_journal,inline_data", "1M");
  LimitedRun r =
      runLimited({binTool("Vellicor.exe").string(), (d / "system.img").string(), (d / "out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(d / "out" / "etc" / "empty"), "");
  EXPECT_EQ(readFile(d / "out" / "etc" / "small"), "inline");
}

// fuzz_ext4_walk, timeout: a 64-bit superblock whose high block count word makes 10^8
// groups out of a 32 KB image; the reader allocated and scanned a table for all of them.
TEST(FuzzFindings, BlockCountFarBeyondTheImage) {
  TempDir d;
  fs::create_directories(d / "tree");
  writeFile(d / "tree" / "a", "x");
  makeExt4(d / "tree", d / "system.img", "-t ext4 -b 1024 -N 32 -O 64bit,^metadata_csum", "1M");
  patchAt(d / "system.img", 1024 + 0x150, le32(228));  // s_blocks_count_hi
  LimitedRun r =
      runLimited({binTool("Vellicor.exe").string(), (d / "system.img").string(), (d / "out").string()});
  RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("group descriptors"), std::string::npos) << r.err;
}

// fuzz_cpio_meta, round trip: a state line of control bytes and carriage returns came back
// different after one write and read; a state that is no digest is now refused.
TEST(FuzzFindings, RamdiskMetaStateOfControlBytes) {
  TempDir d;
  makeBootImage(newc({CpioRecord{"init", 0100755, "#!init\n"}}), d / "boot.img");
  fs::create_directories(d / "parts");
  auto u = run({binTool("bootimg.exe").string(), "--unpack-bootimg", (d / "boot.img").string(),
                (d / "parts").string()});
  ASSERT_EQ(u.exitCode, 0) << u.err;
  std::string meta = readFile(d / "parts" / "ramdisk.meta");
  size_t at = meta.find("\nstate ");
  ASSERT_NE(at, std::string::npos);
  meta.replace(at + 1, meta.find('\n', at + 1) - at - 1, "state \x1d\r\r\r");
  writeFile(d / "parts" / "ramdisk.meta", meta);
  LimitedRun r = runLimited({binTool("bootimg.exe").string(), "--repack-bootimg", (d / "parts").string(),
                             (d / "new.img").string()});
  RecordProperty("stderr", r.err);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("state is not a SHA-256 digest"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(d / "new.img"));
}

}  // namespace
