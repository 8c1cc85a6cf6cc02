// What a tool writes and reads, against a stranger's files: an output name that is a link
// or a FIFO, an output that is also an input, inputs that are links out of the folder,
// FIFOs where files belong, huge text files, killed and concurrent runs. Beside the work
// folder lies a canary; no run may change it (bytes, times), create anything beside the
// work folder, or bring the canary's bytes into an output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "formats/ext4/read_extract.h"
#include "formats/sparse/sparse_source.h"
#include "hostile_images.h"
#include "limits.h"
#include "support.h"

extern char** environ;

using namespace testsupport;
using namespace hostile;

namespace {

const std::string kSecret = "CANARY-SECRET-BYTES";

// d/outside/canary  what no run may touch or read
// d/work            inputs and outputs
struct Arena {
  TempDir d;
  fs::path outside = d / "outside", canary = d / "outside" / "canary", work = d / "work";
  Snapshot before;
  std::vector<std::string> top;
  Arena() {
    fs::create_directories(outside);
    fs::create_directories(work);
    writeFile(canary, kSecret + seededBytes("canary", 5000));
    fs::last_write_time(canary, fs::file_time_type::clock::now() - std::chrono::hours(1000));
  }
  void seal() {
    before = snapshot(outside);
    top = listing(d.path());
  }
  fs::path operator/(const std::string& name) const { return work / name; }
  void expectCanaryIntact() {
    EXPECT_EQ(snapshot(outside), before) << "the canary changed";
    EXPECT_EQ(listing(d.path()), top) << "something appeared beside the work folder";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::end(it); it.increment(ec)) {
      struct stat st {};
      // Huge sparse inputs of the size tests hold no output.
      if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
        EXPECT_EQ(readFile(it->path()).find(kSecret), std::string::npos)
            << it->path() << " holds the canary's bytes";
      }
    }
  }
};

std::string tool(const std::string& name) { return binTool(name).string(); }

void makeTree(const fs::path& t) {
  fs::create_directories(t / "app");
  writeFile(t / "app" / "a.apk", seededBytes("a", 70000));
  writeFile(t / "build.prop", "ro.build=1\n");
}

// An ext4 image of a small tree, packed by our packer (raw or sparse).
fs::path packed(const Arena& a, bool sparse) {
  makeTree(a / "tree");
  fs::path img = a / (sparse ? "in.simg" : "in.img");
  std::vector<std::string> argv{tool("make_ext4fs.exe"), "-l", "4M"};
  if (sparse) argv.push_back("-s");
  argv.insert(argv.end(), {img.string(), (a / "tree").string()});
  auto r = run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return img;
}

// system.transfer.list + system.new.dat of a packed image.
void otaPair(const Arena& a) {
  fs::path img = packed(a, false);
  auto r = run({tool("rimg2sdat"), img.string(), (a / "system.new.dat").string(),
                (a / "system.transfer.list").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A boot image (with bytes after its parts, kept as "tail") unpacked into `folder`.
void bootParts(const Arena& a, const fs::path& folder) {
  makeBootImage(newc({CpioRecord{"init", 0100755, "#!init\n"}}), a / "boot.img");
  std::string img = readFile(a / "boot.img") + seededBytes("tail", 3000);
  writeFile(a / "boot.img", img);
  fs::create_directories(folder);
  auto r = run({tool("bootimg.exe"), "--unpack-bootimg", (a / "boot.img").string(), folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

void linkToCanary(const Arena& a, const fs::path& at) {
  fs::remove(at);
  fs::create_symlink(a.canary, at);
}

void fifo(const fs::path& at) {
  fs::remove(at);
  ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
}

struct Case {
  const char* label;
  // Prepares the work folder; returns the command line and the paths the check looks at.
  std::function<std::vector<std::string>(Arena&, std::vector<fs::path>&)> make;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

LimitedRun runChecked(Arena& a, const Case& c, std::vector<fs::path>& paths, const Limits& lim = {}) {
  std::vector<std::string> argv = c.make(a, paths);
  a.seal();
  LimitedRun r = runLimited(argv, lim, a.work);
  ::testing::Test::RecordProperty("stderr", r.err);
  EXPECT_FALSE(r.timedOut) << "the tool hung";
  EXPECT_EQ(r.signal, 0) << r.err;
  a.expectCanaryIntact();
  return r;
}

void expectOneErrorLine(const LimitedRun& r) {
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// ---- an output's name holds a link or a FIFO: replaced by a new file, never written through ----

const Case kLinkedOutputs[] = {
    {"SparseToRaw",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, true);
       p = {a / "out.img"};
       linkToCanary(a, p[0]);
       return std::vector<std::string>{tool("simg2img"), in.string(), p[0].string()};
     }},
    {"OtaToImage",
     [](Arena& a, std::vector<fs::path>& p) {
       otaPair(a);
       p = {a / "out.img"};
       linkToCanary(a, p[0]);
       return std::vector<std::string>{tool("sdat2img.exe"), "system.transfer.list", "system.new.dat",
                                       "out.img"};
     }},
    {"ImageToOta",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, false);
       p = {a / "x.new.dat", a / "x.transfer.list"};
       for (auto& o : p) linkToCanary(a, o);
       return std::vector<std::string>{tool("rimg2sdat"), in.string(), p[0].string(), p[1].string()};
     }},
    {"Pack",
     [](Arena& a, std::vector<fs::path>& p) {
       makeTree(a / "tree");
       p = {a / "out.img"};
       linkToCanary(a, p[0]);
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", p[0].string(),
                                       (a / "tree").string()};
     }},
    {"BootRepack",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "parts");
       p = {a / "new.img"};
       linkToCanary(a, p[0]);
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", (a / "parts").string(),
                                       p[0].string()};
     }},
    {"BootUnpackParts",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "first");
       p = {a / "parts" / "kernel", a / "parts" / "bootimg.txt", a / "parts" / "tail"};
       fs::create_directories(a / "parts");
       for (auto& o : p) linkToCanary(a, o);
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", (a / "boot.img").string(),
                                       (a / "parts").string()};
     }},
    {"ExtractMetadataAndFiles",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, false);
       fs::create_directories(a / "out" / "app");
       p = {a / "out" / ".brelvane-fsmeta", a / "out" / "build.prop", a / "out" / "app" / "a.apk"};
       for (auto& o : p) linkToCanary(a, o);
       return std::vector<std::string>{tool("Vellicor.exe"), in.string(), (a / "out").string()};
     }},
    {"FifoAtOutputName",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, true);
       p = {a / "out.img"};
       fifo(p[0]);
       return std::vector<std::string>{tool("simg2img"), in.string(), p[0].string()};
     }},
};

