#pragma once
// Tasks 0..N-1 on a few threads, handed out in order through a bounded queue. After a task
// fails no new one starts; the failure of the lowest index is rethrown, so a run with
// several bad operations always reports the same one.
#include <cstddef>
#include <functional>

namespace brelvane::payload {

void runParallel(size_t count, unsigned threads, const std::function<void(size_t)>& task);

// Threads to use when none are asked for: one per core, at least one.
unsigned defaultThreads();

}  // namespace brelvane::payload
