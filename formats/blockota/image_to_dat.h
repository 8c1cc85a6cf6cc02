#pragma once
// Writes a full block OTA (version 4 transfer list and new data) for an image.
#include <cstdint>
#include <functional>
#include <string>

namespace brelvane {

struct ImageToDatResult {
  uint64_t imageBlocks = 0;
  uint64_t newBlocks = 0;    // stored in the new data
  uint64_t zeroBlocks = 0;   // all-zero blocks, "zero" commands
  uint64_t eraseBlocks = 0;  // don't-care blocks of a sparse image, the "erase" command
};

// IMAGE may be raw or Android sparse. Blocks are 4096 bytes; the image's size must be a
// multiple of that. On failure neither output exists.
ImageToDatResult imageToDat(const std::string& imagePath, const std::string& datPath,
                            const std::string& listPath, const std::function<void(const std::string&)>& say);

}  // namespace brelvane
