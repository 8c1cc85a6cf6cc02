#pragma once
// One install operation of a partition, applied to the image being written.
#include <cstddef>
#include <cstdint>

#include "formats/io/file.h"
#include "formats/payload/extents.h"
#include "formats/payload/payload.h"

namespace brelvane::payload {

struct OperationContext {
  const Payload& payload;
  const Partition& partition;
  const ByteSource* source = nullptr;  // the old image, for operations that read one
  ImageOutput& out;
};

// Whether this reader can apply operations of KIND.
bool canApply(uint32_t kind);

// Checks operation INDEX's blob and source hashes, then writes its destination extents.
// FormatError naming the payload, the partition, the operation's index and kind.
void applyOperation(const OperationContext& ctx, size_t index);

// "partition NAME, operation I (KIND)", the start of every message about one operation.
std::string operationLabel(const Partition& partition, size_t index);

}  // namespace brelvane::payload
