#pragma once
// Unpacking a super image (Android's dynamic partitions) into a folder of partition images
// with super.txt, and building a super image from such a folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brelvane::super {

using Say = std::function<void(const std::string&)>;
// Told each new whole percentage of the bytes to write (0 first, 100 last); may be empty.
using Percent = std::function<void(int)>;

// Writes FOLDER/super.txt and FOLDER/NAME.img for every partition with extents. INPUTS are
// one raw or sparse super image, its sparse pieces in order, or the images of every block
// device of a super that spans several (retrofit), in the metadata's order. FOLDER is
// created when missing. On failure nothing of this unpack is left.
void unpack(const std::vector<std::string>& inputs, const std::string& folder, const Say& say,
            const Percent& percent);

struct RepackOptions {
  bool sparse = false;
  std::optional<uint64_t> size;  // the block device's size, replacing super.txt's
};

// Builds OUTPUT from FOLDER/super.txt and the partition images. OUTPUT exists only if this
// succeeded.
void repack(const std::string& folder, const std::string& output, const RepackOptions& options,
            const Say& say, const Percent& percent);

}  // namespace brelvane::super
