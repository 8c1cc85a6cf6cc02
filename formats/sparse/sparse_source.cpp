/*
 * Opens an image by its first four bytes: a sparse one is expanded on reading, any other is served
 * as it is.
 */
#include "formats/sparse/sparse_source.h"

#include "formats/sparse/sparse_format.h"
#include "formats/sparse/sparse_image.h"

namespace brelvane {

bool isSparseImage(const ByteSource& src) {
  if (src.size() < 4) return false;
  uint32_t magic;
  src.read(0, &magic, 4);
  return magic == sparse::kMagic;
}

std::unique_ptr<ByteSource> openImage(const std::string& path) {
  auto file = std::make_unique<FileSource>(path);
  if (!isSparseImage(*file)) return file;
  // Closes the probe before SparseImage opens the path itself.
  file.reset();
  return std::make_unique<SparseImage>(std::vector<std::string>{path});
}

std::unique_ptr<ByteSource> openImage(const std::vector<std::string>& paths) {
  // Only a single path may be raw; several must all be sparse.
  if (paths.size() == 1) return openImage(paths.front());
  return std::make_unique<SparseImage>(paths);
}

}  // namespace brelvane
