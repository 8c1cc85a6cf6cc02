/*
 * Recognises a ramdisk's compression from its first bytes, unpacks it whole into memory and packs
 * it again as a stream. detect() picks the Compression value that decompress() and compressor()
 * switch on. The decoders loop over the input and pass each piece of output through grow() before
 * appending it, so the size limit stops a small input from expanding without bound. The
 * compressors push finished bytes into a ByteSink they only refer to, which must outlive them;
 * each takes put() calls and then one finish(), without which the output is incomplete. Failures
 * leave through fail() with the source name.
 */
#include "formats/bootimg/compress.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
// Most input bytes one legacy block holds. The decoder's output buffer and the compressor's input
// buffer both have this size, so a block that unpacks to more is reported as corrupt.
constexpr size_t kLz4LegacyBlock = 8 << 20;

// The top byte is cast before the shift because a value of 0x80 or more, moved up 24 bits as a
// signed int, would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// True for n == 0 too, so callers can use it on whatever follows a stream without testing for the
// end first.
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// A library's refusal to start, as one line: what ran out, or what it said.
[[noreturn]] void lzmaFailed(const std::string& source, const char* what, lzma_ret rc) {
  if (rc == LZMA_MEM_ERROR)
    fail(source, std::string("out of memory ") + what + " (liblzma could not allocate)");
  if (rc == LZMA_MEMLIMIT_ERROR)
    fail(source, std::string("out of memory ") + what + " (over liblzma's memory limit)");
  fail(source, std::string("liblzma failed ") + what + " (error " + std::to_string(rc) + ")");
}

[[noreturn]] void zlibFailed(const std::string& source, const char* what, int rc) {
  if (rc == Z_MEM_ERROR) fail(source, std::string("out of memory ") + what + " (zlib could not allocate)");
  fail(source, std::string("zlib failed ") + what + " (error " + std::to_string(rc) + ")");
}

// Called before the append, so the output never passes kMaxRamdiskBytes, not even briefly.
void grow(const std::string& source, std::string& out, size_t add) {
  if (out.size() + add > kMaxRamdiskBytes)
    fail(source, "ramdisk unpacks to more than " + std::to_string(kMaxRamdiskBytes >> 20) + " MiB");
}

// Unpacks gzip members one after another into a single string. Each turn of the outer loop handles
// one member with a fresh zlib state; empty input gives an empty result.
std::string gunzip(const std::string& source, const uint8_t* data, size_t size) {
  std::string out;
  size_t pos = 0;
  while (pos < size) {
    // Zero padding is accepted only after at least one member; at offset 0 the same zeros fail the
    // magic check below.
    if (pos > 0 && allZero(data + pos, size - pos)) break;
    if (size - pos < 2 || data[pos] != 0x1f || data[pos + 1] != 0x8b)
      fail(source, "unexpected data after the gzip stream at offset " + std::to_string(pos));
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and check the CRC
    // in that trailer.
    if (int rc = inflateInit2(&zs, 16 + MAX_WBITS); rc != Z_OK)
      zlibFailed(source, "starting the gzip decoder", rc);
    // Ends the zlib state at the close of each turn, and also when fail() throws halfway through a
    // member.
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
    zs.next_in = const_cast<Bytef*>(data + pos);
    size_t remaining = size - pos;
    zs.avail_in = remaining > 0x40000000 ? 0x40000000 : static_cast<uInt>(remaining);
    int rc = Z_OK;
    char buf[1 << 16];
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END)
        fail(source, std::string("corrupt gzip data") + (zs.msg ? std::string(": ") + zs.msg : "") +
                         " (offset " + std::to_string(pos + zs.total_in) + ")");
      size_t got = sizeof buf - zs.avail_out;
      if (rc == Z_OK && got == 0 && zs.avail_in == 0) fail(source, "gzip data truncated");
      grow(source, out, got);
      out.append(buf, got);
    }
    // total_in counts only what this member used, header and trailer included, so pos lands on the
    // next member or the padding.
    pos += zs.total_in;
  }
  return out;
}

