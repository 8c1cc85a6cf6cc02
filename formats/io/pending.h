#pragma once
// Files a tool is in the middle of writing. A tool stopped by a signal (killed,
// interrupted, its pipe closed) removes them on its way out, so an interrupted run never
// leaves a cut file that a caller could take for a finished one. Writing past a file-size
// limit becomes an ordinary write error instead of a silent death.
#include <string>

namespace brelvane {

class PendingRemoval {
 public:
  // DIR_FD must stay open while this lives; NAME is one component inside it.
  PendingRemoval(int dirFd, const std::string& name);
  ~PendingRemoval();
  PendingRemoval(const PendingRemoval&) = delete;
  PendingRemoval& operator=(const PendingRemoval&) = delete;
  void keep();  // complete: a signal from here on leaves the file

 private:
  int slot_ = -1;
};

// Installs the signal handling above; called by everything that writes.
void watchSignals();

}  // namespace brelvane
