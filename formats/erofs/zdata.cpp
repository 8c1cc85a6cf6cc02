#include "formats/erofs/zdata.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/erofs/zindex.h"

namespace brelvane::erofs {

namespace {

constexpr uint64_t kMaxPcluster = 1u << 20;  // largest physical cluster the format allows
constexpr uint64_t kMaxExtent = 64u << 20;   // largest decoded extent accepted
constexpr uint64_t kBatch = 1u << 20;        // decoded extents passed on together, up to this
constexpr uint64_t kReadAhead = 256u << 10;  // compressed bytes read at once, at most
constexpr uint64_t kFirstRead = 1u << 20;    // the file's first read, at most

// A byte buffer that grows without zero-filling: every byte is written before it is read.
class Scratch {
 public:
  uint8_t* data() { return bytes_.get(); }
  // Room for `n` bytes, keeping the first `keep`.
  void reserve(size_t n, size_t keep) {
    if (n <= cap_) return;
    size_t cap = std::max(n, cap_ * 2);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (keep) std::memcpy(grown.get(), bytes_.get(), keep);
    bytes_ = std::move(grown);
    cap_ = cap;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t cap_ = 0;
};

struct Extent {
  uint64_t start = 0;  // in the file
  uint64_t lcn = 0;    // its head
  Lcluster head;
};

const char* algorithmName(uint32_t alg) {
  switch (alg) {
    case ALG_LZMA:
      return "MicroLZMA";
    case ALG_DEFLATE:
      return "DEFLATE";
    default:
      return nullptr;
  }
}

class Decoder {
 public:
  Decoder(const Reader& fs, const Inode& in, const ClaimBlocks& claim,
          const std::function<void(const fstree::Piece&)>& emit, uint8_t* into)
      : fs_(fs),
        in_(in),
        claim_(claim),
        emit_(emit),
        into_(into),
        idx_(fs, in),
        what_("inode " + std::to_string(in.nid)) {}

  void run() {
    const uint64_t total = idx_.count();
    const uint32_t lcb = idx_.lclusterBits();
    bool have = false;
    Extent cur;
    for (uint64_t lcn = 0; lcn < total; ++lcn) {
      Lcluster c = idx_.at(lcn);
      if (c.type == LC_NONHEAD) {
        if (!have) fs_.fault(what_ + " starts with a non-head logical cluster");
        if (c.delta0 == 0 || c.delta0 > lcn - cur.lcn)
          fs_.fault(what_ + " index " + std::to_string(lcn) + " points back past its head");
        continue;
      }
      if (c.clusterofs >= (1u << lcb))
        fs_.fault(what_ + " index " + std::to_string(lcn) + " starts past its cluster");
      uint64_t start = (lcn << lcb) + c.clusterofs;
      if (!have && start != 0) fs_.fault(what_ + " does not start with a head cluster at offset 0");
      if (start >= in_.size) {
        // The last logical cluster may hold a head past the end: the extent before covers the rest.
        if (lcn + 1 != total)
          fs_.fault(what_ + " index " + std::to_string(lcn) + " starts past the end of the file");
        break;
      }
      if (have) extent(cur, start, false);
      cur = {start, lcn, c};
      have = true;
    }
    if (have) extent(cur, in_.size, true);
    flush();
  }

 private:
  const Reader& fs_;
  const Inode& in_;
  const ClaimBlocks& claim_;
  const std::function<void(const fstree::Piece&)>& emit_;
  uint8_t* const into_;  // the whole file, or nothing: decoded extents go to out_buf_
  Zindex idx_;
  std::string what_;
  Scratch in_buf_, out_buf_;
  uint64_t readAt_ = 0, readLen_ = 0;  // what in_buf_ holds
  uint64_t nextAt_ = 0, span_ = 0;     // where a run of clusters that follow each other goes on

  // The LEN compressed bytes at AT, valid until the next call. The first read takes as many
  // bytes as the inode says its clusters hold, which is all of them where they follow each
  // other. After it, clusters that follow each other in the image are read a stretch at a
  // time, longer as the run goes on; a cluster elsewhere is read alone, so a scattered map
  // never reads much more than it uses.
  const uint8_t* clusterBytes(uint64_t at, size_t len, const std::string& where) {
    const bool run = at == nextAt_ && span_ != 0;
    nextAt_ = at + len;
    if (at >= readAt_ && at - readAt_ + len <= readLen_) return in_buf_.data() + (at - readAt_);
    span_ = run ? std::min(kReadAhead, span_ * 2) : 0;
    const uint64_t want = readLen_ ? span_ : std::min(uint64_t(in_.u) << fs_.sb().blkszbits, kFirstRead);
    uint64_t n = std::max<uint64_t>(len, std::min(want, fs_.source().size() - at));
    if (!run) span_ = len;
    in_buf_.reserve(size_t(n), 0);
    fs_.read(at, in_buf_.data(), size_t(n), where);
    readAt_ = at, readLen_ = n;
    return in_buf_.data();
  }
  fstree::Piece plain_{};  // plain extents that follow each other, passed on as one piece
  uint64_t decodedStart_ = 0, decodedLen_ = 0;  // decoded extents waiting in out_buf_

