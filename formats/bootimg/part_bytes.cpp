/*
 * Collects a part from memory pieces and file-backed pieces and streams them in order through
 * each(), which also feeds the hash. The total size grows with each piece added, so it is known
 * without reading a file. Copies share buffers and sources through shared pointers; a borrowed
 * piece has no owner to keep it alive.
 */
#include "formats/bootimg/part_bytes.h"

#include <algorithm>

#include "formats/io/digest.h"

namespace brelvane::bootimg {

PartBytes::Piece PartBytes::owned(std::string bytes) {
  // The pointer is taken only after the string has moved into the shared object: a short string
  // may hold its characters inside itself, so an earlier pointer could dangle.
  auto s = std::make_shared<const std::string>(std::move(bytes));
  return Piece{s->data(), s->size(), s, nullptr};
}

PartBytes PartBytes::borrow(const std::string& bytes) {
  PartBytes p;
  p.pieces_.push_back(Piece{bytes.data(), bytes.size(), nullptr, nullptr});
  p.size_ = bytes.size();
  return p;
}

void PartBytes::prepend(std::string bytes) {
  size_ += bytes.size();
  pieces_.insert(pieces_.begin(), owned(std::move(bytes)));
}

void PartBytes::append(std::string bytes) {
  size_ += bytes.size();
  pieces_.push_back(owned(std::move(bytes)));
}

void PartBytes::append(std::shared_ptr<const ByteSource> src) {
  size_ += src->size();
  // Braced initialisers run left to right, so the size is read before src is moved from.
  pieces_.push_back(Piece{nullptr, static_cast<size_t>(src->size()), nullptr, std::move(src)});
}

void PartBytes::append(const PartBytes& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  size_ += other.size_;
}

void PartBytes::each(const std::function<void(const void*, size_t)>& use) const {
  constexpr size_t kPiece = 1 << 20;
  std::vector<char> buf;
  for (const Piece& p : pieces_) {
    if (!p.src) {
      for (size_t at = 0; at < p.size; at += kPiece) use(p.data + at, std::min(kPiece, p.size - at));
      continue;
    }
    // The buffer is reused for the next block, so use() must be done with the bytes when it
    // returns.
    buf.resize(kPiece);
    const uint64_t size = p.src->size();
    for (uint64_t at = 0; at < size; at += kPiece) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
      p.src->read(at, buf.data(), n);
      use(buf.data(), n);
    }
    p.src->requireUnchanged();
  }
}

std::string PartBytes::sha256Hex() const {
  Digest d(Digest::Kind::Sha256);
  each([&](const void* p, size_t n) { d.update(p, n); });
  return d.finishHex();
}

}  // namespace brelvane::bootimg
