/*
 * Computes an image's SHA-256 while its operations still run. The constructor counts the bytes due
 * in each span, operationDone subtracts them, and the thread in run() hashes the spans in order,
 * sleeping until the next count is zero. Both sides touch the counts under m_, so a span is read
 * back only after its writes have ended.
 */
#include "formats/payload/image_hash.h"

#include <algorithm>

#include "formats/io/digest.h"

namespace brelvane::payload {

namespace {

constexpr uint64_t kMinSpan = 1 << 20;
constexpr uint64_t kMaxSpans = 1 << 16;

bool writesData(uint32_t kind) { return kind != kZero && kind != kDiscard; }

}  // namespace

ImageHash::ImageHash(const Partition& partition, uint32_t blockSize, uint64_t size, ReadBack readBack)
    : partition_(partition), blockSize_(blockSize), size_(size), readBack_(std::move(readBack)) {
  // Up to 64 GiB the spans are 1 MiB; 256 GiB takes 4 MiB spans, to stay within 65536 counters.
  span_ = std::max(kMinSpan, (size_ + kMaxSpans - 1) / kMaxSpans);
  pending_.assign(size_t((size_ + span_ - 1) / span_), 0);
  for (const auto& op : partition_.ops)
    if (writesData(op.kind)) forSpans(op, [&](size_t s, uint64_t n) { pending_[s] += n; });
  // Started last, once the counts it waits on are complete.
  thread_ = std::thread([this] { run(); });
}

ImageHash::~ImageHash() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
}

template <class F>
void ImageHash::forSpans(const Operation& op, F f) {
  for (const auto& e : op.dst) {
    uint64_t from = e.startBlock * blockSize_, to = std::min(size_, from + e.numBlocks * blockSize_);
    while (from < to) {
      uint64_t s = from / span_, end = std::min(to, (s + 1) * span_);
      f(size_t(s), end - from);
      from = end;
    }
  }
}

void ImageHash::operationDone(size_t index) {
  const Operation& op = partition_.ops[index];
  if (!writesData(op.kind)) return;
  bool wake = false;
  {
    std::lock_guard lock(m_);
    forSpans(op, [&](size_t s, uint64_t n) {
      // The clamp keeps an operation reported twice from wrapping the unsigned count.
      pending_[s] -= std::min(pending_[s], n);
      wake = wake || pending_[s] == 0;
    });
  }
  if (wake) ready_.notify_all();
}

void ImageHash::run() {
  try {
    Digest d(Digest::Kind::Sha256);
    std::vector<uint8_t> buf(size_t(std::min(span_, size_)));
    for (size_t s = 0; s < pending_.size(); ++s) {
      {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] { return stop_ || pending_[s] == 0; });
        if (stop_) return;
      }
      const uint64_t from = s * span_, len = std::min(span_, size_ - from);
      readBack_(from, buf.data(), size_t(len));
      d.update(buf.data(), size_t(len));
    }
    auto h = d.finish();
    std::lock_guard lock(m_);
    digest_.assign(h.begin(), h.end());
  } catch (...) {
    std::lock_guard lock(m_);
    error_ = std::current_exception();
  }
}

std::string ImageHash::finish() {
  // Joining first makes error_ and digest_ readable without the lock. It returns only once every
  // data-writing operation was reported, or after an error.
  thread_.join();
  if (error_) std::rethrow_exception(error_);
  return digest_;
}

}  // namespace brelvane::payload
