/*
 * Writes a device image from sorted, disjoint segments, either raw or sparse. The raw writer puts
 * each segment at its offset and then sets the full size. The sparse writer deals in whole blocks,
 * so it gathers segments in a zeroed window and skips the stretches between windows. Both report
 * only segment bytes as progress, not padding.
 */
#include "formats/super/write_super.h"

#include <algorithm>
#include <cstring>

#include "formats/sparse/block_writer.h"
#include "formats/super/copy.h"

namespace brelvane::super {

namespace {

// Must stay a multiple of the block size: the last block of a window is rounded up, and the buffer
// ends with the window.
constexpr uint64_t kWindow = 1 << 20;  // bytes assembled at a time for a sparse output

}  // namespace

void writeRawDevice(const std::string& path, uint64_t size, const std::vector<Segment>& segments,
                    Progress& progress) {
  OutputFile out(path);
  for (const Segment& s : segments) {
    if (s.bytes) {
      out.pwrite(s.offset, s.bytes->data(), s.length);
      progress.advance(s.length);
    } else {
      copyRange(*s.file, s.fileOffset, s.length, out, s.offset, [&](uint64_t n) { progress.advance(n); });
    }
  }
  out.setSize(size);
  out.skip(size);
  out.commit();
}

void writeSparseDevice(const std::string& path, uint64_t size, uint32_t blockSize,
                       const std::vector<Segment>& segments, Progress& progress) {
  auto writer = makeSparseImageWriter(path, blockSize, size / blockSize);
  std::vector<uint8_t> buf;
  size_t first = 0;  // the first segment that may reach into the window
  uint64_t window = 0;
  while (first < segments.size()) {
    // The next window with data: whole blocks from the first segment not yet written.
    window = std::max(window, segments[first].offset / blockSize * blockSize);
    const uint64_t windowEnd = std::min(size, window + kWindow);
    // The zeros fill gaps between segments and the rest of a partly used block.
    buf.assign(static_cast<size_t>(windowEnd - window), 0);
    uint64_t dataEnd = window;
    for (size_t i = first; i < segments.size() && segments[i].offset < windowEnd; ++i) {
      const Segment& s = segments[i];
      const uint64_t from = std::max(s.offset, window), to = std::min(s.offset + s.length, windowEnd);
      if (from >= to) continue;
      uint8_t* dst = buf.data() + (from - window);
      if (s.bytes)
        std::memcpy(dst, s.bytes->data() + (from - s.offset), static_cast<size_t>(to - from));
      else
        s.file->read(s.fileOffset + (from - s.offset), dst, static_cast<size_t>(to - from));
      progress.advance(to - from);
      dataEnd = std::max(dataEnd, to);
    }
    // Blocks after the last data are not written. With the window at 8192 and data up to 13192,
    // 5000 bytes round up to 2 blocks and the window moves to 16384.
    const uint64_t blocks = (dataEnd - window + blockSize - 1) / blockSize;
    writer->write(window / blockSize, buf.data(), blocks);
    window += blocks * blockSize;
    while (first < segments.size() && segments[first].offset + segments[first].length <= window) ++first;
  }
  writer->finish();
}

}  // namespace brelvane::super
