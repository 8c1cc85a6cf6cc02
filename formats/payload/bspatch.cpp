/*
 * Rebuilds new bytes from old ones by running a patch's control entries. The header gives the
 * lengths of the control and diff streams, the extra stream takes the rest, and each has its own
 * reader and decoder so that the three advance independently. An entry adds diff bytes to old
 * bytes, copies extra bytes, then moves the old position. The loop ends at the new size, which
 * must equal the room left in the writer.
 */
#include "formats/payload/bspatch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/payload/decoder.h"
#include "formats/payload/payload.h"

namespace brelvane::payload {

namespace {

constexpr uint64_t kPatchHeaderBytes = 32;
constexpr size_t kChunk = 64 << 10;

// bsdiff's 64-bit numbers: little-endian magnitude, sign in the top bit.
int64_t offtin(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  // Clearing bit 63 leaves at most 2^63 - 1, so negating cannot overflow. The bytes 05 00 00 00 00
  // 00 00 80 give -5.
  int64_t m = int64_t(v & ~(uint64_t(1) << 63));
  return (v >> 63) ? -m : m;
}

Codec codecOf(uint8_t type) {
  switch (type) {
    case 0:
      return Codec::Stored;
    case 1:
      return Codec::Bzip2;
    case 2:
      return Codec::Brotli;
  }
  throw DecodeError("BSDF2 patch names unknown compression " + std::to_string(type));
}

void readFull(Decoder& d, uint8_t* buf, size_t n, const char* stream) {
  while (n > 0) {
    // A decoder may return fewer bytes than asked for, hence the loop; 0 means its stream has
    // ended.
    size_t k = d.read(buf, n);
    if (k == 0) throw DecodeError(std::string("patch's ") + stream + " data ends early");
    buf += k, n -= k;
  }
}

}  // namespace

void applyBsdiff(const Payload& payload, uint64_t dataOffset, uint64_t len, const ExtentView& old,
                 ExtentWriter& out) {
  if (len < kPatchHeaderBytes) throw DecodeError("patch is shorter than a bsdiff header");
  uint8_t h[kPatchHeaderBytes];
  payload.readData(dataOffset, h, sizeof h);
  Codec codecs[3];
  if (std::memcmp(h, "BSDIFF40", 8) == 0) {
    codecs[0] = codecs[1] = codecs[2] = Codec::Bzip2;
  } else if (std::memcmp(h, "BSDF2", 5) == 0) {
    // Bytes 5, 6 and 7, right after the magic, name the codecs of control, diff and extra.
    for (int i = 0; i < 3; ++i) codecs[i] = codecOf(h[5 + i]);
  } else {
    throw DecodeError("patch is neither BSDIFF40 nor BSDF2");
  }
  const int64_t ctrlLen = offtin(h + 8), diffLen = offtin(h + 16), newSize = offtin(h + 24);
  // Subtracting from what is left keeps huge lengths from wrapping a sum. With len 1000, 968 bytes
  // follow the header; a control length of 100 allows a diff of up to 868.
  if (ctrlLen < 0 || diffLen < 0 || uint64_t(ctrlLen) > len - kPatchHeaderBytes ||
      uint64_t(diffLen) > len - kPatchHeaderBytes - uint64_t(ctrlLen))
    throw DecodeError("patch's stream lengths do not fit its " + std::to_string(len) + " bytes");
  if (newSize < 0 || uint64_t(newSize) != out.capacity() - out.written())
    throw DecodeError("patch makes " + std::to_string(newSize) + " bytes; its destination extents hold " +
                      std::to_string(out.capacity()));

  const uint64_t diffAt = dataOffset + kPatchHeaderBytes + uint64_t(ctrlLen),
                 extraAt = diffAt + uint64_t(diffLen);
  // The readers are declared before the decoders, which keep references to them and so must be
  // destroyed first.
  BlobReader ctrlIn(payload, dataOffset + kPatchHeaderBytes, uint64_t(ctrlLen));
  BlobReader diffIn(payload, diffAt, uint64_t(diffLen));
  BlobReader extraIn(payload, extraAt, len - kPatchHeaderBytes - uint64_t(ctrlLen) - uint64_t(diffLen));
  auto ctrl = makeDecoder(codecs[0], ctrlIn), diff = makeDecoder(codecs[1], diffIn),
       extra = makeDecoder(codecs[2], extraIn);

  std::vector<uint8_t> buf(kChunk), oldBuf(kChunk);
  const int64_t oldSize = int64_t(old.size());
  int64_t newPos = 0, oldPos = 0;
  while (newPos < newSize) {
    uint8_t c[24];
    readFull(*ctrl, c, sizeof c, "control");
    const int64_t add = offtin(c), copy = offtin(c + 8), seek = offtin(c + 16);
    if (add < 0 || copy < 0 || add > newSize - newPos || copy > newSize - newPos - add)
      throw DecodeError("patch's control entry at new offset " + std::to_string(newPos) + " is out of range");
    for (int64_t done = 0; done < add;) {
      const size_t k = size_t(std::min<int64_t>(add - done, int64_t(kChunk)));
      readFull(*diff, buf.data(), k, "diff");
      // Old bytes outside the old data add nothing, as in the original bspatch.
      const int64_t from = oldPos + done, lo = std::max<int64_t>(from, 0),
                    hi = std::min<int64_t>(from + int64_t(k), oldSize);
      // lo and hi cut the piece to the old data: with from -10, k 100 and oldSize 1000, old bytes
      // 0 to 89 are added to buf[10] to buf[99]. The sum wraps modulo 256, as the format needs:
      // old 01 plus diff FF gives 00.
      if (lo < hi) {
        old.read(uint64_t(lo), oldBuf.data(), size_t(hi - lo));
        for (int64_t i = lo; i < hi; ++i) buf[size_t(i - from)] += oldBuf[size_t(i - lo)];
      }
      out.write(buf.data(), k);
      done += int64_t(k);
    }
    newPos += add;
    // The seek counts from the end of the added run: from 0, an add of 100 and a seek of -20 leave
    // oldPos at 80. The copy does not move it.
    oldPos += add;
    for (int64_t done = 0; done < copy;) {
      const size_t k = size_t(std::min<int64_t>(copy - done, int64_t(kChunk)));
      readFull(*extra, buf.data(), k, "extra");
      out.write(buf.data(), k);
      done += int64_t(k);
    }
    newPos += copy;
    // Positions far outside the old data only ever read nothing; keep them from overflowing.
    if (__builtin_add_overflow(oldPos, seek, &oldPos) || oldPos > (int64_t(1) << 62) ||
        oldPos < -(int64_t(1) << 62))
      throw DecodeError("patch's control entry seeks out of range");
  }
}

}  // namespace brelvane::payload
