#pragma once
// Reading images that may be Android sparse: the expanded raw image as a ByteSource.
#include <memory>
#include <string>
#include <vector>

#include "formats/io/file.h"

namespace brelvane {

// True when the source starts with the sparse magic 0xed26ff3a.
bool isSparseImage(const ByteSource& src);

// Opens PATH: a sparse image (fully validated) becomes a random-access ByteSource of the
// expanded raw image, served from an in-memory chunk index; a raw image opens as a FileSource.
std::unique_ptr<ByteSource> openImage(const std::string& path);

// Several sparse pieces of one image, in order; a later piece's data overrides earlier ones
// where they overlap and its don't-care blocks keep what the earlier pieces hold.
std::unique_ptr<ByteSource> openImage(const std::vector<std::string>& paths);

}  // namespace brelvane
