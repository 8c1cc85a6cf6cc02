#include "formats/blockota/image_to_dat.h"

#include <algorithm>
#include <vector>

#include "formats/blockota/transfer_list.h"
#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/sparse/sparse_source.h"

namespace brelvane {

namespace {

constexpr uint64_t kBs = kOtaBlockSize;
constexpr size_t kBuffer = 8 << 20;
// Android's writer splits new and zero commands into pieces of at most this many blocks.
constexpr uint64_t kMaxCommandBlocks = 1024;

void append(RangeSet& rs, uint64_t a, uint64_t b) {
  if (!rs.ranges.empty() && rs.ranges.back().second == a)
    rs.ranges.back().second = b;
  else
    rs.ranges.emplace_back(a, b);
}

// Blocks that hold data: all but those the image leaves undefined (a sparse image's
// don't-care blocks). A block that is only partly undefined holds data.
RangeSet careBlocks(const ByteSource& img) {
  RangeSet care;
  img.forEachPiece(0, img.size(), [&](const SourcePiece& p) {
    if (p.kind == SourcePiece::Kind::Hole) return;
    uint64_t a = p.offset / kBs, b = (p.offset + p.length + kBs - 1) / kBs;
    if (!care.ranges.empty() && care.ranges.back().second >= a)
      care.ranges.back().second = std::max(care.ranges.back().second, b);
    else
      care.ranges.emplace_back(a, b);
  });
  return care;
}

// The whole blocks of [A, B) that are known zeros without reading them (a file's holes,
// zero fills), as ascending runs.
std::vector<std::pair<uint64_t, uint64_t>> zeroBlocks(const ByteSource& img, uint64_t a, uint64_t b) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  img.forEachPiece(a * kBs, (b - a) * kBs, [&](const SourcePiece& p) {
    if (!p.zeros()) return;
    uint64_t first = (p.offset + kBs - 1) / kBs, end = (p.offset + p.length) / kBs;
    if (first >= end) return;
    if (!runs.empty() && runs.back().second == first)
      runs.back().second = end;
    else
      runs.emplace_back(first, end);
  });
  return runs;
}

// At most the bytes of new data: every block of the cared-for ones that a piece other than
// known zeros touches (a sparse chunk with data or a non-zero fill, a raw file's data
// ranges). Zero blocks among them are found only while reading, so they are counted too.
uint64_t dataBytesAtMost(const ByteSource& img, const RangeSet& care) {
  uint64_t bytes = 0, countedEnd = 0;  // blocks below countedEnd are counted
  for (auto [a, b] : care.ranges)
    img.forEachPiece(a * kBs, (b - a) * kBs, [&](const SourcePiece& p) {
      if (p.zeros()) return;
      const uint64_t first = std::max(p.offset / kBs, countedEnd);
      const uint64_t end = (p.offset + p.length + kBs - 1) / kBs;
      if (end <= first) return;
      bytes += (end - first) * kBs;
      countedEnd = end;
    });
  return bytes;
}

void writeSplit(std::string& out, const char* op, const RangeSet& rs) {
  RangeSet piece;
  uint64_t inPiece = 0;
  auto flush = [&] {
    out += op;
    out += ' ';
    out += piece.toString();
    out += '\n';
    piece.ranges.clear();
    inPiece = 0;
  };
  for (auto [a, b] : rs.ranges) {
    while (a < b) {
      uint64_t n = std::min(b - a, kMaxCommandBlocks - inPiece);
      piece.ranges.emplace_back(a, a + n);
      inPiece += n;
      a += n;
      if (inPiece == kMaxCommandBlocks) flush();
    }
  }
  if (inPiece) flush();
}

}  // namespace

ImageToDatResult imageToDat(const std::string& imagePath, const std::string& datPath,
                            const std::string& listPath, const std::function<void(const std::string&)>& say) {
  auto img = openImage(imagePath);
  if (img->size() % kBs != 0)
    fail(imagePath,
         "image size " + std::to_string(img->size()) + " is not a multiple of the 4096-byte block size");
  const uint64_t blocks = img->size() / kBs;
  if (blocks > kOtaMaxBlocks)
    fail(imagePath, "image of " + std::to_string(blocks) + " blocks is beyond the limit of " +
                        std::to_string(kOtaMaxBlocks));
  const RangeSet care = careBlocks(*img);
  say("Image " + imagePath + ": " + std::to_string(blocks) + " blocks of 4096 bytes");

  OutputFile dat(datPath);
  dat.requireSpace(dataBytesAtMost(*img, care));
  // The pair must agree: an earlier list goes before the new data is written, and the new
  // list takes its name only once the data is complete.
  removeStaleOutput(listPath);
  OutputFile listFile(listPath, OutputFile::Publish::OnCommit);
  RangeSet newRs, zeroRs, eraseRs;
  std::vector<uint8_t> buf(kBuffer);
  uint64_t prevEnd = 0;
  int lastTenth = 0;
  for (auto [a, b] : care.ranges) {
    if (a > prevEnd) append(eraseRs, prevEnd, a);
    prevEnd = b;
    const auto zeros = zeroBlocks(*img, a, b);
    auto nextZeros = zeros.begin();
    for (uint64_t blk = a; blk < b;) {
      if (nextZeros != zeros.end() && nextZeros->first == blk) {
        append(zeroRs, blk, nextZeros->second);
        blk = nextZeros++->second;
        continue;
      }
      const uint64_t dataEnd = nextZeros != zeros.end() ? nextZeros->first : b;
      uint64_t n = std::min<uint64_t>(dataEnd - blk, kBuffer / kBs);
      img->read(blk * kBs, buf.data(), static_cast<size_t>(n * kBs));
      for (uint64_t i = 0; i < n;) {
        uint64_t j = i;
        while (j < n && !isAllZero(&buf[j * kBs], kBs)) ++j;
        if (j > i) {
          dat.write(&buf[i * kBs], static_cast<size_t>((j - i) * kBs));
          append(newRs, blk + i, blk + j);
        }
        i = j;
        while (j < n && isAllZero(&buf[j * kBs], kBs)) ++j;
        if (j > i) append(zeroRs, blk + i, blk + j);
        i = j;
      }
      blk += n;
      int tenth = static_cast<int>(blk * 10 / blocks);
      if (tenth > lastTenth) {
        lastTenth = tenth;
        say("Read " + std::to_string(tenth * 10) + "%");
      }
    }
  }
  if (blocks > prevEnd) append(eraseRs, prevEnd, blocks);

  ImageToDatResult r{blocks, newRs.blocks(), zeroRs.blocks(), eraseRs.blocks()};
  // Header: version, blocks written (new and zero, as Android counts them), stash slots,
  // maximum stash — a full update stashes nothing.
  std::string text = "4\n" + std::to_string(r.newBlocks + r.zeroBlocks) + "\n0\n0\n";
  if (!eraseRs.ranges.empty()) text += "erase " + eraseRs.toString() + "\n";
  writeSplit(text, "new", newRs);
  writeSplit(text, "zero", zeroRs);
  listFile.write(text.data(), text.size());
  dat.commit();
  try {
    listFile.commit();
  } catch (...) {
    removeStaleOutput(datPath);  // no data without its list
    throw;
  }
  say("Done: " + std::to_string(r.newBlocks) + " blocks of data, " + std::to_string(r.zeroBlocks) +
      " zero blocks, " + std::to_string(r.eraseBlocks) + " erased blocks");
  return r;
}

}  // namespace brelvane
