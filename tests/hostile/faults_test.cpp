// A full disk while packing, converting or extracting: writes past RLIMIT_FSIZE fail with
// EFBIG exactly as they do on a full file system. The tool exits 1 with one line naming
// the file it could not write, and leaves no output that looks like a success.
#include <gtest/gtest.h>

#include <functional>

#include "hostile_images.h"
#include "limits.h"
#include "support.h"

using namespace testsupport;
using namespace hostile;

namespace {

// Random contents, so the outputs hold real data that must be written (no holes).
void makeTree(const fs::path& t) {
  fs::create_directories(t / "app");
  for (int i = 0; i < 6; ++i)
    writeFile(t / "app" / ("f" + std::to_string(i)), seededBytes("f" + std::to_string(i), 300000));
}

struct FaultCase {
  const char* label;
  const char* tool;
  uint64_t limit;  // bytes any one file may grow to
  // Prepares the input in `dir`; returns the arguments and the outputs that must not remain.
  std::function<std::vector<std::string>(const fs::path& dir, std::vector<fs::path>& outputs)> make;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

std::vector<std::string> packRaw(const fs::path& d, std::vector<fs::path>& outs, bool sparse) {
  makeTree(d / "tree");
  outs = {d / "out.img"};
  std::vector<std::string> a{"-l", "8M"};
  if (sparse) a.push_back("-s");
  a.insert(a.end(), {outs[0].string(), (d / "tree").string()});
  return a;
}

// A raw ext4 image of the tree made with our packer, the input of the conversions.
fs::path packedImage(const fs::path& d, bool sparse) {
  makeTree(d / "tree");
  fs::path img = d / (sparse ? "in.simg" : "in.img");
  std::vector<std::string> argv{binTool("make_ext4fs.exe").string(), "-l", "8M"};
  if (sparse) argv.push_back("-s");
  argv.insert(argv.end(), {img.string(), (d / "tree").string()});
  auto r = run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return img;
}

const FaultCase kCases[] = {
    {"PackRaw", "make_ext4fs.exe", 1 << 20,
     [](const fs::path& d, std::vector<fs::path>& o) { return packRaw(d, o, false); }},
    {"PackSparse", "make_ext4fs.exe", 1 << 20,
     [](const fs::path& d, std::vector<fs::path>& o) { return packRaw(d, o, true); }},
    {"SparseToRaw", "simg2img", 1 << 20,
     [](const fs::path& d, std::vector<fs::path>& o) {
       fs::path in = packedImage(d, true);
       o = {d / "out.img"};
       return std::vector<std::string>{in.string(), o[0].string()};
     }},
    {"ImageToOta", "rimg2sdat", 1 << 20,
     [](const fs::path& d, std::vector<fs::path>& o) {
       fs::path in = packedImage(d, false);
       o = {d / "system.new.dat", d / "system.transfer.list"};
       return std::vector<std::string>{in.string(), o[0].string(), o[1].string()};
     }},
    {"OtaToImage", "sdat2img.exe", 1 << 20,
     [](const fs::path& d, std::vector<fs::path>& o) {
       fs::path in = packedImage(d, false);
       auto r = run({binTool("rimg2sdat").string(), in.string(), (d / "system.new.dat").string(),
                     (d / "system.transfer.list").string()});
       EXPECT_EQ(r.exitCode, 0) << r.err;
       o = {d / "system.img"};
       return std::vector<std::string>{(d / "system.transfer.list").string(), (d / "system.new.dat").string(),
                                       o[0].string()};
     }},
    {"BootImageRepack", "bootimg.exe", 4096,
     [](const fs::path& d, std::vector<fs::path>& o) {
       makeBootImage(newc({CpioRecord{"init", 0100755, seededBytes("init", 20000)}}), d / "boot.img");
       fs::create_directories(d / "parts");
       auto r = run({binTool("bootimg.exe").string(), "--unpack-bootimg", (d / "boot.img").string(),
                     (d / "parts").string()});
       EXPECT_EQ(r.exitCode, 0) << r.err;
       o = {d / "new.img"};
       return std::vector<std::string>{"--repack-bootimg", (d / "parts").string(), o[0].string()};
     }},
};

class DiskFull : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DiskFull, ClearErrorAndNoOutput) {
  TempDir d;
  const FaultCase& c = GetParam();
  std::vector<fs::path> outputs;
  std::vector<std::string> argv{binTool(c.tool).string()};
  for (auto& a : c.make(d.path(), outputs)) argv.push_back(a);
  if (HasFailure()) return;

  Limits lim;
  lim.fileSizeBytes = c.limit;
  LimitedRun r = runLimited(argv, lim);
  RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(startsWithToolName(r.err, c.tool)) << r.err;
  bool named = false;
  for (auto& o : outputs) named = named || r.err.find(o.filename().string()) != std::string::npos;
  EXPECT_TRUE(named) << "the error names no output file: " << r.err;
  for (auto& o : outputs) EXPECT_FALSE(fs::exists(o)) << o << " was left behind";
}

INSTANTIATE_TEST_SUITE_P(Hostile, DiskFull, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Extraction into a full disk: the file that could not be written is reported, not kept
// half-written, and the run fails. From ext4, and from EROFS, whose plain files are written
// on further threads when there are cores for them.
TEST(DiskFull, ExtractReportsTheFile) {
  for (const bool erofs : {false, true}) {
    SCOPED_TRACE(erofs ? "EROFS" : "ext4");
    TempDir d;
    fs::path img = packedImage(d.path(), false);
    if (erofs) {
      REQUIRE_PEER("mkfs.erofs");
      img = d / "in.erofs";
      RunResult mk = run({peerPath("mkfs.erofs"), "--quiet", img.string(), (d / "tree").string()});
      ASSERT_EQ(mk.exitCode, 0) << mk.err;
    }
    Limits lim;
    lim.fileSizeBytes = 100000;
    LimitedRun r = runLimited({binTool("Vellicor.exe").string(), img.string(), (d / "out").string()}, lim);
    RecordProperty("stderr", r.err);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("app/f"), std::string::npos) << r.err;
    for (int i = 0; i < 6; ++i) {
      fs::path f = d / "out" / "app" / ("f" + std::to_string(i));
      if (fs::exists(f)) {
        EXPECT_EQ(fs::file_size(f), 300000u) << f << " kept half-written";
      }
    }
  }
}

}  // namespace
