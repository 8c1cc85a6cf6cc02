/*
 * Turns the three feature words of an ext4 superblock into one line of names separated by spaces.
 * A single table drives two passes: the first prints the names of the set bits and collects, for
 * each word, the bits the table knows; the second prints the set bits left over as numbered
 * unknowns. Adding a row is therefore enough to give a new flag its name.
 */
#include "formats/ext4/layout_features.h"

#include "formats/ext4/layout.h"

namespace brelvane::ext4 {

std::string featureNames(uint32_t compat, uint32_t incompat, uint32_t roCompat) {
  struct Name {
    // Index into sets, known and kSetNames: 0 is compat, 1 incompat, 2 ro_compat. A row with
    // another value would index past those arrays.
    int set;
    uint32_t bit;
    const char* name;
  };
  // Row order is output order, so the known names come out grouped by feature word.
  static const Name names[] = {
      {0, COMPAT_DIR_PREALLOC, "dir_prealloc"},
      {0, COMPAT_IMAGIC_INODES, "imagic_inodes"},
      {0, COMPAT_HAS_JOURNAL, "has_journal"},
      {0, COMPAT_EXT_ATTR, "ext_attr"},
      {0, COMPAT_RESIZE_INODE, "resize_inode"},
      {0, COMPAT_DIR_INDEX, "dir_index"},
      {0, COMPAT_LAZY_BG, "lazy_bg"},
      {0, COMPAT_EXCLUDE_INODE, "exclude_inode"},
      {0, COMPAT_EXCLUDE_BITMAP, "exclude_bitmap"},
      {0, COMPAT_SPARSE_SUPER2, "sparse_super2"},
      {0, COMPAT_FAST_COMMIT, "fast_commit"},
      {0, COMPAT_STABLE_INODES, "stable_inodes"},
      {0, COMPAT_ORPHAN_FILE, "orphan_file"},
      {1, INCOMPAT_COMPRESSION, "compression"},
      {1, INCOMPAT_FILETYPE, "filetype"},
      {1, INCOMPAT_RECOVER, "needs_recovery"},
      {1, INCOMPAT_JOURNAL_DEV, "journal_dev"},
      {1, INCOMPAT_META_BG, "meta_bg"},
      {1, INCOMPAT_EXTENTS, "extent"},
      {1, INCOMPAT_64BIT, "64bit"},
      {1, INCOMPAT_MMP, "mmp"},
      {1, INCOMPAT_FLEX_BG, "flex_bg"},
      {1, INCOMPAT_EA_INODE, "ea_inode"},
      {1, INCOMPAT_DIRDATA, "dirdata"},
      {1, INCOMPAT_CSUM_SEED, "metadata_csum_seed"},
      {1, INCOMPAT_LARGEDIR, "large_dir"},
      {1, INCOMPAT_INLINE_DATA, "inline_data"},
      {1, INCOMPAT_ENCRYPT, "encrypt"},
      {1, INCOMPAT_CASEFOLD, "casefold"},
      {2, RO_COMPAT_SPARSE_SUPER, "sparse_super"},
      {2, RO_COMPAT_LARGE_FILE, "large_file"},
      {2, RO_COMPAT_BTREE_DIR, "btree_dir"},
      {2, RO_COMPAT_HUGE_FILE, "huge_file"},
      {2, RO_COMPAT_GDT_CSUM, "uninit_bg"},
      {2, RO_COMPAT_DIR_NLINK, "dir_nlink"},
      {2, RO_COMPAT_EXTRA_ISIZE, "extra_isize"},
      {2, RO_COMPAT_HAS_SNAPSHOT, "snapshot"},
      {2, RO_COMPAT_QUOTA, "quota"},
      {2, RO_COMPAT_BIGALLOC, "bigalloc"},
      {2, RO_COMPAT_METADATA_CSUM, "metadata_csum"},
      {2, RO_COMPAT_REPLICA, "replica"},
      {2, RO_COMPAT_READONLY, "read-only"},
      {2, RO_COMPAT_PROJECT, "project"},
      {2, RO_COMPAT_SHARED_BLOCKS, "shared_blocks"},
      {2, RO_COMPAT_VERITY, "verity"},
      {2, RO_COMPAT_ORPHAN_PRESENT, "orphan_present"},
  };
  const uint32_t sets[3] = {compat, incompat, roCompat};
  uint32_t known[3] = {0, 0, 0};
  std::string out;
  for (const Name& n : names) {
    // Collected over the whole table before the second pass runs; testing for unknown bits inside
    // this loop would report flags whose rows come later.
    known[n.set] |= n.bit;
    if (sets[n.set] & n.bit) {
      if (!out.empty()) out += ' ';
      out += n.name;
    }
  }
  static const char* kSetNames[3] = {"compat", "incompat", "ro_compat"};
  // Set bits without a row are named by position, so none is dropped: bit 20 of incompat, when no
  // row has it, becomes "unknown_incompat_20".
  for (int s = 0; s < 3; ++s)
    for (int b = 0; b < 32; ++b)
      if ((sets[s] & ~known[s]) & (1u << b)) {
        if (!out.empty()) out += ' ';
        out += std::string("unknown_") + kSetNames[s] + "_" + std::to_string(b);
      }
  return out;
}

}  // namespace brelvane::ext4
