/*
 * Replays a full OTA's transfer list onto one output file. Commands run in list order because the
 * new data carries no block numbers: each "new" range simply takes the next bytes of the stream.
 * Zero and erase commands write nothing unless WrittenBlocks shows that an earlier command put
 * data in those blocks. The final size is set and the output committed only after the whole list
 * has run.
 */
#include "formats/blockota/dat_to_image.h"

#include <algorithm>
#include <map>
#include <vector>

#include "formats/blockota/new_data.h"
#include "formats/blockota/transfer_list.h"
#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane {

namespace {

constexpr uint64_t kBs = kOtaBlockSize;
constexpr size_t kZeroBuffer = 1 << 20;
constexpr uint64_t kStepBlocks = (64 << 20) / kBs;  // a progress step

// Blocks of the output that already hold data, so a later zero or erase of them really
// overwrites instead of trusting the hole.
class WrittenBlocks {
 public:
  // Merges the new run with those it overlaps or touches, so the map holds disjoint runs with gaps
  // between them. With 0-4 and 8-12 stored, add(4, 8) takes in both and leaves the single run
  // 0-12.
  void add(uint64_t a, uint64_t b) {
    auto it = map_.upper_bound(a);
    if (it != map_.begin() && std::prev(it)->second >= a) {
      --it;
      a = it->first;
      b = std::max(b, it->second);
      it = map_.erase(it);
    }
    while (it != map_.end() && it->first <= b) {
      b = std::max(b, it->second);
      it = map_.erase(it);
    }
    map_.emplace(a, b);
  }
  // Calls F(x, y) for each written run inside [a, b) and forgets those runs.
  template <class F>
  void takeWithin(uint64_t a, uint64_t b, F f) {
    // The run before upper_bound is the one that can start at or before A and reach into the span;
    // if it ends by A, the loop steps over it.
    auto it = map_.upper_bound(a);
    if (it != map_.begin()) --it;
    while (it != map_.end() && it->first < b) {
      auto [s, e] = *it;
      if (e <= a) {
        ++it;
        continue;
      }
      it = map_.erase(it);
      uint64_t x = std::max(s, a), y = std::min(e, b);
      f(x, y);
      // What sticks out on either side is still written and goes back in: taking 3-5 from a run
      // 0-10 leaves 0-3 and 5-10.
      if (s < x) map_.emplace(s, x);
      if (e > y) it = map_.emplace(y, e).first, ++it;
    }
  }

 private:
  std::map<uint64_t, uint64_t> map_;
};

}  // namespace

void datToImage(const std::string& listPath, const std::string& datPath, const std::string& outPath,
                const std::function<void(const std::string&)>& say) {
  TransferList list = readTransferList(listPath);
  const uint64_t imageBlocks = list.imageBlocks();
  const uint64_t needBlocks = list.newBlocks();
  const uint64_t needBytes = needBlocks * kBs;
  auto data = openNewData(datPath);
  // A plain file that is too short is refused here, before any output is opened; a brotli stream
  // shows its shortage only inside copyTo.
  if (data->sizeKnown() && data->size() < needBytes)
    fail(datPath, "new data holds " + std::to_string(data->size()) + " bytes, but the transfer list needs " +
                      std::to_string(needBytes));
  say("Transfer list version " + std::to_string(list.version) + ", " + std::to_string(list.commands.size()) +
      " commands, image of " + std::to_string(imageBlocks) + " blocks (" + std::to_string(imageBlocks * kBs) +
      " bytes)");

  OutputFile out(outPath);
  out.requireSpace(needBytes);
  std::vector<uint8_t> zeros;
  WrittenBlocks written;
  uint64_t doneBlocks = 0;
  int lastTenth = 0;

  for (const TransferCommand& c : list.commands) {
    if (c.op != TransferCommand::Op::New) {
      for (auto [a, b] : c.target.ranges)
        written.takeWithin(a, b, [&](uint64_t x, uint64_t y) {
          if (zeros.empty()) zeros.resize(kZeroBuffer);
          for (uint64_t off = x * kBs; off < y * kBs;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), y * kBs - off));
            out.pwrite(off, zeros.data(), n);
            off += n;
          }
        });
      continue;
    }
    // New data is copied as it is, zero blocks included: finding them would pull every byte
    // through memory, and OTA writers already send zero blocks as zero commands.
    for (auto [a, b] : c.target.ranges) {
      for (uint64_t blk = a; blk < b;) {
        // Long ranges are split only so that progress can be reported: 40000 blocks go as 16384,
        // 16384 and 7232.
        uint64_t n = std::min<uint64_t>(b - blk, kStepBlocks);
        data->copyTo(out, blk * kBs, n * kBs);
        blk += n;
        doneBlocks += n;
        int tenth = needBlocks ? static_cast<int>(doneBlocks * 10 / needBlocks) : 10;
        if (tenth > lastTenth) {
          lastTenth = tenth;
          say("Written " + std::to_string(tenth * 10) + "%");
        }
      }
      written.add(a, b);
    }
  }
  if (data->hasMore()) say("Note: " + datPath + " holds more data than the transfer list uses");
  // The list may end in erased or zeroed blocks that nothing wrote, so the size comes from the
  // list, not from the last write.
  out.setSize(imageBlocks * kBs);
  out.skip(imageBlocks * kBs - out.position());
  out.commit();
  say("Done: " + outPath + " (" + std::to_string(imageBlocks * kBs) + " bytes)");
}

}  // namespace brelvane