// Unpacks the legacy format, a magic followed by blocks that each carry a 4-byte little-endian
// compressed size. It has no end marker, so the loop must tell from each 4-byte word whether it is
// a magic, padding, a trailer or a block size.
std::string unlz4Legacy(const std::string& source, const uint8_t* data, size_t size) {
  std::string out;
  std::unique_ptr<char[]> block(new char[kLz4LegacyBlock]);
  size_t pos = 0;
  const size_t maxCompressed = static_cast<size_t>(LZ4_compressBound(kLz4LegacyBlock));
  while (pos < size) {
    if (size - pos < 4) {
      if (allZero(data + pos, size - pos)) break;
      fail(source, "LZ4 data truncated at offset " + std::to_string(pos));
    }
    uint32_t len = le32(data + pos);
    // The magic cannot be mistaken for a block size, as its value is far above maxCompressed.
    if (len == kLz4LegacyMagic) {
      pos += 4;
      continue;
    }  // another stream follows
    if (len == 0 && allZero(data + pos, size - pos)) break;
    // Must come before the size check: after 20 MiB of output the trailer reads 20971520, which is
    // above maxCompressed (8421520) and would be refused as a corrupt block. It counts as a
    // trailer only when it is the last word and equals the bytes unpacked so far.
    if (size - pos == 4 && len == out.size() && !out.empty()) break;  // the kernel build's size trailer
    if (len > maxCompressed) {
      fail(source, "corrupt LZ4 block size " + std::to_string(len) + " at offset " + std::to_string(pos));
    }
    pos += 4;
    // Compared with the bytes left rather than by adding to pos, so the test itself cannot
    // overflow.
    if (len > size - pos)
      fail(source, "LZ4 block runs past the end of the ramdisk (offset " + std::to_string(pos) + ")");
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data + pos), block.get(), static_cast<int>(len),
                                static_cast<int>(kLz4LegacyBlock));
    if (n < 0) fail(source, "corrupt LZ4 block at offset " + std::to_string(pos));
    grow(source, out, static_cast<size_t>(n));
    out.append(block.get(), static_cast<size_t>(n));
    pos += len;
  }
  return out;
}

// Unpacks LZ4 frames, 64 KiB of output at a time. The decoder's return value drives both loops: 0
// means a frame is complete, anything else that it expects more input or still holds output.
std::string unlz4Frame(const std::string& source, const uint8_t* data, size_t size) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
    fail(source, "out of memory starting the LZ4 decoder");
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(ctx,
                                                                             LZ4F_freeDecompressionContext);
  std::string out;
  char buf[1 << 16];
  size_t pos = 0;
  // Starts non-zero so that the first pass goes straight to the decoder, and so that empty input
  // ends as truncated rather than as a finished frame.
  size_t hint = 1;
  while (pos < size) {
    if (hint == 0) {  // a frame ended: padding, or another frame
      if (allZero(data + pos, size - pos)) break;
      LZ4F_resetDecompressionContext(ctx);
    }
    size_t outLen = sizeof buf, inLen = size - pos;
    hint = LZ4F_decompress(ctx, buf, &outLen, data + pos, &inLen, nullptr);
    if (LZ4F_isError(hint))
      fail(source, std::string("corrupt LZ4 frame: ") + LZ4F_getErrorName(hint) + " (offset " +
                       std::to_string(pos) + ")");
    // Without this a call that neither reads nor writes would repeat forever.
    if (inLen == 0 && outLen == 0)
      fail(source, "LZ4 frame makes no progress at offset " + std::to_string(pos));
    pos += inLen;
    grow(source, out, outLen);
    out.append(buf, outLen);
  }
  // The input can be used up while decoded bytes still wait for room in buf. Calls without input
  // drain them; one that yields nothing while hint is still non-zero means the frame was cut
  // short.
  while (hint != 0) {  // flush what is buffered; more input needed means truncation
    size_t outLen = sizeof buf, inLen = 0;
    hint = LZ4F_decompress(ctx, buf, &outLen, nullptr, &inLen, nullptr);
    if (LZ4F_isError(hint) || outLen == 0) fail(source, "LZ4 frame truncated");
    grow(source, out, outLen);
    out.append(buf, outLen);
  }
  return out;
}

