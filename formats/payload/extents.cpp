/*
 * Maps positions in a run of extents to byte offsets in an image, in list order. The writer moves
 * a cursor forward, while the view finds its extent by binary search and so can read anywhere.
 * Both keep references to the extent list, which must outlive them.
 */
#include "formats/payload/extents.h"

#include <algorithm>

#include "formats/payload/decoder.h"

namespace brelvane::payload {

ExtentWriter::ExtentWriter(ImageOutput& out, const std::vector<Extent>& extents, uint32_t blockSize)
    : out_(out), extents_(extents), blockSize_(blockSize) {
  for (const auto& e : extents) capacity_ += e.numBlocks * blockSize;  // the manifest check bounds it
}

void ExtentWriter::write(const uint8_t* p, size_t n) {
  if (n > capacity_ - written_)
    throw DecodeError("makes more than the " + std::to_string(capacity_) +
                      " bytes of its destination extents");
  while (n > 0) {
    const Extent& e = extents_[index_];
    const uint64_t room = e.numBlocks * blockSize_ - inExtent_;
    // With 4096-byte blocks and extents of 2 blocks at 10 and 1 at 5, a first write of 10000 bytes
    // puts 8192 at offset 40960 and 1808 at 20480.
    const size_t k = size_t(std::min<uint64_t>(room, n));
    out_.pwrite(e.startBlock * blockSize_ + inExtent_, p, k);
    p += k, n -= k, written_ += k, inExtent_ += k;
    if (inExtent_ == e.numBlocks * blockSize_) ++index_, inExtent_ = 0;
  }
}

ExtentView::ExtentView(const ByteSource& image, const std::vector<Extent>& extents, uint32_t blockSize)
    : image_(image), extents_(extents), blockSize_(blockSize) {
  starts_.reserve(extents.size());
  for (const auto& e : extents) {
    starts_.push_back(size_);
    size_ += e.numBlocks * blockSize;
  }
}

void ExtentView::read(uint64_t pos, uint8_t* buf, size_t n) const {
  if (pos > size_ || n > size_ - pos) throw DecodeError("reads past the end of its source extents");
  // Finds the last start not above pos, which also passes over empty extents. With starts 0 and
  // 8192, pos 8000 gives i = 0, and a read of 300 takes 192 bytes there and 108 from the next.
  size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
  while (n > 0) {
    const Extent& e = extents_[i];
    const uint64_t in = pos - starts_[i];
    const size_t k = size_t(std::min<uint64_t>(e.numBlocks * blockSize_ - in, n));
    image_.read(e.startBlock * blockSize_ + in, buf, k);
    buf += k, n -= k, pos += k, ++i;
  }
}

}  // namespace brelvane::payload
