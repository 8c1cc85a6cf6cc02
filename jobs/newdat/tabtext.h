#pragma once
// What the "System.New.Dat" tab's handlers share beyond the services.
#include <QString>
#include <functional>

namespace brelvane::newdat {

// The transfer list is known by its name in any letter case, as the platform the program
// comes from takes file names; the list is then used under the name it has on disk.
inline const QString kTransferList = QStringLiteral("system.transfer.list");
inline bool isTransferList(const QString& fileName) {
  return fileName.compare(kTransferList, Qt::CaseInsensitive) == 0;
}

// Runs `restore` when the scope is left by an exception: a handler that ends through the
// error report must not leave the tab's buttons disabled or a watcher running.
class OnFailure {
 public:
  explicit OnFailure(std::function<void()> restore);
  ~OnFailure();
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;

 private:
  std::function<void()> restore_;
  int exceptions_;
};

}  // namespace brelvane::newdat
