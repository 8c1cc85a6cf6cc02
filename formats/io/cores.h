#pragma once

namespace brelvane {

// The cores this process may run on (its affinity: taskset, a container's limit), at least one.
unsigned usableCores();

}  // namespace brelvane
