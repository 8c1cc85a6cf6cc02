#pragma once
// Whole percentages of a known number of bytes, reported as they change.
#include <cstdint>

#include "formats/super/super.h"

namespace brelvane::super {

class Progress {
 public:
  Progress(uint64_t total, const Percent& percent) : total_(total), percent_(percent) { report(0); }
  void advance(uint64_t bytes) {
    done_ += bytes;
    if (total_ > 0) report(static_cast<int>(std::min<uint64_t>(done_, total_) * 100 / total_));
  }
  void finish() { report(100); }

 private:
  void report(int p) {
    if (p == last_ || !percent_) return;
    last_ = p;
    percent_(p);
  }
  uint64_t total_, done_ = 0;
  const Percent& percent_;
  int last_ = -1;
};

}  // namespace brelvane::super