class LinkedOutput : public ::testing::TestWithParam<Case> {};

TEST_P(LinkedOutput, ReplacedByANewFile) {
  Arena a;
  std::vector<fs::path> outs;
  LimitedRun r = runChecked(a, GetParam(), outs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (auto& o : outs) {
    struct stat st {};
    ASSERT_EQ(lstat(o.c_str(), &st), 0) << o;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << o << " is not a new regular file";
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinkedOutput, ::testing::ValuesIn(kLinkedOutputs), caseName);

// ---- an output that is also an input: refused before anything is written ----

const Case kOutputIsInput[] = {
    {"OtaListOverItsData",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, false);
       writeFile(a / "x.dat", "earlier data");
       p = {in, a / "x.dat"};
       return std::vector<std::string>{tool("rimg2sdat"), in.string(), "x.dat", "./x.dat"};
     }},
    {"OtaImageOverItsList",
     [](Arena& a, std::vector<fs::path>& p) {
       otaPair(a);
       p = {a / "system.transfer.list", a / "system.new.dat"};
       return std::vector<std::string>{tool("sdat2img.exe"), "system.transfer.list", "system.new.dat",
                                       "../work/system.transfer.list"};
     }},
    {"RawOverItsSparse",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::path in = packed(a, true);
       p = {in};
       return std::vector<std::string>{tool("simg2img"), in.string(), "./in.simg"};
     }},
    {"PackOverItsContexts",
     [](Arena& a, std::vector<fs::path>& p) {
       makeTree(a / "tree");
       writeFile(a / "fc", "/system(/.*)? u:object_r:system_file:s0\n");
       p = {a / "fc"};
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-S", "fc", "-l", "4M", "fc", "tree"};
     }},
    {"PackIntoItsFolder",
     [](Arena& a, std::vector<fs::path>& p) {
       makeTree(a / "tree");
       writeFile(a / "tree" / "out.img", "a file of the folder");
       p = {a / "tree" / "out.img"};
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", "tree/app/../out.img", "tree"};
     }},
    {"BootRepackOverItsTail",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "parts");
       p = {a / "parts" / "tail", a / "parts" / "kernel"};
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts", "parts/tail"};
     }},
    {"BootRepackIntoItsRamdisk",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "parts");
       p = {a / "parts" / "ramdisk" / "init"};
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts",
                                       "parts/ramdisk/new.img"};
     }},
    {"BootUnpackOverItsImage",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "p1");
       fs::create_directories(a / "p2");
       fs::copy_file(a / "boot.img", a / "p2" / "tail");
       p = {a / "p2" / "tail"};
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", "p2/tail", "p2"};
     }},
    {"ExtractIntoTheImagesFolder",
     [](Arena& a, std::vector<fs::path>& p) {
       // The image holds a file of its own name: written over the image, were it allowed.
       fs::path in = packed(a, false);
       fs::create_directories(a / "out");
       fs::rename(in, a / "out" / "build.prop");
       p = {a / "out" / "build.prop"};
       return std::vector<std::string>{tool("Vellicor.exe"), "out/build.prop", "out"};
     }},
    {"BootUnpackOverItsImageInRamdisk",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "p");
       fs::copy_file(a / "boot.img", a / "p" / "ramdisk" / "boot.img");
       p = {a / "p" / "ramdisk" / "boot.img"};
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", "p/ramdisk/boot.img", "p"};
     }},
};

class OutputIsInput : public ::testing::TestWithParam<Case> {};

TEST_P(OutputIsInput, RefusedAndInputsKept) {
  Arena a;
  std::vector<fs::path> inputs;
  std::vector<std::string> argv = GetParam().make(a, inputs);
  std::vector<std::string> bytes;
  for (auto& i : inputs) bytes.push_back(readFile(i));
  a.seal();
  LimitedRun r = runLimited(argv, {}, a.work);
  RecordProperty("stderr", r.err);
  expectOneErrorLine(r);
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(readFile(inputs[i]), bytes[i]) << inputs[i] << " was overwritten";
  a.expectCanaryIntact();
}

INSTANTIATE_TEST_SUITE_P(Hostile, OutputIsInput, ::testing::ValuesIn(kOutputIsInput), caseName);

// ---- a bad input: the earlier output is kept, nothing this run did not make is removed ----

