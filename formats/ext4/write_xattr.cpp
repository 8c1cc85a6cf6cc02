/*
 * Decides where the extended attributes of each inode go and turns attribute blocks into bytes.
 * settleXattrs puts inline data in the inode first, then as many attributes as fit beside it, then
 * the rest into an attribute block that inodes with the same rest share, and as a last resort
 * moves values into inodes of their own. packXattrs serves both as the size test, with a null
 * region, and as the writer, so the two agree. xattrBlockBytes needs the block numbers that the
 * allocation gives out.
 */
#include "formats/ext4/write_xattr.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>

#include "formats/ext4/layout.h"
#include "formats/ext4/layout_csum.h"
#include "formats/ext4/layout_xattr.h"
#include "formats/ext4/write_dir.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

namespace {

// The entry's attributes in their on-disk form and order; ACLs in ext4's compact form.
std::vector<XattrItem> toItems(const std::vector<std::pair<std::string, std::string>>& xattrs,
                               const std::string& where) {
  std::vector<XattrItem> items;
  for (auto& [full, value] : xattrs) {
    XattrItem it;
    splitXattrName(full, it.index, it.name);
    // An ACL is named by its index alone, so its name may be empty. Other names need 1 to 255
    // bytes, as the length is stored in one byte.
    const bool acl = it.index == XATTR_INDEX_POSIX_ACL_ACCESS || it.index == XATTR_INDEX_POSIX_ACL_DEFAULT;
    if (it.index == 0 || (it.name.empty() && !acl) || it.name.size() > 255)
      fail(where, "cannot store the extended attribute \"" + full + "\"");
    if (acl) {
      if (!aclXattrToDisk(value, it.value)) fail(where, "malformed ACL in \"" + full + "\"");
    } else {
      it.value = value;
    }
    items.push_back(std::move(it));
  }
  // The kernel's search of an attribute block expects this order, in which a shorter name comes
  // first: "b" before "aa".
  std::sort(items.begin(), items.end(), [](const XattrItem& a, const XattrItem& b) {
    if (a.index != b.index) return a.index < b.index;
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return items;
}

// Values the attribute block cannot hold go to inodes of their own, largest first, when
// the file system has ea_inode; the block keeps their entries. Such a block is never
// shared, so each value inode has exactly one reference.
void valuesToInodes(WritePlan& p, uint32_t owner, std::vector<XattrItem>& items, const std::string& where) {
  // Sorting indices instead of the items keeps the on-disk order intact.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].value.size() > items[b].value.size(); });
  const bool eaInode = p.feat.incompat & INCOMPAT_EA_INODE;
  for (size_t i : order) {
    if (packXattrs(items, nullptr, p.geo.blockSize - 32, 0, nullptr)) return;
    XattrItem& it = items[i];
    std::string name = xattrPrefix(it.index) + it.name;
    if (!eaInode)
      fail(where, "the extended attributes (" + name + ": " + std::to_string(it.value.size()) +
                      " bytes) do not fit in the inode and one " + std::to_string(p.geo.blockSize) +
                      "-byte attribute block, and the image has no ea_inode feature for larger values");
    // The largest go first, so from here on only empty values remain and moving them would gain
    // nothing.
    if (it.value.empty()) break;
    InodeRec v;
    v.special = Special::XattrValue;
    v.type = NodeType::File;
    // nodeOf still needs a valid tree index for this inode, so it borrows the owner's.
    v.node = owner;
    v.size = it.value.size();
    v.links = 1;
    // Padded with zeros to whole blocks: 5000 bytes become 8192 with 4096-byte blocks.
    v.ownBytes.assign((it.value.size() + p.geo.blockSize - 1) / p.geo.blockSize * p.geo.blockSize, 0);
    std::memcpy(v.ownBytes.data(), it.value.data(), it.value.size());
    v.dataBlocks = v.ownBytes.size() / p.geo.blockSize;
    it.valueHash = v.valueHash =
        crc32c(p.fsSeed, reinterpret_cast<const uint8_t*>(it.value.data()), it.value.size());
    if (p.inodes.size() > 0xFFFFFFF0u) fail(p.tree.folder, "too many entries");
    it.valueIno = uint32_t(p.inodes.size());
    p.inodes.push_back(std::move(v));
    p.maxIno = it.valueIno;
  }
  // Covers the value moved last, which the loop may not have tested again, and the case where the
  // names alone are too much.
  if (!packXattrs(items, nullptr, p.geo.blockSize - 32, 0, nullptr))
    fail(where, "the names of its extended attributes do not fit in one " + std::to_string(p.geo.blockSize) +
                    "-byte attribute block");
}

}  // namespace

// Entries fill the region from the front and values from the back, with 4 bytes kept for the end
// mark. That mark and the padding are not written, so the region must come zeroed.
bool packXattrs(const std::vector<XattrItem>& items, uint8_t* region, uint32_t size, uint32_t valueBase,
                std::vector<uint32_t>* hashes) {
  uint32_t need = 4;
  for (auto& it : items)
    need += xattrEntryLen(uint32_t(it.name.size())) +
            (it.valueIno ? 0 : xattrValueLen(uint32_t(it.value.size())));
  if (need > size) return false;
  if (!region) return true;
  uint32_t e = 0, vEnd = size;
  for (auto& it : items) {
    XattrEntry ent{};
    ent.e_name_len = uint8_t(it.name.size());
    ent.e_name_index = it.index;
    ent.e_value_inum = it.valueIno;
    ent.e_value_size = uint32_t(it.value.size());
    if (!it.valueIno) {
      vEnd -= xattrValueLen(uint32_t(it.value.size()));
      std::memcpy(region + vEnd, it.value.data(), it.value.size());
      // Offsets in a block count from its start, 32 bytes before the region: in 4064 bytes a
      // 10-byte value padded to 12 lands at 4052 and is recorded as 4084.
      ent.e_value_offs = uint16_t(vEnd + valueBase);
    }
    uint32_t h = xattrEntryHash(ent, reinterpret_cast<const uint8_t*>(it.name.data()),
                                reinterpret_cast<const uint8_t*>(it.value.data()));
    // One more step of the value hash, with the value's crc32c as its only word.
    if (it.valueIno) h = (h << 16) ^ (h >> 16) ^ it.valueHash;
    ent.e_hash = h;
    if (hashes) hashes->push_back(h);
    std::memcpy(region + e, &ent, sizeof ent);
    std::memcpy(region + e + sizeof ent, it.name.data(), it.name.size());
    e += xattrEntryLen(uint32_t(it.name.size()));
  }
  return true;
}

// In the inode where they fit, the rest in a shared block; inline data first.
void settleXattrs(WritePlan& p) {
  std::map<std::string, int32_t> unique;
  const uint32_t inlineSpace = p.ibodySpace();
  // The bound is fixed up front, since value inodes appended on the way have no attributes to
  // settle.
  for (uint32_t ino = kRootIno, last = p.maxIno; ino <= last; ++ino) {
    InodeRec& r = p.inodes[ino];
    if (r.special == Special::Journal || (ino < kGoodOldFirstIno && ino != kRootIno)) continue;
    const Node& n = p.nodeOf(r);
    std::string where = r.node == UINT32_MAX ? p.tree.folder + "/lost+found" : p.tree.hostPath(r.node);
    auto items = toItems(n.xattrs, where);
    // Inline data first: its attribute must sit in the inode.
    std::string iblock, tail;
    bool inlineWanted = false;
    if (p.inlineData && r.type == NodeType::Symlink && r.size >= kInlineDataInBlock &&
        r.size <= p.maxInlineFile())
      r.inlineBytes = n.linkTarget;
    // Equal sizes mean the whole content is at hand. Symlinks under 60 bytes are left out, as they
    // sit in i_block without an attribute.
    if (p.inlineData && (r.type == NodeType::File || r.type == NodeType::Symlink) &&
        r.size == r.inlineBytes.size() && (r.type == NodeType::File || r.size >= kInlineDataInBlock)) {
      // A file of 100 bytes puts 60 here and 40 in the attribute; one of 60 or fewer still gets
      // the attribute, with an empty value.
      iblock = r.inlineBytes.substr(0, kInlineDataInBlock);
      iblock.resize(kInlineDataInBlock, '\0');
      tail = r.size > kInlineDataInBlock ? r.inlineBytes.substr(kInlineDataInBlock) : std::string();
      inlineWanted = true;
    } else if (p.inlineData && r.type == NodeType::Dir && ino != kRootIno && ino != kGoodOldFirstIno &&
               inlineSpace > 4 + xattrEntryLen(4)) {
      inlineWanted = encodeInlineDir(parentOf(p, ino), entriesOf(p, ino, false),
                                     inlineSpace - 4 - xattrEntryLen(4), iblock, tail);
    }
    std::vector<XattrItem> trial;
    if (inlineWanted) {
      trial.push_back({XATTR_INDEX_SYSTEM, "data", tail});
      // e2fsck never looks for an attribute block of an inline symlink: one is inline
      // only when all its attributes fit in the inode too.
      std::vector<XattrItem> needed = trial;
      if (r.type == NodeType::Symlink) needed.insert(needed.end(), items.begin(), items.end());
      if (packXattrs(needed, nullptr, inlineSpace, 0, nullptr)) {
        r.inlined = true;
        std::memcpy(r.iblock, iblock.data(), kInlineDataInBlock);
        if (r.type == NodeType::Dir) r.size = kInlineDataInBlock + tail.size();
      } else {
        trial.clear();
      }
    }
    // Contents are held only for this decision, so their memory is released at once.
    r.inlineBytes.clear();
    r.inlineBytes.shrink_to_fit();
    if (items.empty()) {
      r.inlineXattrs = std::move(trial);
      continue;
    }
    size_t inl = 0;
    if (inlineSpace) {
      // Stops at the first attribute that does not fit, even if a later one would, so both parts
      // keep the sorted order.
      for (; inl < items.size(); ++inl) {
        trial.push_back(items[inl]);
        if (!packXattrs(trial, nullptr, inlineSpace, 0, nullptr)) {
          trial.pop_back();
          break;
        }
      }
    }
    r.inlineXattrs = std::move(trial);
    if (inl == items.size()) continue;
    std::vector<XattrItem> rest(items.begin() + long(inl), items.end());
    if (!packXattrs(rest, nullptr, p.geo.blockSize - 32, 0, nullptr)) {
      uint32_t owner = r.node;
      valuesToInodes(p, owner, rest, where);  // adds inodes: `r` is stale after it
      InodeRec& rec = p.inodes[ino];
      uint64_t valueBlocks = 0;
      for (const XattrItem& it : rest)
        if (it.valueIno) valueBlocks += p.inodes[it.valueIno].dataBlocks;
      p.xattrBlocks.push_back(std::move(rest));
      p.xattrRefs.push_back(1);
      p.valueInodeBlocks.push_back(valueBlocks);
      rec.xattrBlockId = int32_t(p.xattrBlocks.size() - 1);
      continue;
    }
    std::string key;
    for (auto& it : rest) {
      key += char(it.index);
      key += it.name;
      key += '\0';
      // The length in front of each value keeps two different lists from giving the same key.
      key += std::to_string(it.value.size()) + ":" + it.value;
    }
    // The number offered is the one the block gets if the key is new.
    auto [pos, fresh] = unique.try_emplace(key, int32_t(p.xattrBlocks.size()));
    if (fresh) {
      p.xattrBlocks.push_back(std::move(rest));
      p.xattrRefs.push_back(0);
      p.valueInodeBlocks.push_back(0);
    }
    r.xattrBlockId = pos->second;
    ++p.xattrRefs[size_t(pos->second)];
  }
}

std::vector<uint8_t> xattrBlockBytes(const WritePlan& p, size_t id) {
  std::vector<uint8_t> blk(p.geo.blockSize, 0);
  std::vector<uint32_t> hashes;
  packXattrs(p.xattrBlocks[id], blk.data() + 32, p.geo.blockSize - 32, 32, &hashes);
  XattrBlockHeader h{};
  h.h_magic = kXattrMagic;
  h.h_refcount = p.xattrRefs[id];
  h.h_blocks = 1;
  h.h_hash = xattrBlockHash(hashes);
  std::memcpy(blk.data(), &h, sizeof h);
  // The checksum covers the filled block with its own field still zero, so it comes last.
  if (p.csum)
    storeLe32(blk.data() + offsetof(XattrBlockHeader, h_checksum),
              xattrBlockChecksum(p.fsSeed, p.xattrBlockNr[id], blk.data(), p.geo.blockSize));
  return blk;
}

}  // namespace brelvane::ext4
