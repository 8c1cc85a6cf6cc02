#include "formats/bootimg/compress.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = 8 << 20;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

void grow(const std::string& source, std::string& out, size_t add) {
  if (out.size() + add > kMaxRamdiskBytes)
    fail(source, "ramdisk unpacks to more than " + std::to_string(kMaxRamdiskBytes >> 20) + " MiB");
}

std::string gunzip(const std::string& source, const uint8_t* data, size_t size) {
  std::string out;
  size_t pos = 0;
  while (pos < size) {
    if (pos > 0 && allZero(data + pos, size - pos)) break;
    if (size - pos < 2 || data[pos] != 0x1f || data[pos + 1] != 0x8b)
      fail(source, "unexpected data after the gzip stream at offset " + std::to_string(pos));
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) fail(source, "zlib initialisation failed");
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
    pos += zs.total_in;
  }
  return out;
}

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
    if (len == kLz4LegacyMagic) { pos += 4; continue; }  // another stream follows
    if (len == 0 && allZero(data + pos, size - pos)) break;
    if (size - pos == 4 && len == out.size() && !out.empty()) break;  // the kernel build's size trailer
    if (len > maxCompressed) {
      fail(source, "corrupt LZ4 block size " + std::to_string(len) + " at offset " + std::to_string(pos));
    }
    pos += 4;
    if (len > size - pos) fail(source, "LZ4 block runs past the end of the ramdisk (offset " + std::to_string(pos) + ")");
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data + pos), block.get(), static_cast<int>(len),
                                static_cast<int>(kLz4LegacyBlock));
    if (n < 0) fail(source, "corrupt LZ4 block at offset " + std::to_string(pos));
    grow(source, out, static_cast<size_t>(n));
    out.append(block.get(), static_cast<size_t>(n));
    pos += len;
  }
  return out;
}

std::string unlz4Frame(const std::string& source, const uint8_t* data, size_t size) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) fail(source, "LZ4 initialisation failed");
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(ctx, LZ4F_freeDecompressionContext);
  std::string out;
  char buf[1 << 16];
  size_t pos = 0;
  size_t hint = 1;
  while (pos < size) {
    if (hint == 0) {  // a frame ended: padding, or another frame
      if (allZero(data + pos, size - pos)) break;
      LZ4F_resetDecompressionContext(ctx);
    }
    size_t outLen = sizeof buf, inLen = size - pos;
    hint = LZ4F_decompress(ctx, buf, &outLen, data + pos, &inLen, nullptr);
    if (LZ4F_isError(hint))
      fail(source, std::string("corrupt LZ4 frame: ") + LZ4F_getErrorName(hint) + " (offset " + std::to_string(pos) + ")");
    if (inLen == 0 && outLen == 0) fail(source, "LZ4 frame makes no progress at offset " + std::to_string(pos));
    pos += inLen;
    grow(source, out, outLen);
    out.append(buf, outLen);
  }
  while (hint != 0) {  // flush what is buffered; more input needed means truncation
    size_t outLen = sizeof buf, inLen = 0;
    hint = LZ4F_decompress(ctx, buf, &outLen, nullptr, &inLen, nullptr);
    if (LZ4F_isError(hint) || outLen == 0) fail(source, "LZ4 frame truncated");
    grow(source, out, outLen);
    out.append(buf, outLen);
  }
  return out;
}

std::string unxz(const std::string& source, Compression c, const uint8_t* data, size_t size) {
  lzma_stream zs = LZMA_STREAM_INIT;
  const uint64_t memlimit = 512ULL << 20;
  lzma_ret rc = c == Compression::Xz ? lzma_stream_decoder(&zs, memlimit, LZMA_CONCATENATED)
                                     : lzma_alone_decoder(&zs, memlimit);
  if (rc != LZMA_OK) fail(source, "liblzma initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&zs, [](lzma_stream* z) { lzma_end(z); });
  std::string out;
  char buf[1 << 16];
  zs.next_in = data;
  zs.avail_in = size;
  while (true) {
    zs.next_out = reinterpret_cast<uint8_t*>(buf);
    zs.avail_out = sizeof buf;
    rc = lzma_code(&zs, LZMA_FINISH);
    size_t got = sizeof buf - zs.avail_out;
    grow(source, out, got);
    out.append(buf, got);
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) {
      fail(source, std::string("corrupt ") + (c == Compression::Xz ? "xz" : "lzma") + " data (liblzma error " +
                       std::to_string(rc) + ", offset " + std::to_string(zs.total_in) + ")");
    }
  }
  size_t used = size - zs.avail_in;
  if (!allZero(data + used, size - used))
    fail(source, "unexpected data after the compressed stream at offset " + std::to_string(used));
  return out;
}

