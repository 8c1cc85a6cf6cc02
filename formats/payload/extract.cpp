/*
 * Writes the chosen partitions of a payload as verified image files. extractPayload opens and
 * checks the old images of all partitions before it creates anything, then looks at output paths
 * and free space, and hands the partitions to extractOne one after another. Within a partition,
 * worker threads run the operations in any order; they write through one SharedImage and report
 * each finished operation to ImageHash, whose own thread reads the bytes back through the same
 * object. The output is committed only after that digest equals the manifest's, and a failure
 * removes stale outputs of the failing and later partitions.
 */
#include "formats/payload/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "formats/io/space.h"
#include "formats/payload/image_hash.h"
#include "formats/payload/operation.h"
#include "formats/payload/work_queue.h"

namespace brelvane::payload {

namespace {

namespace fs = std::filesystem;

constexpr size_t kHashChunk = 4 << 20;

// The image being written, shared by the decoding threads. OutputFile keeps the first
// 4 KiB in memory until commit; writes there are serialised, the rest go straight to pwrite.
class SharedImage : public ImageOutput {
 public:
  explicit SharedImage(OutputFile& file) : file_(file) {}
  void pwrite(uint64_t offset, const void* buf, size_t len) override {
    // Only the start offset is tested: a write that begins in the head and runs past it stays
    // under the lock as a whole, and one that begins at kHeldBytes or later cannot reach the head.
    if (offset < OutputFile::kHeldBytes) {
      std::lock_guard lock(headLock_);
      file_.pwrite(offset, buf, len);
    } else {
      file_.pwrite(offset, buf, len);
    }
  }
  void readBack(uint64_t offset, void* buf, size_t len) {
    if (offset < OutputFile::kHeldBytes) {
      std::lock_guard lock(headLock_);
      file_.readBack(offset, buf, len);
    } else {
      file_.readBack(offset, buf, len);
    }
  }

 private:
  OutputFile& file_;
  std::mutex headLock_;
};

// Percent of all bytes to write, reported at each change.
class Progress {
 public:
  Progress(uint64_t total, std::function<void(int)> report) : total_(total), report_(std::move(report)) {
    if (report_) report_(0);
  }
  void add(uint64_t bytes) {
    if (!report_) return;
    uint64_t done = done_.fetch_add(bytes) + bytes;
    // With a total of 8000, 2000 bytes done give 25. The cap at 100 is needed because whole-block
    // counts can add up to more than the image sizes, and a zero total must not be divided by.
    int percent = total_ == 0 ? 100 : int(std::min<uint64_t>(100, done * 100 / total_));
    // Threads can get here out of order; comparing and reporting under one lock drops the late,
    // lower figure, so reports only rise.
    std::lock_guard lock(m_);
    if (percent > last_) report_(last_ = percent);
  }
  void finish() {
    std::lock_guard lock(m_);
    if (report_ && last_ < 100) report_(last_ = 100);
  }

