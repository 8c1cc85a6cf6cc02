// payload2img.exe writes super.txt of the payload's dynamic partitions, and superimg.exe builds
// a super image from that folder; Debian's make-dynpart-mappings judges its metadata.
#include <gtest/gtest.h>

#include "payload_fixture.h"

using namespace testsupport;
using namespace payloadtest;

namespace {

RunResult superimg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binTool("superimg.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(PayloadSuper, FolderOfAPayloadBuildsAFlashableSuper) {
  REQUIRE_PAYLOAD_PEERS();
  REQUIRE_PEER("make-dynpart-mappings");
  // The payload is only read here, so the shared one will do.
  const fs::path& made = shared("full");
  TempDir t;
  const fs::path out = t / "out";
  auto r = payload2img({payloadIn(made).string(), out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("super.txt: 1 group of dynamic partitions, virtual A/B"), std::string::npos) << r.out;
  const std::string text = readFile(out / "super.txt");
  // Partitions carry the slot suffix while image files do not: system_a takes its data from
  // system.img. The _b partitions name no image.
  for (const char* line :
       {"geometry metadata_max_size=65536 metadata_slot_count=3 logical_block_size=4096\n",
        "slot 2 version=10.2 flags=virtual_ab\n",
        "group qti_dynamic_partitions_a maximum_size=4294967296 flags=none\n",
        "partition system_a group=qti_dynamic_partitions_a attributes=readonly extents=none "
        "image=system.img\n",
        "partition vendor_b group=qti_dynamic_partitions_b attributes=readonly extents=none\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("boot"), std::string::npos) << "boot is no dynamic partition";

  // The description from a payload gives no extents, so the size of the device, here 8 MiB, comes
  // from the command line.
  r = superimg({"--repack-super", out.string(), (t / "super.img").string(), "--size", "8388608"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Every one of the three metadata slots is checked. The tool's words decide, on stdout or
  // stderr; its exit code is not looked at.
  for (int slot = 0; slot < 3; ++slot) {
    auto check = run({"make-dynpart-mappings", (t / "super.img").string(), std::to_string(slot)});
    for (const char* complaint : {"integrity", "Invalid", "Unsupported", "No valid", "Unknown number"})
      EXPECT_EQ((check.err + check.out).find(complaint), std::string::npos) << slot << ": " << check.err;
  }
  // Unpacking names the files after the partitions, hence system_a.img against the system.img that
  // went in.
  r = superimg({"--unpack-super", (t / "super.img").string(), (t / "back").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole images.
  EXPECT_TRUE(readFile(t / "back/system_a.img") == readFile(out / "system.img"));
  EXPECT_TRUE(readFile(t / "back/vendor_a.img") == readFile(out / "vendor.img"));
}

TEST(PayloadSuper, NoDescriptionWhenADynamicPartitionIsLeftOut) {
  REQUIRE_PAYLOAD_PEERS();
  const fs::path& made = shared("full");
  TempDir t;
  // Leaves out vendor, which is a dynamic partition. boot is not one, so asking for it changes
  // nothing about super.txt. The run still succeeds, and stdout tells why the description is
  // missing.
  auto r = payload2img({"--partitions", "system,boot", payloadIn(made).string(), (t / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("super.txt not written: the dynamic partitions vendor have no image here"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(t / "out/super.txt"));
}

}  // namespace
