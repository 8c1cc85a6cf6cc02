// Damaged and hostile payloads: each one refused with one line naming what is wrong, exit 1,
// and no image (nor a partial one) left in the output folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "payload_fixture.h"

using namespace testsupport;
using namespace payloadtest;

namespace {

void expectRefused(const RunResult& r, const std::string& message, const fs::path& out) {
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // rfind from position 0 can match nowhere but at the start, so this is a starts-with test.
  // Together with the newline count below it pins stderr to a single line carrying the tool's
  // name.
  EXPECT_EQ(r.err.rfind("payload2img.exe: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  // names() is empty for a missing folder too, so the tool may either not create OUT or leave it
  // empty.
  EXPECT_TRUE(names(out).empty()) << "left behind: " << (names(out).empty() ? "" : names(out)[0]);
}

// One row of the table: SCENARIO and WHAT go to the generator, and MESSAGE is a part of the error
// line, not the whole of it.
struct Mutation {
  const char* scenario;
  const char* what;
  const char* message;
};

class DamagedManifest : public testing::TestWithParam<Mutation> {};

TEST_P(DamagedManifest, IsRefusedWithOneLine) {
  REQUIRE_PAYLOAD_PEERS();
  const Mutation& m = GetParam();
  TempDir t;
  generate(m.scenario, t / "made", {"--mutate", m.what});
  std::vector<std::string> args{payloadIn(t / "made").string(), (t / "out").string()};
  // An incremental payload is applied to the old images, which are read from "old" in the
  // generated folder. The option goes in front of the two paths.
  if (std::string(m.scenario) == "incremental")
    args.insert(args.begin(), {"--source", (t / "made/old").string()});
  expectRefused(payload2img(args), m.message, t / "out");
}

// The numbers in the messages follow from 4096-byte blocks. Blocks 95+16 end at 111, past the 96
// there are. 81920 bytes are 20 blocks where the extents hold 21 (86016). The huge count is 2^63:
// turned into bytes in 64 bits it would wrap to 0, so it has to be caught as a block count.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedManifest,
    testing::Values(
        Mutation{"full", "unknown-kind",
                 "payload.bin: partition system, operation 1 (kind 42): unknown operation kind"},
        Mutation{"full", "puffdiff",
                 "partition system uses PUFFDIFF (operation 6), which this tool cannot apply yet; nothing "
                 "was written"},
        Mutation{"full", "data-hash", "partition system, operation 0 (REPLACE_XZ): data hash mismatch"},
        Mutation{"full", "new-hash",
                 "partition system: the image made does not match the payload's SHA-256 of it"},
        Mutation{"full", "blob-past-end", "operation 0 (REPLACE_XZ): its data (" /* ... */},
        Mutation{"full", "extent-past-size",
                 "operation 0 (REPLACE_XZ): destination extent of blocks 95+16 runs past the partition's 96 "
                 "blocks"},
        Mutation{"full", "huge-count", "destination extent of blocks 60+9223372036854775808 runs past"},
        Mutation{"full", "damaged-data", "partition system, operation 0 (REPLACE_XZ): xz data is damaged"},
        Mutation{"full", "short-data",
                 "operation 0 (REPLACE_XZ): makes 81920 bytes; its destination extents hold 86016"},
        Mutation{"full", "duplicate-name", "partition system appears twice"},
        Mutation{"full", "bad-name", "partition name \"../escape\" cannot be a file name"},
        Mutation{"incremental", "data-hash",
                 "partition system, operation 1 (SOURCE_BSDIFF): data hash mismatch"},
        Mutation{"incremental", "damaged-data", "partition system, operation 1 (SOURCE_BSDIFF): "}));

// Bytes of a good payload cut or changed at the header, the manifest or the blobs.
struct Cut {
  // Also becomes the test's name suffix through the lambda below, so it must be unique in the
  // table and made of letters and digits.
  const char* name;
  size_t keep;  // bytes kept (0: all)
  size_t at;    // where PATCH goes
  // Overwrites as many bytes as it has, so the payload keeps its length; an empty one changes
  // nothing.
  std::string patch;
  const char* message;
};

class DamagedBytes : public testing::TestWithParam<Cut> {};

TEST_P(DamagedBytes, IsRefusedWithOneLine) {
  REQUIRE_PAYLOAD_PEERS();
  const Cut& c = GetParam();
  // A copy in memory is damaged; the shared payload on disk must stay as it is for the other
  // tests.
  std::string bytes = readFile(payloadIn(shared("full")));
  // The cut comes before the patch, so AT must lie within the bytes kept, or replace() throws.
  if (c.keep) bytes.resize(c.keep);
  bytes.replace(c.at, c.patch.size(), c.patch);
  TempDir t;
  writeFile(t / "payload.bin", bytes);
  expectRefused(payload2img({(t / "payload.bin").string(), (t / "out").string()}), c.message, t / "out");
}

// Big-endian, as the payload header stores its numbers: filled from the last byte back, so be64(1)
// is seven zero bytes and then 0x01.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

// The offsets follow the header: magic at 0, version at 4, manifest size at 12, a 4-byte signature
// size at 20, and the manifest from 24. The size patched in, 2^40, is 1099511627776, against a
// limit of 16 MiB. Forty 0xff bytes cannot parse, since a protobuf varint ends within ten bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedBytes,
    testing::Values(Cut{"header", 10, 0, "", "is too short for a payload header (10 bytes)"},
                    Cut{"magic", 0, 0, "CrAX", "is not an OTA payload (no CrAU magic)"},
                    Cut{"version", 0, 4, be64(1), "payload version 1 is not the A/B version 2"},
                    Cut{"manifestSize", 0, 12, be64(uint64_t(1) << 40),
                        "manifest of 1099511627776 bytes is larger than 16777216"},
                    Cut{"manifest", 200, 0, "", "is cut short: its manifest and metadata signature need"},
                    Cut{"manifestBytes", 0, 24, std::string(40, '\xff'),
                        "the manifest is not a valid protobuf"},
                    Cut{"blobs", 150000, 0, "", "past the end of the payload"}),
    [](const testing::TestParamInfo<Cut>& i) { return std::string(i.param.name); });

TEST(PayloadZip, CompressedOrMissingPayloadIsRefused) {
  REQUIRE_PAYLOAD_PEERS();
  TempDir t;
  const std::string payload = payloadIn(shared("full")).string();
  // Python's zipfile writes both archives: one with the payload deflated, which is zip method 8,
  // and one with an unrelated entry only.
  auto r = run({"/usr/bin/python3", "-c",
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[3], 'payload.bin', "
                "zipfile.ZIP_DEFLATED)\n"
                "with zipfile.ZipFile(sys.argv[2], 'w') as z: z.writestr('payload_properties.txt', 'x')\n",
                (t / "deflated.zip").string(), (t / "empty.zip").string(), payload});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectRefused(payload2img({(t / "deflated.zip").string(), (t / "out").string()}),
                "deflated.zip: payload.bin is compressed in the zip (method 8); OTA zips keep it stored",
                t / "out");
  expectRefused(payload2img({(t / "empty.zip").string(), (t / "out").string()}),
                "empty.zip: holds no payload.bin", t / "out");
}

TEST(PayloadOutput, AFailedPartitionTakesAnEarlierRunsImageWithIt) {
  REQUIRE_PAYLOAD_PEERS();
  TempDir t;
  generate("full", t / "made", {"--mutate", "new-hash"});
  fs::create_directories(t / "out");
  // Both old images have to go, although the error names system alone: expectRefused() wants the
  // folder empty.
  writeFile(t / "out/system.img", "an earlier run's image");
  writeFile(t / "out/vendor.img", "an earlier run's image");
  expectRefused(payload2img({payloadIn(t / "made").string(), (t / "out").string()}),
                "partition system:", t / "out");
}

}  // namespace

