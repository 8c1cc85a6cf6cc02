#pragma once
// Bytes made once and read back later, possibly more than once: kept in memory while they
// are few, else in an anonymous file in a given folder (no name, so nothing is left behind
// by a killed run), so that their size never bounds the memory used.
#include <cstdint>
#include <string>

#include "formats/io/fd.h"
#include "formats/io/file.h"
#include "formats/io/sink.h"

namespace brelvane {

class Spool : public ByteSink, public ByteSource {
 public:
  // NAME labels errors; FOLDER is where the file goes once the bytes outgrow memory.
  Spool(std::string name, std::string folder);
  void put(const void* p, size_t n) override;
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, void* buf, size_t len) const override;
  const std::string& name() const override { return name_; }
  void forEachPiece(uint64_t offset, uint64_t len, const PieceVisitor& visit) const override;

  static constexpr size_t kMemoryBytes = 4 << 20;

 private:
  void spill();
  std::string name_, folder_;
  std::string memory_;
  Fd file_;
  uint64_t size_ = 0;
};

}  // namespace brelvane
