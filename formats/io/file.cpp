/*
 * Reads input from a file or from memory, and writes output files that vanish unless they are
 * committed. Both sources check a range against their size before giving out bytes, and can
 * describe it as pieces so that a copy need not read holes. An output is made fresh and locked;
 * its first kHeldBytes stay in memory while the rest goes to disk, and commit() writes that head
 * last and renames the file if it had a temporary name. Sequential calls move pos_, while those
 * given an output offset leave it alone.
 */
#include "formats/io/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "formats/io/error.h"
#include "formats/io/open.h"
#include "formats/io/space.h"

namespace brelvane {

namespace {
namespace fs = std::filesystem;

constexpr uint64_t kMaxKernelCopy = uint64_t(1) << 30;  // per call; the kernel caps it lower
constexpr size_t kCopyBuffer = 8 << 20;

// copy_file_range refusals that mean "not between these files", not a failed copy.
bool kernelCopyUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP;
}
}  // namespace

FileSource::FileSource(const std::string& path) : FileSource(openInput(path), path) {}

// Owns the descriptor from release() on. A constructor that throws runs no destructor, so the
// failure path closes it by hand.
FileSource::FileSource(Fd fd, const std::string& name) : name_(name), fd_(fd.release()) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    fail(name, "cannot stat: " + sysError());
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // A file without holes (most are) needs no hole search per piece.
  const off_t hole = ::lseek(fd_, 0, SEEK_HOLE);
  // The end of a file counts as a hole, so a search that first stops at size_ found none inside. A
  // failed search is taken the same way.
  holeFree_ = hole < 0 || uint64_t(hole) >= size_;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSource::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  // The overflow test comes first: an offset near 2^64 could otherwise wrap round to an end that
  // looks in range. Ending exactly at size_ is allowed.
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_, "unexpected end of file reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(name_, "read error at offset " + std::to_string(offset) + ": " + sysError());
    // The range was checked against size_, so an early end suggests that the file shrank.
    // requireUnchanged() throws the more telling message if the size differs; otherwise the plain
    // one follows.
    if (n == 0) {
      requireUnchanged();
      fail(name_, "unexpected end of file at offset " + std::to_string(offset));
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void FileSource::forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_, "unexpected end of file reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  // Hands out everything from offset up to TO as one piece and moves offset there, so the loop
  // below only has to decide where each piece ends.
  auto emit = [&](SourcePiece::Kind kind, uint64_t to) {
    SourcePiece p;
    p.kind = kind;
    p.offset = offset, p.length = to - offset;
    p.source = this, p.at = offset;
    visit(p);
    offset = to;
  };
  // The test of len keeps an empty range from giving an empty piece.
  if (holeFree_ && len) return emit(SourcePiece::Kind::Data, end);
  // For a range of 0 to 16384 in a file of that size whose only data is at 8192 to 12288, this
  // gives Fill to 8192, Data to 12288, then ENXIO (no data up to the end of the file) and Fill to
  // 16384.
  while (offset < end) {
    // A file system that cannot tell holes from data has it all data.
    off_t data = ::lseek(fd_, off_t(offset), SEEK_DATA);
    if (data < 0) return emit(errno == ENXIO ? SourcePiece::Kind::Fill : SourcePiece::Kind::Data, end);
    // The next data may lie past the range, hence the cut at end; the check after it then stops
    // the search.
    if (uint64_t(data) > offset) emit(SourcePiece::Kind::Fill, std::min<uint64_t>(uint64_t(data), end));
    if (offset >= end) return;
    off_t hole = ::lseek(fd_, off_t(offset), SEEK_HOLE);
    // The lower bound moves offset on by at least one byte, so the loop ends even if the file
    // changes between the two searches. As offset is below end, the bounds stay in order.
    emit(SourcePiece::Kind::Data, hole < 0 ? end : std::clamp<uint64_t>(uint64_t(hole), offset + 1, end));
  }
}

void FileSource::requireUnchanged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(name_, "cannot stat: " + sysError());
  if (uint64_t(st.st_size) != size_)
    fail(name_, "changed size while it was read (" + std::to_string(size_) + " bytes when opened, now " +
                    std::to_string(st.st_size) + ")");
}

MemorySource::MemorySource(std::string name, std::vector<uint8_t> bytes)
    : name_(std::move(name)), bytes_(std::move(bytes)) {}

// Copies the bytes, so DATA need not outlive the call.
MemorySource::MemorySource(std::string name, const uint8_t* data, size_t len)
    : name_(std::move(name)), bytes_(data, data + len) {}

void MemorySource::forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > bytes_.size())
    fail(name_, "unexpected end of data reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  SourcePiece p;
  p.kind = SourcePiece::Kind::Memory;
  p.offset = offset, p.length = len;
  // Points into bytes_, so a visitor that keeps the piece must not use it after this source is
  // gone.
  p.bytes = bytes_.data() + offset;
  if (len) visit(p);
}

void MemorySource::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > bytes_.size())
    fail(name_, "unexpected end of data reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  // An empty vector may have a null data(), which memcpy must not be given even for no bytes.
  if (len) std::memcpy(buf, bytes_.data() + offset, len);
}

