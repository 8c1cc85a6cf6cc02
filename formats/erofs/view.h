#pragma once
// An EROFS image as the extractor's view.
#include <memory>

#include "formats/erofs/data.h"
#include "formats/erofs/lookahead.h"
#include "formats/fstree/claims.h"

namespace brelvane::erofs {

class View : public fstree::View {
 public:
  View(const Reader& fs, fstree::Report warn);
  const ByteSource& source() const override { return fs_.source(); }
  uint64_t bytesNeeded() const override { return fs_.sb().blocks << fs_.sb().blkszbits; }
  // No ext4 parameters come from an EROFS image: the packer chooses its own geometry.
  fsmeta::ImageParams imageParams() const override { return {}; }
  // What the packer needs to pack the folder back alike.
  fsmeta::ErofsParams erofsParams() const override;
  uint64_t rootId() const override { return fs_.sb().rootNid; }
  fstree::Node node(uint64_t id) const override;
  std::vector<fstree::DirItem> list(const fstree::Node& dir, const fstree::Report& error) const override;
  fstree::Xattrs xattrs(const fstree::Node& n) const override;
  std::string symlinkTarget(const fstree::Node& n) const override;
  void forEachPiece(const fstree::Node& file,
                    const std::function<void(const fstree::Piece&)>& emit) const override;
  bool plainData(const fstree::Node& file) const override;
  std::shared_ptr<const void> heldPieces(
      const fstree::Node& file, const std::function<void(const fstree::Piece&)>& emit) const override;
  void warn(const std::string& what) const override { warn_(what); }

 private:
  const Reader& fs_;
  fstree::Report warn_;
  // Each stretch of blocks is read once per extraction; data shared by several files (as
  // chunk deduplication writes) may be copied again up to a few times the image's size.
  mutable fstree::Claims claims_;
  ClaimBlocks claimFor(uint64_t nid) const;
  // Started by the first compressed file read, when there is more than one core.
  mutable bool aheadTried_ = false;
  mutable std::unique_ptr<Lookahead> ahead_;
  // The decoder ahead when IN may have been decoded there.
  Lookahead* aheadFor(const Inode& in) const;
};

}  // namespace brelvane::erofs
