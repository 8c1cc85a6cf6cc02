// simg2img SPARSE... RAW — expands an Android sparse image (or its pieces, in order) into a
// raw image; don't-care and zero-fill chunks become holes, raw chunks are copied in the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"
#include "formats/sparse/sparse_image.h"
#include "tools/cli.h"

using namespace brelvane;

namespace {

const char* const kTool = "simg2img";

const char* const kUsage =
    "usage: simg2img SPARSE_IMAGE... RAW_IMAGE\n"
    "Turns an Android sparse image, or several sparse pieces of one image given in order,\n"
    "into a raw image. Unused regions of the raw image are left as holes.\n";

constexpr size_t kFillBuffer = 1 << 20;
constexpr uint64_t kCopyStep = 64 << 20;  // a progress step

class Progress {
 public:
  explicit Progress(uint64_t total) : total_(total), on_(::isatty(2)) {}
  void at(uint64_t done) {
    if (!on_ || total_ == 0) return;
    int pct = static_cast<int>(done * 100 / total_);
    if (pct != last_) std::fprintf(stderr, "\r%s: %d%%", kTool, last_ = pct);
  }
  void end() {
    if (on_ && last_ >= 0) std::fputc('\n', stderr);
  }

 private:
  uint64_t total_;
  bool on_;
  int last_ = -1;
};

void convert(const std::vector<std::string>& inputs, const std::string& output) {
  checkOutputs(inputs, {output});
  SparseImage img(inputs);
  img.verifyChecksums();

  OutputFile out(output);
  const uint64_t bs = img.blockSize();
  uint64_t data = 0;  // what is not left as holes
  for (const SparseExtent& e : img.extents())
    if (e.kind != SparseExtent::Kind::Fill || e.fill != 0) data += e.blockCount * bs;
  out.requireSpace(data);
  std::vector<uint32_t> pattern;
  Progress progress(img.size());
  for (const SparseExtent& e : img.extents()) {
    out.skip(e.firstBlock * bs - out.position());
    uint64_t bytes = e.blockCount * bs;
    if (e.kind == SparseExtent::Kind::Fill) {
      if (e.fill == 0) {
        out.skip(bytes);
        continue;
      }
      pattern.assign(kFillBuffer / 4, e.fill);
      while (bytes > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, kFillBuffer));
        out.write(pattern.data(), n);
        bytes -= n;
        progress.at(out.position());
      }
      continue;
    }
    // Zero blocks inside raw chunks are copied as they are: finding them would pull every
    // byte through memory, and sparse writers already turn zero blocks into fill chunks.
    const FileSource& piece = img.piece(e.piece);
    for (uint64_t done = 0; done < bytes;) {
      uint64_t n = std::min(bytes - done, kCopyStep);
      out.copyFrom(piece, e.fileOffset + done, n);
      done += n;
      progress.at(out.position());
    }
  }
  out.setSize(img.size());
  out.skip(img.size() - out.position());
  out.commit();
  progress.end();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (helpAsked(args, kUsage)) return 0;
  if (args.size() < 2 || !plainArguments(args)) return usageError(kTool, "", kUsage);
  std::vector<std::string> inputs(args.begin(), args.end() - 1);
  try {
    convert(inputs, args.back());
  } catch (const std::exception& e) {
    return failure(kTool, e);
  }
  return 0;
}
