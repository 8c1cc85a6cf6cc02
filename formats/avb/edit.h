#pragma once
// What vbmeta.exe does to a vbmeta image or to the vbmeta in an image's footer: show it, set
// its flags, recompute hash descriptors from partition images, sign it again.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brelvane::avb {

using Say = std::function<void(const std::string&)>;

struct Changes {
  bool disableVerity = false;
  bool disableVerification = false;
  std::vector<std::pair<std::string, std::string>> rehash;  // partition name, its image
  std::string keyPath;                                      // empty: not signed again
  bool any() const { return disableVerity || disableVerification || !rehash.empty() || !keyPath.empty(); }
};

// The footer (when there is one) and the vbmeta of PATH, as text.
std::string describeFile(const std::string& path);

// Writes OUTPUT: INPUT with CHANGES made, at INPUT's size. The output exists only if this
// succeeded, and its signature state is checked and reported before.
void editVbmeta(const std::string& input, const std::string& output, const Changes& changes, const Say& say);

}  // namespace brelvane::avb
