#include "formats/erofs/lookahead.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <exception>

#include "formats/erofs/dir.h"
#include "formats/erofs/zdata.h"
#include "formats/fsmeta/metafile.h"

namespace brelvane::erofs {

namespace {

constexpr size_t kSlots = 32;                 // files decoded or queued ahead
constexpr uint64_t kWindowBytes = 32u << 20;  // their sizes together
// Plain pieces up to this size are read here and written with the decoded bytes around them.
constexpr uint64_t kHeldPlain = 64u << 10;

// Thrown by a shadow claim past the budget: the file is left to the extraction.
struct OverBudget {};

bool compressed(const Inode& in) {
  return (in.mode & S_IFMT) == S_IFREG && (in.layout == COMPRESSED_FULL || in.layout == COMPRESSED_COMPACT);
}

}  // namespace

struct Lookahead::Slot {
  enum class State { Queued, Running, Done, GivenUp } state = State::Queued;
  Inode in;
  struct Event {
    bool claim = false;
    uint64_t first = 0, blocks = 0, bytes = 0;  // a claim
    Piece piece;                                // else a piece; `bytes` point into `data`
  };
  std::vector<Event> events;
  std::unique_ptr<uint8_t[]> data;  // decoded bytes, at their offsets in the file
  std::exception_ptr fault;
};

Lookahead::Lookahead(const Reader& fs, uint64_t budget, unsigned workers) : fs_(fs), shadow_(budget) {
  // Signals stay with the extraction's thread, which removes its unfinished file.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    threads_.reserve(workers + 1);
    threads_.emplace_back([this] { plan(); });
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    stopAll();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Lookahead::~Lookahead() { stopAll(); }

void Lookahead::stopAll() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  room_.notify_all();
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

ClaimBlocks Lookahead::shadowClaim(uint64_t nid) {
  return [this, nid](uint64_t first, uint64_t blocks, uint64_t bytes) {
    std::lock_guard lock(m_);
    const fstree::Claims::Repeat r = shadow_.claim(nid, first, blocks);
    if (r.units && !shadow_.spend(copyCost(r, blocks, bytes))) throw OverBudget{};
  };
}

void Lookahead::plan() {
  // The extraction's walk: listing order, each folder entered where it is met, once, and
  // no deeper than it goes. Entries it refuses for other reasons are dropped when it passes them.
  struct Frame {
    std::vector<fstree::DirItem> items;
    size_t next = 0;
    uint32_t depth = 0;
  };
  std::unordered_set<uint64_t> visited;
  std::vector<Frame> stack;
  const fstree::Report ignore = [](const std::string&) {};
  try {
    const Inode root = fs_.inode(fs_.sb().rootNid);
    visited.insert(root.nid);
    stack.push_back({listDir(fs_, root, shadowClaim(root.nid), ignore), 0, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.items.size()) {
        stack.pop_back();
        continue;
      }
      const uint64_t id = f.items[f.next++].id;
      const uint32_t depth = f.depth;
      try {
        const Inode in = fs_.inode(id);
        if ((in.mode & S_IFMT) == S_IFDIR) {
          if (depth + 1 > fsmeta::kMaxDepth || !visited.insert(id).second) continue;
          std::vector<fstree::DirItem> items = listDir(fs_, in, shadowClaim(id), ignore);
          stack.push_back({std::move(items), 0, depth + 1});
        } else if (compressed(in) && in.size > 0 && in.size <= kMaxFile && !enqueue(in)) {
          return;
        }
      } catch (const FormatError&) {
        // The extraction reports it when it gets there.
      }
    }
  } catch (...) {
    // Past the budget, or out of memory: the rest is decoded in place.
  }
}

bool Lookahead::enqueue(const Inode& in) {
  std::unique_lock lock(m_);
  if (queued_.count(in.nid) || taken_.count(in.nid)) return !stop_;
  if (window_.size() == kSlots || windowBytes_ + in.size > kWindowBytes) {
    // Full: wait until half of it is taken, so that the threads wake once per batch.
    plannerWaits_ = true;
    room_.wait(lock, [&] {
      return stop_ || (window_.size() <= kSlots / 2 && windowBytes_ + in.size <= kWindowBytes);
    });
    plannerWaits_ = false;
  }
  if (stop_) return false;
  auto slot = std::make_shared<Slot>();
  slot->in = in;
  window_.push_back(std::move(slot));
  windowBytes_ += in.size;
  queued_.insert(in.nid);
  work_.notify_one();
  return true;
}

void Lookahead::work() {
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(m_);
      work_.wait(lock, [&] { return stop_ || (slot = firstQueued()); });
      if (stop_) return;
      slot->state = Slot::State::Running;
    }
    decode(std::move(slot));
  }
}

