#pragma once
// Rebuilds the image of a full block OTA from its transfer list and new data.
#include <functional>
#include <string>

namespace brelvane {

// Writes OUT_IMG, sized to the highest block the list names; erased and zeroed blocks are
// holes, new data is copied as it is. SAY receives short progress lines. On failure OUT_IMG
// does not exist.
void datToImage(const std::string& listPath, const std::string& datPath, const std::string& outPath,
                const std::function<void(const std::string&)>& say);

}  // namespace brelvane
