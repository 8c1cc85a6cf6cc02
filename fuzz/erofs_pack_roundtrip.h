#pragma once
// The EROFS packer's round trip: the random folders of ext4_pack_roundtrip.h packed with a
// random compression, cluster size and tail packing into memory, extracted by our reader, and
// compared entry by entry. Used by the fuzz target and by a seeded test.
#include "ext4_pack_roundtrip.h"
#include "formats/erofs/reader.h"
#include "formats/erofs/view.h"
#include "formats/erofs/write_fs.h"
#include "formats/fstree/extract.h"

namespace packtrip {

// Packs `dir`, extracts the image into `out`; "" when everything came back, else what differs.
// The image is left in `image`.
inline std::string erofsRoundTrip(const fs::path& dir, const fs::path& out, std::vector<uint8_t>& image,
                                  Choices& c) {
  fsmeta::SourceTree tree = fsmeta::scanTree(dir.string(), {});
  erofs::WriteOptions opt;
  const erofs::Codec codecs[] = {erofs::Codec::None, erofs::Codec::Lz4, erofs::Codec::Lz4hc};
  opt.compress.codec = codecs[c.below(3)];
  opt.compress.level = int(1 + c.below(12));
  opt.compress.pclusterBlocks = c.oneIn(2) ? 1 : 1 + c.below(64);
  opt.compress.threads = 1 + c.below(2);
  opt.compress.tailPacking = c.oneIn(2);
  opt.spoolFolder = out.parent_path().string();
  erofs::writeErofs(
      tree, opt,
      {[&](uint32_t bs, uint64_t blocks) { return makeMemoryImageWriter(image, bs, blocks); }, {}});
  std::string errors;
  {
    auto report = [&](const std::string& w) { errors += "warning: " + w + "\n"; };
    erofs::Reader fs(std::make_unique<MemorySource>("image", image), report);
    fstree::ExtractOptions xo;
    xo.line = [](const std::string&) {};
    xo.error = [&](const std::string& e) { errors += "error: " + e + "\n"; };
    fstree::extractAll(erofs::View(fs, report), out.string(), xo);
  }
  if (!errors.empty()) return errors;
  return compareExtracted(dir, out, true);
}

}  // namespace packtrip