const Case kBadInputs[] = {
    {"PackMissingFolder",
     [](Arena& a, std::vector<fs::path>& p) {
       p = {a / "keep.txt"};
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", "keep.txt", "/no/such/folder"};
     }},
    {"SparseMissing",
     [](Arena& a, std::vector<fs::path>& p) {
       p = {a / "keep.txt"};
       return std::vector<std::string>{tool("simg2img"), "missing.simg", "keep.txt"};
     }},
    {"OtaMissing",
     [](Arena& a, std::vector<fs::path>& p) {
       p = {a / "keep.txt"};
       return std::vector<std::string>{tool("sdat2img.exe"), "missing.list", "missing.dat", "keep.txt"};
     }},
    {"ImageMissing",
     [](Arena& a, std::vector<fs::path>& p) {
       p = {a / "keep.txt", a / "keep2.txt"};
       return std::vector<std::string>{tool("rimg2sdat"), "missing.img", "keep.txt", "keep2.txt"};
     }},
    {"BootRepackEmptyFolder",
     [](Arena& a, std::vector<fs::path>& p) {
       fs::create_directories(a / "empty");
       p = {a / "keep.txt"};
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "empty", "keep.txt"};
     }},
    {"BootUnpackNotABootImage",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "parts");
       writeFile(a / "bad.img", std::string(8192, 'x'));
       p = {a / "parts" / "kernel", a / "parts" / "bootimg.txt", a / "parts" / "ramdisk" / "init"};
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", "bad.img", "parts"};
     }},
    {"BootUnpackCorruptRamdisk",
     [](Arena& a, std::vector<fs::path>& p) {
       bootParts(a, a / "parts");
       writeFile(a / "parts" / "ramdisk" / "init", "#!init, edited by the user\n");
       makeBootImage(std::string("\x1f\x8b\x08\x00", 4) + seededBytes("not deflate", 5000), a / "bad.img");
       p = {a / "parts" / "kernel",           a / "parts" / "bootimg.txt",  a / "parts" / "tail",
            a / "parts" / "ramdisk" / "init", a / "parts" / "ramdisk.meta", a / "parts" / "ramdisk.packed"};
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", "bad.img", "parts"};
     }},
};

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, EarlierFilesKept) {
  Arena a;
  std::vector<fs::path> kept;
  std::vector<std::string> argv = GetParam().make(a, kept);
  for (auto& k : kept)
    if (!fs::exists(k)) writeFile(k, "the user's file");
  std::vector<std::string> bytes;
  for (auto& k : kept) bytes.push_back(readFile(k));
  a.seal();
  LimitedRun r = runLimited(argv, {}, a.work);
  RecordProperty("stderr", r.err);
  expectOneErrorLine(r);
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(fs::exists(kept[i])) << kept[i] << " was removed";
    EXPECT_EQ(readFile(kept[i]), bytes[i]) << kept[i];
  }
  a.expectCanaryIntact();
}

INSTANTIATE_TEST_SUITE_P(Hostile, BadInput, ::testing::ValuesIn(kBadInputs), caseName);

// ---- packers read only regular files inside the folder given ----

Case linkedPart(const char* label, const char* part) {
  return {label, [part](Arena& a, std::vector<fs::path>& p) {
            bootParts(a, a / "parts");
            linkToCanary(a, a / "parts" / part);
            p = {a / "new.img"};
            return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts", "new.img"};
          }};
}

const Case kLinkedInputs[] = {
    linkedPart("BootKernel", "kernel"),
    linkedPart("BootSecond", "second"),
    linkedPart("BootTail", "tail"),
    linkedPart("BootDescription", "bootimg.txt"),
    linkedPart("BootRamdiskMeta", "ramdisk.meta"),
    linkedPart("BootPackedRamdisk", "ramdisk.packed"),
    {"PackMetadataFile",
     [](Arena& a, std::vector<fs::path>& p) {
       makeTree(a / "tree");
       linkToCanary(a, a / "tree" / ".brelvane-fsmeta");
       p = {a / "out.img"};
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", "out.img", "tree"};
     }},
};

class LinkedInput : public ::testing::TestWithParam<Case> {};

TEST_P(LinkedInput, Refused) {
  Arena a;
  std::vector<fs::path> outs;
  LimitedRun r = runChecked(a, GetParam(), outs);
  expectOneErrorLine(r);
  EXPECT_NE(r.err.find("link"), std::string::npos) << r.err;
  for (auto& o : outs) EXPECT_FALSE(fs::exists(o)) << o;
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinkedInput, ::testing::ValuesIn(kLinkedInputs), caseName);

// ---- a FIFO where a file is expected: refused at once, no hang ----

const Case kFifoInputs[] = {
    {"BootKernel",
     [](Arena& a, std::vector<fs::path>&) {
       bootParts(a, a / "parts");
       fifo(a / "parts" / "kernel");
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts", "new.img"};
     }},
    {"BootImage",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "boot.img");
       return std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", "boot.img", "."};
     }},
    {"PackMetadataFile",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       fifo(a / "tree" / ".brelvane-fsmeta");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", "out.img", "tree"};
     }},
    {"PackContexts",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       fifo(a / "fc");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-S", "fc", "-l", "4M", "out.img", "tree"};
     }},
    {"PackFsConfig",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       fifo(a / "fsc");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-C", "fsc", "-l", "4M", "out.img", "tree"};
     }},
    {"SparseImage",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "in.simg");
       return std::vector<std::string>{tool("simg2img"), "in.simg", "out.img"};
     }},
    {"TransferList",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "list");
       writeFile(a / "dat", "");
       return std::vector<std::string>{tool("sdat2img.exe"), "list", "dat", "out.img"};
     }},
    {"OtaImage",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "in.img");
       return std::vector<std::string>{tool("rimg2sdat"), "in.img", "x.dat", "x.list"};
     }},
    {"ExtractImage",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "in.img");
       return std::vector<std::string>{tool("Vellicor.exe"), "in.img", "out"};
     }},
    {"Checksum",
     [](Arena& a, std::vector<fs::path>&) {
       fifo(a / "f");
       return std::vector<std::string>{tool("fciv"), "-sha1", "f"};
     }},
};

class FifoInput : public ::testing::TestWithParam<Case> {};

TEST_P(FifoInput, RefusedWithoutHanging) {
  Arena a;
  std::vector<fs::path> unused;
  Limits lim;
  lim.timeoutSeconds = 10;
  LimitedRun r = runChecked(a, GetParam(), unused, lim);
  expectOneErrorLine(r);
}

INSTANTIATE_TEST_SUITE_P(Hostile, FifoInput, ::testing::ValuesIn(kFifoInputs), caseName);

// ---- every text file we load has a size cap: a 3 GiB sparse one is refused at once ----

void hugeSparse(const fs::path& at) {
  writeFile(at, "# one comment line\n");
  fs::resize_file(at, 3ull << 30);
}

