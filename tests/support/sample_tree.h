#pragma once
// Pieces of the sample trees that the extractor tests pack with the peers.
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// `argv` followed by the blank-separated words of `options`.
std::vector<std::string> withOptions(std::vector<std::string> argv, const std::string& options);

// tree/holes (6 MiB: "head" at 0, "middle" at 3 MiB, "tail" at its end, holes between), and
// the links tree/app/short -> Settings/Settings.apk and tree/app/long (a 207-byte target).
void addHolesAndLinks(const fs::path& tree);

}  // namespace testsupport