namespace {

// Makes a new regular file NAME in DIR for writing, locked against a second run. Whatever
// was there (a stale output, a link, a FIFO) is removed first, unless another run holds it.
int createFresh(int dir, const std::string& name, const std::string& label) {
  const std::string busy = "is being written by another run; wait for it to finish";
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) fail(label, "is a folder; a file cannot be written in its place");
    // A run keeps its lock on the output until it closes it, so a refused lock means the file is
    // still being written. Other failures to open or lock do not stop the replacement. O_NONBLOCK
    // keeps the open from hanging should a FIFO have taken the name since the stat.
    if (S_ISREG(st.st_mode)) {
      Fd old(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (old.valid() && ::flock(old.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        fail(label, busy);
    }
    // ENOENT is no failure: the name went away by itself after the stat.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      fail(label, "cannot replace: " + sysError());
  }
  // O_EXCL decides between two runs that both get this far: one makes the name, and the other gets
  // EEXIST and reports it as busy.
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(label, errno == EEXIST ? busy : "cannot create: " + sysError());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fail(label, busy);
  }
  return fd;
}

// Device and inode number together identify a file. A symlink at NAME is compared as itself, not
// as its target.
bool sameInode(int dir, const std::string& name, int fd) {
  struct stat a {
  }, b{};
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, Publish publish) : path_(path) {
  fs::path p(path);
  name_ = p.filename().string();
  // A path that ends in a slash, such as "out/", has an empty file name.
  if (name_.empty() || name_ == "." || name_ == "..") fail(path, "is not a file name");
  // The folder stays open so that making, renaming and removing the file all act in the same
  // folder, even if its path changes meanwhile.
  dir_ = Fd(::open(p.has_parent_path() ? p.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) fail(path, "cannot open the folder it goes in: " + sysError());
  writeName_ = name_;
  if (publish == Publish::OnCommit) {
    struct stat st {};
    // Checked now because the rename in commit() would fail on a folder only after all the data
    // was written.
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      fail(path, "is a folder; a file cannot be written in its place");
    writeName_ += kIncompleteSuffix;
  }
  const std::string label = publish == Publish::OnCommit ? path + kIncompleteSuffix : path;
  watchSignals();
  fd_ = createFresh(dir_.get(), writeName_, label);
  // The destructor does not run when the constructor throws, so the new file is removed and closed
  // here.
  try {
    pending_ = std::make_unique<PendingRemoval>(dir_.get(), writeName_);
  } catch (...) {
    ::unlinkat(dir_.get(), writeName_.c_str(), 0);
    ::close(fd_);
    throw;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    // Remove only the file this run made: another run may have replaced the name since.
    if (!committed_ && sameInode(dir_.get(), writeName_, fd_)) ::unlinkat(dir_.get(), writeName_.c_str(), 0);
    ::close(fd_);
  }
}

// Goes straight to the file, past the held head. A write may take fewer bytes than asked, so the
// loop carries on with the rest; a return of 0 is an error, or it could loop forever.
void OutputFile::writeOut(uint64_t offset, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(path_, "write error at offset " + std::to_string(offset) + ": " + sysError());
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void OutputFile::pwrite(uint64_t offset, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  // Splits a write at kHeldBytes: 300 bytes starting 100 below it put 100 in head_ and 200 in the
  // file. headEnd_ keeps the furthest held byte for commit().
  if (offset < kHeldBytes && len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kHeldBytes - offset));
    std::memcpy(head_ + offset, p, n);
    headEnd_ = std::max(headEnd_, static_cast<size_t>(offset) + n);
    p += n, len -= n, offset += n;
  }
  if (len > 0) writeOut(offset, p, len);
}

void OutputFile::readBack(uint64_t offset, void* buf, size_t len) const {
  auto* p = static_cast<uint8_t*>(buf);
  // Until commit() the head is current only in memory, so that part must not come from the file.
  if (offset < kHeldBytes && len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kHeldBytes - offset));
    std::memcpy(p, head_ + offset, n);
    p += n, len -= n, offset += n;
  }
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path_, "read error at offset " + std::to_string(offset) + ": " + sysError());
    if (n == 0) {  // past the end: what setSize left there reads as zeros
      std::memset(p, 0, len);
      return;
    }
    p += n, len -= size_t(n), offset += uint64_t(n);
  }
}

void OutputFile::write(const void* buf, size_t len) {
  pwrite(pos_, buf, len);
  pos_ += len;
}

// Writes nothing: what is passed over stays a hole unless something else fills it, and commit()
// lengthens a file that ends this way.
void OutputFile::skip(uint64_t len) { pos_ += len; }

// Does nothing, without an error, when PATH is missing, a link, not a regular file or locked by
// another run.
void removeStaleOutput(const std::string& path) {
  Fd old(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (old.valid() && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::flock(old.get(), LOCK_EX | LOCK_NB) == 0)
    ::unlink(path.c_str());
}

void OutputFile::requireSpace(uint64_t bytes) const {
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) != 0) return;  // a file system that cannot tell is not refused on a guess
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 are 4096000 bytes.
  requireFreeSpace(path_, bytes, uint64_t(vfs.f_bavail) * vfs.f_frsize);
}

