/*
 * Turns compressed input into decoded bytes on demand behind one read() call. makeDecoder picks a
 * class by codec, and the four compressed formats take their bytes through an Input buffer. Their
 * read() lends the buffered bytes to the library, reports through used() how many were taken, and
 * repeats until the caller's buffer is full or the data ends. Input reads ahead, so a reader must
 * serve one decoder alone and outlive it.
 */
#include "formats/payload/decoder.h"

#include <brotli/decode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/payload/payload.h"

namespace brelvane::payload {

size_t BlobReader::read(uint8_t* buf, size_t cap) {
  // Cut to what is left, so a read does not run on into the data after this range.
  size_t n = size_t(std::min<uint64_t>(cap, left_));
  if (n == 0) return 0;
  payload_.readData(pos_, buf, n);
  pos_ += n, left_ -= n;
  return n;
}

namespace {

constexpr size_t kInputBytes = 256 << 10;

// The input side every decoder shares: a buffer refilled from the reader.
class Input {
 public:
  explicit Input(ByteReader& in) : in_(in), buf_(kInputBytes) {}
  // Some bytes are buffered (false at the end of the input).
  bool fill() {
    // Refills once everything buffered has been used, so unread bytes are not overwritten. At the
    // end of the input pos_ and end_ are both 0, which makes size() 0.
    if (pos_ < end_) return true;
    pos_ = 0;
    end_ = in_.read(buf_.data(), buf_.size());
    return end_ > 0;
  }
  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void used(size_t n) { pos_ += n; }
  void requireEnd(const char* format) {
    if (fill()) throw DecodeError(std::string("bytes follow the end of the ") + format + " data");
  }

 private:
  ByteReader& in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

class StoredDecoder : public Decoder {
 public:
  explicit StoredDecoder(ByteReader& in) : in_(in) {}
  size_t read(uint8_t* out, size_t cap) override { return in_.read(out, cap); }

 private:
  ByteReader& in_;
};

class Bzip2Decoder : public Decoder {
 public:
  explicit Bzip2Decoder(ByteReader& in) : in_(in) { start(); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }
  size_t read(uint8_t* out, size_t cap) override {
    size_t made = 0;
    while (made < cap) {
      if (ended_) {
        // Bytes already made are handed out before a next stream is looked for; with none made,
        // this returns 0 when no input is left.
        if (made > 0 || !in_.fill()) return made;
        BZ2_bzDecompressEnd(&s_);  // concatenated streams, as parallel bzip2 writes them
        start();
      }
      // A bzip2 stream closes with an end marker and a checksum, so input that runs out before
      // BZ_STREAM_END was cut.
      if (!in_.fill()) throw DecodeError("bzip2 data ends early");
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      // bz_stream counts in unsigned int, so larger sizes are handed over in parts of at most 1
      // GiB.
      s_.avail_in = unsigned(std::min<size_t>(in_.size(), 1u << 30));
      s_.next_out = reinterpret_cast<char*>(out + made);
      s_.avail_out = unsigned(std::min<size_t>(cap - made, 1u << 30));
      const unsigned inBefore = s_.avail_in, outBefore = s_.avail_out;
      int r = BZ2_bzDecompress(&s_);
      in_.used(inBefore - s_.avail_in);
      made += outBefore - s_.avail_out;
      if (r == BZ_STREAM_END)
        ended_ = true;
      else if (r != BZ_OK)
        throw DecodeError("bzip2 data is damaged (error " + std::to_string(r) + ")");
    }
    return made;
  }

