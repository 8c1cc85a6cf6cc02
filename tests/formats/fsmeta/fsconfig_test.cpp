// Android's default owners by path, and fs_config files.
#include <gtest/gtest.h>

#include "formats/fsmeta/fsconfig.h"
#include "formats/io/error.h"

using namespace brelvane::fsmeta;

// Pins the built-in owner rules and the canned file parser to exact values: a default is chosen by
// path and folder flag, a canned entry by path alone. Both lookups take a path with or without its
// leading slash. Folder rules match whole components, so system/bin/sh gets group 2000 and 0755
// while system/binx falls back to group 0 and 0644.
TEST(FsConfig, AndroidDefaults) {
  struct Case {
    const char* path;
    bool dir;
    uint32_t uid, gid, mode;
    uint64_t caps;
  } cases[] = {
      {"system", true, 0, 0, 0755, 0},
      {"system/bin", true, 0, 2000, 0755, 0},
      {"system/bin/sh", false, 0, 2000, 0755, 0},
      {"system/bin/run-as", false, 0, 2000, 0750, 0xC0},
      {"system/xbin/su", false, 0, 2000, 0755, 0},
      {"system/vendor/bin/x", false, 0, 2000, 0755, 0},
      {"system/etc/hosts", false, 0, 0, 0644, 0},
      {"system/app/Settings.apk", false, 0, 0, 0644, 0},
      {"/system/bin/ls", false, 0, 2000, 0755, 0},
      {"system/binx", false, 0, 0, 0644, 0},
      {"data", true, 1000, 1000, 0771, 0},
  };
  for (auto& c : cases) {
    Ownership o = androidDefault(c.path, c.dir);
    EXPECT_EQ(o.uid, c.uid) << c.path;
    EXPECT_EQ(o.gid, c.gid) << c.path;
    EXPECT_EQ(o.mode, c.mode) << c.path;
    EXPECT_EQ(o.capabilities, c.caps) << c.path;
  }
}

TEST(FsConfig, ParsesCannedFile) {
  auto cfg = FsConfigFile::parse("fs_config",
                                 "# comment\n"
                                 "system/bin/ping 0 3004 04750 capabilities=0x2000\r\n"
                                 "/system/etc 1000 1000 0750\n\n");
  EXPECT_EQ(cfg.size(), 2u);
  auto p = cfg.find("/system/bin/ping");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->gid, 3004u);
  EXPECT_EQ(p->mode, 04750u);
  EXPECT_EQ(p->capabilities, 0x2000u);
  EXPECT_TRUE(cfg.find("system/etc"));
  // An entry covers its own path only: the line for /system/etc gives nothing to what lies below
  // it.
  EXPECT_FALSE(cfg.find("system/etc/x"));
  // Each line breaks one rule: a missing mode, a uid that is no number, a 9 in an octal mode, a
  // mode above 07777, an unknown option, bad hex digits.
  for (const char* bad : {"a 0 0\n", "a x 0 0644\n", "a 0 0 0999\n", "a 0 0 010000\n", "a 0 0 0644 caps=1\n",
                          "a 0 0 0644 capabilities=0xZZ\n"})
    EXPECT_THROW(FsConfigFile::parse("fs_config", bad), brelvane::FormatError) << bad;
}

TEST(FsConfig, CapabilityXattrLayout) {
  EXPECT_EQ(capabilityXattr(0), "");
  // Bit 33 lands in the second permitted word as 1 << 1, hence the 02 at offset 12; 0xC0 stays in
  // the first word at offset 4.
  std::string v = capabilityXattr((1ull << 33) | 0xC0);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v.substr(0, 8), std::string("\x01\x00\x00\x02\xC0\x00\x00\x00", 8));
  EXPECT_EQ(v.substr(12, 4), std::string("\x02\x00\x00\x00", 4));
}
