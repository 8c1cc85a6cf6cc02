/*
 * Guards an output folder: one function takes a non-blocking exclusive lock on it, the other
 * refuses inputs that lie inside it.
 */
#include "formats/io/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane {

void lockOutputFolder(const Fd& dir, const std::string& label) {
  // Without LOCK_NB a second run would wait here silently instead of getting EWOULDBLOCK.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) fail(label, "is being written by another run; wait for it to finish");
  fail(label, "cannot lock the folder: " + sysError());
}

void checkOutputFolder(const std::vector<std::string>& inputs, const std::string& folder) {
  for (const std::string& in : inputs)
    if (isInside(in, folder))
      fail(in, "lies inside " + folder + ", which the output is written into; move it out first");
}

}  // namespace brelvane
