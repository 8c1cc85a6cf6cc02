/*
 * Gives unpacking and repacking their access to part files and to the page-aligned image body.
 * PartFolder resolves names beneath one held folder descriptor and reports a missing part as an
 * empty result, while a wrong or excessive size is an error. On unpacking, one pass over the image
 * both hashes the body and copies the tail; on repacking, BodyWriter hashes what it writes,
 * padding included, so that two bodies can be compared by digest alone.
 */
#include "formats/bootimg/parts_io.h"

#include <cstring>

#include "formats/avb/footer.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/header.h"
#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::bootimg {

namespace {

constexpr uint64_t kMaxTextBytes = 64ull << 20;  // bootimg.txt, ramdisk.meta

}  // namespace

std::string readPart(const ByteSource& src, uint64_t offset, uint64_t size) {
  std::string s(size, '\0');
  if (size) src.read(offset, s.data(), size);
  return s;
}

// An empty path means the current folder, which has to be opened as ".".
PartFolder::PartFolder(const fs::path& dir) : dir_(dir), fd_(openFolder(dir.empty() ? "." : dir.string())) {}

std::unique_ptr<FileSource> PartFolder::open(const std::string& name) const {
  const std::string label = (dir_ / name).string();
  Fd fd = openInputBeneath(fd_.get(), name, label);
  if (!fd.valid()) return nullptr;
  return std::make_unique<FileSource>(std::move(fd), label);
}

std::optional<PartBytes> PartFolder::part(const std::string& name) const {
  std::shared_ptr<const FileSource> src = open(name);
  if (!src) return std::nullopt;
  // The limit is one byte below 4 GiB, so a file of exactly 4294967296 bytes is refused.
  if (src->size() > kMaxPartBytes) fail(src->name(), "too large for a boot image part (4 GiB)");
  return PartBytes(std::shared_ptr<const ByteSource>(std::move(src)));
}

std::optional<std::string> PartFolder::readExactly(const std::string& name, uint64_t size) const {
  auto src = open(name);
  if (!src) return std::nullopt;
  if (src->size() != size) fail(src->name(), "must be " + std::to_string(size) + " bytes");
  std::string bytes = readPart(*src, 0, size);
  // The size was compared before the read; this second check covers a change made while reading.
  src->requireUnchanged();
  return bytes;
}

std::optional<std::string> PartFolder::readText(const std::string& name, const char* what) const {
  const std::string label = (dir_ / name).string();
  Fd fd = openInputBeneath(fd_.get(), name, label);
  if (!fd.valid()) return std::nullopt;
  return readSmallFile(fd, label, what, kMaxTextBytes);
}

bool isVendorRamdiskPart(std::string name) {
  for (const char* suffix : {".packed", ".meta"}) {
    size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      name.resize(name.size() - n);
      break;
    }
  }
  const std::string stem = "vendor_ramdisk";
  if (name == stem) return true;
  if (name.rfind(stem + "_", 0) != 0 || name.size() == stem.size() + 1) return false;
  return name.find_first_not_of("0123456789", stem.size() + 1) == std::string::npos;
}

// The fixed names are returned whether or not they exist, so callers that move files must test for
// presence. Vendor ramdisks come from the directory listing, and a folder that cannot be opened
// adds none.
std::vector<fs::path> partEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const char* name :
       {part::kDescription, part::kKernel, part::kKernelMtk, part::kRamdisk, part::kRamdiskMtk,
        part::kRamdiskDir, part::kRamdiskMeta, part::kSecond, part::kRecoveryDtbo, part::kDtb, part::kQcdt,
        part::kSignature, part::kBootconfig, part::kTail})
    entries.push_back(dir / name);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (isVendorRamdiskPart(e.path().filename().string())) entries.push_back(e.path());
  return entries;
}

std::string unpackTail(PartWriter& w, const ByteSource& src, uint64_t end, const Say& say) {
  Digest body(Digest::Kind::Sha256);
  OutputFile& tail = w.open(part::kTail);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t pos = 0; pos < src.size();) {
    // A read stops at `end`, so no block mixes body and tail. With `end` at 1.5 MiB in a 4 MiB
    // source the reads are 1, 0.5, 1, 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), (pos < end ? end : src.size()) - pos));
    src.read(pos, buf.data(), n);
    if (pos < end)
      body.update(buf.data(), n);
    else
      tail.writeMaybeSparse(buf.data(), n);
    pos += n;
  }
  tail.setSize(src.size() - end);
  say(std::to_string(src.size() - end) + " bytes after the parts -> " + part::kTail);
  // A shorter tail cannot hold a footer, and reading one anyway would take in body bytes.
  if (src.size() - end >= avb::kFooterSize) {
    uint8_t last[avb::kFooterSize];
    src.read(src.size() - avb::kFooterSize, last, sizeof last);
    if (auto footer = avb::parseFooter(last)) say(avb::describeFooter(*footer));
  }
  return body.finishHex();
}

BodyWriter::BodyWriter(OutputFile& out, uint32_t page, Digest* also) : out_(out), page_(page), also_(also) {}

// The borrowed bytes are used up before this returns, so a temporary string may be passed.
void BodyWriter::part(const std::string& bytes) { part(PartBytes::borrow(bytes)); }

void BodyWriter::part(const PartBytes& bytes) {
  bytes.each([&](const void* p, size_t n) { put(static_cast<const char*>(p), n); });
  // With 4096-byte pages and the output at 5000, 3192 zeros follow. At a page boundary nothing is
  // added, so an empty part there takes no space.
  std::string pad(static_cast<size_t>(alignUp(out_.position(), page_) - out_.position()), '\0');
  put(pad.data(), pad.size());
}

// Ends the running hash, so call it after the last part; matches() does the same when it has a
// digest to compare with.
std::string BodyWriter::digest() { return sha256_.finishHex(); }

void BodyWriter::put(const char* p, size_t n) {
  out_.write(p, n);
  sha256_.update(p, n);
  if (also_) also_->update(p, n);
}

}  // namespace brelvane::bootimg
