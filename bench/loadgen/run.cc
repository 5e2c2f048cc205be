#include "run.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "worker.h"

namespace morv::loadgen {

namespace {

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

}  // namespace

std::optional<Report> RunLoad(const Options& o, std::string* error) {
  const Requests requests(o);
  std::atomic<int64_t> budget(o.streams);
  Plan plan;
  plan.requests = &requests;
  plan.mix = o.mix;
  plan.uds = o.uds;
  plan.budget = o.streams > 0 ? &budget : nullptr;
  plan.timeout = Seconds(o.timeout);

  // Connection i goes to thread i % threads and carries an even share of the
  // concurrency.
  std::vector<std::vector<int>> shares(o.threads);
  for (int i = 0; i < o.connections; ++i) {
    shares[i % o.threads].push_back(o.concurrency / o.connections +
                                    (i < o.concurrency % o.connections ? 1 : 0));
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(plan, 0x9E3779B97F4A7C15ULL * (t + 1)));
    if (!workers.back()->Connect(shares[t], error)) return std::nullopt;
  }

  // The clock starts once every connection is open; the workers read the
  // plan only after their threads start.
  plan.measure_start = Clock::now() + Seconds(o.warmup);
  if (o.duration > 0) plan.deadline = plan.measure_start + Seconds(o.duration);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

  std::this_thread::sleep_until(plan.measure_start);
  const double cpu_start = CpuSeconds();
  for (auto& t : threads) t.join();
  const auto end = Clock::now();

  Report report;
  report.cpu_seconds = CpuSeconds() - cpu_start;
  // A timed run counts what ended inside its window; a run sized in streams
  // lasts until its last stream ended.
  const auto window_end = o.duration > 0 ? std::min(end, plan.deadline) : end;
  report.seconds =
      std::max(0.0, std::chrono::duration<double>(window_end - plan.measure_start).count());
  for (auto& w : workers) {
    report.stats.Merge(w->stats());
    report.reconnects += w->reconnects();
    report.lost_connection |= w->lost_connection();
  }
  return report;
}

}  // namespace morv::loadgen