// Tests eight bytes at a time, using memcpy since BUF may have any alignment, then the last len %
// 8 singly. An empty buffer counts as zero.
bool isAllZero(const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (v) return false;
  }
  for (; i < len; ++i)
    if (p[i]) return false;
  return true;
}

// Blocks are counted from the start of BUF, not of the file. Of 10000 bytes with only the first
// 4096 zero, it skips 4096 and writes 5904 in one call. Zero blocks are not written, so older data
// at those offsets would stay.
void OutputFile::writeMaybeSparse(const void* buf, size_t len) {
  constexpr size_t kBlock = 4096;
  const auto* p = static_cast<const uint8_t*>(buf);
  auto zero = [&](size_t at) { return isAllZero(p + at, std::min(kBlock, len - at)); };
  size_t i = 0;
  while (i < len) {  // one call for each run of data or of zero blocks
    const bool z = zero(i);
    size_t j = std::min(len, i + kBlock);
    while (j < len && zero(j) == z) j = std::min(len, j + kBlock);
    if (z)
      skip(j - i);
    else
      write(p + i, j - i);
    i = j;
  }
}

void OutputFile::copyFrom(const ByteSource& src, uint64_t srcOffset, uint64_t len) {
  copyFromAt(pos_, src, srcOffset, len);
  pos_ += len;
}

void OutputFile::copyFromAt(uint64_t offset, const ByteSource& src, uint64_t srcOffset, uint64_t len) {
  uint64_t end;
  if (addOverflows(srcOffset, len, end) || end > src.size())
    fail(src.name(), "unexpected end of file copying " + std::to_string(len) + " bytes at offset " +
                         std::to_string(srcOffset));
  // File offsets are signed 64-bit, so the end must fit before the casts below.
  if (addOverflows(offset, len, end) || end > uint64_t(INT64_MAX))
    fail(path_, "copy of " + std::to_string(len) + " bytes to offset " + std::to_string(offset) +
                    " is past the largest file size");
  if (offset < kHeldBytes && len > 0) {  // the held head comes through memory
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kHeldBytes - offset));
    uint8_t part[kHeldBytes];
    src.read(srcOffset, part, n);
    pwrite(offset, part, n);
    srcOffset += n, offset += n, len -= n;
  }
  // The offsets are passed by pointer, so neither descriptor's own position moves. A short copy
  // goes round again for the rest. A source without a descriptor takes the buffered path and
  // leaves kernelCopy_ set for others.
  while (len > 0 && kernelCopy_ && src.fd() >= 0) {
    auto in = static_cast<loff_t>(srcOffset), out = static_cast<loff_t>(offset);
    ssize_t n =
        ::copy_file_range(src.fd(), &in, fd_, &out, static_cast<size_t>(std::min(len, kMaxKernelCopy)), 0);
    if (n > 0) {
      srcOffset += uint64_t(n), offset += uint64_t(n), len -= uint64_t(n);
      continue;
    }
    // 0 is the end of the source, or a file system that copies nothing this way: the
    // buffered path below tells the two apart.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !kernelCopyUnsupported(errno))
      fail(path_, "cannot copy " + src.name() + " (offset " + std::to_string(srcOffset) + ") to offset " +
                      std::to_string(offset) + ": " + sysError());
    // Stays off for this output's later copies too, whatever their source.
    kernelCopy_ = false;
  }
  if (len == 0) return;
  if (copyBuf_.empty()) copyBuf_.resize(kCopyBuffer);
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, copyBuf_.size()));
    src.read(srcOffset, copyBuf_.data(), n);
    // Any held part was dealt with above, so offset is at or past kHeldBytes and writeOut() may be
    // used directly.
    writeOut(offset, copyBuf_.data(), n);
    srcOffset += n, offset += n, len -= n;
  }
}

void OutputFile::setSize(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    fail(path_, "cannot set the size to " + std::to_string(size) + " bytes: " + sysError());
}

void OutputFile::commit() {
  // A file that ends in a hole still needs its full length.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_, "cannot stat: " + sysError());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only ever lengthens: a size set beyond pos_ is kept.
  if (size < pos_) setSize(size = pos_);
  // The head is cut at the file's size: with 512 bytes held and a size of 100, only 100 are
  // written.
  writeOut(0, head_, static_cast<size_t>(std::min<uint64_t>(headEnd_, size)));
  pending_->keep();  // complete now: a signal from here on leaves it
  // Both names are in the same folder, so the rename replaces an older file in one step.
  if (writeName_ != name_ && ::renameat(dir_.get(), writeName_.c_str(), dir_.get(), name_.c_str()) != 0)
    fail(path_, "cannot rename " + writeName_ + " to its name: " + sysError());
  committed_ = true;
  // fd_ is emptied first so that the destructor cannot close the same number again, even when this
  // close reports an error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail(path_, "close failed: " + sysError());
}

}  // namespace brelvane
