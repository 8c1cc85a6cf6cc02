#include "formats/io/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "formats/io/error.h"

namespace brelvane {

namespace {
std::string sysError() { return std::strerror(errno); }

constexpr uint64_t kMaxKernelCopy = uint64_t(1) << 30;  // per call; the kernel caps it lower
constexpr size_t kCopyBuffer = 8 << 20;

// copy_file_range refusals that mean "not between these files", not a failed copy.
bool kernelCopyUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP;
}
}  // namespace

FileSource::FileSource(const std::string& path) : name_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail(path, "cannot open: " + sysError());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    fail(path, "cannot stat: " + sysError());
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fail(path, "is a folder, not a file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSource::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_, "unexpected end of file reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(name_, "read error at offset " + std::to_string(offset) + ": " + sysError());
    if (n == 0) fail(name_, "unexpected end of file at offset " + std::to_string(offset));
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

MemorySource::MemorySource(std::string name, std::vector<uint8_t> bytes)
    : name_(std::move(name)), bytes_(std::move(bytes)) {}

MemorySource::MemorySource(std::string name, const uint8_t* data, size_t len)
    : name_(std::move(name)), bytes_(data, data + len) {}

void MemorySource::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > bytes_.size())
    fail(name_, "unexpected end of data reading " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset));
  if (len) std::memcpy(buf, bytes_.data() + offset, len);
}

namespace {

// Outputs being written. A tool stopped by a signal (killed, interrupted, its pipe closed)
// removes them on the way out, so an interrupted run never leaves a file that looks finished.
constexpr int kMaxPending = 16;
std::atomic<const char*> g_pending[kMaxPending];

void removePendingAndDie(int sig) {
  for (auto& slot : g_pending)
    if (const char* path = slot.load()) ::unlink(path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watchSignalsOnce() {
  static const bool installed = [] {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
      struct sigaction action {};
      action.sa_handler = removePendingAndDie;
      sigemptyset(&action.sa_mask);
      struct sigaction previous {};
      // A signal the caller chose to ignore stays ignored.
      if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void setPending(const char* path, const char* replaced) {
  for (auto& slot : g_pending) {
    const char* expected = replaced;
    if (slot.compare_exchange_strong(expected, path)) return;
  }
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  watchSignalsOnce();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) fail(path, "cannot create: " + sysError());
  setPending(path_.c_str(), nullptr);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    ::unlink(path_.c_str());
    setPending(nullptr, path_.c_str());
  }
}

void OutputFile::pwrite(uint64_t offset, const void* buf, size_t len) {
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

void OutputFile::write(const void* buf, size_t len) {
  pwrite(pos_, buf, len);
  pos_ += len;
}

void OutputFile::skip(uint64_t len) { pos_ += len; }

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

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

void OutputFile::writeMaybeSparse(const void* buf, size_t len) {
  constexpr size_t kBlock = 4096;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t i = 0;
  while (i < len) {
    size_t n = std::min(kBlock, len - i);
    if (isAllZero(p + i, n))
      skip(n);
    else
      write(p + i, n);
    i += n;
  }
}

void OutputFile::copyFrom(const FileSource& src, uint64_t srcOffset, uint64_t len) {
  copyFromAt(pos_, src, srcOffset, len);
  pos_ += len;
}

void OutputFile::copyFromAt(uint64_t offset, const FileSource& src, uint64_t srcOffset,
                            uint64_t len) {
  uint64_t end;
  if (addOverflows(srcOffset, len, end) || end > src.size())
    fail(src.name(), "unexpected end of file copying " + std::to_string(len) +
                         " bytes at offset " + std::to_string(srcOffset));
  if (addOverflows(offset, len, end) || end > uint64_t(INT64_MAX))
    fail(path_, "copy of " + std::to_string(len) + " bytes to offset " + std::to_string(offset) +
                    " is past the largest file size");
  while (len > 0 && kernelCopy_) {
    auto in = static_cast<loff_t>(srcOffset), out = static_cast<loff_t>(offset);
    ssize_t n = ::copy_file_range(src.fd(), &in, fd_, &out,
                                  static_cast<size_t>(std::min(len, kMaxKernelCopy)), 0);
    if (n > 0) {
      srcOffset += uint64_t(n), offset += uint64_t(n), len -= uint64_t(n);
      continue;
    }
    // 0 is the end of the source, or a file system that copies nothing this way: the
    // buffered path below tells the two apart.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !kernelCopyUnsupported(errno))
      fail(path_, "cannot copy " + src.name() + " (offset " + std::to_string(srcOffset) +
                      ") to offset " + std::to_string(offset) + ": " + sysError());
    kernelCopy_ = false;
  }
  if (len == 0) return;
  if (copyBuf_.empty()) copyBuf_.resize(kCopyBuffer);
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, copyBuf_.size()));
    src.read(srcOffset, copyBuf_.data(), n);
    pwrite(offset, copyBuf_.data(), n);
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
  if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < pos_) setSize(pos_);
  setPending(nullptr, path_.c_str());  // complete now: a signal from here on leaves it
  if (::close(fd_) != 0) {
    fd_ = -1;
    fail(path_, "close failed: " + sysError());
  }
  fd_ = -1;
  committed_ = true;
}

}  // namespace brelvane