const Case kHugeTexts[] = {
    {"PackMetadataFile",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       hugeSparse(a / "tree" / ".brelvane-fsmeta");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-l", "4M", "out.img", "tree"};
     }},
    {"PackContexts",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       hugeSparse(a / "fc");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-S", "fc", "-l", "4M", "out.img", "tree"};
     }},
    {"PackFsConfig",
     [](Arena& a, std::vector<fs::path>&) {
       makeTree(a / "tree");
       hugeSparse(a / "fsc");
       return std::vector<std::string>{tool("make_ext4fs.exe"), "-C", "fsc", "-l", "4M", "out.img", "tree"};
     }},
    {"BootDescription",
     [](Arena& a, std::vector<fs::path>&) {
       bootParts(a, a / "parts");
       hugeSparse(a / "parts" / "bootimg.txt");
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts", "new.img"};
     }},
    {"BootRamdiskMeta",
     [](Arena& a, std::vector<fs::path>&) {
       bootParts(a, a / "parts");
       hugeSparse(a / "parts" / "ramdisk.meta");
       return std::vector<std::string>{tool("bootimg.exe"), "--repack-bootimg", "parts", "new.img"};
     }},
    {"TransferList",
     [](Arena& a, std::vector<fs::path>&) {
       hugeSparse(a / "list");
       writeFile(a / "dat", "");
       return std::vector<std::string>{tool("sdat2img.exe"), "list", "dat", "out.img"};
     }},
};

class HugeText : public ::testing::TestWithParam<Case> {};

TEST_P(HugeText, RefusedWithinMemory) {
  Arena a;
  std::vector<fs::path> unused;
  Limits lim;
  lim.memoryBytes = uint64_t(256) << 20;
  LimitedRun r = runChecked(a, GetParam(), unused, lim);
  expectOneErrorLine(r);
  EXPECT_TRUE(r.err.find("larger than") != std::string::npos || r.err.find("more than") != std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HugeText, ::testing::ValuesIn(kHugeTexts), caseName);

// ---- killed and concurrent runs ----

void put32(std::string& s, uint32_t v) { s += le32(v); }

// A sparse image of one fill chunk: 8 GiB of a non-zero pattern, which takes a while to write.
std::string longFillImage(uint32_t blocks = 2u << 20) {
  std::string s;
  put32(s, 0xed26ff3a);
  s += le16(1) + le16(0) + le16(28) + le16(12);
  put32(s, 4096);
  put32(s, blocks);
  put32(s, 1);
  put32(s, 0);
  s += le16(0xcac2) + le16(0);
  put32(s, blocks);
  put32(s, 16);
  put32(s, 0x5a5a5a5a);
  return s;
}

pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool waitForGrowth(const fs::path& out) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    uintmax_t size = fs::file_size(out, ec);
    if (!ec && size > (8u << 20)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A converter killed outright cannot clean up; the cut file it leaves must not look whole:
// its first 4 KiB are written last.
TEST(Interrupted, KilledConverterLeavesNoRecognisableHead) {
  Arena a;
  writeFile(a / "in.simg", longFillImage());
  a.seal();
  pid_t pid = start({tool("simg2img"), (a / "in.simg").string(), (a / "out.img").string()});
  ASSERT_TRUE(waitForGrowth(a / "out.img")) << "the converter never wrote";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::string head(4096, 'x');
  std::ifstream(a / "out.img", std::ios::binary).read(head.data(), 4096);
  EXPECT_EQ(head, std::string(4096, '\0')) << "the cut file starts like a finished one";
  fs::remove(a / "out.img");
  a.expectCanaryIntact();
}

// A second run on an output the first one is writing refuses and leaves it alone.
TEST(Interrupted, SecondRunOnOneOutputRefuses) {
  Arena a;
  writeFile(a / "in.simg", longFillImage());
  pid_t pid = start({tool("simg2img"), (a / "in.simg").string(), (a / "out.img").string()});
  ASSERT_TRUE(waitForGrowth(a / "out.img")) << "the converter never wrote";
  struct stat first {};
  ASSERT_EQ(stat((a / "out.img").c_str(), &first), 0);
  LimitedRun r = runLimited({tool("simg2img"), (a / "in.simg").string(), (a / "out.img").string()});
  struct stat after {};
  bool same = stat((a / "out.img").c_str(), &after) == 0 && after.st_ino == first.st_ino;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  expectOneErrorLine(r);
  EXPECT_NE(r.err.find("another run"), std::string::npos) << r.err;
  EXPECT_TRUE(same) << "the second run replaced the first run's output";
}

// Names, types and contents below DIR (links not followed), to tell two runs' outputs apart.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      m[rel] = "link " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      m[rel] = "folder";
    else
      m[rel] = "file of " + std::to_string(e.file_size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>{}(readFile(e.path())));
  }
  return m;
}

// Whether anything lies two levels down in DIR: a run has begun to fill the folder's
// subfolders.
bool twoLevelsDown(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it.depth() >= 1) return true;
  return false;
}

// Two runs into one folder: the one that started first writes it, the other is refused
// while the first is at work, and the folder holds the first one's output alone.
struct SharedFolderCase {
  const char* label;
  // Makes the inputs; returns the two command lines, both writing into `folder`, and a
  // reference folder holding what the first one alone writes.
  std::function<std::array<std::vector<std::string>, 2>(Arena&, int size, const fs::path& folder,
                                                        const fs::path& reference)>
      make;
};
void PrintTo(const SharedFolderCase& c, std::ostream* os) { *os << c.label; }

