#pragma once
// Journal replay in memory. A file system copied while in use (needs_recovery) keeps its
// last committed changes in the jbd2 journal only; a mount replays them first. Here the
// committed transactions become an overlay over the image's blocks, so reading shows what
// a mount would, and the image itself is never written.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "formats/io/file.h"

namespace brelvane::ext4 {

class Reader;

// The image with the newest journal copy of each replayed block in place of the block.
class JournalOverlay final : public ByteSource {
 public:
  struct Copy {
    uint64_t from;  // the journal block holding the copy (a block of the same image)
    bool escaped;   // its first four bytes were zeroed because they equal the journal magic
  };
  JournalOverlay(std::unique_ptr<ByteSource> base, uint32_t blockSize, std::map<uint64_t, Copy> copies);

  uint64_t size() const override { return base_->size(); }
  void read(uint64_t offset, void* buf, size_t len) const override;
  const std::string& name() const override { return base_->name(); }
  // The image's own pieces, and replayed blocks from memory.
  void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const override;
  void requireUnchanged() const override { base_->requireUnchanged(); }

 private:
  // Splits [offset, offset+len) into stretches the image holds unchanged (f(offset, len,
  // nullptr)) and replayed ones (f(offset, len, bytes)).
  template <class F>
  void split(uint64_t offset, uint64_t len, F f) const;
  void copyBytes(const Copy& c, std::string& out) const;
  std::unique_ptr<ByteSource> base_;
  uint32_t blockSize_;
  std::map<uint64_t, Copy> copies_;  // file system block -> its copy
};

// When the file system needs recovery, reads its internal journal and returns the overlay
// of the committed transactions. Returns nullptr when there is nothing to replay; when the
// journal cannot be replayed (external journal, fast-commit records, a damaged journal) it
// says so once through fs.warn() and returns nullptr, and reading goes on as stored.
// SRC is the reader's source; on success the overlay takes it over.
std::unique_ptr<JournalOverlay> replayJournal(const Reader& fs, std::unique_ptr<ByteSource>& src);

template <class F>
void JournalOverlay::split(uint64_t offset, uint64_t len, F f) const {
  const uint64_t end = offset + len;
  auto it = copies_.lower_bound(offset / blockSize_);
  std::string bytes;
  while (offset < end) {
    if (it == copies_.end() || it->first * blockSize_ >= end) {
      f(offset, end - offset, nullptr);
      return;
    }
    const uint64_t blockStart = it->first * blockSize_;
    if (blockStart > offset) {
      f(offset, blockStart - offset, nullptr);
      offset = blockStart;
    }
    copyBytes(it->second, bytes);
    const uint64_t n = std::min<uint64_t>(blockStart + blockSize_, end) - offset;
    f(offset, n, reinterpret_cast<const uint8_t*>(bytes.data()) + (offset - blockStart));
    offset += n;
    ++it;
  }
}

}  // namespace brelvane::ext4
