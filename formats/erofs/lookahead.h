#pragma once
// Compressed files decoded on the other cores before the extraction asks for them. A
// planner walks the tree depth first, as the extraction does, and queues the compressed files
// in the order it will meet them; workers decode them into memory while the extraction
// writes the file before. Nothing a file's decode does is seen before the extraction asks
// for that file: its block claims, pieces and fault are recorded and replayed then, in their
// order, so the output, the messages and the first fault are those of a decode in place.
// A file the planner has not reached, or one it decoded but gave up, is decoded in place.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "formats/erofs/data.h"
#include "formats/fstree/claims.h"

namespace brelvane::erofs {

// What reading the repeated part R of BLOCKS blocks (giving BYTES of a file) costs from the
// budget of copies: its share of the bytes.
inline uint64_t copyCost(const fstree::Claims::Repeat& r, uint64_t blocks, uint64_t bytes) {
  return r.units >= blocks ? bytes : bytes / blocks * r.units;
}

class Lookahead {
 public:
  // Files of at most this size are decoded ahead.
  static constexpr uint64_t kMaxFile = 8u << 20;

  // BUDGET bounds what the planner and workers read twice, as the extraction's own claims do.
  // Throws std::system_error when the threads cannot be started.
  Lookahead(const Reader& fs, uint64_t budget, unsigned workers);
  ~Lookahead();
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // Replays the decode of IN through CLAIM and EMIT when it was decoded ahead and returns
  // what keeps the decoded bytes of the pieces emitted; nothing when the caller must decode it
  // itself.
  std::shared_ptr<const void> replay(const Inode& in, const ClaimBlocks& claim,
                                     const std::function<void(const Piece&)>& emit);

 private:
  struct Slot;
  const Reader& fs_;
  std::mutex m_;
  std::condition_variable room_, work_, done_;  // the planner, the workers, the extraction wait
  bool plannerWaits_ = false;
  std::deque<std::shared_ptr<Slot>> window_;  // in the order the extraction reads them
  uint64_t windowBytes_ = 0;
  std::unordered_set<uint64_t> queued_, taken_;  // files planned; files decoded in place
  fstree::Claims shadow_;                        // what the planner and workers read
  bool stop_ = false;
  std::vector<std::thread> threads_;

  void plan();
  void work();
  void decode(std::shared_ptr<Slot> slot);  // of a slot taken from the queue, Running until it ends
  bool enqueue(const Inode& in);
  ClaimBlocks shadowClaim(uint64_t nid);
  void dropFront(size_t count);
  std::shared_ptr<Slot> firstQueued() const;  // with m_ held: the next file no one decodes yet
  void stopAll();
};

}  // namespace brelvane::erofs
