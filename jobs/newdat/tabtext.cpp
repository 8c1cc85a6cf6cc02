#include "jobs/newdat/tabtext.h"

#include <exception>

namespace brelvane::newdat {

OnFailure::OnFailure(std::function<void()> restore)
    : restore_(std::move(restore)), exceptions_(std::uncaught_exceptions()) {}

OnFailure::~OnFailure() {
  if (std::uncaught_exceptions() > exceptions_) {
    try {
      restore_();
    } catch (...) {
      // Already unwinding; the first error is the one the report shows.
    }
  }
}

}  // namespace brelvane::newdat