// Handles xz and legacy lzma with one loop, as only the decoder's setup differs. LZMA_CONCATENATED
// lets liblzma itself continue into further xz streams; the lzma decoder stops after its one
// stream.
std::string unxz(const std::string& source, Compression c, const uint8_t* data, size_t size) {
  lzma_stream zs = LZMA_STREAM_INIT;
  // Caps the decoder's own memory at 512 MiB, because the dictionary size it allocates comes from
  // the input's header.
  const uint64_t memlimit = 512ULL << 20;
  lzma_ret rc = c == Compression::Xz ? lzma_stream_decoder(&zs, memlimit, LZMA_CONCATENATED)
                                     : lzma_alone_decoder(&zs, memlimit);
  if (rc != LZMA_OK) lzmaFailed(source, "starting the xz/lzma decoder", rc);
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&zs, [](lzma_stream* z) { lzma_end(z); });
  std::string out;
  char buf[1 << 16];
  zs.next_in = data;
  zs.avail_in = size;
  while (true) {
    zs.next_out = reinterpret_cast<uint8_t*>(buf);
    zs.avail_out = sizeof buf;
    // The whole input is in place from the start, so LZMA_FINISH is right on the first call; a
    // concatenated xz decoder reports the end only when told that no more input follows.
    rc = lzma_code(&zs, LZMA_FINISH);
    size_t got = sizeof buf - zs.avail_out;
    grow(source, out, got);
    out.append(buf, got);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR) lzmaFailed(source, "decoding xz/lzma data", rc);
    if (rc != LZMA_OK) {
      fail(source, std::string("corrupt ") + (c == Compression::Xz ? "xz" : "lzma") +
                       " data (liblzma error " + std::to_string(rc) + ", offset " +
                       std::to_string(zs.total_in) + ")");
    }
  }
  // avail_in is what the decoder left unread, so anything but zeros from here on is foreign data.
  size_t used = size - zs.avail_in;
  if (!allZero(data + used, size - used))
    fail(source, "unexpected data after the compressed stream at offset " + std::to_string(used));
  return out;
}

constexpr size_t kOutChunk = 1 << 16;

// Passes bytes straight through for an uncompressed ramdisk. Nothing is buffered, so finish() has
// nothing to do.
class Store : public Compressor {
 public:
  explicit Store(ByteSink& out) : out_(out) {}
  void put(const void* p, size_t n) override { out_.put(p, n); }
  void finish() override {}

 private:
  ByteSink& out_;
};

