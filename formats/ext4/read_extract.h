#pragma once
// An ext2/3/4 file system as the extractor's view, and its extraction into a folder.
#include "formats/ext4/read_claims.h"
#include "formats/ext4/read_fs.h"
#include "formats/fstree/extract.h"

namespace brelvane::ext4 {

using fstree::ExtractOptions;
using fstree::ExtractStats;
using fstree::printable;

class View : public fstree::View {
 public:
  explicit View(const Reader& fs) : fs_(fs), claims_(fs) {}
  // The image as stored: blocks replayed from the journal come as decoded pieces.
  const ByteSource& source() const override;
  uint64_t bytesNeeded() const override { return fs_.geo().blockCount << fs_.geo().logBlockSize; }
  fsmeta::ImageParams imageParams() const override;
  uint64_t rootId() const override { return kRootIno; }
  fstree::Node node(uint64_t id) const override;
  std::vector<fstree::DirItem> list(const fstree::Node& dir, const fstree::Report& error) const override;
  fstree::Xattrs xattrs(const fstree::Node& n) const override;
  std::string symlinkTarget(const fstree::Node& n) const override;
  void forEachPiece(const fstree::Node& file,
                    const std::function<void(const fstree::Piece&)>& emit) const override;
  // Extents and block maps point into the image; only inline data is read out of the inode.
  bool plainData(const fstree::Node& file) const override;
  uint64_t dataBytes(const fstree::Node& file) const override;
  std::optional<uint64_t> writtenBound() const override;
  void warn(const std::string& what) const override { fs_.warn(what); }

 private:
  const Reader& fs_;
  mutable BlockClaims claims_;  // each inode is listed or read once per extraction
};

// Extracts everything below the root into `outDir`; see fstree::extractAll.
ExtractStats extractAll(const Reader& fs, const std::string& outDir, const ExtractOptions& opts);

// The image's own parameters, as the metadata file records them.
fsmeta::ImageParams imageParams(const Reader& fs);

}  // namespace brelvane::ext4