  void flush() {
    if (plain_.length) emit_(plain_);
    plain_ = {};
    if (decodedLen_) emit_({decodedStart_, decodedLen_, 0, into_ ? into_ + decodedStart_ : out_buf_.data()});
    decodedLen_ = 0;
  }

  uint64_t blocksOf(const Extent& e) {
    const uint32_t adv = idx_.advise();
    bool big = e.head.type == LC_HEAD1 ? (adv & ADVISE_BIG_PCLUSTER_1) : (adv & ADVISE_BIG_PCLUSTER_2);
    if (!big || ((e.lcn + 1) << idx_.lclusterBits()) >= in_.size) return 1;
    Lcluster next = idx_.at(e.lcn + 1);
    if (next.type != LC_NONHEAD) return 1;
    if (next.delta0 != 1 || next.cblkcnt == 0)
      fs_.fault(what_ + " index " + std::to_string(e.lcn + 1) + " lacks the block count of its big cluster");
    return next.cblkcnt;
  }

  void extent(const Extent& e, uint64_t end, bool last) {
    const uint64_t llen = end - e.start;
    const std::string where = what_ + " extent at " + std::to_string(e.start);
    const bool packed = last && (idx_.advise() & ADVISE_INLINE_PCLUSTER);
    uint64_t plen, at;
    if (packed) {
      plen = idx_.inlineSize();
      at = idx_.inlineOffset();
      uint64_t stop;
      if (plen == 0 || addOverflows(at, plen, stop) || stop > fs_.source().size())
        fs_.fault(where + ": the cluster packed beside the inode lies past the end of the image");
    } else {
      uint64_t blocks = blocksOf(e);
      plen = blocks << fs_.sb().blkszbits;
      if (plen > kMaxPcluster)
        fs_.fault(where + ": its physical cluster of " + std::to_string(plen) + " bytes is too large");
      fs_.checkBlocks(e.head.pblk, blocks, where);
      claim_(e.head.pblk, blocks, llen);
      at = fs_.blockOffset(e.head.pblk);
    }
    if (e.head.type == LC_PLAIN) {
      if (llen > plen)
        fs_.fault(where + ": " + std::to_string(llen) + " bytes stored plain in a cluster of " +
                  std::to_string(plen));
      if (decodedLen_) flush();
      if (plain_.length && plain_.fileOffset + plain_.length == e.start &&
          plain_.imageOffset + plain_.length == at) {
        plain_.length += llen;
      } else {
        flush();
        plain_ = {e.start, llen, at, nullptr};
      }
      return;
    }
    if (plain_.length ||
        (decodedLen_ && (decodedStart_ + decodedLen_ != e.start || (!into_ && decodedLen_ + llen > kBatch))))
      flush();
    uint32_t alg = idx_.algorithm(e.head.type);
    if (alg != ALG_LZ4) {
      const char* name = algorithmName(alg);
      fs_.fault(what_ + (name ? std::string(" uses ") + name + " compression, which this reader cannot decode"
                              : " uses unknown compression algorithm " + std::to_string(alg)));
    }
    if (llen > kMaxExtent || llen > plen * 255 + 4096)
      fs_.fault(where + ": " + std::to_string(llen) + " bytes cannot come from a cluster of " +
                std::to_string(plen));
    const size_t inLen = size_t(plen);
    const uint8_t* packed_bytes = clusterBytes(at, inLen, where);
    size_t skip = 0;
    if (fs_.sb().incompat & INCOMPAT_ZERO_PADDING)  // compressed bytes end the cluster
      while (skip < inLen && packed_bytes[skip] == 0) ++skip;
    if (skip == inLen) fs_.fault(where + ": its compressed cluster is empty");
    if (decodedLen_ == 0) decodedStart_ = e.start;
    uint8_t* out = into_ + e.start;  // extents end at the file's size at most
    if (!into_) {
      out_buf_.reserve(size_t(decodedLen_ + llen), size_t(decodedLen_));
      out = out_buf_.data() + decodedLen_;
    }
    int n =
        LZ4_decompress_safe_partial(reinterpret_cast<const char*>(packed_bytes + skip),
                                    reinterpret_cast<char*>(out), int(inLen - skip), int(llen), int(llen));
    if (n < 0 || uint64_t(n) != llen)
      fs_.fault(where + ": LZ4 data at offset " + std::to_string(at) + " does not decode to " +
                std::to_string(llen) + " bytes");
    decodedLen_ += llen;
  }
};

}  // namespace

void decodeCompressed(const Reader& fs, const Inode& in, const ClaimBlocks& claim,
                      const std::function<void(const fstree::Piece&)>& emit, uint8_t* into) {
  if (in.size == 0) return;
  Decoder(fs, in, claim, emit, into).run();
}

}  // namespace brelvane::erofs