namespace {

// Protobuf varint: seven bits a byte, lowest first, with the top bit set on all but the last. 300
// becomes 0xAC 0x02.
std::string varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += char(0x80 | (v & 0x7f));
  return s + char(v);
}

// A length-delimited field: the key is the number shifted left by three with wire type 2, then the
// body's length and the body. Field 13 has the key 106 (0x6A).
std::string field(int number, const std::string& body) {
  return varint(uint64_t(number) << 3 | 2) + varint(body.size()) + body;
}

}  // namespace

TEST(PayloadManifest, MillionsOfEmptyExtentsAreRefusedBeforeParsing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
  // One operation with three million empty destination extents: 6 MB of manifest that
  // would take hundreds of MB once parsed.
  std::string extents;
  extents.reserve(6 << 20);
  // 0x32 is the key of field 6 with wire type 2, and the zero is its length, so each extent costs
  // two bytes. The explicit 2 keeps the NUL, at which the string would otherwise end.
  for (int i = 0; i < 3000000; ++i) extents += std::string("\x32\x00", 2);
  // One operation (field 8) in one partition (field 13), so operations and extents come to 1 +
  // 3000000, the count the message names. At about 6 MB the manifest stays under the 16 MiB size
  // limit, and the count is what gets it refused.
  const std::string manifest = field(13, field(1, "system") + field(8, extents));
  std::string header = "CrAU";
  for (uint64_t v : {uint64_t(2), uint64_t(manifest.size())})
    for (int i = 7; i >= 0; --i) header += char((v >> (8 * i)) & 0xff);
  // A metadata signature size of zero, which completes the 24-byte header.
  header += std::string(4, '\0');
  TempDir t;
  writeFile(t / "payload.bin", header + manifest);
  ChildSetup limited;
  // With 512 MiB of address space, a tool that parsed first and counted afterwards could run out
  // of memory and not print the line expected below.
  limited.inChild = [] {
    struct rlimit r {
      uint64_t(512) << 20, uint64_t(512) << 20
    };
    ::setrlimit(RLIMIT_AS, &r);
  };
  auto r =
      run({binTool("payload2img.exe").string(), (t / "payload.bin").string(), (t / "out").string()}, limited);
  expectRefused(r, "the manifest names 3000001 operations and extents, more than 2097152", t / "out");
}
