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
  LimitedRun r = runLimited({binTool("Vellicor.exe").string(), (d / "system.img").string(), (d / "out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(d / "out" / "etc" / "empty"), "");
  EXPECT_EQ(readFile(d / "out" / "etc" / "small"), "inline");
}

}  // namespace