// An ext4 image of FILES files named after SEED.
fs::path imageOf(Arena& a, const std::string& seed, int files) {
  fs::create_directories(a / ("tree-" + seed) / "app");
  for (int i = 0; i < files; ++i)
    writeFile(a / ("tree-" + seed) / "app" / (seed + std::to_string(i)),
              seededBytes(seed + std::to_string(i), 3000));
  fs::path img = a / (seed + ".img");
  auto r = run({tool("make_ext4fs.exe"), "-l", "32M", img.string(), (a / ("tree-" + seed)).string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return img;
}

// A boot image whose ramdisk holds FILES files named after SEED.
fs::path bootOf(Arena& a, const std::string& seed, int files) {
  std::vector<CpioRecord> records;
  for (int i = 0; i < files; ++i)
    records.push_back(
        CpioRecord{seed + std::to_string(i), 0100644, seededBytes(seed + std::to_string(i), 3000)});
  fs::path img = a / (seed + "-boot.img");
  makeBootImage(newc(records), img);
  return img;
}

const SharedFolderCase kSharedFolders[] = {
    {"TwoExtractions",
     [](Arena& a, int size, const fs::path& folder, const fs::path& reference) {
       fs::path first = imageOf(a, "a", size), second = imageOf(a, "b", size);
       EXPECT_EQ(run({tool("Vellicor.exe"), first.string(), reference.string()}).exitCode, 0);
       return std::array<std::vector<std::string>, 2>{
           std::vector<std::string>{tool("Vellicor.exe"), first.string(), folder.string()},
           std::vector<std::string>{tool("Vellicor.exe"), second.string(), folder.string()}};
     }},
    {"TwoBootUnpacks",
     [](Arena& a, int size, const fs::path& folder, const fs::path& reference) {
       fs::path first = bootOf(a, "a", size), second = bootOf(a, "b", size);
       EXPECT_EQ(run({tool("bootimg.exe"), "--unpack-bootimg", first.string(), reference.string()}).exitCode,
                 0);
       return std::array<std::vector<std::string>, 2>{
           std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", first.string(), folder.string()},
           std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", second.string(),
                                    folder.string()}};
     }},
    {"ExtractionThenBootUnpack",
     [](Arena& a, int size, const fs::path& folder, const fs::path& reference) {
       fs::path first = imageOf(a, "a", size), second = bootOf(a, "b", size);
       EXPECT_EQ(run({tool("Vellicor.exe"), first.string(), reference.string()}).exitCode, 0);
       return std::array<std::vector<std::string>, 2>{
           std::vector<std::string>{tool("Vellicor.exe"), first.string(), folder.string()},
           std::vector<std::string>{tool("bootimg.exe"), "--unpack-bootimg", second.string(),
                                    folder.string()}};
     }},
};

class SharedFolder : public ::testing::TestWithParam<SharedFolderCase> {};

TEST_P(SharedFolder, SecondRunRefusedFirstComplete) {
  for (int size = 200; size <= 3200; size *= 2) {
    Arena a;
    const fs::path folder = a / "out";
    auto argv = GetParam().make(a, size, folder, a / "reference");
    a.seal();
    pid_t pid = start(argv[0]);
    // Stopped once it has begun to write inside the folder's subfolders.
    bool writing = false;
    for (int i = 0; i < 100000 && !writing; ++i) {
      writing = twoLevelsDown(folder);
      if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    const bool finished = !WIFSTOPPED(status);
    LimitedRun second = runLimited(argv[1], {}, a.work);
    kill(pid, SIGCONT);
    if (!finished) {
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(writing) << "the first run never wrote";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first run failed";
    if (finished) continue;  // done before the second began: try a larger input
    RecordProperty("stderr", second.err);
    expectOneErrorLine(second);
    EXPECT_NE(second.err.find("another run"), std::string::npos) << second.err;
    EXPECT_EQ(contents(folder), contents(a / "reference")) << "the folder is not the first run's output";
    a.expectCanaryIntact();
    return;
  }
  FAIL() << "the first run finished every time before it could be stopped";
}
INSTANTIATE_TEST_SUITE_P(Hostile, SharedFolder, ::testing::ValuesIn(kSharedFolders),
                         [](const auto& info) { return std::string(info.param.label); });

// A block OTA writer killed over an earlier pair leaves no pair that disagrees: the
// earlier list is gone before the new data is written, so the reader has nothing to take.
TEST(Interrupted, KilledOtaWriterLeavesNoMismatchedPair) {
  Arena a;
  otaPair(a);
  writeFile(a / "big.simg", longFillImage(1u << 18));
  a.seal();
  pid_t pid = start({tool("rimg2sdat"), (a / "big.simg").string(), (a / "system.new.dat").string(),
                     (a / "system.transfer.list").string()});
  ASSERT_TRUE(waitForGrowth(a / "system.new.dat")) << "the writer never wrote";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  LimitedRun r =
      runLimited({tool("sdat2img.exe"), "system.transfer.list", "system.new.dat", "out.img"}, {}, a.work);
  EXPECT_NE(r.exitCode, 0) << "a cut pair was read as whole: " << r.out;
  EXPECT_FALSE(fs::exists(a / "system.transfer.list")) << "the earlier list stayed beside the new data";
  EXPECT_FALSE(fs::exists(a / "out.img"));
  a.expectCanaryIntact();
}

// Past a file-size limit the tool reports an ordinary error instead of dying silently.
TEST(Interrupted, FileSizeLimitIsAnError) {
  Arena a;
  fs::path in = packed(a, true);
  a.seal();
  Limits lim;
  lim.fileSizeBytes = 1 << 20;
  lim.defaultFileSizeSignal = true;
  LimitedRun r = runLimited({tool("simg2img"), in.string(), (a / "out.img").string()}, lim);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  expectOneErrorLine(r);
  EXPECT_NE(r.err.find("out.img"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(a / "out.img"));
  a.expectCanaryIntact();
}

// Outputs nobody watches grow under a temporary name (an unpack's parts in a staging
// folder); a killed run's leftover is replaced by the next run, and a finished run leaves none.
TEST(Interrupted, LeftoverTemporaryFilesAreReplaced) {
  Arena a;
  bootParts(a, a / "first");
  fs::create_directories(a / "parts" / ".bootimg-unpack" / "ramdisk");
  fs::create_directories(a / "parts" / ".bootimg-earlier");
  for (const char* leftover :
       {".bootimg-unpack/kernel", ".bootimg-unpack/ramdisk/init", ".bootimg-earlier/kernel"})
    writeFile(a / "parts" / leftover, "cut by a killed run");
  a.seal();
  auto r = run({tool("bootimg.exe"), "--unpack-bootimg", (a / "boot.img").string(), (a / "parts").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(a / "parts" / ".bootimg-unpack"));
  EXPECT_FALSE(fs::exists(a / "parts" / ".bootimg-earlier"));
  for (auto& e : fs::recursive_directory_iterator(a.work))
    EXPECT_FALSE(e.path().string().ends_with(".incomplete")) << e.path() << " left behind";
  EXPECT_EQ(readFile(a / "parts" / "kernel"), readFile(a / "first" / "kernel"));
  a.expectCanaryIntact();
}

// ---- the tree or a part changes while it is packed ----

namespace changed {

// A tool run whose output has just appeared is stopped, the input changed under it, and
// the tool let go on. The filler in front makes it likely that the tool is still before
// the changed file; a run that got past it is tried again with a larger filler.
struct ChangeCase {
  const char* label;
  // Prepares the work folder with FILLER bytes of data read before the changed file;
  // returns the command line and its output.
  std::function<std::vector<std::string>(Arena&, size_t filler, fs::path& output)> make;
  std::function<void(Arena&)> change;
  const char* path;  // the file the error names
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }
std::string changeName(const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.label; }

std::vector<std::string> packTree(Arena& a, size_t filler, fs::path& output) {
  fs::create_directories(a / "tree" / "sub");
  writeFile(a / "tree" / "a_filler", std::string(filler, 'f'));
  // Named as the canary, so a link put in the folder's place would lead to it.
  writeFile(a / "tree" / "sub" / "canary", seededBytes("late", 200000));
  output = a / "out.img";
  return {tool("make_ext4fs.exe"), "-l", "512M", output.string(), (a / "tree").string()};
}

std::vector<std::string> repackParts(Arena& a, size_t filler, fs::path& output) {
  bootParts(a, a / "parts");
  writeFile(a / "parts" / "tail", std::string(filler, 't'));
  output = a / "new.img";
  return {tool("bootimg.exe"), "--repack-bootimg", (a / "parts").string(), output.string()};
}

void grow(const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << std::string(5000, 'g'); }
void shrink(const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 3); }
void swapForLink(Arena& a, const fs::path& folder) {
  fs::rename(folder, folder.string() + ".old");
  fs::create_directory_symlink(a.outside, folder);
}

const ChangeCase kChanges[] = {
    {"PackedFileGrows", packTree, [](Arena& a) { grow(a / "tree" / "sub" / "canary"); }, "sub/canary"},
    {"PackedFileShrinks", packTree, [](Arena& a) { shrink(a / "tree" / "sub" / "canary"); }, "sub/canary"},
    {"PackedFolderBecomesALink", packTree, [](Arena& a) { swapForLink(a, a / "tree" / "sub"); },
     "sub/canary"},
    {"BootTailGrows", repackParts, [](Arena& a) { grow(a / "parts" / "tail"); }, "parts/tail"},
    {"BootTailShrinks", repackParts, [](Arena& a) { shrink(a / "parts" / "tail"); }, "parts/tail"},
};

class ChangedWhilePacked : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedWhilePacked, RefusedWithThePath) {
  const ChangeCase& c = GetParam();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const size_t filler = std::min<size_t>(size_t(48) << (20 + attempt), size_t(192) << 20);
    Arena a;
    fs::path output;
    std::vector<std::string> argv = c.make(a, filler, output);
    a.seal();
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    const fs::path errFile = a / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool appeared = false;
    for (int i = 0; i < 20000 && !appeared; ++i) {
      appeared = fs::exists(output);
      if (!appeared) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    kill(pid, SIGSTOP);
    if (appeared) c.change(a);
    kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(appeared) << "the output never appeared";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) continue;  // it had read the file already
    const std::string err = readFile(errFile);
    RecordProperty("stderr", err);
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_TRUE(err.find("changed size") != std::string::npos || err.find("shorter") != std::string::npos ||
                err.find("symbolic link") != std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(output)) << "a failed run left its output";
    fs::remove(errFile);
    a.expectCanaryIntact();
    return;
  }
  FAIL() << "the tool finished the file every time before it changed";
}
INSTANTIATE_TEST_SUITE_P(Hostile, ChangedWhilePacked, ::testing::ValuesIn(kChanges), changeName);

}  // namespace changed

// ---- work bounded by what the image holds ----

namespace bounded {

// Inodes c0.. made to use the blocks of f1 (12 MiB of data in a 20 MiB file system), with
// or without the image saying that blocks are shared.
struct SharedCase {
  const char* label;
  int copies;
  bool sharedFeature;
  int exitCode;
  const char* error;  // in the error output when the run fails
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.label; }

const SharedCase kShared[] = {
    {"ClaimedTwice", 1, false, 1, "shared_blocks"},
    {"SharedByTheImage", 2, true, 0, ""},
    {"SharedPastTheBound", 100, true, 1, "times the file system's size"},
};

class SharedBlocks : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedBlocks, EachFileItsOwnCopyWithinABound) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("debugfs");
  const SharedCase& c = GetParam();
  Arena a;
  const std::string data = seededBytes("shared", 12 << 20);
  fs::create_directories(a / "tree");
  writeFile(a / "tree" / "f1", data);
  std::string script;
  for (int i = 0; i < c.copies; ++i) {
    writeFile(a / "tree" / ("c" + std::to_string(i)), "x");
    script += "copy_inode /f1 /c" + std::to_string(i) + "\n";
  }
  if (c.sharedFeature) script += "feature shared_blocks\n";
  makeExt4(a / "tree", a / "in.img", "-t ext4", "20M");
  run({"rm", "-rf", (a / "tree").string()});
  writeFile(a / "cmds", script);
  run({peerPath("debugfs"), "-w", "-f", (a / "cmds").string(), (a / "in.img").string()});
  a.seal();
  LimitedRun r = runLimited({tool("Vellicor.exe"), (a / "in.img").string(), (a / "out").string()});
  RecordProperty("stderr", r.err);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  // Whichever name comes first keeps the blocks; each extracted name holds the whole data.
  uint64_t written = 0, whole = 0;
  for (auto& e : fs::directory_iterator(a / "out")) {
    if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
    written += e.file_size();
    if (readFile(e.path()) == data) {
      ++whole;
    } else {
      ADD_FAILURE() << e.path() << " holds a cut or wrong copy";
    }
  }
  EXPECT_EQ(whole, c.exitCode == 0 ? uint64_t(c.copies) + 1 : c.sharedFeature ? whole : 1u);
  EXPECT_GE(whole, 1u);
  // The file system itself, and at most four times its size again in copies.
  EXPECT_LE(written, uint64_t(5 * 20) << 20) << "the copies were not bounded";
  a.expectCanaryIntact();
}
INSTANTIATE_TEST_SUITE_P(Hostile, SharedBlocks, ::testing::ValuesIn(kShared),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return info.param.label; });

