// superimg.exe on super images written by the generator from the public format: unpack gives
// the generator's partitions, an unchanged folder repacks to the same bytes, and damaged
// metadata is refused with one line.
#include <gtest/gtest.h>

#include "super_tool.h"

using namespace testsupport;
using supertest::generate;
using supertest::metadataComplaints;
using supertest::tool;

namespace {

// One row of the round trip: the image to generate, the container it reaches the tool in, and what
// must come out.
struct Shape {
  const char* name;
  const char* generator;  // gen_super.py's shape
  const char* form;       // raw, sparse or pieces
  // Only the partitions that own extents, since the test also counts the images and expects no
  // more than these.
  std::vector<std::string> partitions;
  int slots;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the struct's bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class SuperRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(SuperRoundTrip, UnpacksThePartitionsAndRepacksTheSameBytes) {
  REQUIRE_PEER("make-dynpart-mappings");
  REQUIRE_PEER("img2simg");
  const Shape& s = GetParam();
  TempDir t;
  generate(t.path(), s.generator);
  const fs::path raw = t / "super.img";
  std::vector<std::string> inputs{raw.string()};
  // Both other forms start from the sparse file, so "pieces" passes through this block and the
  // next one, which replaces the input list again.
  if (std::string(s.form) != "raw") {
    ASSERT_EQ(run({"img2simg", raw.string(), (t / "super.simg").string()}).exitCode, 0);
    inputs = {(t / "super.simg").string()};
  }
  if (std::string(s.form) == "pieces") {
    // The last argument caps each piece's size in bytes; the output name gets a number appended,
    // as in piece.0 and piece.1.
    ASSERT_EQ(run({"simg2simg", (t / "super.simg").string(), (t / "piece").string(), "1000000"}).exitCode, 0);
    inputs.clear();
    // Counting up hands the pieces over in numeric order, which a sorted listing would not
    // (piece.10 before piece.2), and stops at the first missing number.
    for (int i = 0; fs::exists(t / ("piece." + std::to_string(i))); ++i)
      inputs.push_back((t / ("piece." + std::to_string(i))).string());
    // With a single piece the row would pass without joining anything.
    ASSERT_GE(inputs.size(), 2u);
  }
  std::vector<std::string> args{"--unpack-super"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.push_back((t / "out").string());
  auto r = tool(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& p : s.partitions)
    EXPECT_EQ(readFile(t / "out" / (p + ".img")), readFile(t / "expected" / (p + ".img"))) << p;
  // The loop above looks only at expected names; this count catches an image written in addition
  // to them.
  size_t images = 0;
  for (const auto& e : fs::directory_iterator(t / "out")) images += e.path().extension() == ".img";
  EXPECT_EQ(images, s.partitions.size()) << "partitions without extents get no image";

  r = tool({"--repack-super", (t / "out").string(), (t / "raw.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
  EXPECT_TRUE(readFile(t / "raw.img") == readFile(raw)) << "an unchanged folder repacks to the same bytes";
  // The sparse output is expanded with simg2img before comparing, because the same content can be
  // cut into sparse chunks in more than one way.
  r = tool({"--repack-super", (t / "out").string(), (t / "sparse.img").string(), "--sparse"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(run({"simg2img", (t / "sparse.img").string(), (t / "sparse.raw").string()}).exitCode, 0);
  EXPECT_TRUE(readFile(t / "sparse.raw") == readFile(raw));
  for (int slot = 0; slot < s.slots; ++slot) EXPECT_EQ(metadataComplaints(t / "raw.img", slot), "") << slot;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SuperRoundTrip,
    ::testing::Values(Shape{"V10_TwoSlots_SplitPartition", "ab10", "raw", {"system_a", "vendor_a"}, 2},
                      Shape{"V10_2_VirtualAb_ThreeSlots", "vab", "raw", {"system_a", "vendor_a", "odm_a"}, 3},
                      Shape{"Sparse", "vab", "sparse", {"system_a", "vendor_a", "odm_a"}, 3},
                      Shape{"SparsePieces", "ab10", "pieces", {"system_a", "vendor_a"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Each expected string ends in its newline, so a line with something appended fails. Extents read
// device:start+length in 512-byte sectors, and zero+N has no place on a device: odm_a is 256 + 64
// + 128 = 448 sectors, or 229376 bytes. The 12582912-byte device holds 24576 sectors.
TEST(SuperTool, DescriptionRecordsEverySlotVersionAndFlags) {
  TempDir t;
  generate(t.path(), "vab");
  ASSERT_EQ(tool({"--unpack-super", (t / "super.img").string(), (t / "out").string()}).exitCode, 0);
  const std::string text = readFile(t / "out/super.txt");
  for (const char* line :
       {"geometry metadata_max_size=65536 metadata_slot_count=3 logical_block_size=4096\n",
        "slot 2 version=10.2 flags=virtual_ab\n",
        "block_device super size=12582912 first_logical_sector=2048 alignment=1048576 alignment_offset=0 "
        "flags=none\n",
        "group main_a maximum_size=10485760 flags=none\n",
        "partition odm_a group=main_a attributes=readonly extents=0:8192+256,zero+64,0:10240+128\n",
        "partition system_b group=main_b attributes=readonly extents=none\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(SuperTool, ImagesOfAnEarlierUnpackDoNotOutliveIt) {
  TempDir t;
  generate(t.path(), "ab10");
  fs::create_directories(t / "out");
  // The ab10 shape yields no system_b image, so unpacking would not overwrite this file; it has to
  // be deleted.
  writeFile(t / "out/system_b.img", seededBytes("stale", 65536));
  writeFile(t / "out/super.txt", "stale\n");
  ASSERT_EQ(tool({"--unpack-super", (t / "super.img").string(), (t / "out").string()}).exitCode, 0);
  EXPECT_FALSE(fs::exists(t / "out/system_b.img")) << "it would be laid out on repack";
  ASSERT_EQ(tool({"--repack-super", (t / "out").string(), (t / "new.img").string()}).exitCode, 0);
  // Equal bytes also show that the stale super.txt was replaced, since the repack works from this
  // folder.
  EXPECT_TRUE(readFile(t / "new.img") == readFile(t / "super.img"));
}

TEST(SuperTool, RetrofitSuperIsReadFromEveryDeviceImage) {
  TempDir t;
  generate(t.path(), "retrofit");
  const std::string a = (t / "super_0.img").string(), b = (t / "super_1.img").string();
  // The first image alone is not enough: the tool must name the devices it needs and stop before
  // it writes super.txt.
  auto r = tool({"--unpack-super", a, (t / "alone").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err,
      "superimg.exe: " + a +
          ": the super spans 2 block devices (system, vendor); give the image of each, in this order\n");
  EXPECT_FALSE(fs::exists(t / "alone/super.txt"));

  r = tool({"--unpack-super", a, b, (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* p : {"system", "vendor", "product"})
    EXPECT_EQ(readFile(t / "out" / (std::string(p) + ".img")),
              readFile(t / "expected" / (std::string(p) + ".img")))
        << p;
  // One partition crosses devices: 1024 sectors on device 0, then 512 on device 1. The number
  // before the colon is the position in the order the images are given.
  EXPECT_NE(readFile(t / "out/super.txt").find("extents=0:10240+1024,1:2048+512"), std::string::npos);
}

TEST(SuperTool, DamagedPrimaryCopiesFallBackToTheBackupAndSaySo) {
  TempDir t;
  generate(t.path(), "ab10", "primary_damaged");
  auto r = tool({"--unpack-super", (t / "super.img").string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The fallback is reported on standard output with exit code 0, separately for the geometry and
  // for the slot's metadata.
  EXPECT_NE(
      r.out.find(
          "geometry: the primary copy is damaged (geometry checksum mismatch); using the backup copy\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("slot 0: the primary metadata is damaged (metadata header checksum mismatch); using the "
                 "backup copy\n"),
      std::string::npos);
  EXPECT_EQ(readFile(t / "out/system_a.img"), readFile(t / "expected/system_a.img"));
}

TEST(SuperTool, HostileMetadataIsRefusedWithOneLineAndNothingLeft) {
  // Each fault is paired with the start of its message. In past_device the extent would end at
  // sector 15000 + 2048 = 17048, beyond the 16384 the device has.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad_magic", "not a super image: bad geometry magic 0x12345678"},
      {"bad_geometry_sum", "not a super image: geometry checksum mismatch"},
      {"bad_header_sum", "slot 0: metadata header checksum mismatch"},
      {"bad_tables_sum", "slot 0: metadata tables checksum mismatch"},
      {"past_device", "slot 0: partition system_a: extent 15000+2048 past the end of super (16384 sectors)"},
      {"overlap", "slot 0: overlapping extents on super at sector 3000"},
      {"counts_past", "slot 0: extent table (100000 entries at offset 208) runs past the tables' 488 bytes"},
      {"name_no_nul", "slot 0: partition 0: name without NUL"},
  };
  for (const auto& [fault, message] : cases) {
    TempDir t;
    generate(t.path(), "ab10", fault);
    const std::string image = (t / "super.img").string();
    auto r = tool({"--unpack-super", image, (t / "out").string()});
    EXPECT_EQ(r.exitCode, 1) << fault;
    // rfind with position 0 is a prefix test, so the message may go on after the listed text.
    EXPECT_EQ(r.err.rfind("superimg.exe: " + image + ": " + message, 0), 0u) << fault << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << fault;
    // The output folder itself may or may not have been created; what counts is that it holds no
    // file.
    EXPECT_TRUE(!fs::exists(t / "out") || fs::is_empty(t / "out")) << fault;
  }
}

TEST(SuperTool, ProgressLinesClimbToOneHundred) {
  TempDir t;
  generate(t.path(), "vab");
  // The order matters: the repack reads the folder that the unpack run before it has written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--unpack-super", (t / "super.img").string(), (t / "out").string(),
                                 "--progress"},
        std::vector<std::string>{"--repack-super", (t / "out").string(), (t / "new.img").string(),
                                 "--progress"}}) {
    auto r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    std::vector<int> seen;
    while (std::getline(in, line))
      if (line.rfind("progress: ", 0) == 0) {
        ASSERT_EQ(line.back(), '%') << line;
        // The prefix is 10 characters long and stoi stops at the percent sign, so "progress: 42%"
        // gives 42.
        seen.push_back(std::stoi(line.substr(10)));
      }
    // Must stop the test here, because front and back are undefined on an empty vector.
    ASSERT_GE(seen.size(), 2u) << args[0];
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    // Sorted and without equal neighbours means strictly rising: 0, 5, 5, 100 is sorted but fails
    // on the repeated 5.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                std::adjacent_find(seen.begin(), seen.end()) == seen.end())
        << args[0] << ": one line per change, rising";
  }
}

}  // namespace
