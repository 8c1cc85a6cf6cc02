#pragma once
// Extended attributes of a new ext4 image: each inode's attributes placed in its body where
// they fit, the rest in an attribute block (identical blocks shared) and, with ea_inode,
// large values in inodes of their own; inline data's system.data attribute with them.
#include <cstdint>
#include <vector>

#include "formats/ext4/write_plan.h"

namespace brelvane::ext4 {

// Decides inline data and attribute places for every inode; adds value inodes. Throws
// FormatError naming the entry when its attributes cannot be stored.
void settleXattrs(WritePlan& p);

// Entries then values packed into `region` (entries from the front, values from the back),
// value offsets relative to `valueBase`. False when they do not fit; a null region only
// checks. Each entry's hash goes to `hashes` when given.
bool packXattrs(const std::vector<XattrItem>& items, uint8_t* region, uint32_t size, uint32_t valueBase,
                std::vector<uint32_t>* hashes);

// The bytes of attribute block `id`, once the blocks are allocated.
std::vector<uint8_t> xattrBlockBytes(const WritePlan& p, size_t id);

}  // namespace brelvane::ext4
