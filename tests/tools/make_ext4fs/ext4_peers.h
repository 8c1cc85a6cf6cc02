// e2fsprogs as the judge of images the packer writes.
#pragma once

#include <filesystem>
#include <string>

namespace ext4peers {

// e2fsck -fn output when it finds anything, "" for a clean file system.
std::string fsck(const std::filesystem::path& img);

// One line of dumpe2fs -h ("Block count", "Free blocks", ...), "" when absent.
std::string superField(const std::filesystem::path& img, const std::string& field);

}  // namespace ext4peers
