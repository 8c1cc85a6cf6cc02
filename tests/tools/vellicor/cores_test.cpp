// Vellicor.exe decodes compressed files ahead and writes files on the other cores: what it
// writes and what it says are the same as on one core, for sound images and for damaged ones.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

#include "formats/fsmeta/metafile.h"
#include "sample_tree.h"
#include "support.h"

using namespace testsupport;

namespace {

// Vellicor.exe in CWD, on the first CORES cores this process may use.
RunResult onCores(unsigned cores, const fs::path& cwd, const std::vector<std::string>& args) {
  cpu_set_t usable, want;
  CPU_ZERO(&want);
  sched_getaffinity(0, sizeof usable, &usable);
  for (unsigned c = 0, n = 0; c < CPU_SETSIZE && n < cores; ++c)
    if (CPU_ISSET(c, &usable)) CPU_SET(c, &want), ++n;
  fs::create_directories(cwd);
  ChildSetup setup;
  setup.cwd = cwd;
  setup.inChild = [want] { sched_setaffinity(0, sizeof want, &want); };
  std::vector<std::string> argv{binTool("Vellicor.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, setup);
}

std::string text(size_t size, int seed) {
  std::string s;
  for (int i = seed; s.size() < size; i += 7)
    s += "key." + std::to_string(i % 613) + " = value " + std::to_string(i) + "\n";
  s.resize(size);
  return s;
}

// Files of many sizes, compressible and not, in listings where files and folders alternate
// (the order the extraction meets them is depth first), hard links, and a file too large to
// be decoded ahead.
void makeTree(const fs::path& t) {
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 40; ++i) {
      fs::path dir = t / ("d" + std::to_string(d));
      fs::create_directories(dir);
      std::string name = "f" + std::to_string(10 + i);
      size_t size = size_t(i * 7919 + d * 3571) % 120000;
      writeFile(dir / name, i % 6 == 5 ? seededBytes(name, size) : text(size, i + d));
      if (i % 7 == 2)
        for (int k = 0; k < 3; ++k) {
          fs::create_directories(dir / (name + "s"));
          writeFile(dir / (name + "s") / ("g" + std::to_string(k)), text(5000 + 20000 * size_t(k), k));
        }
    }
  }
  fs::create_hard_link(t / "d1" / "f12", t / "d3" / "link");
  writeFile(t / "d2" / "large", text(9u << 20, 3));
}

void expectSame(const RunResult& one, const RunResult& two, const fs::path& a, const fs::path& b) {
  EXPECT_EQ(one.exitCode, two.exitCode);
  EXPECT_EQ(one.out, two.out);
  EXPECT_EQ(one.err, two.err);
  // The metadata file too, byte for byte.
  RunResult diff = run({"diff", "-r", "--no-dereference", a.string(), b.string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 2000);
}

struct Image {
  const char* maker;    // mkfs.erofs or mke2fs
  const char* options;  // before the image and the folder
  bool sparse = false;  // read as img2simg makes it
};

class Cores : public ::testing::TestWithParam<Image> {};

TEST_P(Cores, OneAndTwoCoresExtractTheSame) {
  const bool erofs = std::string(GetParam().maker) == "mkfs.erofs";
  REQUIRE_PEER(GetParam().maker);
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "one core only";
  TempDir d;
  makeTree(d / "tree");
  fs::path img = d / "system.img";
  std::vector<std::string> maker{peerPath(GetParam().maker), erofs ? "--quiet" : "-q"};
  if (!erofs) maker.insert(maker.end(), {"-F", "-d", (d / "tree").string()});
  const std::string where = erofs ? img.string() + " " + (d / "tree").string() : img.string() + " 48M";
  RunResult mk = run(withOptions(maker, GetParam().options + std::string(" ") + where));
  ASSERT_EQ(mk.exitCode, 0) << mk.err;
  // What the tool reads: the image, or the sparse image of it.
  auto input = [&](const fs::path& raw) {
    if (!GetParam().sparse) return raw.string();
    const std::string sparse = raw.string() + ".simg";
    RunResult s = run({peerPath("img2simg"), raw.string(), sparse});
    EXPECT_EQ(s.exitCode, 0) << s.err;
    return sparse;
  };

  RunResult one = onCores(1, d / "one", {input(img), "out", "-i"});
  RunResult two = onCores(2, d / "two", {input(img), "out", "-i"});
  ASSERT_EQ(two.exitCode, 0) << two.err;
  expectSame(one, two, d / "one" / "out", d / "two" / "out");
  // debugfs 1.47 dumps an empty inline-data file as 60 zero bytes: no reference there.
  if (std::string(GetParam().options).find("inline_data") == std::string::npos) {
    fs::create_directories(d / "ref");
    RunResult ref = erofs ? run({peerPath("fsck.erofs"), "--extract=" + (d / "ref").string(), img.string()})
                          : run({peerPath("debugfs"), "-R", "rdump / " + (d / "ref").string(), img.string()});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    RunResult diff = run({"diff", "-r", "--no-dereference", "-x", brelvane::fsmeta::kFileName, "-x",
                          "lost+found", (d / "two" / "out").string(), (d / "ref").string()});
    EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 2000);
  }

  // Damaged past its first quarter: the same files refused with the same messages.
  std::string bytes = readFile(img);
  for (size_t at = bytes.size() / 4; at + 8 < bytes.size(); at += 20011) bytes.replace(at, 8, 8, '\xA5');
  writeFile(d / "bad.img", bytes);
  one = onCores(1, d / "bad1", {input(d / "bad.img"), "out"});
  two = onCores(2, d / "bad2", {input(d / "bad.img"), "out"});
  const std::string options = GetParam().options;
  if (options.find("-z") != std::string::npos) {
    EXPECT_EQ(two.exitCode, 1);
    EXPECT_NE(two.err.find("does not decode"), std::string::npos) << two.err;
  } else if (options == "-T0") {  // the damage misses the chunked image's inodes
    EXPECT_EQ(two.exitCode, 1);
  }
  expectSame(one, two, d / "bad1" / "out", d / "bad2" / "out");
}

std::string rowName(const ::testing::TestParamInfo<Image>& info) {
  return (info.param.maker == std::string("mke2fs") ? "ext4_" : "erofs_") +
         std::string(info.param.sparse ? "sparse_" : "") + std::to_string(info.index);
}

// Compressed EROFS images decode ahead; the plain files of every image (flat, inline tails,
// chunks, ext4 extents and block maps) are written on further threads, inline ext4 data here.
INSTANTIATE_TEST_SUITE_P(
    Vellicor, Cores,
    ::testing::Values(Image{"mkfs.erofs", "-zlz4hc"}, Image{"mkfs.erofs", "-zlz4hc -C16384"},
                      Image{"mkfs.erofs", "-zlz4hc -C65536 -Eztailpacking"},
                      Image{"mkfs.erofs", "-zlz4 -Elegacy-compress"}, Image{"mkfs.erofs", "-T0"},
                      Image{"mkfs.erofs", "--chunksize=8192"}, Image{"mke2fs", "-t ext4"},
                      Image{"mke2fs", "-t ext4 -O inline_data,^has_journal -I 512"},
                      Image{"mke2fs", "-t ext3"}, Image{"mke2fs", "-t ext4", true},
                      Image{"mkfs.erofs", "-zlz4hc", true}),
    rowName);

}  // namespace