// Streams gzip through zlib. put() consumes its whole argument before returning, so the caller may
// reuse the buffer.
class GzipCompressor : public Compressor {
 public:
  GzipCompressor(const std::string& source, ByteSink& out) : source_(source), out_(out) {
    if (int rc = deflateInit2(&zs_, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
      zlibFailed(source, "starting the gzip compressor", rc);
    header_.os = 3;  // Unix, as gzip -n writes
    // zlib keeps this pointer and reads the header when it first writes output, so header_ has to
    // be a member rather than a local. Its other fields stay zero, which leaves out the name and
    // time.
    deflateSetHeader(&zs_, &header_);
  }
  ~GzipCompressor() override { deflateEnd(&zs_); }
  void put(const void* p, size_t n) override {
    const auto* b = static_cast<const Bytef*>(p);
    while (n > 0) {
      // avail_in is only 32 bits wide, so a longer input is fed in pieces of at most 1 GiB.
      uInt piece = n > (1u << 30) ? 1u << 30 : static_cast<uInt>(n);
      zs_.next_in = const_cast<Bytef*>(b);
      zs_.avail_in = piece;
      while (zs_.avail_in > 0) run(Z_NO_FLUSH);
      b += piece;
      n -= piece;
    }
  }
  // One call may fill the output chunk before the stream is done, so it is repeated until zlib
  // reports the end.
  void finish() override {
    while (run(Z_FINISH) != Z_STREAM_END) {
    }
  }

 private:
  // Makes one deflate call with a fresh output chunk and forwards whatever it produced, possibly
  // nothing.
  int run(int flush) {
    Bytef buf[kOutChunk];
    zs_.next_out = buf;
    zs_.avail_out = sizeof buf;
    int rc = deflate(&zs_, flush);
    if (rc != Z_OK && rc != Z_STREAM_END) fail(source_, "gzip compression failed");
    out_.put(buf, sizeof buf - zs_.avail_out);
    return rc;
  }
  std::string source_;
  ByteSink& out_;
  z_stream zs_{};
  gz_header header_{};
};

// Collects input into 8 MiB blocks and writes each as a 4-byte size plus data. The magic goes out
// on construction, so empty input still gives a 4-byte stream, which unlz4Legacy() reads back as
// empty.
class Lz4LegacyCompressor : public Compressor {
 public:
  explicit Lz4LegacyCompressor(ByteSink& out)
      : out_(out), in_(new char[kLz4LegacyBlock]), block_(new char[LZ4_compressBound(kLz4LegacyBlock)]) {
    out_.put("\x02\x21\x4c\x18", 4);
  }
  void put(const void* p, size_t n) override {
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
      size_t take = std::min(n, kLz4LegacyBlock - held_);
      std::memcpy(in_.get() + held_, b, take);
      held_ += take, b += take, n -= take;
      // Flushing as soon as the buffer is full keeps held_ below the block size between calls, so
      // take is never zero.
      if (held_ == kLz4LegacyBlock) flush();
    }
  }
  void finish() override {
    // Input that is an exact multiple of 8 MiB was already flushed by put(); no empty block is
    // added.
    if (held_) flush();
  }

 private:
  // The block buffer has the worst-case size for a full block, so incompressible data fits as
  // well. The size is written byte by byte to be little-endian on any host.
  void flush() {
    int in = static_cast<int>(held_);
    int n = LZ4_compress_HC(in_.get(), block_.get(), in, LZ4_compressBound(in), LZ4HC_CLEVEL_MAX);
    uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out_.put(len, 4);
    out_.put(block_.get(), static_cast<size_t>(n));
    held_ = 0;
  }
  ByteSink& out_;
  std::unique_ptr<char[]> in_, block_;
  size_t held_ = 0;
};

// The frame LZ4F_compressFrame() makes of the whole input, made block by block: the same
// preferences it derives from the size, and the same calls over one contiguous range of
// addresses. Only the block being compressed and the one before (the 64 KiB it may match
// against) stay in memory; pages further back are returned to the system.
class Lz4FrameCompressor : public Compressor {
 public:
  Lz4FrameCompressor(const std::string& source, uint64_t inputSize, ByteSink& out)
      : source_(source), out_(out), size_(inputSize) {
    prefs_.compressionLevel = LZ4HC_CLEVEL_MAX;
    prefs_.autoFlush = 1;
    prefs_.frameInfo.contentSize = inputSize;
    prefs_.frameInfo.blockSizeID = LZ4F_max64KB;
    block_ = 64 << 10;
    // Takes the smallest block size that holds the input, up to 4 MiB. For 200 KiB, 64 KiB is too
    // small and 256 KiB is chosen; for 20 MiB the steps 64 KiB, 256 KiB, 1 MiB and 4 MiB stop at
    // the largest.
    while (prefs_.frameInfo.blockSizeID < LZ4F_max4MB && inputSize > block_) {
      prefs_.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(prefs_.frameInfo.blockSizeID + 1);
      block_ <<= 2;
    }
    // With a single block there is no earlier one to match against, so linking blocks would gain
    // nothing.
    if (inputSize <= block_) prefs_.frameInfo.blockMode = LZ4F_blockIndependent;
    check(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION));
    // Large enough for one whole block per update, and for the frame header. compressTo() must
    // therefore never be given more than block_ bytes.
    dst_.resize(std::max(LZ4F_compressBound(block_, &prefs_), size_t(LZ4F_HEADER_SIZE_MAX)));
    emit(check(LZ4F_compressBegin(ctx_, dst_.data(), dst_.size(), &prefs_)));
    // A mapping of length 0 would fail, so empty input goes without a window.
    if (inputSize > 0) {
      reserved_ = static_cast<size_t>(inputSize);
      // Reserves addresses for the whole input; memory is used only for pages that have been
      // written.
      void* m = ::mmap(nullptr, reserved_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) fail(source, "cannot reserve address space for LZ4 compression: " + sysError());
      window_ = static_cast<char*>(m);
    }
  }
  ~Lz4FrameCompressor() override {
    if (window_) ::munmap(window_, reserved_);
    LZ4F_freeCompressionContext(ctx_);
  }
  void put(const void* p, size_t n) override {
    // filled_ never exceeds size_, so the subtraction cannot wrap, and the copy below stays inside
    // the window.
    if (n > size_ - filled_) fail(source_, "more bytes to compress than announced");
    std::memcpy(window_ + filled_, p, n);
    filled_ += n;
    while (filled_ - done_ >= block_) compressTo(done_ + block_);
  }
  // The frame header already records the size, so a short input has to fail. What remains here is
  // less than one block.
  void finish() override {
    if (filled_ != size_) fail(source_, "fewer bytes to compress than announced");
    if (done_ < filled_) compressTo(filled_);
    emit(check(LZ4F_compressEnd(ctx_, dst_.data(), dst_.size(), nullptr)));
  }

