/*
 * Closes a held descriptor and leaves -1, so a repeat does nothing.
 */
#include "formats/io/fd.h"

#include <unistd.h>

namespace brelvane {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brelvane
