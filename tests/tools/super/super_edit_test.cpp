// Repacking an edited folder: images that grew or shrank are laid out again and read back,
// overflows are refused naming the group or device, and a super.txt with no extents (as an
// OTA payload gives) is built to the size asked.
#include <gtest/gtest.h>

#include "super_tool.h"

using namespace testsupport;
using supertest::generate;
using supertest::metadataComplaints;
using supertest::tool;

namespace {

// Replaces every occurrence, and fails the test if there is none, so an edit cannot silently miss
// when the text of super.txt changes.
void replaceIn(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = readFile(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    // Goes on after the inserted text, so a TO that contains FROM does not loop forever.
    at = text.find(from, at + to.size());
  }
  writeFile(file, text);
}

// The image as unpacked again: the bytes written, then zeros up to the logical block.
void expectReadsBack(const fs::path& unpacked, const std::string& bytes) {
  const std::string back = readFile(unpacked);
  // Rounded up to whole blocks: 100001 bytes become 25 blocks, 102400 bytes.
  ASSERT_EQ(back.size(), (bytes.size() + 4095) / 4096 * 4096) << unpacked;
  EXPECT_TRUE(back.compare(0, bytes.size(), bytes) == 0) << unpacked;
  // Also npos when the size was a whole number of blocks and there is no padding.
  EXPECT_EQ(back.find_first_not_of('\0', bytes.size()), std::string::npos) << unpacked;
}

struct Resize {
  // Serves as the test's name and as the seed of the new image's bytes.
  const char* name;
  const char* partition;
  size_t bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Resize.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const Resize& r, std::ostream* os) { *os << r.name; }

class SuperResize : public ::testing::TestWithParam<Resize> {};

TEST_P(SuperResize, ChangedImageIsLaidOutAgainAndReadsBack) {
  REQUIRE_PEER("make-dynpart-mappings");
  const Resize& c = GetParam();
  TempDir t;
  generate(t.path(), "ab10");
  ASSERT_EQ(tool({"--unpack-super", (t / "super.img").string(), (t / "out").string()}).exitCode, 0);
  const std::string changed = seededBytes(c.name, c.bytes);
  // Only the image is replaced; super.txt still describes the old size, and repacking has to go by
  // the file.
  writeFile(t / "out" / (std::string(c.partition) + ".img"), changed);
  auto r = tool({"--repack-super", (t / "out").string(), (t / "new.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (int slot = 0; slot < 2; ++slot) EXPECT_EQ(metadataComplaints(t / "new.img", slot), "");

  r = tool({"--unpack-super", (t / "new.img").string(), (t / "back").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectReadsBack(t / "back" / (std::string(c.partition) + ".img"), changed);
  // The partition that was not edited must come back as the generator made it, even if the other
  // one grew around it.
  for (const char* other : {"system_a", "vendor_a"})
    if (std::string(other) != c.partition) {
      EXPECT_EQ(readFile(t / "back" / (std::string(other) + ".img")),
                readFile(t / "expected" / (std::string(other) + ".img")));
    }
  // Every slot got the new layout; extents start at the device's 1 MiB alignment.
  const std::string text = readFile(t / "back/super.txt");
  // The trailing space keeps the key from matching a longer partition name that starts the same
  // way.
  const std::string key = "partition " + std::string(c.partition) + " ";
  // The first match is in slot 0's description and the second in slot 1's. If there is no match at
  // all, FIRST + 1 wraps to 0 and SECOND is npos too, so the one check below covers both.
  const size_t first = text.find(key), second = text.find(key, first + 1);
  ASSERT_NE(second, std::string::npos);
  // The whole lines are compared, extents included.
  EXPECT_EQ(text.substr(first, text.find('\n', first) - first),
            text.substr(second, text.find('\n', second) - second));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SuperResize,
                         ::testing::Values(Resize{"SystemGrows", "system_a", 2500000},
                                           Resize{"SystemShrinks", "system_a", 300000},
                                           Resize{"VendorGrowsIntoTwoExtents", "vendor_a", 3000000},
                                           Resize{"OddSizePaddedToBlock", "vendor_a", 100001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SuperEdit, OverflowsAreRefusedNamingTheGroupOrDevice) {
  TempDir t;
  generate(t.path(), "ab10");
  const fs::path out = t / "out";
  ASSERT_EQ(tool({"--unpack-super", (t / "super.img").string(), out.string()}).exitCode, 0);
  // 6 MiB is exactly the group's maximum, but vendor_a's 262144 bytes count towards the same
  // group: 6291456 - 262144 leaves the 6029312 in the message.
  writeFile(out / "system_a.img", seededBytes("big", 6 << 20));
  auto r = tool({"--repack-super", out.string(), (t / "new.img").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err,
      "superimg.exe: " + (out / "system_a.img").string() +
          ": group main_a has 6029312 bytes left of its maximum size 6291456; system_a needs 6291456\n");
  EXPECT_FALSE(fs::exists(t / "new.img"));

  // Without a group limit, the device is what runs out: 7 MiB after the metadata, vendor_a's
  // 256 KiB at 3 MiB splits the rest.
  replaceIn(out / "super.txt", "maximum_size=6291456", "maximum_size=0");
  // vendor_a ends at 3.25 MiB and the next extent can start no earlier than 4 MiB, by the
  // alignment. That takes 1 MiB out of the 7 MiB, leaving 6291456 bytes for a 7 MiB image.
  writeFile(out / "system_a.img", seededBytes("big", 7 << 20));
  // Repeated with --sparse, so this output format is also held to leaving no file behind.
  r = tool({"--repack-super", out.string(), (t / "new.img").string(), "--sparse"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "superimg.exe: " + (out / "system_a.img").string() +
                       ": block device super has 6291456 bytes left; system_a needs 7340032\n");
  EXPECT_FALSE(fs::exists(t / "new.img"));
}

TEST(SuperEdit, DescriptionWithoutExtentsBuildsToTheGivenSize) {
  REQUIRE_PEER("make-dynpart-mappings");
  TempDir t;
  const fs::path out = t / "ota";
  fs::create_directories(out);
  // The lambda repeats one description for three slots, as many as metadata_slot_count says. The
  // device has size=0 and starts its data at sector 2048, which is 1 MiB. Images are named without
  // the slot suffix, and system_b has none.
  writeFile(
      out / "super.txt",
      "geometry metadata_max_size=65536 metadata_slot_count=3 logical_block_size=4096\n" + [] {
        std::string slots;
        for (int i = 0; i < 3; ++i)
          slots += "slot " + std::to_string(i) +
                   " version=10.2 flags=virtual_ab\n"
                   "block_device super size=0 first_logical_sector=2048 alignment=1048576 "
                   "alignment_offset=0 flags=none\n"
                   "group default maximum_size=0 flags=none\n"
                   "group main_a maximum_size=8388608 flags=none\n"
                   "group main_b maximum_size=8388608 flags=none\n"
                   "partition system_a group=main_a attributes=readonly extents=none image=system.img\n"
                   "partition vendor_a group=main_a attributes=readonly extents=none image=vendor.img\n"
                   "partition system_b group=main_b attributes=readonly extents=none\n";
        return slots;
      }());
  // Both sizes are whole blocks, so the images read back without padding and can be compared
  // directly. Their 4 MiB together fit main_a's 8 MiB.
  const std::string system = seededBytes("system", 3 << 20), vendor = seededBytes("vendor", 1 << 20);
  writeFile(out / "system.img", system);
  writeFile(out / "vendor.img", vendor);
  // Neither super.txt nor the command line gives the device a size here, so the tool must ask for
  // one instead of working it out from the images.
  auto r = tool({"--repack-super", out.string(), (t / "super.img").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "superimg.exe: " + (out / "super.txt").string() +
                       ": slot 0: block device super has no size (give --size BYTES)\n");

  // The same folder with 16 MiB given; the file made must have exactly that length.
  r = tool({"--repack-super", out.string(), (t / "super.img").string(), "--size", "16777216"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fs::file_size(t / "super.img"), 16777216u);
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(metadataComplaints(t / "super.img", slot), "");
  r = tool({"--unpack-super", (t / "super.img").string(), (t / "back").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(t / "back/system_a.img") == system);
  EXPECT_TRUE(readFile(t / "back/vendor_a.img") == vendor);
}

TEST(SuperEdit, BrokenDescriptionsAreRefusedByLine) {
  TempDir t;
  generate(t.path(), "ab10");
  const fs::path out = t / "out";
  ASSERT_EQ(tool({"--unpack-super", (t / "super.img").string(), out.string()}).exitCode, 0);
  const std::string good = readFile(out / "super.txt");
  const std::string txt = (out / "super.txt").string();
  // Each case is a pair of text to find and text to put there, then the message expected. The
  // first four change vendor_a's line in slot 0. The overlap is reported by slot and sector rather
  // than by line, as it concerns two extents.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"group=main_a attributes=readonly extents=0:6144+512",
        "group=main_c attributes=readonly extents=0:6144+512"},
       "line 12: group main_c is not listed before in this slot"},
      {{"partition vendor_a ", "partition ../vendor_a "},
       "line 12: partition name \"../vendor_a\" is not 1 to 35 letters, digits, '_', '-' or '.' (not first)"},
      {{"extents=0:6144+512", "extents=0:6144+512 image=../../etc/passwd"},
       "line 12: image=../../etc/passwd is not a file name of this folder"},
      {{"extents=0:6144+512", "extents=0:3584+512"}, "slot 0: overlapping extents on super at sector 3584"},
      {{"slot 1 version=10.0", "slot 1 version=10.7"}, "line 16: version=10.7 is not 10.0, 10.1 or 10.2"},
  };
  for (const auto& [edit, message] : cases) {
    // Every case starts again from the good text, so the edits do not add up.
    std::string text = good;
    size_t at = text.find(edit.first);
    ASSERT_NE(at, std::string::npos) << edit.first;
    // Only the first occurrence changes, which leaves the other slot's description as it was and
    // makes the line number in the message definite.
    text.replace(at, edit.first.size(), edit.second);
    writeFile(out / "super.txt", text);
    // Clears what an earlier case may have left, so the check at the end speaks for this case
    // alone.
    fs::remove(t / "new.img");
    auto r = tool({"--repack-super", out.string(), (t / "new.img").string()});
    EXPECT_EQ(r.exitCode, 1) << message;
    // Compared in full, so any extra output on stderr fails as well.
    EXPECT_EQ(r.err, "superimg.exe: " + txt + ": " + message + "\n");
    EXPECT_FALSE(fs::exists(t / "new.img"));
  }
}

}  // namespace
