#pragma once
// super.txt for a super image to be built from partition images alone, as an OTA payload
// describes its dynamic partitions: groups with their maximum sizes and partitions, slot A
// filled, slot B's partitions listed empty. The device's size is given at repack (--size).
#include <cstdint>
#include <string>
#include <vector>

#include "formats/super/description.h"

namespace brelvane::super {

struct GroupSpec {
  std::string name;                     // without a slot suffix
  uint64_t maximumSize = 0;             // 0: no limit
  std::vector<std::string> partitions;  // each is the image NAME.img beside super.txt
};

// Virtual A/B devices get metadata version 10.2 with its flag and three slots; others 10.0
// and two. Throws FormatError naming SOURCE for a name super.txt cannot hold.
Description descriptionFromGroups(const std::string& source, const std::vector<GroupSpec>& groups,
                                  bool virtualAb);

}  // namespace brelvane::super