std::string gzipData(const std::string& source, const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fail(source, "zlib initialisation failed");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { deflateEnd(z); });
  gz_header h{};
  h.os = 3;  // Unix, as gzip -n writes
  deflateSetHeader(&zs, &h);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail(source, "gzip compression failed");
  out.resize(zs.total_out);
  return out;
}

std::string lz4LegacyData(const std::string& data) {
  std::string out("\x02\x21\x4c\x18", 4);
  std::unique_ptr<char[]> block(new char[LZ4_compressBound(kLz4LegacyBlock)]);
  for (size_t pos = 0; pos < data.size(); pos += kLz4LegacyBlock) {
    int in = static_cast<int>(std::min(kLz4LegacyBlock, data.size() - pos));
    int n = LZ4_compress_HC(data.data() + pos, block.get(), in, LZ4_compressBound(in), LZ4HC_CLEVEL_MAX);
    uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.append(reinterpret_cast<char*>(len), 4);
    out.append(block.get(), static_cast<size_t>(n));
  }
  return out;
}

std::string lz4FrameData(const std::string& source, const std::string& data) {
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = LZ4HC_CLEVEL_MAX;
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentSize = data.size();
  std::string out;
  out.resize(LZ4F_compressFrameBound(data.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) fail(source, std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

std::string xzData(const std::string& source, Compression c, const std::string& data) {
  lzma_stream zs = LZMA_STREAM_INIT;
  lzma_ret rc;
  if (c == Compression::Xz) {
    rc = lzma_easy_encoder(&zs, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC32);  // kernels check CRC32 only
  } else {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT);
    rc = lzma_alone_encoder(&zs, &opt);
  }
  if (rc != LZMA_OK) fail(source, "liblzma initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&zs, [](lzma_stream* z) { lzma_end(z); });
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<const uint8_t*>(data.data());
  zs.avail_in = data.size();
  while (true) {
    zs.next_out = reinterpret_cast<uint8_t*>(buf);
    zs.avail_out = sizeof buf;
    rc = lzma_code(&zs, LZMA_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) fail(source, "xz/lzma compression failed (liblzma error " + std::to_string(rc) + ")");
  }
  return out;
}

}  // namespace

Compression detect(const uint8_t* d, size_t n, std::string* unsupportedName) {
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(d, magic, len) == 0; };
  if (starts("\x1f\x8b", 2)) return Compression::Gzip;
  if (starts("\x02\x21\x4c\x18", 4)) return Compression::Lz4Legacy;
  if (starts("\x04\x22\x4d\x18", 4)) return Compression::Lz4Frame;
  if (starts("\xfd" "7zXZ\0", 6)) return Compression::Xz;
  if (starts("\x5d\x00\x00", 3)) return Compression::Lzma;
  if (starts("070701", 6) || starts("070702", 6)) return Compression::None;
  std::string name = "unknown";
  if (starts("BZh", 3)) name = "bzip2";
  else if (starts("\x89LZO", 4)) name = "lzop";
  else if (starts("\x28\xb5\x2f\xfd", 4)) name = "zstd";
  if (unsupportedName) *unsupportedName = name;
  return Compression::Unsupported;
}

const char* compressionName(Compression c) {
  switch (c) {
    case Compression::None: return "none";
    case Compression::Gzip: return "gzip";
    case Compression::Lz4Legacy: return "lz4-legacy";
    case Compression::Lz4Frame: return "lz4";
    case Compression::Xz: return "xz";
    case Compression::Lzma: return "lzma";
    case Compression::Unsupported: break;
  }
  return "unsupported";
}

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
    case Compression::None: return std::string(reinterpret_cast<const char*>(data), size);
    case Compression::Gzip: return gunzip(source, data, size);
    case Compression::Lz4Legacy: return unlz4Legacy(source, data, size);
    case Compression::Lz4Frame: return unlz4Frame(source, data, size);
    case Compression::Xz:
    case Compression::Lzma: return unxz(source, c, data, size);
    case Compression::Unsupported: break;
  }
  fail(source, "unsupported ramdisk compression");
}

std::string compress(const std::string& source, Compression c, const std::string& data) {
  switch (c) {
    case Compression::None: return data;
    case Compression::Gzip: return gzipData(source, data);
    case Compression::Lz4Legacy: return lz4LegacyData(data);
    case Compression::Lz4Frame: return lz4FrameData(source, data);
    case Compression::Xz:
    case Compression::Lzma: return xzData(source, c, data);
    case Compression::Unsupported: break;
  }
  fail(source, "unsupported ramdisk compression");
}

}  // namespace brelvane::bootimg
