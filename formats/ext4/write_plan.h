#pragma once
// The plan of a new ext4 image: every inode with its data ranges, attributes and blocks,
// the geometry and the allocation, all settled before a block is written. Planning makes
// it; the directory, extent, metadata and emitting steps read it.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_fs.h"
#include "formats/ext4/write_geometry.h"
#include "formats/fsmeta/source_tree.h"

namespace brelvane::ext4 {

struct Run {
  uint64_t logical, start, count;  // file block, image block, length
  bool shared = false;             // blocks another file (or an earlier part of this one) stores
};

// File blocks holding data: stored anew, or the same bytes as blocks of an earlier file.
struct Piece {
  uint64_t logical, count;
  uint32_t fromIno = 0;  // 0: new data
  uint64_t fromLogical = 0;
};

enum class Special : uint8_t { None, Journal, LostFound, XattrValue };

struct XattrItem {
  uint8_t index;
  std::string name;  // without the prefix
  std::string value;
  uint32_t valueIno = 0;   // ea_inode: the inode holding the value, none in the list
  uint32_t valueHash = 0;  // and the value's crc32c, which the entry's hash includes
};

struct InodeRec {
  uint32_t node = 0;  // index into the tree (Special::None)
  Special special = Special::None;
  NodeType type = NodeType::File;
  uint64_t size = 0;
  uint32_t links = 1;
  std::vector<Run> runs;    // data blocks in logical order
  uint64_t dataBlocks = 0;  // blocks the data needs
  uint32_t treeBlocks = 0;  // extent tree blocks outside the inode
  uint8_t iblock[60] = {};
  bool extents = false;
  std::vector<XattrItem> inlineXattrs;
  int32_t xattrBlockId = -1;
  std::vector<uint8_t> ownBytes;  // folders and attribute values: their blocks
  std::vector<Piece> pieces;      // files: the blocks holding data, in logical order
  bool inlined = false;           // data in i_block and the system.data attribute
  uint32_t valueHash = 0;         // attribute values: the value's crc32c
  std::string inlineBytes;        // files: the content while deciding; then i_block's 60 bytes + the rest
};

struct WritePlan {
  WritePlan(const SourceTree& tree, const WriteOptions& opt) : tree(tree), opt(opt) {}

  const SourceTree& tree;
  const WriteOptions& opt;

  uint32_t extraIsize = 0;
  struct {
    uint32_t compat = 0, incompat = 0, ro = 0;
  } feat;
  FsShape shape;
  bool csum = false, inlineData = false;
  bool journal = true;
  uint32_t fsSeed = 0;
  uint8_t uuid[16] = {}, hashSeed[16] = {};
  int64_t now = 0;
  Node lostFound;  // the new lost+found when the folder has none

  std::vector<InodeRec> inodes;  // index = inode number (0 unused)
  uint32_t maxIno = 0;
  std::vector<uint32_t> nodeIno;                    // tree node -> inode number
  std::vector<std::vector<XattrItem>> xattrBlocks;  // unique xattr blocks
  std::vector<uint32_t> xattrRefs;
  std::vector<uint64_t>
      valueInodeBlocks;  // per xattr block: its value inodes' blocks, which count to the owner
  std::vector<uint64_t> xattrBlockNr;

  Geometry geo;
  uint32_t journalBlocks = 0;
  std::vector<Run> journalRuns;
  std::vector<uint64_t> groupUsedEnd;               // first free block of each group after planning
  std::vector<std::vector<uint64_t>> treeBlockNrs;  // per inode: its extent tree blocks
  uint64_t freeBlocks = 0;
  uint64_t sharedBlocks = 0, shareIndexBytes = 0;
  bool leanInodes = false;

  const fsmeta::ImageParams& img() const { return tree.image; }
  const Node& nodeOf(const InodeRec& r) const {
    return r.special == Special::LostFound && r.node == UINT32_MAX ? lostFound : tree.nodes[r.node];
  }
  // Attribute space in the inode's body, after the extra fields and the magic.
  uint32_t ibodySpace() const {
    return geo.inodeSize > kGoodOldInodeSize ? geo.inodeSize - kGoodOldInodeSize - extraIsize - 4 : 0;
  }
  // The most a file can hold inline: i_block, then the system.data value beside no other attribute.
  uint64_t maxInlineFile() const;
};

// Plans the whole image at the requested size; throws TooSmallError (with the smallest size
// that fits) when the tree does not fit, FormatError for unreadable files and bad options.
WritePlan planExt4(const SourceTree& tree, const WriteOptions& opt);

}  // namespace brelvane::ext4
