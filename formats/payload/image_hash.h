#pragma once
// The SHA-256 of an image whose operations finish in any order. The image is cut into
// spans; a thread of its own reads back and hashes each span, in order, as soon as every
// operation that writes into it has ended, so the hash is ready soon after the last one.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/payload/manifest.h"

namespace brelvane::payload {

class ImageHash {
 public:
  using ReadBack = std::function<void(uint64_t offset, void* buf, size_t len)>;
  // Hashes the first SIZE bytes of the image that READ_BACK reads.
  ImageHash(const Partition& partition, uint32_t blockSize, uint64_t size, ReadBack readBack);
  ~ImageHash();  // abandons the hash when finish() was not reached
  ImageHash(const ImageHash&) = delete;
  ImageHash& operator=(const ImageHash&) = delete;

  void operationDone(size_t index);  // its bytes are all written
  std::string finish();              // waits for the last span; the raw 32-byte digest

 private:
  template <class F>
  void forSpans(const Operation& op, F f);  // f(span, bytes of OP in it)
  void run();

  const Partition& partition_;
  uint32_t blockSize_;
  uint64_t size_, span_;
  ReadBack readBack_;
  std::vector<uint64_t> pending_;  // bytes still to be written into each span
  std::mutex m_;
  std::condition_variable ready_;
  bool stop_ = false;
  std::string digest_;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace brelvane::payload
