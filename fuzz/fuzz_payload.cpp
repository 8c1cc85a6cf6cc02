// A/B OTA payloads: the header, the manifest and its checks, the signature block, and every
// operation decoded (bzip2, xz, zstd, bsdiff streams) into an image that keeps nothing.
#include <memory>

#include "formats/io/error.h"
#include "formats/payload/operation.h"
#include "formats/payload/payload.h"
#include "formats/payload/signature.h"

using namespace brelvane;
using namespace brelvane::payload;

namespace {

class Discard : public ImageOutput {
 public:
  void pwrite(uint64_t, const void*, size_t) override {}
};

constexpr uint64_t kMaxOldImage = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto source = std::make_shared<MemorySource>("payload.bin", data, size);
    Payload payload(source, 0, size);
    describeSignatures(payload);
    Discard out;
    for (const auto& part : payload.manifest().partitions) {
      std::unique_ptr<MemorySource> old;
      if (part.oldInfo.present && part.oldInfo.size <= kMaxOldImage)
        old =
            std::make_unique<MemorySource>("old.img", std::vector<uint8_t>(size_t(part.oldInfo.size), 0x5a));
      OperationContext ctx{payload, part, old.get(), out};
      for (size_t i = 0; i < part.ops.size(); ++i) {
        try {
          applyOperation(ctx, i);
        } catch (const FormatError&) {
        }
      }
    }
  } catch (const FormatError&) {
  }
  return 0;
}
