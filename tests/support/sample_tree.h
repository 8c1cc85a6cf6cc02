#pragma once
// Pieces of the sample trees that the extractor tests pack with the peers.
#include <initializer_list>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// `argv` followed by the blank-separated words of `options`.
std::vector<std::string> withOptions(std::vector<std::string> argv, const std::string& options);

// tree/holes (6 MiB: "head" at 0, "middle" at 3 MiB, "tail" at its end, holes between), and
// the links tree/app/short -> Settings/Settings.apk and tree/app/long (a 207-byte target).
void addHolesAndLinks(const fs::path& tree);

// What every system image holds: tree/app/Settings/Settings.apk (300 000 bytes), tree/bin/f<N>
// of N seeded bytes for each size, tree/<names>/été ünïcödé/a b.txt, and 700 small files
// <entry><i> in tree/big dir/.
void addSystemFiles(const fs::path& tree, std::initializer_list<size_t> sizes, const std::string& names,
                    const std::string& entry);

// Vellicor.exe with `args`, run in `cwd`.
RunResult runVellicor(const std::vector<std::string>& args, const fs::path& cwd = {});

}  // namespace testsupport
