#include "formats/erofs/write_compress.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "formats/io/error.h"

namespace brelvane::erofs {

namespace {

// A worker compresses a whole file, in order, so that its extents end only where their clusters
// are full: a cut at a fixed place would leave a part-filled block there. The file's extents
// are handed on in chunks of about kChunkBytes of input.
constexpr uint64_t kChunkBytes = 4 << 20;
// The kernel refuses an extent that decodes to more than 12 MiB; LZ4 never packs more than 255
// bytes into one, so a cluster of CAP bytes takes at most 256 * CAP.
constexpr uint64_t kMaxExtentInput = 12 << 20;
constexpr size_t kQueueChunks = 6;  // chunks done but not yet handed on

struct Chunk {
  size_t file = 0;
  uint64_t offset = 0, length = 0;
  std::vector<Extent> extents;  // starts relative to the file
  std::string blocks;           // the extents' blocks, in order
  std::string tail;             // an inlined last extent
  bool last = false;            // ends the file
  std::exception_ptr error;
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

// Compresses extents starting before STOP_AT from IN, AVAIL bytes of the file from JOB.offset
// on (the file's end when TAIL_ROOM is set); JOB.length becomes what they took.
void compressChunk(const CompressOptions& opt, LZ4_streamHC_t* hc, const uint8_t* in, uint64_t avail,
                   uint64_t stopAt, uint64_t maxInput, uint32_t tailRoom, Chunk& job, Scratch& scratch) {
  const uint32_t bs = opt.blockSize;
  const int cap = int(opt.pclusterBlocks * bs);
  std::vector<char>& out = scratch.out;
  std::vector<char>& head = scratch.head;
  std::vector<char>& tail = scratch.tail;
  out.resize(static_cast<size_t>(cap));
  job.blocks.reserve(size_t(stopAt) + 2 * bs);  // stored blocks never take much more than the input
  uint64_t pos = 0;
  while (pos < stopAt) {
    const uint64_t left = avail - pos;
    int srcSize = int(std::min(left, maxInput));
    const char* src = reinterpret_cast<const char*>(in + pos);
    Extent e;
    e.start = job.offset + pos;
    int csize = 0;
    if (left > bs || tailRoom) {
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
    const bool last = csize > 0 && uint64_t(srcSize) == left && tailRoom;
    if (last && uint32_t(csize) <= tailRoom) {
      e.length = left;
      e.inlined = true;
      job.tail.assign(out.data(), size_t(csize));
      job.extents.push_back(e);
      pos = avail;
      break;
    }
    // The last extent would end in a part-filled block: it fills whole blocks instead, and what
    // it leaves goes to the inode when that fits.
    if (last && uint32_t(csize) % bs) {
      const int full = int(uint32_t(csize) / bs * bs);
      int headSize = srcSize;
      head.resize(size_t(full)), tail.resize(tailRoom);
      const int hsize = full ? squeeze(opt, hc, src, head.data(), headSize, full) : 0;
      int tailSize = srcSize - headSize;
      const int tsize = hsize > 0 && uint64_t(headSize) > uint64_t(full)
                            ? squeeze(opt, hc, src + headSize, tail.data(), tailSize, int(tailRoom))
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
        pos = avail;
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
  job.length = pos;
}

}  // namespace

void compressAll(const std::vector<CompressInput>& inputs, const CompressOptions& opt,
                 const SegmentSink& sink) {
  const uint64_t maxInput =
      std::min<uint64_t>(kMaxExtentInput, uint64_t(opt.pclusterBlocks) * opt.blockSize * 256);
  std::mutex m;
  std::condition_variable changed;
  bool stop = false;
  size_t nextFile = 0;  // the next file a worker takes; files are taken in order
  size_t head = 0;      // the file being handed on
  std::map<size_t, std::deque<Chunk>> done;
  size_t held = 0;  // chunks in `done`

  // Waits for room (the file being handed on only waits for its own chunks, so it always gets
  // it), then hands C to the caller's thread. False when stopping.
  auto publish = [&](Chunk&& c) {
    std::unique_lock lock(m);
    changed.wait(
        lock, [&] { return stop || c.error || (c.file == head ? done[head].size() : held) < kQueueChunks; });
    if (stop) return false;
    done[c.file].push_back(std::move(c));
    ++held;
    changed.notify_all();
    return true;
  };

  auto worker = [&]() {
    std::vector<uint8_t> buf;
    Scratch scratch;
    HcStream hc(nullptr, LZ4_freeStreamHC);
    for (;;) {
      size_t file = 0;
      {
        std::lock_guard lock(m);
        if (stop || nextFile == inputs.size()) return;
        file = nextFile++;
      }
      const CompressInput& input = inputs[file];
      uint64_t at = 0;     // the next extent's start
      uint64_t bufAt = 0;  // the file offset of buf[0]
      buf.clear();
      try {
        if (!input.size) continue;
        std::unique_ptr<ByteSource> src = input.open();
        if (opt.codec == Codec::Lz4hc && !hc) {
          hc.reset(LZ4_createStreamHC());
          if (!hc) throw std::bad_alloc();
        }
        while (at < input.size) {
          // Keep what is read past the last chunk; read on to a chunk and the longest extent.
          buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(at - bufAt));
          bufAt = at;
          const uint64_t want = std::min(input.size - at, kChunkBytes + maxInput);
          const size_t had = buf.size();
          buf.resize(size_t(want));
          if (want > had) src->read(at + had, buf.data() + had, size_t(want - had));
          const bool end = at + want == input.size;
          Chunk c;
          c.file = file;
          c.offset = at;
          compressChunk(opt, hc.get(), buf.data(), want, end ? want : kChunkBytes, maxInput,
                        end ? input.tailRoom : 0, c, scratch);
          at += c.length;
          c.last = at == input.size;
          if (!publish(std::move(c))) return;
        }
      } catch (...) {
        Chunk c;
        c.file = file;
        c.error = std::current_exception();
        if (!publish(std::move(c))) return;
      }
    }
  };

  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, opt.threads); ++t) workers.emplace_back(worker);
  std::exception_ptr failure;
  while (head < inputs.size()) {
    if (!inputs[head].size) {
      std::lock_guard lock(m);
      ++head;
      changed.notify_all();
      continue;
    }
    Chunk c;
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return !done[head].empty(); });
      c = std::move(done[head].front());
      done[head].pop_front();
      --held;
      if (c.error || c.last) done.erase(head);
      changed.notify_all();
    }
    if (c.error) {
      failure = c.error;
      break;
    }
    try {
      sink(c.file, c.extents, c.blocks, c.last, c.tail);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    if (c.last) {
      std::lock_guard lock(m);
      ++head;
      changed.notify_all();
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