 private:
  uint64_t total_;
  std::function<void(int)> report_;
  std::atomic<uint64_t> done_{0};
  std::mutex m_;
  int last_ = 0;
};

// Counts whole blocks, so the result can exceed the image: 5000 bytes at 4096 per block take two
// blocks, 8192 bytes. Callers cap it at the image size. parseManifest has ruled out overflow of
// the product.
uint64_t dstBytes(const Operation& op, uint32_t bs) {
  uint64_t n = 0;
  for (const auto& e : op.dst) n += e.numBlocks * bs;
  return n;
}

// Bytes an image takes on disk: what its operations write, not the zeros they leave.
uint64_t dataBytes(const Partition& p, uint32_t bs) {
  uint64_t n = 0;
  for (const auto& op : p.ops)
    if (op.kind != kZero && op.kind != kDiscard) n += dstBytes(op, bs);
  return std::min(n, p.newInfo.size);
}

// Hashes the first SIZE bytes, not the whole source, and returns the raw 32 bytes, the form in
// which the manifest holds its hashes.
std::string hashOf(const ByteSource& src, uint64_t size) {
  Digest d(Digest::Kind::Sha256);
  std::vector<uint8_t> buf(kHashChunk);
  for (uint64_t done = 0; done < size;) {
    size_t k = size_t(std::min<uint64_t>(size - done, buf.size()));
    src.read(done, buf.data(), k);
    d.update(buf.data(), k);
    done += k;
  }
  auto h = d.finish();
  return std::string(h.begin(), h.end());
}

// Refusals that need nothing but the manifest: kinds this reader cannot apply, no hash to
// verify the image against.
void checkApplicable(const Payload& payload, const Partition& p) {
  for (size_t i = 0; i < p.ops.size(); ++i)
    if (!canApply(p.ops[i].kind))
      fail(payload.label(), "partition " + p.name + " uses " + kindName(p.ops[i].kind) + " (operation " +
                                std::to_string(i) +
                                "), which this tool cannot apply yet; nothing was written");
  // An empty expected hash could never equal the computed digest, so the run would fail only after
  // all the decoding.
  if (p.newInfo.hash.empty())
    fail(payload.label(),
         "partition " + p.name + ": the payload carries no SHA-256 of the new image to verify it against");
}

// The old image of an incremental partition: its size, and its hash or the operations' source hashes.
void checkSource(const Payload& payload, const Partition& p, const std::unique_ptr<FileSource>& source) {
  const std::string& label = payload.label();
  const uint32_t bs = payload.manifest().blockSize;
  if (!source) return;
  const std::string& src = source->name();
  if (p.oldInfo.present && source->size() < p.oldInfo.size)
    fail(src, "is " + std::to_string(source->size()) + " bytes; partition " + p.name +
                  " of the old build is " + std::to_string(p.oldInfo.size));
  // Rounds down, so only whole blocks count: a 10000-byte file at 4096 per block has 2, and an
  // extent reaching into block 2 is refused.
  const uint64_t blocks = source->size() / bs;
  for (size_t i = 0; i < p.ops.size(); ++i)
    for (const auto& e : p.ops[i].src)
      if (e.startBlock + e.numBlocks > blocks)
        fail(label, operationLabel(p, i) + ": source extent of blocks " + std::to_string(e.startBlock) + "+" +
                        std::to_string(e.numBlocks) + " runs past " + src);
  if (p.oldInfo.present && !p.oldInfo.hash.empty()) {
    // Covers only the old size the manifest states, so a longer file with extra bytes at its end
    // still passes.
    if (hashOf(*source, p.oldInfo.size) != p.oldInfo.hash)
      fail(src, "is not the build this payload updates: its SHA-256 differs from partition " + p.name +
                    "'s old hash; nothing was written");
    return;
  }
  // No hash of the whole old image: each operation's source hash, before anything is written.
  std::vector<uint8_t> buf(kHashChunk);
  for (size_t i = 0; i < p.ops.size(); ++i) {
    const Operation& op = p.ops[i];
    if (op.srcHash.empty()) continue;
    ExtentView view(*source, op.src, bs);
    Digest d(Digest::Kind::Sha256);
    for (uint64_t done = 0; done < view.size();) {
      size_t k = size_t(std::min<uint64_t>(view.size() - done, buf.size()));
      view.read(done, buf.data(), k);
      d.update(buf.data(), k);
      done += k;
    }
    auto h = d.finish();
    if (std::string(h.begin(), h.end()) != op.srcHash)
      fail(src, "is not the build this payload updates: " + operationLabel(p, i) +
                    " finds other source bytes; nothing was written");
  }
}

void extractOne(const Payload& payload, const Partition& p, const FileSource* source, const std::string& path,
                unsigned threads, Progress& progress, const ExtractOptions& options) {
  const uint32_t bs = payload.manifest().blockSize;
  OutputFile out(path, OutputFile::Publish::OnCommit);
  out.requireSpace(dataBytes(p, bs));
  // Must be declared before hash: locals are destroyed in reverse, so on an exception ImageHash
  // joins its thread while image and out, which that thread reads, still exist.
  SharedImage image(out);
  OperationContext ctx{payload, p, source, image};
  ImageHash hash(p, bs, p.newInfo.size,
                 [&](uint64_t at, void* buf, size_t n) { image.readBack(at, buf, n); });
  std::atomic<uint64_t> written{0};
  runParallel(p.ops.size(), threads, [&](size_t i) {
    applyOperation(ctx, i);
    // Must follow applyOperation, because it lets the hash thread read these bytes. If
    // applyOperation throws, the spans stay pending and ImageHash's destructor ends the wait.
    hash.operationDone(i);
    uint64_t n = std::min(dstBytes(p.ops[i], bs), p.newInfo.size);
    written += n;
    progress.add(n);
  });
  const uint64_t reported = written.load();
  // Operations write whole blocks and zero operations write nothing, so the file may end past or
  // short of its size; this sets the exact length, cutting 8192 bytes to 5000 for instance.
  out.setSize(p.newInfo.size);
  if (hash.finish() != p.newInfo.hash)
    fail(payload.label(),
         "partition " + p.name + ": the image made does not match the payload's SHA-256 of it");
  out.commit();
  if (reported < p.newInfo.size) progress.add(p.newInfo.size - reported);  // blocks no operation names
  if (options.say)
    options.say(fs::path(path).filename().string() + ": " + std::to_string(p.newInfo.size) +
                " bytes, SHA-256 verified");
}

}  // namespace

std::vector<const Partition*> selectPartitions(const Payload& payload,
                                               const std::vector<std::string>& names) {
  const auto& all = payload.manifest().partitions;
  std::vector<const Partition*> out;
  for (const auto& n : names)
    if (std::none_of(all.begin(), all.end(), [&](const Partition& p) { return p.name == n; }))
      fail(payload.label(), "holds no partition " + n);
  // Walks the payload's list rather than NAMES, so the order is the payload's and a name given
  // twice yields one entry. The pointers refer into the payload's manifest and last no longer than
  // it.
  for (const auto& p : all)
    if (names.empty() || std::find(names.begin(), names.end(), p.name) != names.end()) out.push_back(&p);
  return out;
}

void extractPayload(const Payload& payload, const std::string& outDir, const ExtractOptions& options) {
  const auto parts = selectPartitions(payload, options.partitions);
  const uint32_t bs = payload.manifest().blockSize;

  // Inputs first: the old images, and every refusal that needs no writing.
  std::vector<std::unique_ptr<FileSource>> sources(parts.size());
  std::vector<std::string> inputs{payload.label()};
  Fd sourceDir;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Partition& p = *parts[i];
    checkApplicable(payload, p);
    if (p.incremental()) {
      if (options.sourceDir.empty())
        fail(payload.label(), "partition " + p.name +
                                  " is incremental: give the folder of the old build's images with --source");
      // Opened at the first incremental partition and reused, so a payload of full images needs no
      // folder.
      if (!sourceDir.valid()) sourceDir = openFolder(options.sourceDir);
      const std::string rel = p.name + ".img", path = (fs::path(options.sourceDir) / rel).string();
      Fd fd = openInputBeneath(sourceDir.get(), rel, path);
      if (!fd.valid())
        fail(path, "is missing; incremental partition " + p.name + " needs the old build's image");
      sources[i] = std::make_unique<FileSource>(std::move(fd), path);
      inputs.push_back(path);
    }
    checkSource(payload, p, sources[i]);
  }

  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (!fs::is_directory(outDir))
    fail(outDir, "cannot be made a folder" + (ec ? ": " + ec.message() : std::string()));
  std::vector<std::string> outputs;
  uint64_t needed = 0, total = 0;
  for (const Partition* p : parts) {
    outputs.push_back((fs::path(outDir) / (p->name + ".img")).string());
    needed += dataBytes(*p, bs);
    total += p->newInfo.size;
  }
  checkOutputs(inputs, outputs);
  // All outputs share one folder, so the first one stands for them all; when the free space is not
  // known, the check is left out.
  if (!outputs.empty())
    if (auto space = freeSpaceFor(outputs[0])) requireFreeSpace(outDir, needed, space->bytes);

  const unsigned threads = options.threads ? options.threads : defaultThreads();
  Progress progress(total, options.progress);
  for (size_t i = 0; i < parts.size(); ++i) {
    try {
      extractOne(payload, *parts[i], sources[i].get(), outputs[i], threads, progress, options);
    } catch (...) {
      // Earlier runs' images of this and the later partitions must not pass for this run's.
      for (size_t j = i; j < parts.size(); ++j) removeStaleOutput(outputs[j]);
      // Images completed before this one stay, since each matched its hash.
      throw;
    }
  }
  progress.finish();
}

}  // namespace brelvane::payload
