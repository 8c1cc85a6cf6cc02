#include "formats/io/pending.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "formats/io/error.h"

namespace brelvane {

namespace {

// A slot is free (0), being filled (1) or holds a file to remove (2); the signal handler
// only reads slots in state 2, so it never sees half-written names.
struct Slot {
  std::atomic<int> state{0};
  int dirFd = -1;
  char name[256] = {};
};
constexpr int kSlots = 32;
Slot g_slots[kSlots];

void removePendingAndDie(int sig) {
  for (Slot& s : g_slots)
    if (s.state.load() == 2) ::unlinkat(s.dirFd, s.name, 0);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void watchSignals() {
  static const bool installed = [] {
    // A write past RLIMIT_FSIZE then fails with EFBIG and is reported like any write error.
    ::signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
      struct sigaction action {};
      action.sa_handler = removePendingAndDie;
      sigemptyset(&action.sa_mask);
      struct sigaction previous {};
      // A signal the caller chose to ignore stays ignored.
      if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

PendingRemoval::PendingRemoval(int dirFd, const std::string& name) {
  watchSignals();
  if (name.empty() || name.size() >= sizeof Slot::name) fail(name, "not a file name that can be written");
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    g_slots[i].dirFd = dirFd;
    std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
    g_slots[i].state.store(2);
    slot_ = i;
    return;
  }
  fail(name, "too many files written at once");
}

PendingRemoval::~PendingRemoval() { keep(); }

void PendingRemoval::keep() {
  if (slot_ >= 0) g_slots[slot_].state.store(0);
  slot_ = -1;
}

}  // namespace brelvane
