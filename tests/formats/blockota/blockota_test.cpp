// Transfer lists written here from the format rebuild images byte for byte; damaged lists
// and short data are refused with their line or file named.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <sstream>

#include "formats/blockota/dat_to_image.h"
#include "formats/blockota/transfer_list.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "support.h"

using namespace brelvane;
using namespace testsupport;

namespace {

constexpr size_t kBs = 4096;

std::string block(const std::string& image, size_t i) { return image.substr(i * kBs, kBs); }

// 40 blocks: data with an all-zero block inside, a zeroed run, data, an erased run, data.
std::string sampleImage() {
  std::string img = seededBytes("image", 40 * kBs);
  std::memset(&img[5 * kBs], 0, kBs);
  std::memset(&img[10 * kBs], 0, 5 * kBs);
  std::memset(&img[25 * kBs], 0, 5 * kBs);
  return img;
}

// The list of VERSION for sampleImage(): several new commands out of block order, one with
// several ranges, plus zero and erase; DAT receives the new blocks in command order.
std::string sampleList(int version, const std::string& img, std::string& dat) {
  const std::vector<std::pair<size_t, size_t>> newOrder = {{30, 35}, {0, 3}, {35, 40}, {3, 10}, {15, 25}};
  dat.clear();
  for (auto [a, b] : newOrder)
    for (size_t i = a; i < b; ++i) dat += block(img, i);
  std::string list = std::to_string(version) + "\n35\n";
  if (version >= 2) list += "0\n0\n";
  list +=
      "erase 2,25,30\n"
      "new 2,30,35\n"
      "new 4,0,3,35,40\n"
      "zero 2,10,15\n"
      "new 2,3,10\n"
      "new 2,15,25\n";
  return list;
}

std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

void quiet(const std::string&) {}

// Runs the conversion and returns the error text, or "" on success.
std::string convert(const TempDir& t, const std::string& list, const std::string& dat,
                    const std::string& datName = "system.new.dat") {
  writeFile(t / "system.transfer.list", list);
  writeFile(t / datName, dat);
  try {
    datToImage(t / "system.transfer.list", t / datName, t / "system.img", quiet);
    return "";
  } catch (const FormatError& e) {
    EXPECT_FALSE(fs::exists(t / "system.img")) << "output left after: " << e.what();
    return e.what();
  }
}

TEST(DatToImage, EveryVersionRebuildsTheImage) {
  const std::string img = sampleImage();
  for (int version = 1; version <= 4; ++version) {
    TempDir t;
    std::string dat;
    std::string list = sampleList(version, img, dat);
    ASSERT_EQ(convert(t, list, dat), "") << version;
    EXPECT_EQ(readFile(t / "system.img"), img) << version;
  }
}

TEST(DatToImage, BrotliDataAndWindowsLineEndings) {
  const std::string img = sampleImage();
  TempDir t;
  std::string dat;
  std::string list = sampleList(4, img, dat);
  std::string crlf;
  for (char c : list) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(convert(t, crlf, brotli(dat), "system.new.dat.br"), "");
  EXPECT_EQ(readFile(t / "system.img"), img);
}

// New data is copied as it is (zeros included); erased and zeroed ranges stay holes.
TEST(DatToImage, ErasedAndZeroedBlocksAreHoles) {
  TempDir t;
  std::string d = seededBytes("x", kBs);
  std::string dat = d + std::string(2000 * kBs, '\0') + d;
  ASSERT_EQ(convert(t, "4\n2002\n0\n0\nnew 2,0,2002\nerase 2,2002,5000\nzero 2,5000,9000\n", dat), "");
  struct stat st {};
  ASSERT_EQ(::stat((t / "system.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9000 * kBs);
  EXPECT_LT(st.st_blocks * 512, 2002 * kBs + 64 * 1024);  // the new data, not 36 MB
  FileSource out(t / "system.img");
  std::string got(kBs, '\0');
  out.read(0, got.data(), kBs);
  EXPECT_EQ(got, d);
  out.read(2001 * kBs, got.data(), kBs);
  EXPECT_EQ(got, d);
}

// Blank and blank-looking lines among and after the commands are skipped, and the lines
// after them keep their numbers.
TEST(DatToImage, BlankLinesAreSkipped) {
  const std::string img = sampleImage();
  TempDir t;
  std::string dat;
  const std::string list = sampleList(4, img, dat);
  const size_t header = list.find("erase");
  std::string spaced = list.substr(0, header) + "\n";
  for (char c : list.substr(header)) spaced += c == '\n' ? std::string("\n \t\n\r\n") : std::string(1, c);
  ASSERT_EQ(convert(t, spaced + "\n", dat), "");
  EXPECT_EQ(readFile(t / "system.img"), img);
  TempDir u;
  EXPECT_NE(convert(u, "4\n1\n0\n0\n\n \n\r\nbogus 2,0,1\n", dat).find("line 8: unknown command"),
            std::string::npos);
}

TEST(DatToImage, LaterCommandsOverwriteEarlierBlocks) {
  TempDir t;
  std::string a = seededBytes("a", 3 * kBs), b = seededBytes("b", kBs);
  ASSERT_EQ(convert(t, "4\n5\n0\n0\nnew 2,0,3\nzero 2,1,2\nnew 2,2,3\n", a + b), "");
  EXPECT_EQ(readFile(t / "system.img"), a.substr(0, kBs) + std::string(kBs, '\0') + b);
}

TEST(DatToImage, MalformedListsNameTheLine) {
  const std::string head = "4\n1\n0\n0\n";
  struct Case {
    std::string list;
    const char* message;
  } cases[] = {
      {"", "empty transfer list"},
      {"5\n0\n0\n0\n", "line 1: unsupported transfer list version 5"},
      {"4\n10\n0\n", "ends inside its 4-line header"},
      {"4\nmany\n0\n0\n", "line 2: block count"},
      {head + "move abc 2,0,1 1 2,0,1\n", "line 5: \"move\" needs the previous image"},
      {head + "new 2,0,1\nbsdiff 0 10 a b 2,0,1 1 2,0,1\n", "line 6: \"bsdiff\" needs the previous"},
      {head + "imgdiff 0 10 a b 2,0,1 1 2,0,1\n", "\"imgdiff\" needs the previous"},
      {head + "stash abc 2,0,1\n", "\"stash\" needs the previous"},
      {head + "free abc\n", "\"free\" needs the previous"},
      {head + "frobnicate 2,0,1\n", "line 5: unknown command \"frobnicate\""},
      {head + "new\n", "needs exactly one range set"},
      {head + "new 2,0,1 2,3,4\n", "needs exactly one range set"},
      {head + "new 3,0,1,2\n", "count 3 is not a positive even number"},
      {head + "new 0\n", "count 0 is not a positive even number"},
      {head + "new 4,0,1\n", "count 4 does not match its 2 values"},
      {head + "new 2,0,1,5,6\n", "count 2 does not match its 4 values"},
      {head + "new 2,5,5\n", "range 5-5 is empty or reversed"},
      {head + "new 2,6,5\n", "range 6-5 is empty or reversed"},
      {head + "new 2,0,99999999999\n", "beyond the limit"},
      {head + "new 2,0,x\n", "non-number \"x\""},
      {head + "new 2,-1,3\n", "non-number \"-1\""},
      {head + "new 2,0,99999999999999999999999\n", "non-number"},
      {head + "new 2,0,\n", "non-number \"\""},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string err = convert(t, c.list, std::string(8 * kBs, 'x'));
    EXPECT_NE(err.find(c.message), std::string::npos) << c.list << " -> " << err;
  }
}

// The list applied as the format says, one command and one range after another, with no
// code shared with the converter: new ranges take the next bytes of the data, zero and
// erase ranges become zeros; the image ends at the highest block named.
std::string applyList(const std::string& list, const std::string& dat) {
  std::istringstream in(list);
  std::string line;
  std::getline(in, line);
  const int skip = std::stoi(line) >= 2 ? 3 : 1;
  for (int i = 0; i < skip; ++i) std::getline(in, line);
  std::string img;
  size_t pos = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string cmd, set;
    ls >> cmd >> set;
    std::vector<size_t> v;
    std::stringstream rs(set);
    for (std::string n; std::getline(rs, n, ',');) v.push_back(std::stoul(n));
    EXPECT_EQ(v.at(0), v.size() - 1) << line;
    for (size_t i = 1; i + 1 < v.size(); i += 2) {
      const size_t off = v[i] * kBs, len = (v[i + 1] - v[i]) * kBs;
      if (img.size() < off + len) img.resize(off + len, '\0');
      if (cmd == "new") {
        img.replace(off, len, dat.substr(pos, len));
        pos += len;
      } else {
        img.replace(off, len, std::string(len, '\0'));
      }
    }
  }
  EXPECT_EQ(pos, dat.size()) << "new data not used up";
  return img;
}

// Android's writer lists a file's blocks in the order of its data: ranges descend, and
// commands may name a block again. Pieces of the image are dealt into new commands in a
// random order; the result must match the independent applier and the image itself.
TEST(DatToImage, RangesApplyInTheOrderWritten) {
  constexpr size_t kBlocks = 96;
  std::string img = seededBytes("shuffle", kBlocks * kBs);
  std::memset(&img[40 * kBs], 0, 9 * kBs);
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t a = 0; a < kBlocks;) {
      size_t b = std::min(kBlocks, a + 1 + rng() % 6);
      if (a < 49 && b > 40) b = a < 40 ? 40 : 49;  // the zero run is its own piece
      pieces.emplace_back(a, b);
      a = b;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    std::string dat, list, cmds;
    size_t newBlocks = 0;
    auto command = [&](const std::string& op, const std::vector<std::pair<size_t, size_t>>& rs) {
      cmds += op + " " + std::to_string(rs.size() * 2);
      for (auto [a, b] : rs) cmds += "," + std::to_string(a) + "," + std::to_string(b);
      cmds += "\n";
    };
    // Stale data for blocks 10-12, written again later in the list.
    command("new", {{11, 13}, {10, 11}});
    dat += seededBytes("stale", 3 * kBs);
    newBlocks += 3;
    for (size_t i = 0; i < pieces.size();) {
      std::vector<std::pair<size_t, size_t>> rs;
      for (size_t n = 1 + rng() % 4; n > 0 && i < pieces.size(); ++i) {
        auto [a, b] = pieces[i];
        if (a == 40) continue;
        rs.push_back(pieces[i]);
        --n;
      }
      if (rs.empty()) continue;
      command("new", rs);
      for (auto [a, b] : rs) dat += img.substr(a * kBs, (b - a) * kBs), newBlocks += b - a;
    }
    command("zero", {{45, 49}, {40, 45}});
    // One command naming block 70 twice: the second copy wins.
    command("new", {{70, 71}, {69, 71}});
    dat += seededBytes("twice", kBs) + img.substr(69 * kBs, 2 * kBs);
    newBlocks += 3;
    list =
        "4\n" + std::to_string(newBlocks + 9) + "\n0\n0\nerase 2,0," + std::to_string(kBlocks) + "\n" + cmds;

    TempDir t;
    ASSERT_EQ(convert(t, list, dat), "") << list;
    const std::string got = readFile(t / "system.img");
    EXPECT_EQ(got, applyList(list, dat)) << list;
    EXPECT_EQ(got, img) << list;
  }
}

// Faults whose words must be plain, pinned to the letter.
TEST(DatToImage, UnclearInputsGetExactWords) {
  struct Case {
    std::string list;
    std::string message;  // after "LIST: "
  } cases[] = {
      {std::string("\x7f"
                   "ELF\x02\x01\x1b[2J\x00\xff\n4\n",
                   14),
       "is not a transfer list: line 1 \"\\x7FELF\\x02\\x01\\x1B[2J\\x00\\xFF\" is not a version number"},
      {"four\n", "is not a transfer list: line 1 \"four\" is not a version number"},
      {std::string(50, 'A') + "\n",
       "is not a transfer list: line 1 \"" + std::string(40, 'A') + "...\" is not a version number"},
      {"4\n1\n0\n0\nn\x1b"
       "ew 2,0,1\n",
       "line 5: unknown command \"n\\x1Bew\""},
      {"4\n1\n0\n0\nnew 2,0,\x9b"
       "1\n",
       "line 5: range set \"2,0,\\x9B1\" holds a non-number \"\\x9B1\""},
  };
  for (const auto& c : cases) {
    TempDir t;
    EXPECT_EQ(convert(t, c.list, std::string(kBs, 'x')),
              (t / "system.transfer.list").string() + ": " + c.message);
  }
}

TEST(DatToImage, ShortOrDamagedDataIsAnError) {
  const std::string img = sampleImage();
  std::string dat;
  const std::string list = sampleList(4, img, dat);
  const std::string shortDat = dat.substr(0, dat.size() - 1);
  const std::string packed = brotli(dat);
  std::string damaged = packed;
  for (size_t i = 10; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  struct Case {
    std::string data, name;
    const char* message;
  } cases[] = {
      {shortDat, "system.new.dat", "holds 122879 bytes, but the transfer list needs 122880"},
      {brotli(shortDat), "system.new.dat.br", "but the transfer list needs more"},
      {packed.substr(0, packed.size() / 2), "system.new.dat.br", "brotli stream is cut off"},
      {damaged, "system.new.dat.br", "brotli"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string err = convert(t, list, c.data, c.name);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << " -> " << err;
    EXPECT_NE(err.find(c.name), std::string::npos) << err;
  }
}

}  // namespace
