#pragma once
// Files whose data is all stretches of the image or decoded ahead, written on further threads
// while the extraction walks on. The extraction lists each file's pieces itself (in its order,
// with its checks), so a thread only creates, copies or writes, and closes; the extraction takes each
// outcome back in its own order, so what it says and records is what one thread would.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/fstree/file_writer.h"
#include "formats/io/fd.h"

namespace brelvane::fstree {

struct FileJob {
  std::shared_ptr<const Fd> dir;  // kept open until the file is written
  std::string name, rel;
  uint64_t size = 0;
  Attrs attrs;
  std::vector<Piece> pieces;
  std::shared_ptr<const void> held;  // keeps the pieces' decoded bytes until written
  // Set by the pool before done.
  Outcome outcome;
  std::exception_ptr thrown;
  std::atomic<bool> done{false};
};

class WritePool {
 public:
  // Throws std::system_error when the threads cannot be started.
  WritePool(const View& fs, const TreeWriter& tree, const std::string& outDir, bool root, unsigned threads);
  // Jobs being written are finished, the others dropped.
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  void submit(std::shared_ptr<FileJob> job);
  // Until JOB, submitted here, is done.
  void wait(const FileJob& job);

 private:
  const View& fs_;
  const TreeWriter& tree_;
  const std::string& outDir_;
  const bool root_;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<FileJob>> queue_;
  unsigned awake_ = 0;  // threads not waiting for work
  bool stop_ = false;
  std::vector<std::thread> threads_;

  void run();
  void stopAll();
};

}  // namespace brelvane::fstree
