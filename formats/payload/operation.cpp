/*
 * Applies one operation of a partition to the image being written. applyOperation checks the
 * blob's hash, then the source's, and only then lets a copy, a patch or a decoder stream bytes
 * into an ExtentWriter over the destination extents. Calls for different operations can overlap:
 * each has its own buffer and writer, and they share only the context. A DecodeError raised on the
 * way comes out through fail() with the operation named.
 */
#include "formats/payload/operation.h"

#include <algorithm>
#include <vector>

#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/payload/bspatch.h"
#include "formats/payload/decoder.h"

namespace brelvane::payload {

namespace {

constexpr size_t kChunk = 1 << 20;

std::string blobHash(const Payload& payload, const Operation& op, std::vector<uint8_t>& buf) {
  Digest d(Digest::Kind::Sha256);
  for (uint64_t done = 0; done < op.dataLength;) {
    // Reads at most one buffer at a time, so BUF must not be empty or the loop would not advance.
    size_t k = size_t(std::min<uint64_t>(op.dataLength - done, buf.size()));
    payload.readData(op.dataOffset + done, buf.data(), k);
    d.update(buf.data(), k);
    done += k;
  }
  auto h = d.finish();
  return std::string(h.begin(), h.end());
}

std::string viewHash(const ExtentView& view, std::vector<uint8_t>& buf) {
  Digest d(Digest::Kind::Sha256);
  for (uint64_t done = 0; done < view.size();) {
    size_t k = size_t(std::min<uint64_t>(view.size() - done, buf.size()));
    view.read(done, buf.data(), k);
    d.update(buf.data(), k);
    done += k;
  }
  auto h = d.finish();
  return std::string(h.begin(), h.end());
}

Codec codecOf(uint32_t kind) {
  switch (kind) {
    case kReplaceBz:
      return Codec::Bzip2;
    case kReplaceXz:
      return Codec::Xz;
    case kReplaceZstd:
      return Codec::Zstd;
    // Reached for kReplace, as applyOperation has already turned away or handled the other kinds.
    default:
      return Codec::Stored;
  }
}

void decodeInto(Decoder& d, ExtentWriter& w, std::vector<uint8_t>& buf) {
  // A read of 0 bytes means the end of the stream.
  for (size_t k; (k = d.read(buf.data(), buf.size())) > 0;) w.write(buf.data(), k);
}

}  // namespace

bool canApply(uint32_t kind) {
  switch (kind) {
    case kReplace:
    case kReplaceBz:
    case kReplaceXz:
    case kReplaceZstd:
    case kZero:
    case kDiscard:
    case kSourceCopy:
    case kSourceBsdiff:
    case kBrotliBsdiff:
      return true;
    default:
      return false;
  }
}

std::string operationLabel(const Partition& partition, size_t index) {
  return "partition " + partition.name + ", operation " + std::to_string(index) + " (" +
         kindName(partition.ops[index].kind) + ")";
}

void applyOperation(const OperationContext& ctx, size_t index) {
  const Operation& op = ctx.partition.ops[index];
  const std::string& label = ctx.payload.label();
  const uint32_t bs = ctx.payload.manifest().blockSize;
  if (!canApply(op.kind)) fail(label, operationLabel(ctx.partition, index) + ": this kind cannot be applied");
  std::vector<uint8_t> buf(kChunk);
  if (!op.dataHash.empty() && blobHash(ctx.payload, op, buf) != op.dataHash)
    fail(label, operationLabel(ctx.partition, index) + ": data hash mismatch");
  try {
    ExtentWriter w(ctx.out, op.dst, bs);
    std::unique_ptr<ExtentView> old;
    if (readsSource(op.kind)) {
      if (!ctx.source) throw DecodeError("needs the old image");
      old = std::make_unique<ExtentView>(*ctx.source, op.src, bs);
      // Compared before anything is written for this operation, on the same view that the copy or
      // patch then reads.
      if (!op.srcHash.empty() && viewHash(*old, buf) != op.srcHash)
        fail(label, operationLabel(ctx.partition, index) +
                        ": source hash mismatch; the old image is not the build this payload updates");
    }
    switch (op.kind) {
      case kZero:
      case kDiscard:
        // Returning also skips the length check below, which would fail because nothing was
        // written.
        return;  // a fresh image reads zeros there already, as holes
      case kSourceCopy:
        // The parser has ensured equal block counts, so the source fills the writer exactly.
        for (uint64_t done = 0; done < old->size();) {
          size_t k = size_t(std::min<uint64_t>(old->size() - done, buf.size()));
          old->read(done, buf.data(), k);
          w.write(buf.data(), k);
          done += k;
        }
        break;
      case kSourceBsdiff:
      case kBrotliBsdiff:
        applyBsdiff(ctx.payload, op.dataOffset, op.dataLength, *old, w);
        break;
      default: {
        BlobReader in(ctx.payload, op.dataOffset, op.dataLength);
        auto d = makeDecoder(codecOf(op.kind), in);
        decodeInto(*d, w, buf);
      }
    }
    // Catches output that ends early: with one 4096-byte destination block, a stream of 4000 bytes
    // is an error even if it decoded without complaint.
    if (w.written() != w.capacity())
      throw DecodeError("makes " + std::to_string(w.written()) + " bytes; its destination extents hold " +
                        std::to_string(w.capacity()));
  } catch (const DecodeError& e) {
    fail(label, operationLabel(ctx.partition, index) + ": " + e.what());
  }
}

}  // namespace brelvane::payload