 private:
  void compressTo(uint64_t end) {
    LZ4F_compressOptions_t opt{};
    // Promises LZ4 that earlier input stays at its address, so it can match against the window
    // instead of keeping its own copy.
    opt.stableSrc = 1;
    emit(check(LZ4F_compressUpdate(ctx_, dst_.data(), dst_.size(), window_ + done_, end - done_, &opt)));
    // Drops the block before the one just compressed. With 4 MiB blocks, compressing 8-12 MiB
    // releases 4-8 MiB, while the next block can still look back into 8-12 MiB.
    if (done_ >= block_) ::madvise(window_ + done_ - block_, block_, MADV_DONTNEED);
    done_ = end;
  }
  size_t check(size_t rc) {
    if (LZ4F_isError(rc)) fail(source_, std::string("LZ4 compression failed: ") + LZ4F_getErrorName(rc));
    return rc;
  }
  void emit(size_t n) { out_.put(dst_.data(), n); }
  std::string source_;
  ByteSink& out_;
  uint64_t size_;
  LZ4F_preferences_t prefs_{};
  LZ4F_cctx* ctx_ = nullptr;
  size_t block_ = 0;
  std::vector<char> dst_;
  char* window_ = nullptr;
  size_t reserved_ = 0;
  // Offsets into the window: bytes below done_ are compressed, those from done_ to filled_ are
  // waiting.
  uint64_t filled_ = 0, done_ = 0;
};

// Streams xz or legacy lzma through liblzma; the two differ only in the encoder set up by the
// constructor.
class XzCompressor : public Compressor {
 public:
  XzCompressor(const std::string& source, Compression c, ByteSink& out) : source_(source), out_(out) {
    lzma_ret rc;
    if (c == Compression::Xz) {
      rc = lzma_easy_encoder(&zs_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC32);  // kernels check CRC32 only
    } else {
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT);
      rc = lzma_alone_encoder(&zs_, &opt);
    }
    if (rc != LZMA_OK) lzmaFailed(source, "starting the xz/lzma compressor", rc);
  }
  ~XzCompressor() override { lzma_end(&zs_); }
  // Loops until liblzma has taken all of p, so no pointer to the caller's buffer is needed after
  // the return.
  void put(const void* p, size_t n) override {
    zs_.next_in = static_cast<const uint8_t*>(p);
    zs_.avail_in = n;
    while (zs_.avail_in > 0) run(LZMA_RUN);
  }
  void finish() override {
    while (run(LZMA_FINISH) != LZMA_STREAM_END) {
    }
  }

 private:
  // Makes one lzma_code call with a fresh output chunk and hands on what came out. finish()
  // watches the returned code for the end of the stream.
  lzma_ret run(lzma_action action) {
    uint8_t buf[kOutChunk];
    zs_.next_out = buf;
    zs_.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&zs_, action);
    if (rc == LZMA_MEM_ERROR) lzmaFailed(source_, "compressing with xz/lzma", rc);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END)
      fail(source_, "xz/lzma compression failed (liblzma error " + std::to_string(rc) + ")");
    out_.put(buf, sizeof buf - zs_.avail_out);
    return rc;
  }
  std::string source_;
  ByteSink& out_;
  lzma_stream zs_ = LZMA_STREAM_INIT;
};

}  // namespace

