// What an unpacked folder holds, for comparing it with the tree an image was made from.
#pragma once
#include <filesystem>
#include <map>
#include <string>

// Path -> "f:" + contents, "l:" + target or "d", skipping what an image or the unpack adds of
// its own (lost+found, the metadata file).
std::map<std::string, std::string> treeOf(const std::filesystem::path& dir);
