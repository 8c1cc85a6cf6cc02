#pragma once
// What the "System.New.Dat" tab's handlers share beyond the services.
#include <functional>

namespace brelvane::newdat {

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
