/*
 * Copies a stretch of an image piece by piece, choosing the method by the kind of each piece. Zero
 * fills and holes write nothing and only report progress, which is why the target range must be
 * empty beforehand.
 */
#include "formats/super/copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brelvane::super {

namespace {

constexpr uint64_t kStep = 16 << 20;  // a copy between progress reports
constexpr size_t kBuffer = 1 << 20;

void copyPattern(uint32_t fill, uint64_t imageOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
                 const Advance& advance) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kBuffer)));
  uint8_t pat[4];
  std::memcpy(pat, &fill, 4);
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    // The phase comes from the image position, so a copy starting at image offset 6 begins with
    // pat[2], wherever it lands in the output.
    for (size_t k = 0; k < n; ++k) buf[k] = pat[(imageOffset + done + k) & 3];
    out.pwrite(outOffset + done, buf.data(), n);
    advance(n);
    done += n;
  }
}

}  // namespace

void copyRange(const ByteSource& src, uint64_t srcOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
               const Advance& advance) {
  src.forEachPiece(srcOffset, len, [&](const SourcePiece& p) {
    // Piece offsets count from the image's start; this rebases them onto the output range.
    const uint64_t to = outOffset + (p.offset - srcOffset);
    switch (p.kind) {
      case SourcePiece::Kind::Data:
        for (uint64_t done = 0; done < p.length;) {
          // Large copies are split so that advance is called at least every 16 MiB.
          uint64_t n = std::min(p.length - done, kStep);
          out.copyFromAt(to + done, *p.source, p.at + done, n);
          advance(n);
          done += n;
        }
        return;
      case SourcePiece::Kind::Memory:
        out.pwrite(to, p.bytes, static_cast<size_t>(p.length));
        return advance(p.length);
      case SourcePiece::Kind::Fill:
        if (p.fill != 0) return copyPattern(p.fill, p.offset, p.length, out, to, advance);
        return advance(p.length);  // a hole stays one
      case SourcePiece::Kind::Hole:
        return advance(p.length);
    }
  });
}

}  // namespace brelvane::super
