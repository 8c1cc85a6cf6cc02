#include "formats/fstree/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/io/error.h"
#include "formats/io/pending.h"

namespace brelvane::fstree {

namespace {

constexpr size_t kCopyChunk = 8u << 20;

// Read once, before any thread starts: umask() cannot be read without setting it.
const mode_t kUmask = [] {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}();

}  // namespace

void applyOwnerMode(int fd, const Attrs& a, uint32_t userBits, bool root) {
  if (root) {
    if (::fchown(fd, a.uid, a.gid) != 0) { /* an unusual output file system; the mode still applies */
    }
    ::fchmod(fd, a.mode);
  } else {
    ::fchmod(fd, a.mode | userBits);
  }
}

void applyTimes(int fd, const Attrs& a) {
  timespec ts[2] = {{time_t(a.atime), long(a.atimeNs)}, {time_t(a.mtime), long(a.mtimeNs)}};
  ::futimens(fd, ts);
}

Outcome FileWriter::write(int dir, const std::string& name, const std::string& rel, uint64_t size,
                          const Attrs& a, const std::function<void(int fd)>& fill) {
  // A file gets its mode when made where the umask leaves it whole and no set-id or sticky
  // bit (which a change of owner clears) is asked for; else it is made private and changed.
  const uint32_t mode = root_ ? a.mode : a.mode | S_IRUSR | S_IWUSR;
  const bool modeNow = (mode & ~0777u) == 0 && (mode & kUmask) == 0;
  Fd out;
  try {
    out = tree_.file(dir, name, modeNow ? mode : 0600, outPath(rel));
  } catch (const FormatError& ex) {
    return {Outcome::Kind::NotCreated, ex.what()};
  }
  // Stopped by a signal or a fault, the extraction leaves no cut file behind.
  PendingRemoval pending(dir, name);
  std::string fault;
  try {
    fileEnd_ = 0;
    fill(out.get());
    // The new file is as long as its furthest written byte: only a hole at the end (or data
    // past the size) needs the size set.
    if (fileEnd_ != size && ::ftruncate(out.get(), off_t(size)) != 0)
      fail(outPath(rel), "cannot set the size: " + sysError(errno));
  } catch (const FormatError& ex) {
    fault = ex.what();
  } catch (...) {
    ::unlinkat(dir, name.c_str(), 0);
    throw;
  }
  if (!fault.empty()) {
    ::unlinkat(dir, name.c_str(), 0);
    return {Outcome::Kind::Faulted, fault};
  }
  if (root_ &&
      ::fchown(out.get(), a.uid, a.gid) != 0) { /* an unusual output file system; the mode still applies */
  }
  if (!modeNow) ::fchmod(out.get(), mode);
  applyTimes(out.get(), a);
  return {};
}

void FileWriter::put(int fd, const Piece& p, const std::string& rel) {
  if (p.bytes)
    writeAll(fd, reinterpret_cast<const char*>(p.bytes), p.length, p.fileOffset, rel);
  else
    copyBytes(fd, p.imageOffset, p.fileOffset, p.length, rel);
}

void FileWriter::putAll(int fd, const std::vector<Piece>& pieces, const std::string& rel) {
  for (const Piece& p : pieces) put(fd, p, rel);
}

void FileWriter::writeAll(int fd, const char* p, size_t len, uint64_t off, const std::string& rel) {
  if (len > 0) fileEnd_ = std::max(fileEnd_, off + len);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(outPath(rel), "write error: " + sysError(errno));
    p += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
}

// Moves LEN bytes of the image at SRC to DST in FD, piece by piece as the image holds
// them: data inside the kernel where the file systems allow it, else through a buffer;
// zero stretches stay holes in the new file.
void FileWriter::copyBytes(int fd, uint64_t src, uint64_t dst, uint64_t len, const std::string& rel) {
  fs_.source().forEachPiece(src, len, [&](const SourcePiece& p) {
    const uint64_t to = dst + (p.offset - src);
    switch (p.kind) {
      case SourcePiece::Kind::Data:
        return copyFrom(*p.source, p.source->fd(), p.at, fd, to, p.length, rel);
      case SourcePiece::Kind::Memory:
        return writeAll(fd, reinterpret_cast<const char*>(p.bytes), size_t(p.length), to, rel);
      case SourcePiece::Kind::Fill:
        // A hole of a raw image file may be a file's zero blocks: they stay data.
        if (p.fill || p.source) writePattern(fd, p.fill, p.offset, to, p.length, rel);
        return;
      case SourcePiece::Kind::Hole:
        return;
    }
  });
}

void FileWriter::copyFrom(const ByteSource& from, int fromFd, uint64_t src, int fd, uint64_t dst,
                          uint64_t len, const std::string& rel) {
  while (len > 0 && copyRange_ && fromFd >= 0) {
    loff_t in = loff_t(src), out = loff_t(dst);
    ssize_t n = ::copy_file_range(fromFd, &in, fd, &out, size_t(std::min<uint64_t>(len, kCopyChunk)), 0);
    if (n > 0) {
      src += uint64_t(n), dst += uint64_t(n), len -= uint64_t(n);
      fileEnd_ = std::max(fileEnd_, dst);
      continue;
    }
    if (n == 0) fs_.fault("unexpected end of image at offset " + std::to_string(src));
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      copyRange_ = false;
      break;
    }
    fail(outPath(rel), "write error: " + sysError(errno));
  }
  if (len > 0 && buf_.empty()) buf_.resize(kCopyChunk);
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, buf_.size()));
    from.read(src, buf_.data(), n);
    writeAll(fd, buf_.data(), n, dst, rel);
    src += n, dst += n, len -= n;
  }
}

// A fill chunk's 4-byte pattern, which repeats from image offsets that are multiples of 4.
void FileWriter::writePattern(int fd, uint32_t fill, uint64_t src, uint64_t dst, uint64_t len,
                              const std::string& rel) {
  if (buf_.empty()) buf_.resize(kCopyChunk);
  uint8_t pat[4];
  std::memcpy(pat, &fill, 4);
  for (size_t k = 0; k < buf_.size(); ++k) buf_[k] = char(pat[(src + k) & 3]);
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, buf_.size()));
    writeAll(fd, buf_.data(), n, dst, rel);
    dst += n, len -= n;
  }
}

}  // namespace brelvane::fstree