// A folder whose 10 MiB of blocks repeat one 4-byte pattern: every 12 bytes an entry of the
// same name. The listing stops early, the error lines are capped, and memory stays small.
TEST(BoundedWork, FolderOfOneRepeatedPattern) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("debugfs");
  Arena a;
  fs::create_directories(a / "tree" / "d");
  std::string pattern;
  for (int i = 0; i < (10 << 20) / 4; ++i) pattern += std::string("\x0c\x00\x04\x01", 4);
  writeFile(a / "tree" / "filler", pattern);
  writeFile(a / "tree" / "d" / "x", "x");
  makeExt4(a / "tree", a / "in.img", "-t ext4 -O ^metadata_csum", "64M");
  run({"rm", "-rf", (a / "tree").string()});
  writeFile(a / "cmds", "copy_inode /filler /d\nsif /d mode 040755\nsif /d links_count 2\nunlink /filler\n");
  run({peerPath("debugfs"), "-w", "-f", (a / "cmds").string(), (a / "in.img").string()});
  a.seal();
  Limits lim;
  lim.memoryBytes = uint64_t(256) << 20;
  LimitedRun r = runLimited({tool("Vellicor.exe"), (a / "in.img").string(), (a / "out").string()}, lim);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 200) << "not capped";
  EXPECT_NE(r.err.find("twice"), std::string::npos) << r.err;
  EXPECT_LT(r.out.size() + r.err.size(), 64u << 10);
  a.expectCanaryIntact();
}

