/*
 * Counts the cores in the affinity mask, or the machine's when that cannot be read.
 */
#include "formats/io/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace brelvane {

unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace brelvane
