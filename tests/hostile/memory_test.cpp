// Memory: a tool streams what it can (parts read from their files as they are written), and
// where memory runs out all the same, it says so in one line that names the file and what
// ran out, instead of a library's bare words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "formats/bootimg/compress.h"
#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

std::string tool(const std::string& name) { return binTool(name).string(); }

// A file of SIZE bytes that is all hole: read as zeros at no cost.
void holeFile(const fs::path& p, uint64_t size) {
  writeFile(p, "");
  fs::resize_file(p, size);
}

// A boot image with a small gzip ramdisk, unpacked into `parts`.
void unpackedBoot(const fs::path& d, const std::string& ramdisk) {
  makeBootImage(ramdisk, d / "boot.img");
  auto r = run({tool("bootimg.exe"), "--unpack-bootimg", (d / "boot.img").string(), (d / "parts").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string gzipRamdisk(const std::string& init) {
  return brelvane::bootimg::compress("r", brelvane::bootimg::Compression::Gzip,
                                     newc({CpioRecord{"init", 0100755, init}}));
}

struct MemoryCase {
  const char* label;
  uint64_t memory;  // the run's address space
  // Prepares `d`; returns the command line.
  std::function<std::vector<std::string>(const fs::path& d)> make;
  int exitCode;
  const char* error;  // the whole error line after "bootimg.exe: ", with D for the folder
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.label; }

const MemoryCase kCases[] = {
    // Two parts larger than the memory the run may use: read from their files as written.
    {"RepackStreamsLargeParts", 96 << 20,
     [](const fs::path& d) {
       unpackedBoot(d, gzipRamdisk("#!init\n"));
       holeFile(d / "parts" / "kernel", 100 << 20);
       holeFile(d / "parts" / "second", 100 << 20);
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", (d / "parts").string(),
                                       (d / "new.img").string()};
     },
     0, ""},
    {"RamdiskLargerThanMemory", 96 << 20,
     [](const fs::path& d) {
       makeBootImage(gzipRamdisk(std::string(64 << 20, '\0')), d / "boot.img");
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", (d / "boot.img").string(),
                                       (d / "parts").string()};
     },
     1, "D/boot.img ramdisk: out of memory unpacking it (65327 bytes gzip, unpacked in memory)"},
    {"XzCompressorWithoutMemory", 48 << 20,
     [](const fs::path& d) {
       unpackedBoot(d, brelvane::bootimg::compress("r", brelvane::bootimg::Compression::Xz,
                                                   newc({CpioRecord{"init", 0100755, "#!init\n"}})));
       writeFile(d / "parts" / "ramdisk" / "init", "#!init, edited\n");
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", (d / "parts").string(),
                                       (d / "new.img").string()};
     },
     1, "D/parts/ramdisk: out of memory starting the xz/lzma compressor (liblzma could not allocate)"},
};

class Memory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, StreamedOrOneLineNamingWhatRanOut) {
  const MemoryCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The limits that make these tools run out are of address space; ASan's heap limit is another measure.
  if (c.exitCode != 0)
    GTEST_SKIP() << "the out-of-memory rows need an address-space limit, which ASan cannot run under";
#endif
  TempDir d;
  std::vector<std::string> argv = c.make(d.path());
  if (HasFatalFailure()) return;
  Limits lim;
  lim.memoryBytes = c.memory;
  LimitedRun r = runLimited(argv, lim);
  RecordProperty("stderr", r.err);
  EXPECT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  if (c.exitCode == 0) {
    EXPECT_GT(fs::file_size(d / "new.img"), uint64_t(200) << 20);
    return;
  }
  std::string want = std::string("bootimg.exe: ") + c.error + "\n";
  if (size_t at = want.find("D/"); at != std::string::npos) want.replace(at, 1, d.path().string());
  EXPECT_EQ(r.err, want);
  EXPECT_FALSE(fs::exists(d / "new.img"));
  if (argv[1] == "--unpack-bootimg") {
    EXPECT_FALSE(fs::exists(d / "parts")) << "a failed unpack left its folder";
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Memory, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
