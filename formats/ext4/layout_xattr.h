#pragma once
// Extended attribute names, hashes and the POSIX ACL codec, as ext4 stores them.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"

namespace brelvane::ext4 {

// Name prefix of an attribute index ("" for an unknown index).
const char* xattrPrefix(uint8_t index);
// Splits a full name into index and suffix, choosing the longest matching prefix;
// index 0 (no prefix) when none matches.
void splitXattrName(const std::string& full, uint8_t& index, std::string& suffix);
// POSIX ACLs are stored in a compact disk form; user space sees the xattr form (version 2).
// Both throw nothing: they return false on a malformed value.
bool aclDiskToXattr(const std::string& disk, std::string& xattr);
bool aclXattrToDisk(const std::string& xattr, std::string& disk);
// Entry hash of one attribute (and the block hash over entry hashes), as ext4 computes them.
uint32_t xattrEntryHash(const XattrEntry& e, const uint8_t* name, const uint8_t* value);
uint32_t xattrBlockHash(const std::vector<uint32_t>& entryHashes);

}  // namespace brelvane::ext4
