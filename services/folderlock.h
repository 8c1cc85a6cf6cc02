#pragma once
// One program per folder: every job works on the program folder's own files (system.img,
// the batch files in Bin, the boot folder), so a second program there would overwrite the
// first one's results while both report success.
#include <QString>
#include <memory>

namespace brelvane {

class FolderLock {
 public:
  // Takes the folder's lock, held until the FolderLock goes (or the process ends); null when
  // another process holds it. A folder that cannot be opened is not locked, and not refused.
  static std::unique_ptr<FolderLock> take(const QString& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace brelvane
