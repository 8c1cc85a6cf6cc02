/*
 * Supplies a block OTA's new data front to back, from a plain file or a brotli stream, behind one
 * interface. The file name alone decides which reader is made. Both readers keep their position
 * between calls, so each copyTo carries on where the last one stopped and the caller must ask for
 * data in list order. The plain reader hands a range of its file to the output, while the brotli
 * one decompresses through fixed buffers.
 */
#include "formats/blockota/new_data.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane {

namespace {

class PlainNewData final : public NewDataReader {
 public:
  explicit PlainNewData(const std::string& path) : file_(path) {}
  void copyTo(OutputFile& out, uint64_t offset, uint64_t len) override {
    // pos_ never passes the file size, so the subtraction cannot wrap, whereas pos_ + len could
    // for a huge LEN.
    if (len > file_.size() - pos_)
      fail(file_.name(), "new data ends after " + std::to_string(file_.size()) +
                             " bytes, but the transfer list needs more");
    out.copyFromAt(offset, file_, pos_, len);
    pos_ += len;
  }
  bool sizeKnown() const override { return true; }
  uint64_t size() const override { return file_.size(); }
  bool hasMore() override { return pos_ < file_.size(); }

 private:
  FileSource file_;
  uint64_t pos_ = 0;
};

class BrotliNewData final : public NewDataReader {
 public:
  explicit BrotliNewData(const std::string& path) : file_(path), in_(1 << 20), out_(4 << 20) {
    state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state_) fail(path, "cannot start the brotli decoder");
  }
  ~BrotliNewData() override { BrotliDecoderDestroyInstance(state_); }

  void copyTo(OutputFile& out, uint64_t offset, uint64_t len) override {
    while (len > 0) {
      // Memory stays bounded by the 4 MiB buffer: a request for 10 MiB goes as 4, 4 and 2.
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, out_.size()));
      read(out_.data(), n);
      out.pwrite(offset, out_.data(), n);
      offset += n, len -= n;
    }
  }
  bool sizeKnown() const override { return false; }
  uint64_t size() const override { return 0; }
  // Call this after the last copyTo. It may have to decompress one byte to learn the answer, and
  // that byte is then gone from the stream.
  bool hasMore() override {
    if (finished_) return false;
    if (BrotliDecoderHasMoreOutput(state_)) return true;
    uint8_t probe;
    try {
      read(&probe, 1);
      return true;
    } catch (const FormatError&) {
      return false;  // the stream ended (or broke) exactly where the list stopped reading
    }
  }

 private:
  // Fills exactly LEN bytes or throws FormatError saying where the data ended.
  void read(void* buf, size_t len) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t availOut = len;
    while (availOut > 0) {
      // Tested only while bytes are still wanted, so a stream that finishes exactly with the last
      // requested byte is no error; the next request is.
      if (finished_)
        fail(file_.name(), "new data ends after " + std::to_string(produced_) +
                               " decompressed bytes, but the transfer list needs more");
      // Refilling overwrites in_, which nextIn_ points into, so it must wait until the decoder has
      // used up the old input.
      if (availIn_ == 0 && filePos_ < file_.size()) refill();
      const size_t before = availOut;
      BrotliDecoderResult r =
          BrotliDecoderDecompressStream(state_, &availIn_, &nextIn_, &availOut, &out, nullptr);
      // The decoder lowers availOut by what it wrote: 100 before and 30 after means 70 more bytes
      // produced.
      produced_ += before - availOut;
      switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          finished_ = true;
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // Wanting input is normal between refills; it means a truncated file only once every
          // byte of the file has been handed over.
          if (filePos_ >= file_.size())
            fail(file_.name(),
                 "brotli stream is cut off after " + std::to_string(produced_) + " decompressed bytes");
          break;
        // The caller's buffer is full, so the loop ends; output still pending stays in the decoder
        // for the next read.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        default:
          fail(file_.name(), std::string("damaged brotli stream: ") +
                                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)) + " (after " +
                                 std::to_string(produced_) + " decompressed bytes)");
      }
    }
  }
  void refill() {
    size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), file_.size() - filePos_));
    file_.read(filePos_, in_.data(), n);
    filePos_ += n;
    nextIn_ = in_.data();
    availIn_ = n;
  }

  FileSource file_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  BrotliDecoderState* state_ = nullptr;
  const uint8_t* nextIn_ = nullptr;
  size_t availIn_ = 0;
  uint64_t filePos_ = 0;
  uint64_t produced_ = 0;
  bool finished_ = false;
};

}  // namespace

bool isBrotliName(const std::string& path) {
  if (path.size() < 3) return false;
  std::string tail = path.substr(path.size() - 3);
  // The case is folded, so "system.new.dat.BR" counts as brotli too.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".br";
}

std::unique_ptr<NewDataReader> openNewData(const std::string& path) {
  if (isBrotliName(path)) return std::make_unique<BrotliNewData>(path);
  return std::make_unique<PlainNewData>(path);
}

}  // namespace brelvane
