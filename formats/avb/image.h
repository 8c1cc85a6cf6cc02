#pragma once
// Where a file keeps its vbmeta: a vbmeta image (vbmeta.img, vbmeta_system.img) starts with
// it; a partition image (boot, init_boot, vendor_boot, system...) names it in its footer.
#include <cstdint>
#include <optional>
#include <string>

#include "formats/avb/footer.h"
#include "formats/avb/vbmeta.h"
#include "formats/io/file.h"

namespace brelvane::avb {

struct Located {
  std::optional<Footer> footer;  // when the vbmeta lies in a partition image's footer
  uint64_t offset = 0;           // the vbmeta's place and size in the file
  uint64_t size = 0;
  Vbmeta vbmeta;
};

// Refuses (FormatError naming the file) a file with neither, and a damaged footer or vbmeta.
Located readVbmeta(const ByteSource& src);

// The footer in the last 64 bytes of SRC, when there is one (checked against SRC's size).
std::optional<Footer> readFooter(const ByteSource& src);

// HASH_ALGORITHM (a hash descriptor's "sha256" or "sha512") of SALT and then the first SIZE
// bytes of SRC.
std::string hashImage(const ByteSource& src, uint64_t size, const std::string& hashAlgorithm,
                      const std::string& salt);
Digest::Kind hashKind(const std::string& name, const std::string& hashAlgorithm);

}  // namespace brelvane::avb
