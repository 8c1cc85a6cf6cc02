/*
 * Rebuilds what a mount would see from the journal of an image that was in use. replayJournal()
 * walks the log once from its start block, gathers descriptor tags and revoke records, and keeps a
 * transaction when its commit block is reached. A second step goes through the kept ones in order
 * and notes, per file system block, which journal block holds the copy to use. JournalOverlay then
 * answers reads by mixing those copies with the base image, loading a copy when it is asked for.
 * The Reader's source changes hands in the final statement, so a replay that is given up leaves it
 * in place.
 */
#include "formats/ext4/read_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/read_fs.h"
#include "formats/ext4/read_map.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

namespace {

// Journal block types.
constexpr uint32_t kDescriptor = 1, kCommit = 2, kRevoke = 5;
// Incompatible journal features.
constexpr uint32_t JI_REVOKE = 0x1, JI_64BIT = 0x2, JI_ASYNC_COMMIT = 0x4, JI_CSUM_V2 = 0x8,
                   JI_CSUM_V3 = 0x10, JI_FAST_COMMIT = 0x20;
constexpr uint32_t kKnownIncompat =
    JI_REVOKE | JI_64BIT | JI_ASYNC_COMMIT | JI_CSUM_V2 | JI_CSUM_V3 | JI_FAST_COMMIT;
// Descriptor tag flags.
constexpr uint32_t TAG_ESCAPE = 0x1, TAG_SAME_UUID = 0x2, TAG_LAST = 0x8;
constexpr uint32_t kCommitChecksumOffset = 16;   // h_chksum[0] of the commit block
constexpr uint32_t kRevokeHeader = 16;           // header and r_count
constexpr size_t kMaxRevokes = size_t(1) << 22;  // far beyond real journals; bounds memory

uint32_t be32At(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16At(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Wrapping comparison of transaction ids, as jbd2 counts them.
bool seqNotAfter(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

struct Tag {
  uint64_t target;    // file system block
  uint32_t logBlock;  // journal block holding the copy
  uint32_t flags;
  uint32_t checksum;
};

struct Transaction {
  uint32_t seq;
  std::vector<Tag> tags;
};

// The journal inode's blocks, by journal block number.
class Journal {
 public:
  Journal(const Reader& fs, const InodeInfo& inode) : fs_(fs), bs_(fs.geo().blockSize) {
    mapInode(fs, inode, inode.size / bs_, [&](const Run& r) {
      // Unwritten runs are left out, so a log block inside one counts as unmapped. mapInode()
      // hands runs over in rising order, which the binary search in physical() needs.
      if (!r.unwritten) runs_.push_back(r);
    });
  }

  // Physical block of journal block N, or throws.
  uint64_t physical(uint64_t n) const {
    // Finds the first run that starts after n; the one before it may hold n. With runs at 0 (10
    // blocks) and 20 (5 blocks), 22 is the third block of the second run, while 12 falls in the
    // gap and faults.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), n,
                               [](uint64_t v, const Run& r) { return v < r.logical; });
    if (it == runs_.begin() || n >= std::prev(it)->logical + std::prev(it)->count)
      fs_.fault("journal block " + std::to_string(n) + " is not mapped in the journal inode");
    --it;
    return it->physical + (n - it->logical);
  }
  void read(uint64_t n, std::vector<uint8_t>& buf) const {
    buf.resize(bs_);
    fs_.readBlocks(physical(n), 1, buf.data(), "journal block " + std::to_string(n));
  }

 private:
  const Reader& fs_;
  uint32_t bs_;
  std::vector<Run> runs_;
};

std::string txWord(size_t n) { return n == 1 ? " transaction" : " transactions"; }

}  // namespace

JournalOverlay::JournalOverlay(std::unique_ptr<ByteSource> base, uint32_t blockSize,
                               std::map<uint64_t, Copy> copies)
    : base_(std::move(base)), blockSize_(blockSize), copies_(std::move(copies)) {}

void JournalOverlay::copyBytes(const Copy& c, std::string& out) const {
  out.resize(blockSize_);
  base_->read(c.from * blockSize_, out.data(), blockSize_);
  // Puts back the journal magic 0xC03B3998, which the journal zeroes in a copy so that data is not
  // mistaken for a log block.
  if (c.escaped) {
    out[0] = char(0xC0), out[1] = char(0x3B), out[2] = char(0x39), out[3] = char(0x98);
  }
}

void JournalOverlay::read(uint64_t offset, void* buf, size_t len) const {
  auto* out = static_cast<uint8_t*>(buf);
  const uint64_t start = offset;
  split(offset, len, [&](uint64_t off, uint64_t n, const uint8_t* bytes) {
    if (bytes)
      std::memcpy(out + (off - start), bytes, size_t(n));
    else
      base_->read(off, out + (off - start), size_t(n));
  });
}

void JournalOverlay::forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const {
  uint64_t end;
  // Tested before split(), which adds offset and length without an overflow check.
  if (addOverflows(offset, len, end) || end > size())
    fail(name(), "read of " + std::to_string(len) + " bytes at offset " + std::to_string(offset) +
                     " is past the end of the image");
  split(offset, len, [&](uint64_t off, uint64_t n, const uint8_t* bytes) {
    if (!bytes) return base_->forEachPiece(off, n, visit);
    SourcePiece p;
    p.kind = SourcePiece::Kind::Memory;
    p.offset = off, p.length = n;
    // Points into split()'s buffer, which the next replayed block overwrites, so a visitor has to
    // use or copy the bytes before it returns.
    p.bytes = bytes;
    visit(p);
  });
}

std::unique_ptr<JournalOverlay> replayJournal(const Reader& fs, std::unique_ptr<ByteSource>& src) {
  const Superblock& sb = fs.sb();
  const Geometry& g = fs.geo();
  const std::string& file = fs.name();
  if (!(g.incompat & INCOMPAT_RECOVER)) return nullptr;
  const std::string asStored = "; the file system is read as stored, without those changes";
  if (!(g.compat & COMPAT_HAS_JOURNAL)) {
    fs.warn(file + ": marked as needing journal recovery, but it has no journal");
    return nullptr;
  }
  const uint32_t jino = sb.s_journal_inum.get();
  if (jino == 0) {
    fs.warn(file +
            ": its journal is on another device (an external journal) and cannot be replayed; "
            "changes still in that journal are missing" +
            asStored);
    return nullptr;
  }

  const uint32_t bs = g.blockSize;
  std::vector<Transaction> done;
  std::map<uint64_t, uint32_t> revoked;  // block -> newest revoking transaction
  std::map<uint64_t, JournalOverlay::Copy> copies;
  std::string stop;  // why the scan ended early, when that is worth saying
  size_t badData = 0;
  try {
    InodeInfo jin = fs.inode(jino);
    if (!jin.isReg()) fs.fault("journal inode " + std::to_string(jino) + " is not a regular file");
    Journal j(fs, jin);
    std::vector<uint8_t> b;
    j.read(0, b);
    // jsb points into b, which the scan below reuses for log blocks: superblock fields have to be
    // read before that loop.
    const auto* jsb = reinterpret_cast<const JournalSuperblock*>(b.data());
    const uint32_t type = jsb->s_header.h_blocktype.get();
    if (jsb->s_header.h_magic.get() != kJournalMagic ||
        (type != JBD2_SUPERBLOCK_V1 && type != JBD2_SUPERBLOCK_V2))
      fs.fault("journal superblock has no journal magic");
    if (jsb->s_blocksize.get() != bs)
      fs.fault("journal block size " + std::to_string(jsb->s_blocksize.get()) +
               " differs from the file system's");
    const uint32_t maxlen = jsb->s_maxlen.get(), first = jsb->s_first.get();
    if (maxlen > jin.size / bs || first == 0 || first >= maxlen)
      fs.fault("journal superblock: length " + std::to_string(maxlen) + " or first block " +
               std::to_string(first) + " does not fit the journal inode");
    const uint32_t start = jsb->s_start.get();
    if (start == 0) return nullptr;  // clean: every transaction reached the file system
    if (start < first || start >= maxlen)
      fs.fault("journal start block " + std::to_string(start) + " is invalid");
    const uint32_t incompat = type == JBD2_SUPERBLOCK_V2 ? jsb->s_feature_incompat.get() : 0;
    if (incompat & ~kKnownIncompat)
      fs.fault("journal uses unknown incompatible features (mask " +
               std::to_string(incompat & ~kKnownIncompat) + ")");
    const bool csum3 = incompat & JI_CSUM_V3, csum2 = !csum3 && (incompat & JI_CSUM_V2);
    const bool csum = csum2 || csum3, wide = incompat & JI_64BIT;
    // Version 3 tags are 16 bytes. Otherwise the size is 8, 10 with a checksum, 12 with 64-bit
    // block numbers and 14 with both; a wrong size would misread the tags after the first.
    const uint32_t tagBytes = csum3 ? 16 : 8 + (csum2 ? 2 : 0) + (wide ? 4 : 0);
    const uint32_t tail = csum ? 4 : 0;
    const uint32_t seed = crc32c(~0u, jsb->s_uuid, sizeof jsb->s_uuid);
    if (incompat & JI_FAST_COMMIT) {
      fs.warn(file +
              ": its journal holds fast-commit records, which cannot be replayed here; changes kept only "
              "there are missing (full transactions are replayed)");
    }
    // With fast commits the log proper ends where their area begins.
    uint32_t last = maxlen;
    if (incompat & JI_FAST_COMMIT) {
      // Zero means the default of 256 blocks. With a length of 1024 and first block 1, the log
      // then ends before block 768.
      uint32_t fc = jsb->s_num_fc_blks.get() ? jsb->s_num_fc_blks.get() : 256;
      if (fc >= maxlen - first) fs.fault("journal fast-commit area is larger than the journal");
      last = maxlen - fc;
      if (start >= last) fs.fault("journal start block " + std::to_string(start) + " is invalid");
    }
    // The log is a ring: with first 1 and last 768, block 767 is followed by 1.
    auto next = [&](uint32_t n) { return n + 1 >= last ? first : n + 1; };
    auto blockCsumOk = [&](const std::vector<uint8_t>& blk, uint32_t at) {
      std::vector<uint8_t> copy(blk);
      std::memset(copy.data() + at, 0, 4);
      return crc32c(seed, copy.data(), bs) == be32At(blk.data() + at);
    };

    uint32_t seq = jsb->s_sequence.get();
    uint32_t pos = start;
    Transaction cur{seq, {}};
    // Kept apart until the commit block arrives, so revokes of an unfinished transaction hide
    // nothing.
    std::vector<uint64_t> curRevokes;
    // The log never holds more blocks than the journal: a hostile one cannot loop or grow.
    const uint64_t logBlocks = last - first;
    uint64_t used = 0;
    while (++used <= logBlocks) {
      j.read(pos, b);
      // The usual end of the log: blocks left from an earlier round carry another sequence number.
      // No warning is due, so `stop` stays empty.
      if (be32At(b.data()) != kJournalMagic || be32At(b.data() + 8) != seq) break;
      const uint32_t btype = be32At(b.data() + 4);
      if (btype == kDescriptor) {
        if (csum && !blockCsumOk(b, bs - 4)) {
          stop = "descriptor block " + std::to_string(pos) + " of transaction " + std::to_string(seq) +
                 " has a bad checksum";
          break;
        }
        uint32_t dataPos = pos;
        for (uint32_t off = 12; off + tagBytes <= bs - tail;) {
          const uint8_t* t = b.data() + off;
          Tag tag{};
          tag.target = be32At(t);
          if (csum3) {
            tag.flags = be32At(t + 4);
            if (wide) tag.target |= uint64_t(be32At(t + 8)) << 32;
            tag.checksum = be32At(t + 12);
          } else {
            tag.checksum = be16At(t + 4);
            tag.flags = be16At(t + 6);
            if (wide) tag.target |= uint64_t(be32At(t + 8)) << 32;
          }
          // A tag stands for one data block in the log, so it uses up the same budget as the
          // blocks read by the outer loop.
          if (++used > logBlocks) break;
          dataPos = next(dataPos);
          tag.logBlock = dataPos;
          cur.tags.push_back(tag);
          // A 16-byte UUID follows the tag unless the flag says it is the same as before. With
          // 8-byte tags, the second starts at 36 after a UUID and at 20 without.
          off += tagBytes + ((tag.flags & TAG_SAME_UUID) ? 0 : 16);
          if (tag.flags & TAG_LAST) break;
        }
        pos = next(dataPos);
      } else if (btype == kRevoke) {
        if (csum && !blockCsumOk(b, bs - 4)) {
          stop = "revoke block " + std::to_string(pos) + " of transaction " + std::to_string(seq) +
                 " has a bad checksum";
          break;
        }
        const uint32_t count = be32At(b.data() + 12);
        const uint32_t rec = wide ? 8 : 4;
        // The count is in bytes and includes the 16-byte header: 40 means three 8-byte records.
        // The upper bound keeps the loop inside the block and off the checksum.
        if (count < kRevokeHeader || count > bs - tail) {
          stop = "revoke block " + std::to_string(pos) + " has an invalid length";
          break;
        }
        // The subtraction cannot wrap: this test keeps both lists together within the limit, and a
        // commit adds no more to `revoked` than it clears from `curRevokes`.
        if ((count - kRevokeHeader) / rec > kMaxRevokes - curRevokes.size() - revoked.size())
          fs.fault("journal holds more than " + std::to_string(kMaxRevokes) + " revoke records");
        for (uint32_t off = kRevokeHeader; off + rec <= count; off += rec)
          curRevokes.push_back(wide ? uint64_t(be32At(b.data() + off)) << 32 | be32At(b.data() + off + 4)
                                    : be32At(b.data() + off));
        pos = next(pos);
      } else if (btype == kCommit) {
        if (csum && !blockCsumOk(b, kCommitChecksumOffset)) {
          stop = "commit block " + std::to_string(pos) + " of transaction " + std::to_string(seq) +
                 " has a bad checksum";
          break;
        }
        for (uint64_t r : curRevokes) {
          auto [it, fresh] = revoked.emplace(r, seq);
          // Keeps the newest revoke of a block. The comparison takes the difference as signed, so
          // 0xFFFFFFFF counts as earlier than 0 when ids wrap.
          if (!fresh && seqNotAfter(it->second, seq)) it->second = seq;
        }
        curRevokes.clear();
        // Only here does a transaction count. One still open when the scan ends stays in `cur` and
        // is dropped with its revokes.
        done.push_back(std::move(cur));
        ++seq;
        cur = Transaction{seq, {}};
        pos = next(pos);
      } else {
        break;
      }
    }

    // Later transactions overwrite earlier copies; a revoke hides the copies of its own and
    // earlier transactions.
    std::vector<uint8_t> data;
    for (const Transaction& t : done) {
      for (const Tag& tag : t.tags) {
        auto r = revoked.find(tag.target);
        // For a block logged in transactions 7, 8 and 9 and revoked in 8, the copies of 7 and 8
        // are skipped and that of 9 is considered.
        if (r != revoked.end() && seqNotAfter(t.seq, r->second)) continue;
        if (tag.target >= g.blockCount) {
          ++badData;
          continue;
        }
        if (csum) {
          j.read(tag.logBlock, data);
          uint8_t seqBe[4] = {uint8_t(t.seq >> 24), uint8_t(t.seq >> 16), uint8_t(t.seq >> 8),
                              uint8_t(t.seq)};
          // Covers the transaction id and then the block as it lies in the journal, before an
          // escaped start is put back. Mixing in the id exposes a stale copy left by another
          // transaction. Version 2 tags keep the low 16 bits.
          uint32_t c = crc32c(crc32c(seed, seqBe, 4), data.data(), bs);
          if ((csum3 ? c : (c & 0xFFFF)) != tag.checksum) {
            ++badData;
            continue;
          }
        }
        copies[tag.target] = {j.physical(tag.logBlock), (tag.flags & TAG_ESCAPE) != 0};
      }
    }
  } catch (const FormatError& e) {
    // A fault found at any point above drops everything gathered, so a half-read journal is not
    // applied.
    fs.warn(std::string(e.what()) + "; the journal cannot be replayed" + asStored);
    return nullptr;
  }
  if (!stop.empty())
    fs.warn(file + ": journal replay stops early: " + stop + "; later changes in the journal are missing");
  if (badData)
    fs.warn(file + ": " + std::to_string(badData) +
            " journal copies with a bad checksum or a block outside the file system were left out");
  if (done.empty()) return nullptr;
  fs.warn(file + ": the file system was not cleanly unmounted; " + std::to_string(done.size()) +
          txWord(done.size()) + " from its journal (" + std::to_string(copies.size()) +
          (copies.size() == 1 ? " block" : " blocks") +
          ") are applied in memory, as a mount would; the image is not changed");
  // From this move until the constructor installs the result, the Reader has no source, so nothing
  // may read through `fs` in between.
  return std::make_unique<JournalOverlay>(std::move(src), bs, std::move(copies));
}

}  // namespace brelvane::ext4
