#include "formats/erofs/write_compress.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

// Input compressed as one job. An extent ends at a job's end, where its last block is often part
// full: the longer the job, the less that costs (a block per job at most).
constexpr uint64_t kSegmentBytes = 8 << 20;
static_assert(kSegmentBytes <= 12 << 20, "the kernel refuses an extent that decodes to more than 12 MiB");
constexpr size_t kQueueJobs = 4;  // jobs read or done but not yet handed on

struct Job {
  size_t file = 0;
  uint64_t offset = 0, length = 0;
  uint32_t tailRoom = 0;        // the file's, when this job ends it
  std::vector<Extent> extents;  // starts relative to the file
  std::string blocks;           // the extents' blocks, in order
  std::string tail;             // an inlined last extent
  std::exception_ptr error;
  bool done = false;
};

// One HC stream per worker, reset cheaply before each extent (each extent stays independent):
// a fresh state would clear its quarter-megabyte tables every time.
using HcStream = std::unique_ptr<LZ4_streamHC_t, int (*)(LZ4_streamHC_t*)>;

// Compresses SRC into at most CAP bytes of DST, as much of it as fits; SRC_SIZE becomes what
// was taken. Returns the compressed size (0 when nothing fits).
int squeeze(const CompressOptions& opt, LZ4_streamHC_t* hc, const char* src, char* dst, int& srcSize,
            int cap) {
  if (opt.codec == Codec::Lz4hc) {
    LZ4_resetStreamHC_fast(hc, opt.level);
    return LZ4_compress_HC_continue_destSize(hc, src, dst, &srcSize, cap);
  }
  return LZ4_compress_destSize(src, dst, &srcSize, cap);
}

// A worker's buffers, kept from job to job.
struct Scratch {
  std::vector<char> out, head, tail;
};

// Compresses one segment already read into IN.
void compressSegment(const CompressOptions& opt, LZ4_streamHC_t* hc, const uint8_t* in, Job& job,
                     Scratch& scratch) {
  const uint32_t bs = opt.blockSize;
  const int cap = int(opt.pclusterBlocks * bs);
  std::vector<char>& out = scratch.out;
  std::vector<char>& head = scratch.head;
  std::vector<char>& tail = scratch.tail;
  out.resize(static_cast<size_t>(cap));
  job.blocks.reserve(size_t(job.length) + 2 * bs);  // stored blocks never take much more than the input
  uint64_t pos = 0;
  while (pos < job.length) {
    const uint64_t left = job.length - pos;
    int srcSize = int(left);
    const char* src = reinterpret_cast<const char*>(in + pos);
    Extent e;
    e.start = job.offset + pos;
    int csize = 0;
    if (left > bs || job.tailRoom) {
      csize = squeeze(opt, hc, src, out.data(), srcSize, cap);
    } else if (opt.pclusterBlocks == 1 && e.start % bs + left > bs) {
      // A rest of at most a block in blocks gains only here, where plain it would take two;
      // any coder that fits it in one does, and the fast one mostly does.
      csize = LZ4_compress_destSize(src, out.data(), &srcSize, cap);
      if ((csize <= 0 || uint64_t(srcSize) != left) && opt.codec == Codec::Lz4hc) {
        srcSize = int(left);
        csize = squeeze(opt, hc, src, out.data(), srcSize, cap);
      }
    }
    const bool last = csize > 0 && uint64_t(srcSize) == left && job.tailRoom;
    if (last && uint32_t(csize) <= job.tailRoom) {
      e.length = left;
      e.inlined = true;
      job.tail.assign(out.data(), size_t(csize));
      job.extents.push_back(e);
      break;
    }
    // The last extent would end in a part-filled block: it fills whole blocks instead, and what
    // it leaves goes to the inode when that fits.
    if (last && uint32_t(csize) % bs) {
      const int full = int(uint32_t(csize) / bs * bs);
      int headSize = srcSize;
      head.resize(size_t(full)), tail.resize(job.tailRoom);
      const int hsize = full ? squeeze(opt, hc, src, head.data(), headSize, full) : 0;
      int tailSize = srcSize - headSize;
      const int tsize = hsize > 0 && uint64_t(headSize) > uint64_t(full)
                            ? squeeze(opt, hc, src + headSize, tail.data(), tailSize, int(job.tailRoom))
                            : 0;
      if (tsize > 0 && headSize + tailSize == srcSize) {
        e.length = uint64_t(headSize);
        e.blocks = uint32_t(full / int(bs));
        job.blocks.append(size_t(full - hsize), '\0');  // data ends the cluster
        job.blocks.append(head.data(), size_t(hsize));
        job.extents.push_back(e);
        Extent t;
        t.start = e.start + e.length;
        t.length = uint64_t(tailSize);
        t.inlined = true;
        job.tail.assign(tail.data(), size_t(tsize));
        job.extents.push_back(t);
        break;
      }
    }
    if (csize > 0 && srcSize > 0) {
      uint32_t blocks = uint32_t((uint64_t(csize) + bs - 1) / bs);
      // Worth it when the extent takes fewer blocks than its bytes would, and for the rest of
      // the data when that fits one block (a plain rest may need two when it crosses a cluster);
      // with big clusters fsck.erofs refuses such a rest, so it stays plain there.
      const bool rest = uint64_t(srcSize) == left && blocks == 1 && opt.pclusterBlocks == 1;
      if (uint64_t(srcSize) > uint64_t(blocks) * bs || rest) {
        e.length = uint64_t(srcSize);
        e.blocks = blocks;
        job.blocks.append(size_t(blocks) * bs - size_t(csize), '\0');  // data ends the cluster
        job.blocks.append(out.data(), size_t(csize));
        job.extents.push_back(e);
        pos += e.length;
        continue;
      }
    }
    e.plain = true;
    e.blocks = 1;
    e.length = std::min<uint64_t>(left, bs);
    // A plain extent that ends the data may not run into another logical cluster: the
    // kernel sizes the last extent by whole clusters and refuses a plain one longer than its block.
    const uint64_t ofs = e.start % bs;
    if (e.length == left && ofs + e.length > bs) e.length = bs - ofs;
    job.blocks.append(reinterpret_cast<const char*>(in + pos), size_t(e.length));
    job.blocks.append(bs - size_t(e.length), '\0');
    job.extents.push_back(e);
    pos += e.length;
  }
}

}  // namespace

