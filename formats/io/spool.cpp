/*
 * Holds bytes in a string until a put would take it past kMemoryBytes, then moves them to an
 * unnamed file and appends there from then on. Whether file_ is valid tells which of the two
 * stores is in use, and size_ is both the total length and the next write offset. Reads check
 * their range against size_ and change no member.
 */
#include "formats/io/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "formats/io/error.h"

namespace brelvane {

namespace {

// An unnamed file in FOLDER; where the file system cannot make one, a named one removed
// at once.
Fd anonymousFile(const std::string& folder, const std::string& label) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  // These errors are taken to mean that O_TMPFILE is not supported here (an old kernel answers
  // EISDIR), so the named way is tried; others, such as a full disk, are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    fail(label, "cannot make a temporary file in " + folder + ": " + sysError());
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) fail(label, "cannot open " + folder + " for a temporary file: " + sysError());
  static std::atomic<unsigned> counter{0};
  while (true) {
    const std::string name =
        ".brelvane-temporary-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL makes a taken name fail with EEXIST, and the loop then tries the next counter value.
    fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) fail(label, "cannot make a temporary file in " + folder + ": " + sysError());
    ::unlinkat(dir.get(), name.c_str(), 0);
    return Fd(fd);
  }
}

}  // namespace

Spool::Spool(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}

void Spool::spill() {
  // file_ must be set first: the put below then writes to the file instead of spilling again, and
  // with size_ back at 0 it stores the held bytes from offset 0 and counts them once.
  file_ = anonymousFile(folder_.empty() ? "." : folder_, name_);
  std::string held;
  held.swap(memory_);
  size_ = 0;
  put(held.data(), held.size());
}

void Spool::put(const void* p, size_t n) {
  // Exactly 4 MiB still stays in memory; one byte more spills.
  if (!file_.valid() && memory_.size() + n > kMemoryBytes) spill();
  if (!file_.valid()) {
    memory_.append(static_cast<const char*>(p), n);
    size_ += n;
    return;
  }
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::pwrite(file_.get(), b, n, static_cast<off_t>(size_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(name_, "cannot write the temporary copy in " + folder_ + ": " + sysError());
    b += w;
    n -= static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
}

void Spool::forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_,
         "reading " + std::to_string(len) + " bytes at offset " + std::to_string(offset) + " past its end");
  SourcePiece p;
  p.offset = offset, p.length = len;
  if (file_.valid()) {
    p.kind = SourcePiece::Kind::Data;
    p.source = this, p.at = offset;
  } else {
    p.kind = SourcePiece::Kind::Memory;
    // This points into memory_, whose buffer a later put may move or give up, so the piece must be
    // used before then.
    p.bytes = reinterpret_cast<const uint8_t*>(memory_.data()) + offset;
  }
  if (len) visit(p);
}

void Spool::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  if (addOverflows(offset, len, end) || end > size_)
    fail(name_,
         "reading " + std::to_string(len) + " bytes at offset " + std::to_string(offset) + " past its end");
  if (!file_.valid()) {
    if (len) std::memcpy(buf, memory_.data() + offset, len);
    return;
  }
  auto* b = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t r = ::pread(file_.get(), b, len, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail(name_, "cannot read the temporary copy back: " + (r < 0 ? sysError() : "it was cut"));
    b += r;
    len -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
}

}  // namespace brelvane