Compression detect(const uint8_t* d, size_t n, std::string* unsupportedName) {
  // Lengths are passed explicitly because some magics contain zero bytes; input shorter than a
  // magic simply does not match.
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(d, magic, len) == 0; };
  if (starts("\x1f\x8b", 2)) return Compression::Gzip;
  if (starts("\x02\x21\x4c\x18", 4)) return Compression::Lz4Legacy;
  if (starts("\x04\x22\x4d\x18", 4)) return Compression::Lz4Frame;
  // The literal is split because 7 is a hex digit and would otherwise be read as part of the \xfd
  // escape.
  if (starts("\xfd"
             "7zXZ\0",
             6))
    return Compression::Xz;
  // Legacy lzma has no real magic: this matches the properties byte of the usual settings and the
  // two low bytes of the dictionary size.
  if (starts("\x5d\x00\x00", 3)) return Compression::Lzma;
  // An ASCII cpio header at the very start means the ramdisk is not compressed.
  if (starts("070701", 6) || starts("070702", 6)) return Compression::None;
  std::string name = "unknown";
  if (starts("BZh", 3))
    name = "bzip2";
  else if (starts("\x89LZO", 4))
    name = "lzop";
  else if (starts("\x28\xb5\x2f\xfd", 4))
    name = "zstd";
  if (unsupportedName) *unsupportedName = name;
  return Compression::Unsupported;
}

const char* compressionName(Compression c) {
  switch (c) {
    case Compression::None:
      return "none";
    case Compression::Gzip:
      return "gzip";
    case Compression::Lz4Legacy:
      return "lz4-legacy";
    case Compression::Lz4Frame:
      return "lz4";
    case Compression::Xz:
      return "xz";
    case Compression::Lzma:
      return "lzma";
    case Compression::Unsupported:
      break;
  }
  return "unsupported";
}

// Searches the names compressionName() gives, so the two cannot drift apart. Unsupported is not in
// the list, so its name is refused; out is left unchanged on failure.
bool compressionFromName(const std::string& name, Compression& out) {
  for (Compression c : {Compression::None, Compression::Gzip, Compression::Lz4Legacy, Compression::Lz4Frame,
                        Compression::Xz, Compression::Lzma})
    if (name == compressionName(c)) {
      out = c;
      return true;
    }
  return false;
}

std::string decompress(const std::string& source, Compression c, const uint8_t* data, size_t size) {
  switch (c) {
    case Compression::None:
      return std::string(reinterpret_cast<const char*>(data), size);
    case Compression::Gzip:
      return gunzip(source, data, size);
    case Compression::Lz4Legacy:
      return unlz4Legacy(source, data, size);
    case Compression::Lz4Frame:
      return unlz4Frame(source, data, size);
    case Compression::Xz:
    case Compression::Lzma:
      return unxz(source, c, data, size);
    case Compression::Unsupported:
      break;
  }
  fail(source, "unsupported ramdisk compression");
}

// Only the LZ4 frame compressor uses inputSize, and it fails when the bytes put in do not add up
// to it.
std::unique_ptr<Compressor> compressor(const std::string& source, Compression c, uint64_t inputSize,
                                       ByteSink& out) {
  switch (c) {
    case Compression::None:
      return std::make_unique<Store>(out);
    case Compression::Gzip:
      return std::make_unique<GzipCompressor>(source, out);
    case Compression::Lz4Legacy:
      return std::make_unique<Lz4LegacyCompressor>(out);
    case Compression::Lz4Frame:
      return std::make_unique<Lz4FrameCompressor>(source, inputSize, out);
    case Compression::Xz:
    case Compression::Lzma:
      return std::make_unique<XzCompressor>(source, c, out);
    case Compression::Unsupported:
      break;
  }
  fail(source, "unsupported ramdisk compression");
}

std::string compress(const std::string& source, Compression c, const std::string& data) {
  StringSink out;
  auto z = compressor(source, c, data.size(), out);
  z->put(data.data(), data.size());
  z->finish();
  return std::move(out.bytes);
}

}  // namespace brelvane::bootimg
