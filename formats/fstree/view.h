#pragma once
// A read-only file system as the extractor sees it: entries by number, folder listings,
// attributes, link targets and where each file's bytes come from. ext4 and EROFS readers
// provide one each, so both extract through the same code.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/fsmeta/metafile.h"
#include "formats/io/error.h"
#include "formats/io/file.h"

namespace brelvane::fstree {

using Report = std::function<void(const std::string&)>;
using Xattrs = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint32_t kTypeMask = 0xF000;
inline constexpr uint32_t kPermMask = 07777;
inline constexpr uint32_t kMaxDepth = fsmeta::kMaxDepth;  // folder levels walked

// One entry (inode), decoded. `detail` is the reader's own form of it.
struct Node {
  uint64_t id = 0;
  uint32_t mode = 0;  // type and permission bits, Linux values
  uint32_t uid = 0, gid = 0, links = 0;
  uint64_t size = 0;
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
  uint32_t atimeNs = 0, mtimeNs = 0, ctimeNs = 0, crtimeNs = 0;
  uint32_t flags = 0;  // flags worth keeping in the metadata file
  uint32_t devMajor = 0, devMinor = 0;
  bool encrypted = false;  // names, contents and link target as stored (fscrypt)
  std::shared_ptr<const void> detail;
};

struct DirItem {
  uint64_t id = 0;
  std::string name;  // raw bytes as stored; "." and ".." are left out
};

// A stretch of a file's data: LENGTH bytes at FILE_OFFSET, either the image's bytes at
// IMAGE_OFFSET or, when BYTES is set, those bytes (decoded data). Gaps between pieces are holes.
struct Piece {
  uint64_t fileOffset = 0, length = 0, imageOffset = 0;
  const uint8_t* bytes = nullptr;
};

class View {
 public:
  virtual ~View() = default;
  virtual const ByteSource& source() const = 0;
  const std::string& name() const { return source().name(); }
  // Bytes the file system claims; a shorter image is reported as truncated.
  virtual uint64_t bytesNeeded() const = 0;
  virtual fsmeta::ImageParams imageParams() const = 0;
  virtual fsmeta::ErofsParams erofsParams() const { return {}; }
  virtual uint64_t rootId() const = 0;
  // Each throws FormatError naming the image and what is wrong.
  virtual Node node(uint64_t id) const = 0;
  // A damaged part of a listing goes to `error` and is skipped where the rest can be read.
  virtual std::vector<DirItem> list(const Node& dir, const Report& error) const = 0;
  virtual Xattrs xattrs(const Node& n) const = 0;
  virtual std::string symlinkTarget(const Node& n) const = 0;
  // The file's pieces in order of file offset, none past its size.
  virtual void forEachPiece(const Node& file, const std::function<void(const Piece&)>& emit) const = 0;
  // True when every piece of the file is a stretch of the image (none decoded), so the
  // pieces can be listed now and copied later, on another thread.
  virtual bool plainData(const Node& file) const {
    (void)file;
    return false;
  }
  // The file's pieces, as forEachPiece lists them, when its decoded bytes were made ahead
  // and stay valid while the returned handle is held, so that another thread can write them
  // later; the pieces listed before a FormatError are those forEachPiece would give before it.
  // Nothing (and nothing listed) when the file is to be read through forEachPiece.
  virtual std::shared_ptr<const void> heldPieces(const Node& file,
                                                 const std::function<void(const Piece&)>& emit) const {
    (void)file, (void)emit;
    return nullptr;
  }
  // The bytes of the file that are data, not holes, without decoding them: a reader that
  // cannot tell cheaply counts the whole size.
  virtual uint64_t dataBytes(const Node& file) const { return file.size; }
  // The most file data an extraction through this view can write, known without reading the
  // tree; nothing where the reader has no sound bound (data that many files may share).
  virtual std::optional<uint64_t> writtenBound() const { return std::nullopt; }
  // Faults that do not stop reading.
  virtual void warn(const std::string& what) const = 0;
  [[noreturn]] void fault(const std::string& what) const { throw FormatError(name() + ": " + what); }
};

}  // namespace brelvane::fstree
