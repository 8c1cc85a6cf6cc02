#pragma once
// An A/B OTA payload: the header ("CrAU", version 2), the manifest, the metadata signature
// and the data blobs, read from a payload.bin or in place from the OTA zip that stores one.
#include <cstdint>
#include <memory>
#include <string>

#include "formats/io/file.h"
#include "formats/payload/manifest.h"

namespace brelvane::payload {

constexpr uint64_t kHeaderBytes = 24;
constexpr uint64_t kMaxMetadataSignatureBytes = 1 << 20;

class Payload {
 public:
  // PATH is a payload.bin or an OTA zip holding a stored payload.bin.
  static Payload open(const std::string& path);
  // The payload at [OFFSET, OFFSET+SIZE) of SOURCE.
  Payload(std::shared_ptr<const ByteSource> source, uint64_t offset, uint64_t size);

  const std::string& label() const { return source_->name(); }
  const Manifest& manifest() const { return manifest_; }
  bool inZip() const { return inZip_; }
  uint64_t size() const { return size_; }
  uint64_t metadataBytes() const {
    return kHeaderBytes + manifestBytes_;
  }  // what the metadata signature signs
  uint64_t metadataSignatureBytes() const { return metadataSignatureBytes_; }
  uint64_t dataStart() const { return metadataBytes() + metadataSignatureBytes_; }
  uint64_t dataBytes() const { return size_ - dataStart(); }

  // Bytes of the payload itself, from its first byte.
  void read(uint64_t offset, void* buf, size_t len) const;
  // Bytes of the data blobs, at an operation's data offset.
  void readData(uint64_t dataOffset, void* buf, size_t len) const {
    read(dataStart() + dataOffset, buf, len);
  }

 private:
  std::shared_ptr<const ByteSource> source_;
  uint64_t offset_ = 0, size_ = 0;
  uint64_t manifestBytes_ = 0, metadataSignatureBytes_ = 0;
  bool inZip_ = false;
  Manifest manifest_;
};

}  // namespace brelvane::payload