// Almost 1 TiB of a fill pattern: more than the target has free, refused before anything
// is written.
TEST(BoundedWork, OutputPastTheFreeSpaceRefused) {
  const uint32_t blocks = 0x0fff0000;
  Arena a;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(a.work.c_str(), &vfs), 0);
  if (uint64_t(vfs.f_bavail) * vfs.f_frsize >= uint64_t(blocks) * 4096)
    GTEST_SKIP() << "the disk has room for it";
  writeFile(a / "in.simg", longFillImage(blocks));
  a.seal();
  LimitedRun r = runLimited({tool("simg2img"), (a / "in.simg").string(), (a / "out.img").string()});
  expectOneErrorLine(r);
  EXPECT_NE(r.err.find("bytes free"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(a / "out.img"));
  a.expectCanaryIntact();
}

// 500 names of one hard-linked file in a ramdisk, the 1 MiB of data carried by the last:
// unpacked as 500 links to one file, not 500 copies, and packed back the same.
TEST(BoundedWork, RamdiskHardLinksStayLinks) {
  Arena a;
  const std::string data = seededBytes("linked", 1 << 20);
  std::vector<CpioRecord> records;
  for (int i = 0; i < 500; ++i)
    records.push_back(CpioRecord{"l" + std::to_string(i), 0100644, i == 499 ? data : "", 42, 500});
  makeBootImage(newc(records), a / "boot.img");
  a.seal();
  LimitedRun u = runLimited(
      {tool("bootimg.exe"), "--unpack-bootimg", (a / "boot.img").string(), (a / "parts").string()});
  ASSERT_EQ(u.exitCode, 0) << u.err;
  struct stat first {};
  ASSERT_EQ(stat((a / "parts" / "ramdisk" / "l0").c_str(), &first), 0);
  EXPECT_EQ(first.st_nlink, 500u) << "names were written as copies";
  EXPECT_EQ(readFile(a / "parts" / "ramdisk" / "l0"), data);
  for (int i = 1; i < 500; ++i) {
    struct stat st {};
    ASSERT_EQ(stat((a / "parts" / "ramdisk" / ("l" + std::to_string(i))).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, first.st_ino) << i;
  }
  fs::remove(a / "parts" / "ramdisk.packed");  // rebuilt from the folder
  LimitedRun p =
      runLimited({tool("bootimg.exe"), "--repack-bootimg", (a / "parts").string(), (a / "new.img").string()});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  EXPECT_NE(readFile(a / "new.img").find(newc(records)), std::string::npos)
      << "the ramdisk came back changed";
  a.expectCanaryIntact();
}

}  // namespace bounded

// ---- an extraction cut short ----

namespace stopped {

// The ext4 view of an image, except that the process gets SIG once the first piece of a
// file of more than 1 MiB has been handed out: the file is then half written.
class SignalMidFile : public brelvane::fstree::View {
 public:
  SignalMidFile(const brelvane::fstree::View& real, int sig) : real_(real), sig_(sig) {}
  const brelvane::ByteSource& source() const override { return real_.source(); }
  uint64_t bytesNeeded() const override { return real_.bytesNeeded(); }
  brelvane::fsmeta::ImageParams imageParams() const override { return real_.imageParams(); }
  uint64_t rootId() const override { return real_.rootId(); }
  brelvane::fstree::Node node(uint64_t id) const override { return real_.node(id); }
  std::vector<brelvane::fstree::DirItem> list(const brelvane::fstree::Node& dir,
                                              const brelvane::fstree::Report& error) const override {
    return real_.list(dir, error);
  }
  brelvane::fstree::Xattrs xattrs(const brelvane::fstree::Node& n) const override { return real_.xattrs(n); }
  std::string symlinkTarget(const brelvane::fstree::Node& n) const override { return real_.symlinkTarget(n); }
  void forEachPiece(const brelvane::fstree::Node& file,
                    const std::function<void(const brelvane::fstree::Piece&)>& emit) const override {
    real_.forEachPiece(file, [&](const brelvane::fstree::Piece& p) {
      emit(p);
      if (file.size > (1u << 20)) raise(sig_);
    });
  }
  void warn(const std::string& what) const override { real_.warn(what); }