void compressAll(const std::vector<CompressInput>& inputs, const CompressOptions& opt,
                 const SegmentSink& sink) {
  // Every job in file order; workers take the next one, the caller hands them on in order.
  std::deque<Job> queue;
  size_t nextFile = 0;
  uint64_t nextOffset = 0;
  std::mutex m;
  std::condition_variable changed;
  bool stop = false;
  size_t taken = 0;  // jobs of `queue` handed to a worker

  auto makeJobs = [&]() {  // with m held: keeps the queue full
    while (queue.size() < kQueueJobs && nextFile < inputs.size()) {
      const uint64_t size = inputs[nextFile].size;
      if (nextOffset >= size) {
        ++nextFile, nextOffset = 0;
        continue;
      }
      Job j;
      j.file = nextFile;
      j.offset = nextOffset;
      j.length = std::min(kSegmentBytes, size - nextOffset);
      nextOffset += j.length;
      if (nextOffset == size) j.tailRoom = inputs[nextFile].tailRoom;
      queue.push_back(std::move(j));
    }
  };

  auto worker = [&]() {
    std::vector<uint8_t> buf;
    Scratch scratch;
    HcStream hc(nullptr, LZ4_freeStreamHC);
    std::unique_ptr<ByteSource> src;
    size_t srcFile = SIZE_MAX;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stop || taken < queue.size(); });
        if (stop) return;
        job = &queue[taken++];
      }
      try {
        if (srcFile != job->file) src = inputs[job->file].open(), srcFile = job->file;
        buf.resize(size_t(job->length));
        src->read(job->offset, buf.data(), buf.size());
        if (opt.codec == Codec::Lz4hc && !hc) {
          hc.reset(LZ4_createStreamHC());
          if (!hc) throw std::bad_alloc();
        }
        compressSegment(opt, hc.get(), buf.data(), *job, scratch);
      } catch (...) {
        job->error = std::current_exception();
      }
      std::lock_guard lock(m);
      job->done = true;
      changed.notify_all();
    }
  };

  {
    std::lock_guard lock(m);
    makeJobs();
  }
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, opt.threads); ++t) workers.emplace_back(worker);
  std::exception_ptr failure;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m);
      if (queue.empty()) break;
      changed.wait(lock, [&] { return queue.front().done; });
      job = std::move(queue.front());
      queue.pop_front();
      --taken;
      makeJobs();
      changed.notify_all();
    }
    if (job.error) {
      failure = job.error;
      break;
    }
    try {
      sink(job.file, job.extents, job.blocks, job.offset + job.length == inputs[job.file].size, job.tail);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
    changed.notify_all();
  }
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brelvane::erofs
