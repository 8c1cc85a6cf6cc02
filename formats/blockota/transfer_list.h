#pragma once
// Block-based OTA transfer lists ("system.transfer.list"), versions 1 to 4, limited to the
// commands of a full OTA: erase, new and zero.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brelvane {

constexpr uint32_t kOtaBlockSize = 4096;
// Highest block number accepted in a list: 1 TiB of 4096-byte blocks.
constexpr uint64_t kOtaMaxBlocks = uint64_t(1) << 28;

// Half-open block ranges in the order written. Android's writer lists a file's blocks in
// the order of its data, so ranges may descend or overlap; they apply one after another.
struct RangeSet {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t blocks() const;  // counted once per range, as the new data supplies them
  uint64_t end() const;     // one past the highest block named
  // "COUNT,a,b,c,d" as the lists write it.
  std::string toString() const;
};

// Parses "COUNT,a,b,..." and checks the count, even length, each range and the limits;
// errors name FILE and LINE.
RangeSet parseRangeSet(const std::string& file, size_t line, const std::string& text);

struct TransferCommand {
  enum class Op { Erase, New, Zero };
  Op op;
  RangeSet target;
  size_t line;  // 1-based line in the list, for messages
};

struct TransferList {
  int version = 0;
  uint64_t declaredBlocks = 0;  // line 2: blocks the update writes
  std::vector<TransferCommand> commands;
  uint64_t imageBlocks() const;  // one past the highest block any command names
  uint64_t newBlocks() const;    // blocks the new data must provide
};

// Reads and validates the list at PATH. Commands that need an older image (move, bsdiff,
// imgdiff, stash, free) are refused with the line that holds them.
TransferList readTransferList(const std::string& path);

}  // namespace brelvane
