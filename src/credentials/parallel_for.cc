#include "credentials/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/wipe.h"

namespace morv::credentials {

void ParallelFor(size_t count, size_t threads, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const size_t begin = next.fetch_add(kParallelBatch, std::memory_order_relaxed);
      if (begin >= count) return;
      const size_t end = std::min(count, begin + kParallelBatch);
      for (size_t i = begin; i < end; ++i) each(i);
    }
  };
  const size_t wanted = std::min(threads, count / kParallelBatch + 1);
  std::vector<std::jthread> helpers;
  helpers.reserve(wanted);
  for (size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back([&work] {
        work();
        base::WipeStack();
        base::WipeVectorRegisters();
      });
    } catch (const std::system_error&) {
      break;  // no thread for now (EAGAIN): the threads already running share the work
    }
  }
  work();
  // The helpers join here, before the results are used.
}

size_t ThreadsFor(size_t count, size_t most) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const size_t usable =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
  return std::max<size_t>(1, std::min({most, usable, count / (4 * kParallelBatch)}));
}

}  // namespace morv::credentials
