#include "formats/fstree/write_pool.h"

#include <pthread.h>
#include <signal.h>

namespace brelvane::fstree {

WritePool::WritePool(const View& fs, const TreeWriter& tree, const std::string& outDir, bool root,
                     unsigned threads)
    : fs_(fs), tree_(tree), outDir_(outDir), root_(root) {
  // Signals stay with the extraction's thread; the files being written are removed by the
  // handler whichever thread writes them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    stopAll();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WritePool::~WritePool() { stopAll(); }

void WritePool::stopAll() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void WritePool::submit(std::shared_ptr<FileJob> job) {
  bool wake;
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(job));
    // A thread still writing takes the job when it is done with its own: another is woken
    // only when there are more jobs than threads awake.
    wake = queue_.size() > awake_;
  }
  if (wake) work_.notify_one();
}

void WritePool::wait(const FileJob& job) {
  std::unique_lock lock(m_);
  done_.wait(lock, [&] { return job.done.load(std::memory_order_acquire); });
}

void WritePool::run() {
  FileWriter writer(fs_, tree_, outDir_, root_);
  {
    std::lock_guard lock(m_);
    ++awake_;
  }
  for (;;) {
    std::shared_ptr<FileJob> job;
    {
      std::unique_lock lock(m_);
      if (queue_.empty() && !stop_) {
        --awake_;
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        ++awake_;
      }
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job->outcome = writer.write(job->dir->get(), job->name, job->rel, job->size, job->attrs,
                                  [&](int fd) { writer.putAll(fd, job->pieces, job->rel); });
    } catch (...) {
      job->thrown = std::current_exception();
    }
    job->held.reset();  // the decoded bytes go as soon as they are written
    {
      std::lock_guard lock(m_);
      job->done.store(true, std::memory_order_release);
    }
    done_.notify_all();
  }
}

}  // namespace brelvane::fstree
