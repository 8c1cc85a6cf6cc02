/*
 * Opens an OTA payload, either a whole file or a span inside a zip, and checks its header before
 * parsing the manifest. open() chooses the span, and the constructor loads header and manifest
 * through read(), which turns payload offsets into source offsets. The two header sizes must be
 * set before dataStart() or dataBytes() is used, since both are computed from them.
 */
#include "formats/payload/payload.h"

#include <vector>

#include "formats/io/error.h"
#include "formats/io/open.h"
#include "formats/payload/ota_zip.h"

namespace brelvane::payload {

namespace {

// Big-endian: bytes 01 02 with n = 2 give 0x0102. Beyond n = 8 the leading bytes would be shifted
// out.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Payload Payload::open(const std::string& path) {
  auto file = std::make_shared<FileSource>(openInput(path), path);
  if (looksLikeZip(*file)) {
    ZipSpan span = findStoredEntry(*file, "payload.bin");
    Payload p(file, span.offset, span.size);
    p.inZip_ = true;
    return p;
  }
  // Taken before the call below, where file could already be moved from by the time size() ran.
  uint64_t size = file->size();
  return Payload(std::move(file), 0, size);
}

Payload::Payload(std::shared_ptr<const ByteSource> source, uint64_t offset, uint64_t size)
    : source_(std::move(source)), offset_(offset), size_(size) {
  const std::string& label = source_->name();
  if (size_ < kHeaderBytes)
    fail(label, "is too short for a payload header (" + std::to_string(size_) + " bytes)");
  uint8_t h[kHeaderBytes];
  read(0, h, sizeof h);
  if (std::string(reinterpret_cast<char*>(h), 4) != "CrAU")
    fail(label, "is not an OTA payload (no CrAU magic)");
  const uint64_t version = be(h + 4, 8);
  if (version != 2) fail(label, "payload version " + std::to_string(version) + " is not the A/B version 2");
  manifestBytes_ = be(h + 12, 8);
  metadataSignatureBytes_ = be(h + 20, 4);
  if (manifestBytes_ > kMaxManifestBytes)
    fail(label, "manifest of " + std::to_string(manifestBytes_) + " bytes is larger than " +
                    std::to_string(kMaxManifestBytes));
  if (metadataSignatureBytes_ > kMaxMetadataSignatureBytes)
    fail(label,
         "metadata signature of " + std::to_string(metadataSignatureBytes_) + " bytes is implausibly large");
  // Past this check the subtraction in dataBytes() cannot wrap; equality leaves zero data bytes.
  if (dataStart() > size_)
    fail(label, "is cut short: its manifest and metadata signature need " + std::to_string(dataStart()) +
                    " bytes, the payload has " + std::to_string(size_));
  std::vector<uint8_t> bytes(static_cast<size_t>(manifestBytes_));
  read(kHeaderBytes, bytes.data(), bytes.size());
  manifest_ = parseManifest(label, bytes.data(), bytes.size(), dataBytes());
}

void Payload::read(uint64_t offset, void* buf, size_t len) const {
  uint64_t end;
  // The bound is the payload's, not the file's: inside a zip, a longer read would return bytes
  // that follow the entry.
  if (addOverflows(offset, len, end) || end > size_)
    fail(label(), "payload is cut short: " + std::to_string(len) + " bytes at payload offset " +
                      std::to_string(offset) + " lie past its " + std::to_string(size_) + " bytes");
  source_->read(offset_ + offset, buf, len);
}

}  // namespace brelvane::payload
