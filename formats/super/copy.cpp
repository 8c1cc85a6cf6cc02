#include "formats/super/copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/sparse/sparse_image.h"

namespace brelvane::super {

namespace {

constexpr uint64_t kStep = 16 << 20;  // a copy between progress reports
constexpr size_t kBuffer = 1 << 20;

void copyFile(const FileSource& src, uint64_t srcOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
              const Advance& advance) {
  const uint64_t end = srcOffset + len;
  uint64_t at = srcOffset;
  while (at < end) {
    auto [data, dataEnd] = src.nextData(at);
    data = std::min(data, end);
    dataEnd = std::min(dataEnd, end);
    if (data > at) advance(data - at);  // a hole stays one
    if (data >= end) break;
    for (uint64_t p = data; p < dataEnd;) {
      uint64_t n = std::min(dataEnd - p, kStep);
      out.copyFromAt(outOffset + (p - srcOffset), src, p, n);
      advance(n);
      p += n;
    }
    at = dataEnd;
  }
}

void copyPattern(uint32_t fill, uint64_t imageOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
                 const Advance& advance) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kBuffer)));
  uint8_t pat[4];
  std::memcpy(pat, &fill, 4);
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    for (size_t k = 0; k < n; ++k) buf[k] = pat[(imageOffset + done + k) & 3];
    out.pwrite(outOffset + done, buf.data(), n);
    advance(n);
    done += n;
  }
}

}  // namespace

void copyRange(const ByteSource& src, uint64_t srcOffset, uint64_t len, OutputFile& out, uint64_t outOffset,
               const Advance& advance) {
  if (const auto* sparse = dynamic_cast<const SparseImage*>(&src)) {
    uint64_t at = srcOffset;
    sparse->forEachSpan(srcOffset, len, [&](const SparseImage::Span& s) {
      const uint64_t to = outOffset + (at - srcOffset);
      if (s.file)
        copyFile(*s.file, s.fileOffset, s.length, out, to, advance);
      else if (s.fill != 0)
        copyPattern(s.fill, at, s.length, out, to, advance);
      else
        advance(s.length);
      at += s.length;
    });
    return;
  }
  if (const auto* file = dynamic_cast<const FileSource*>(&src)) {
    copyFile(*file, srcOffset, len, out, outOffset, advance);
    return;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kBuffer)));
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    src.read(srcOffset + done, buf.data(), n);
    out.pwrite(outOffset + done, buf.data(), n);
    advance(n);
    done += n;
  }
}

}  // namespace brelvane::super