 private:
  void start() {
    // Zeroed allocator fields select malloc and free, and the null state makes BZ2_bzDecompressEnd
    // in the destructor do nothing if a restart fails below.
    std::memset(&s_, 0, sizeof s_);
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw DecodeError("cannot start a bzip2 decoder");
    ended_ = false;
  }
  Input in_;
  bz_stream s_{};
  bool ended_ = false;
};

class XzDecoder : public Decoder {
 public:
  explicit XzDecoder(ByteReader& in) : in_(in) {
    if (lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
      throw DecodeError("cannot start an xz decoder");
  }
  ~XzDecoder() override { lzma_end(&s_); }
  size_t read(uint8_t* out, size_t cap) override {
    if (ended_) return 0;
    s_.next_out = out;
    s_.avail_out = cap;
    while (s_.avail_out > 0) {
      // LZMA_CONCATENATED makes the library look for another stream after each one, so
      // LZMA_STREAM_END comes only after LZMA_FINISH has told it that no input is left.
      bool more = in_.fill();
      s_.next_in = in_.data();
      s_.avail_in = in_.size();
      lzma_ret r = lzma_code(&s_, more ? LZMA_RUN : LZMA_FINISH);
      in_.used(in_.size() - s_.avail_in);
      if (r == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r == LZMA_MEMLIMIT_ERROR)
        throw DecodeError("xz data needs more than " + std::to_string(kXzMemoryLimit >> 20) +
                          " MiB to decode");
      // A first call without progress still returns LZMA_OK; the loop calls again, and the second
      // returns LZMA_BUF_ERROR.
      if (r == LZMA_BUF_ERROR && !more) throw DecodeError("xz data ends early");
      if (r != LZMA_OK) throw DecodeError("xz data is damaged (error " + std::to_string(int(r)) + ")");
    }
    return cap - s_.avail_out;
  }

 private:
  Input in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

class ZstdDecoder : public Decoder {
 public:
  explicit ZstdDecoder(ByteReader& in) : in_(in), d_(ZSTD_createDStream()) {
    if (!d_) throw DecodeError("cannot start a zstd decoder");
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  size_t read(uint8_t* out, size_t cap) override {
    ZSTD_outBuffer o{out, cap, 0};
    while (o.pos < o.size) {
      if (!in_.fill()) {
        if (frameOpen_) throw DecodeError("zstd data ends early");
        break;
      }
      ZSTD_inBuffer i{in_.data(), in_.size(), 0};
      size_t r = ZSTD_decompressStream(d_, &o, &i);
      in_.used(i.pos);
      if (ZSTD_isError(r)) throw DecodeError(std::string("zstd data is damaged: ") + ZSTD_getErrorName(r));
      // 0 means the frame is decoded and flushed, the one state in which the input may end; more
      // input then starts another frame.
      frameOpen_ = r != 0;
    }
    return o.pos;
  }

 private:
  Input in_;
  ZSTD_DStream* d_;
  // Starts true so that empty input counts as cut data.
  bool frameOpen_ = true;
};

class BrotliDecoder : public Decoder {
 public:
  explicit BrotliDecoder(ByteReader& in)
      : in_(in), s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!s_) throw DecodeError("cannot start a brotli decoder");
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(s_); }
  size_t read(uint8_t* out, size_t cap) override {
    size_t outLeft = cap;
    uint8_t* next = out;
    while (outLeft > 0 && !ended_) {
      // The library is called even with no input left, because it may still hold decoded bytes
      // that did not fit the last buffer.
      bool more = in_.fill();
      size_t inLeft = in_.size();
      const uint8_t* inNext = in_.data();
      BrotliDecoderResult r = BrotliDecoderDecompressStream(s_, &inLeft, &inNext, &outLeft, &next, nullptr);
      in_.used(in_.size() - inLeft);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        // Leftover bytes are refused here, while the bzip2, xz and zstd decoders go on to a
        // further stream.
        in_.requireEnd("brotli");
      } else if (r == BROTLI_DECODER_RESULT_ERROR) {
        throw DecodeError(std::string("brotli data is damaged: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s_)));
      } else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !more) {
        throw DecodeError("brotli data ends early");
      }
    }
    return cap - outLeft;
  }

 private:
  Input in_;
  BrotliDecoderState* s_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeDecoder(Codec codec, ByteReader& in) {
  switch (codec) {
    case Codec::Stored:
      return std::make_unique<StoredDecoder>(in);
    case Codec::Bzip2:
      return std::make_unique<Bzip2Decoder>(in);
    case Codec::Xz:
      return std::make_unique<XzDecoder>(in);
    case Codec::Zstd:
      return std::make_unique<ZstdDecoder>(in);
    case Codec::Brotli:
      return std::make_unique<BrotliDecoder>(in);
  }
  // Reached by a value outside the enumerators; without a default case, compilers can warn when a
  // new codec is left out.
  throw DecodeError("unknown compression");
}

}  // namespace brelvane::payload
