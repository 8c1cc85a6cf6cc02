// The Bin tools simg2img, sdat2img.exe, rimg2sdat and fciv, run as the window runs them and
// checked against Debian's libsparse tools, sha1sum and a reading of the OTA format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "formats/sparse/block_writer.h"
#include "support.h"

using namespace testsupport;

namespace {

constexpr size_t kBs = 4096;

std::string tool(const char* name) { return binTool(name).string(); }

// The length a file claims beside the bytes it takes on disk; a file with holes has far fewer of
// the latter.
struct Alloc {
  uint64_t size, allocated;
};
Alloc alloc(const fs::path& p) {
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. ST
  // starts zeroed, so a failed stat() gives zeros.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

// Data, zero runs, a 0xff run (a fill chunk for img2simg) and a short tail block.
std::string mixedImage(size_t blocks) {
  // Blocks 3 to 9 are zero, 12 to 16 are 0xff, and the last four are zero; the rest is seeded
  // data. BLOCKS must be at least 17 to hold the 0xff run, and 21 to keep it clear of the zero
  // tail.
  std::string img = seededBytes("mixed", blocks * kBs);
  std::memset(&img[3 * kBs], 0, 7 * kBs);
  std::memset(&img[12 * kBs], 0xff, 5 * kBs);
  std::memset(&img[(blocks - 4) * kBs], 0, 4 * kBs);
  return img;
}

std::string ext4Image(const TempDir& t) {
  fs::create_directories(t / "tree/app");
  writeFile(t / "tree/app/a.apk", seededBytes("apk", 300000));
  writeFile(t / "tree/build.prop", "ro.build=1\n");
  // mke2fs fills the 16 MiB image from the folder by -d, so no mount is needed.
  auto r = run({"mke2fs", "-q", "-t", "ext4", "-d", (t / "tree").string(), (t / "e4.img").string(), "16M"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return (t / "e4.img").string();
}

// A sdat2img written from the format alone: size from the highest block named, new data in
// command order, everything else zero.
std::string referenceRebuild(const std::string& list, const std::string& dat) {
  std::istringstream in(list);
  std::string line;
  std::getline(in, line);
  int version = std::stoi(line);
  // After the version comes the number of blocks written; from version 2 on, two stash lines
  // follow it. None of them is needed to rebuild the image.
  for (int i = 0; i < (version >= 2 ? 3 : 1); ++i) std::getline(in, line);
  std::vector<std::pair<std::string, std::vector<size_t>>> cmds;
  size_t maxBlock = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string cmd, ranges;
    ls >> cmd >> ranges;
    std::vector<size_t> v;
    std::stringstream rs(ranges);
    for (std::string n; std::getline(rs, n, ',');) v.push_back(std::stoul(n));
    // The first number only counts the ones after it: "2,0,2" leaves 0 and 2, a begin and an end.
    v.erase(v.begin());
    // Range ends are exclusive, so the highest number in any command, erase and zero included, is
    // the image's length in blocks.
    for (size_t x : v) maxBlock = std::max(maxBlock, x);
    cmds.emplace_back(cmd, v);
  }
  // Starting from zeros means that erase and zero commands need no work below.
  std::string img(maxBlock * kBs, '\0');
  size_t pos = 0;
  // POS runs on through all the new commands, since the data file holds their blocks back to back.
  // "new 4,0,2,5,6" puts the first 8192 bytes in blocks 0 and 1 and the next 4096 in block 5.
  for (auto& [cmd, v] : cmds)
    if (cmd == "new")
      for (size_t i = 0; i < v.size(); i += 2) {
        img.replace(v[i] * kBs, (v[i + 1] - v[i]) * kBs, dat.substr(pos, (v[i + 1] - v[i]) * kBs));
        pos += (v[i + 1] - v[i]) * kBs;
      }
  // Catches data left over; data that runs short makes POS larger than the file.
  EXPECT_EQ(pos, dat.size()) << "new data not used up";
  return img;
}

TEST(Simg2img, ExpandsDebianImg2simgOutputExactly) {
  TempDir t;
  writeFile(t / "mixed.img", mixedImage(64));
  for (std::string raw : {ext4Image(t), (t / "mixed.img").string()}) {
    auto r = run({"img2simg", raw, (t / "in.simg").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run({tool("simg2img"), (t / "in.simg").string(), (t / "out.img").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(t / "out.img"), readFile(raw)) << raw;
  }
}

TEST(Simg2img, JoinsPiecesOfOneImage) {
  TempDir t;
  writeFile(t / "mixed.img", mixedImage(200));
  ASSERT_EQ(run({"img2simg", (t / "mixed.img").string(), (t / "whole.simg").string()}).exitCode, 0);
  // 200 blocks are 819200 bytes, 184 of them not cleared or filled, so pieces of at most 300000
  // bytes cannot hold them in one.
  auto r = run({"simg2simg", (t / "whole.simg").string(), (t / "part").string(), "300000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> args{tool("simg2img")};
  // simg2simg numbers its pieces from 0; they are passed in that order, with the output last.
  for (int i = 0; fs::exists(t / ("part." + std::to_string(i))); ++i)
    args.push_back((t / ("part." + std::to_string(i))).string());
  // ARGS already holds the tool's name, so three entries mean at least two pieces.
  ASSERT_GE(args.size(), 3u) << "simg2simg made a single piece";
  args.push_back((t / "out.img").string());
  r = run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out.img"), readFile(t / "mixed.img"));
}

TEST(Simg2img, FiveGibImageStaysSparseOnDisk) {
  TempDir t;
  // 5 GiB in blocks of 4096 bytes: 1310720.
  const uint64_t blocks = (5ull << 30) / kBs;
  {
    // The inner scope ends the writer's life before the tool opens the file.
    auto w = brelvane::makeSparseImageWriter(t / "big.simg", kBs, blocks);
    std::string d = seededBytes("d", 2 * kBs);
    // Three blocks of data in all, at 10, 11 and the very last. The zero fill in the middle must
    // not take up space in the output, and the last block forces the full length.
    w->write(10, d.data(), 2);
    w->fill(blocks / 2, 0, 1000);
    w->write(blocks - 1, d.data(), 1);
    w->finish();
  }
  auto r = run({tool("simg2img"), (t / "big.simg").string(), (t / "big.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Alloc a = alloc(t / "big.img");
  EXPECT_EQ(a.size, 5ull << 30);
  // Three data blocks are 12 KiB, so 1 MiB leaves room for the file system's own bookkeeping but
  // not for the zero fill written out (1000 blocks, about 4 MB).
  EXPECT_LT(a.allocated, 1u << 20);
  // And through the OTA pair.
  r = run({tool("rimg2sdat"), (t / "big.img").string(), (t / "big.dat").string(), (t / "big.list").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the three data blocks reach the data file; zeros are left to the transfer list.
  EXPECT_EQ(alloc(t / "big.dat").size, 3 * kBs);
  r = run(
      {tool("sdat2img.exe"), (t / "big.list").string(), (t / "big.dat").string(), (t / "back.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  a = alloc(t / "back.img");
  EXPECT_EQ(a.size, 5ull << 30);
  EXPECT_LT(a.allocated, 1u << 20);
}

// Within one file system the data moves in the kernel; from another (tmpfs) it goes
// through a buffer. Both ways give the same bytes.
TEST(Simg2img, AndSdat2imgCopyAcrossFileSystems) {
  TempDir t;
  struct stat shm {
  }, here{};
  // st_dev tells file systems apart. If both folders are on one device, the copy would not cross
  // anything and the test would prove nothing.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(t.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "/dev/shm is not a second file system here";
  // Removes the folder in /dev/shm on every way out, a failed ASSERT's return included. The error
  // code keeps the destructor from throwing.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } src{fs::path("/dev/shm") / ("brelvane-" + t.path().filename().string())};
  ASSERT_TRUE(fs::create_directory(src.p));
  const std::string img = mixedImage(3000);  // 12 MB: more than one buffer
  writeFile(src.p / "raw.img", img);
  ASSERT_EQ(run({"img2simg", (src.p / "raw.img").string(), (src.p / "in.simg").string()}).exitCode, 0);
  auto r = run({tool("simg2img"), (src.p / "in.simg").string(), (t / "out.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "out.img"), img);
  // This step stays within /dev/shm; the crossing comes in the next one, where sdat2img.exe reads
  // there and writes to the test's folder.
  r = run({tool("rimg2sdat"), (src.p / "raw.img").string(), (src.p / "d.dat").string(),
           (src.p / "d.list").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run({tool("sdat2img.exe"), (src.p / "d.list").string(), (src.p / "d.dat").string(),
           (t / "back.img").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(t / "back.img"), img);
}

TEST(Simg2img, RefusesBadInputAndLeavesNoOutput) {
  TempDir t;
  writeFile(t / "raw.img", std::string(8192, 'r'));
  // A header claiming 2^32-1 blocks of 2 GiB, backed by one don't-care chunk.
  std::string huge = std::string("\x3a\xff\x26\xed\x01\x00\x00\x00\x1c\x00\x0c\x00", 12) +
                     std::string("\x00\x00\x00\x80\xff\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00", 16) +
                     std::string("\xc3\xca\x00\x00\xff\xff\xff\xff\x0c\x00\x00\x00", 12);
  // All fields are little-endian. The size claimed, (2^32-1) * 2^31, is 2^63 - 2^31 bytes, which
  // still fits a signed 64-bit number, so an overflow check alone would let it through; the tool's
  // own limit has to refuse it.
  writeFile(t / "huge.simg", huge);
  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {(t / "raw.img").string(), "not an Android sparse image"},
      {(t / "huge.simg").string(), "more than the limit"},
      {(t / "missing.simg").string(), "cannot open"},
  };
  for (const auto& c : cases) {
    auto r = run({tool("simg2img"), c.input, (t / "out.img").string()});
    EXPECT_EQ(r.exitCode, 1) << c.input;
    // The error line starts with the tool's name and the input's path as it was given.
    EXPECT_EQ(r.err.rfind("simg2img: " + c.input + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t / "out.img"));
  }
  // A wrong number of arguments exits with 2, apart from the 1 for bad input.
  EXPECT_EQ(run({tool("simg2img"), (t / "raw.img").string()}).exitCode, 2);
  EXPECT_EQ(run({tool("simg2img"), "--help"}).exitCode, 0);
}

TEST(Rimg2sdat, RoundTripsRawAndSparseImages) {
  TempDir t;
  const std::string raw = ext4Image(t);
  writeFile(t / "mixed.img", mixedImage(3000));
  ASSERT_EQ(run({"img2simg", raw, (t / "e4.simg").string()}).exitCode, 0);
  // A sparse image with don't-care regions, which become the erase command.
  std::string mixed = readFile(t / "mixed.img");
  {
    auto w = brelvane::makeSparseImageWriter(t / "gaps.simg", kBs, 3000);
    // Blocks 100 to 1499 and 2800 to 2999 are not written, and these are the don't-care regions.
    w->write(0, mixed.data(), 100);
    w->write(1500, mixed.data() + 1500 * kBs, 1300);
    w->finish();
  }
  // What those regions must read as after the round trip: zeros, at the full 3000 blocks. The
  // reference takes its size from the highest block named, so the list has to name the end of the
  // last gap as well.
  std::string gaps(3000 * kBs, '\0');
  gaps.replace(0, 100 * kBs, mixed.substr(0, 100 * kBs));
  gaps.replace(1500 * kBs, 1300 * kBs, mixed.substr(1500 * kBs, 1300 * kBs));

  struct Case {
    std::string input, expected;
    bool erase;
  } cases[] = {
      {raw, readFile(raw), false},
      {(t / "e4.simg").string(), readFile(raw), false},
      {(t / "mixed.img").string(), mixed, false},
      {(t / "gaps.simg").string(), gaps, true},
  };
  for (const auto& c : cases) {
    auto r = run(
        {tool("rimg2sdat"), c.input, (t / "system.new.dat").string(), (t / "system.transfer.list").string()});
    ASSERT_EQ(r.exitCode, 0) << c.input << r.err;
    const std::string list = readFile(t / "system.transfer.list");
    const std::string dat = readFile(t / "system.new.dat");

    // Header: version 4, blocks written by new and zero commands, no stash.
    std::istringstream in(list);
    std::string l1, l2, l3, l4, line;
    // Version, blocks written, and the two stash numbers.
    std::getline(in, l1), std::getline(in, l2), std::getline(in, l3), std::getline(in, l4);
    EXPECT_EQ(l1, "4");
    EXPECT_EQ(l3, "0");
    EXPECT_EQ(l4, "0");
    size_t written = 0, newBlocks = 0, erased = 0;
    bool first = true;
    while (std::getline(in, line)) {
      std::string cmd = line.substr(0, line.find(' '));
      std::stringstream rs(line.substr(line.find(' ') + 1));
      std::vector<size_t> v;
      for (std::string n; std::getline(rs, n, ',');) v.push_back(std::stoul(n));
      // The leading count must match the numbers after it; the loop below also relies on them
      // coming in pairs.
      ASSERT_EQ(v[0], v.size() - 1) << line;
      size_t blocks = 0;
      for (size_t i = 1; i < v.size(); i += 2) blocks += v[i + 1] - v[i];
      if (cmd == "erase") {
        // FIRST is cleared after every command, so this allows a single erase, on the first
        // command line.
        EXPECT_TRUE(first) << "erase comes first";
        erased += blocks;
      } else {
        ASSERT_TRUE(cmd == "new" || cmd == "zero") << line;
        // A command covers at most 1024 blocks, 4 MiB.
        EXPECT_LE(blocks, 1024u) << line;
        written += blocks;
        if (cmd == "new") newBlocks += blocks;
      }
      first = false;
    }
    EXPECT_EQ(l2, std::to_string(written)) << c.input;
    EXPECT_EQ(dat.size(), newBlocks * kBs);
    EXPECT_EQ(erased > 0, c.erase) << c.input;
    // Rebuilt by the reference before sdat2img.exe gets its turn, so a mistake shared by the two
    // tools cannot cancel itself out.
    EXPECT_EQ(referenceRebuild(list, dat), c.expected) << c.input;

    r = run({tool("sdat2img.exe"), (t / "system.transfer.list").string(), (t / "system.new.dat").string(),
             (t / "system.img").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Done: "), std::string::npos) << r.out;
    EXPECT_EQ(readFile(t / "system.img"), c.expected) << c.input;
  }
}

TEST(Rimg2sdat, FailuresLeaveNoOutputs) {
  TempDir t;
  // One byte more than a block, so the length is no whole number of blocks.
  writeFile(t / "odd.img", std::string(4097, 'x'));
  // The sparse magic followed by major version 2, where the format has 1. The explicit length
  // keeps the NUL byte.
  writeFile(t / "bad.simg", std::string("\x3a\xff\x26\xed\x02\x00", 6) + std::string(40, '\0'));
  for (std::string in : {"odd.img", "bad.simg", "missing.img"}) {
    auto r = run({tool("rimg2sdat"), (t / in).string(), (t / "d").string(), (t / "l").string()});
    EXPECT_EQ(r.exitCode, 1) << in;
    EXPECT_EQ(r.err.rfind("rimg2sdat: " + (t / in).string() + ": ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(t / "d"));
    EXPECT_FALSE(fs::exists(t / "l"));
  }
  EXPECT_EQ(run({tool("rimg2sdat"), "a", "b"}).exitCode, 2);
}

TEST(Sdat2img, ReportsFailuresOnOneLine) {
  TempDir t;
  // Version 4, two blocks written, no stash, and one command for blocks 0 and 1. That needs 8192
  // bytes, and the data file below has half of them.
  writeFile(t / "list", "4\n2\n0\n0\nnew 2,0,2\n");
  writeFile(t / "dat", std::string(kBs, 'x'));
  auto r = run({tool("sdat2img.exe"), (t / "list").string(), (t / "dat").string(), (t / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sdat2img.exe: " + (t / "dat").string() +
                       ": new data holds 4096 bytes, but the transfer list needs 8192\n");
  EXPECT_FALSE(fs::exists(t / "out"));
  EXPECT_EQ(run({tool("sdat2img.exe"), (t / "list").string()}).exitCode, 2);

  // The data given where the list belongs: its bytes are shown escaped, never raw.
  writeFile(t / "dat", std::string("\x1b]0;\x07\xff\x00\n", 8) + std::string(kBs, 'x'));
  r = run({tool("sdat2img.exe"), (t / "dat").string(), (t / "list").string(), (t / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "sdat2img.exe: " + (t / "dat").string() +
                ": is not a transfer list: line 1 \"\\x1B]0;\\x07\\xFF\\x00\" is not a version number\n");
  EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Fciv, PrintsBannerAndSha1LikeSha1sum) {
  TempDir t;
  // 17 bytes over 3 MiB, so the data ends in a partial piece for any buffer of a power-of-two size
  // above 16 bytes.
  writeFile(t / "system.new.dat", seededBytes("dat", 3 * 1048576 + 17));
  writeFile(t / "empty", "");
  for (const char* name : {"system.new.dat", "empty"}) {
    // Run inside the folder with a bare name, because the output repeats the name as given.
    auto r = run({tool("fciv"), "-sha1", name}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto s = run({"sha1sum", name}, t.path());
    ASSERT_EQ(s.exitCode, 0);
    // SHA-1 is 160 bits, so 40 hex digits open sha1sum's line.
    const std::string hex = s.out.substr(0, 40);
    EXPECT_EQ(r.out, "//\n// File Checksum Integrity Verifier version 2.05.\n//\n" + hex + " " + name + "\n");
  }
  auto r = run({tool("fciv"), "-sha1", "nothing"}, t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("fciv: nothing: cannot open", 0), 0u) << r.err;
  // Without -sha1 the arguments are wrong, hence 2.
  EXPECT_EQ(run({tool("fciv"), "system.new.dat"}, t.path()).exitCode, 2);
}

}  // namespace
