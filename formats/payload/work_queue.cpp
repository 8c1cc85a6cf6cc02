/*
 * Runs numbered tasks on worker threads, or inline when one thread or one task makes threads
 * pointless. The calling thread pushes indices into a BoundedQueue, whose mutex guards the state
 * it shares with the workers. close() lets them drain what is queued, while fail() stops both
 * sides at once. The error is rethrown after all workers have been joined.
 */
#include "formats/payload/work_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "formats/io/cores.h"

namespace brelvane::payload {

namespace {

class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  // False when the run stopped before ITEM could be queued.
  bool push(size_t item) {
    std::unique_lock lock(m_);
    // Waiting on stopped_ too wakes a producer blocked on a full queue after a failure, when
    // nobody will pop again.
    notFull_.wait(lock, [&] { return q_.size() < capacity_ || stopped_; });
    if (stopped_) return false;
    q_.push_back(item);
    notEmpty_.notify_one();
    return true;
  }
  // False once the queue is closed and empty, or stopped.
  bool pop(size_t& item) {
    std::unique_lock lock(m_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || closed_ || stopped_; });
    // Stopping drops the items still queued; closing alone lets them be taken first.
    if (stopped_ || q_.empty()) return false;
    item = q_.front();
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  void fail(size_t index, std::exception_ptr e) {
    std::lock_guard lock(m_);
    // Indices leave the queue in order, so lower ones are already running when a task fails. If 5
    // fails first and 3 fails later, 3 replaces it.
    if (!error_ || index < errorIndex_) error_ = e, errorIndex_ = index;
    stopped_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  std::exception_ptr error() {
    std::lock_guard lock(m_);
    return error_;
  }

 private:
  std::mutex m_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<size_t> q_;
  size_t capacity_;
  bool closed_ = false, stopped_ = false;
  std::exception_ptr error_;
  size_t errorIndex_ = 0;
};

}  // namespace

unsigned defaultThreads() { return usableCores(); }

void runParallel(size_t count, unsigned threads, const std::function<void(size_t)>& task) {
  threads = std::max(1u, threads);
  if (threads == 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  BoundedQueue queue(2 * size_t(threads));
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i; queue.pop(i);) {
        try {
          task(i);
        } catch (...) {
          queue.fail(i, std::current_exception());
        }
      }
    });
  for (size_t i = 0; i < count && queue.push(i); ++i) {
  }
  // Needed after a full run and an early stop alike: without it, idle workers would wait forever
  // and join() would hang.
  queue.close();
  for (auto& w : workers) w.join();
  if (auto e = queue.error()) std::rethrow_exception(e);
}

}  // namespace brelvane::payload