 private:
  const brelvane::fstree::View& real_;
  int sig_;
};

// Stopped by a signal, the extraction removes the file it was writing; what it finished
// stays. The metadata file of an earlier extraction into the folder is gone: it would give
// the new files modes and owners that are not theirs.
TEST(StoppedExtraction, SignalRemovesTheFileBeingWritten) {
  REQUIRE_PEER("mke2fs");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Arena a;
    fs::create_directories(a / "earlier");
    writeFile(a / "earlier" / "big", "an earlier image's file\n");
    makeExt4(a / "earlier", a / "earlier.img", "-t ext4", "4M");
    ASSERT_EQ(run({tool("Vellicor.exe"), (a / "earlier.img").string(), (a / "out").string()}).exitCode, 0);
    ASSERT_TRUE(fs::exists(a / "out" / ".brelvane-fsmeta"));
    fs::create_directories(a / "tree");
    writeFile(a / "tree" / "a_small", "finished first\n");
    writeFile(a / "tree" / "big", seededBytes("big", 3 << 20));
    makeExt4(a / "tree", a / "in.img", "-t ext4", "8M");
    a.seal();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        brelvane::ext4::Reader reader(brelvane::openImage((a / "in.img").string()),
                                      [](const std::string&) {});
        brelvane::ext4::View view(reader);
        brelvane::fstree::extractAll(SignalMidFile(view, sig), (a / "out").string(), {});
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the extraction ran to its end";
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(a / "out" / "big")) << "the cut file was left behind";
    EXPECT_FALSE(fs::exists(a / "out" / ".brelvane-fsmeta")) << "the earlier metadata file was left behind";
    EXPECT_EQ(readFile(a / "out" / "a_small"), "finished first\n");
    a.expectCanaryIntact();
  }
}

// An image whose every entry is damaged: the error lines stop at a cap, and one line says
// how many more there were.
TEST(StoppedExtraction, RepeatedErrorLinesAreCapped) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("debugfs");
  Arena a;
  fs::create_directories(a / "tree" / "d");
  std::string script;
  for (int i = 0; i < 400; ++i) {
    writeFile(a / "tree" / "d" / ("f" + std::to_string(i)), "x");
    script += "clri /d/f" + std::to_string(i) + "\n";
  }
  makeExt4(a / "tree", a / "in.img", "-t ext4 -O ^metadata_csum -N 512", "8M");
  writeFile(a / "cmds", script);
  run({peerPath("debugfs"), "-w", "-f", (a / "cmds").string(), (a / "in.img").string()});
  a.seal();
  LimitedRun r = runLimited({tool("Vellicor.exe"), (a / "in.img").string(), (a / "out").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  size_t lines = size_t(std::count(r.err.begin(), r.err.end(), '\n'));
  EXPECT_GE(lines, 20u) << r.err;
  EXPECT_LT(lines, 200u) << "not capped";
  EXPECT_NE(r.err.find("further errors not shown"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("400 errors"), std::string::npos) << r.out;
  a.expectCanaryIntact();
}

}  // namespace stopped

// ---- what the extractor writes, the packer reads back ----

namespace agree {

// An xattr name too long for the kernel and the packer: the extractor refuses the entry's
// attributes as damaged, naming its path, and the folder it wrote still packs.
TEST(ExtractorAndPacker, OverlongXattrNameRefusedWithItsPath) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("debugfs");
  Arena a;
  makeTree(a / "tree");
  fs::path img = a / "in.img";
  makeExt4(a / "tree", img, "-t ext4 -O ^metadata_csum", "4M");
  debugfs(img, "ea_set /build.prop user." + std::string(252, 'n') + " v", true);
  a.seal();
  LimitedRun r = runLimited({tool("Vellicor.exe"), img.string(), (a / "out").string()});
  RecordProperty("stderr", r.err);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("/build.prop"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("255"), std::string::npos) << r.err;
  LimitedRun p =
      runLimited({tool("make_ext4fs.exe"), "-l", "4M", (a / "re.img").string(), (a / "out").string()});
  EXPECT_EQ(p.exitCode, 0) << p.err;
  a.expectCanaryIntact();
}

// 60 folders of 100-byte names: far past PATH_MAX, walked by descriptors both ways.
TEST(ExtractorAndPacker, TreeDeeperThanThePathLimit) {
  REQUIRE_PEER("mke2fs");
  REQUIRE_PEER("e2fsck");
  Arena a;
  const std::string leaf = seededBytes("deep leaf", 9000);
  fs::create_directories(a / "deep");
  int fd = open((a / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 60; ++i) {
    std::string name(100, char('a' + i % 26));
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = sub;
    ASSERT_GE(fd, 0);
  }
  int f = openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_EQ(write(f, leaf.data(), leaf.size()), ssize_t(leaf.size()));
  close(f);
  close(fd);
  fs::path img = a / "in.img";
  makeExt4(a / "deep", img, "-t ext4", "8M");
  run({"rm", "-rf", (a / "deep").string()});
  a.seal();

  LimitedRun x = runLimited({tool("Vellicor.exe"), img.string(), (a / "out").string()});
  EXPECT_EQ(x.exitCode, 0) << x.err;
  LimitedRun p =
      runLimited({tool("make_ext4fs.exe"), "-l", "8M", (a / "re.img").string(), (a / "out").string()});
  EXPECT_EQ(p.exitCode, 0) << p.err;
  auto fsck = run({peerPath("e2fsck"), "-fn", (a / "re.img").string()});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  EXPECT_NE(readFile(a / "re.img").find(leaf), std::string::npos) << "the deepest file was not packed";
  run({"rm", "-rf", (a / "out").string()});
  a.expectCanaryIntact();
}

}  // namespace agree

}  // namespace