void Lookahead::decode(std::shared_ptr<Slot> slot) {
  Slot& s = *slot;
  Slot::State end = Slot::State::Done;
  try {
    const ClaimBlocks shadow = shadowClaim(s.in.nid);
    s.data.reset(new uint8_t[s.in.size]);
    decodeCompressed(
        fs_, s.in,
        [&](uint64_t first, uint64_t blocks, uint64_t bytes) {
          shadow(first, blocks, bytes);
          s.events.push_back({true, first, blocks, bytes, {}});
        },
        [&](const Piece& p) {
          Piece kept = p;
          if (!p.bytes && p.length <= kHeldPlain) {
            uint8_t* to = s.data.get() + p.fileOffset;
            fs_.read(p.imageOffset, to, p.length, "inode " + std::to_string(s.in.nid));
            kept.bytes = to;
          }
          // Pieces in memory that follow each other go out in one write.
          Slot::Event* last = s.events.empty() ? nullptr : &s.events.back();
          if (kept.bytes && last && !last->claim && last->piece.bytes &&
              last->piece.fileOffset + last->piece.length == kept.fileOffset)
            last->piece.length += kept.length;
          else
            s.events.push_back({false, 0, 0, 0, kept});
        },
        s.data.get());
  } catch (const OverBudget&) {
    end = Slot::State::GivenUp;
  } catch (const std::bad_alloc&) {
    end = Slot::State::GivenUp;
  } catch (...) {
    s.fault = std::current_exception();
  }
  {
    std::lock_guard lock(m_);
    s.state = end;
    // Let go here: a fault's exception is then dropped on the thread that takes the file.
    slot.reset();
  }
  done_.notify_all();
}

std::shared_ptr<Lookahead::Slot> Lookahead::firstQueued() const {
  for (const auto& s : window_)
    if (s->state == Slot::State::Queued) return s;
  return nullptr;
}

void Lookahead::dropFront(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    windowBytes_ -= window_.front()->in.size;
    window_.pop_front();
  }
}

std::shared_ptr<const void> Lookahead::replay(const Inode& in, const ClaimBlocks& claim,
                                              const std::function<void(const Piece&)>& emit) {
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(m_);
    size_t at = 0;
    while (at < window_.size() && window_[at]->in.nid != in.nid) ++at;
    if (at == window_.size()) {
      taken_.insert(in.nid);
      // A full window the extraction has gone past holds only what it skipped.
      if (plannerWaits_) {
        dropFront(window_.size());
        room_.notify_one();
      }
      return nullptr;
    }
    dropFront(at);  // passed over: the extraction skipped them
    slot = window_.front();
    dropFront(1);
    if (plannerWaits_ && window_.size() <= kSlots / 2) room_.notify_one();
    if (slot->state == Slot::State::Queued) {
      // No worker has reached it: decoded here as a worker would, so the file is still
      // written on another thread.
      slot->state = Slot::State::Running;
      lock.unlock();
      decode(slot);
      lock.lock();
    }
    // While a worker decodes it, the files after it that no worker has reached are decoded
    // here: the extraction waits only when there is nothing else to do.
    while (slot->state == Slot::State::Running) {
      std::shared_ptr<Slot> next = firstQueued();
      if (!next) {
        done_.wait(lock, [&] { return slot->state != Slot::State::Running; });
        break;
      }
      next->state = Slot::State::Running;
      lock.unlock();
      decode(std::move(next));
      lock.lock();
    }
    if (slot->state == Slot::State::GivenUp) return nullptr;
  }
  for (const Slot::Event& e : slot->events) {
    if (e.claim) {
      claim(e.first, e.blocks, e.bytes);
    } else {
      emit(e.piece);
    }
  }
  if (slot->fault) std::rethrow_exception(slot->fault);
  return slot;
}

}  // namespace brelvane::erofs
