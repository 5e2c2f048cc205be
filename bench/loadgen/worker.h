// One thread's share of the load: a set of connections driven by one epoll
// loop. Workers share only the Plan (read-only) and its stream budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "options.h"
#include "stats.h"
#include "wire.h"

namespace morv::loadgen {

struct Plan {
  const Requests* requests = nullptr;
  Mix mix;
  std::string uds;
  // Streams claimed before measure_start are warm-up: run, never counted.
  Clock::time_point measure_start;
  // No stream is started at or after the deadline, and only streams that
  // ended by then are counted. max() when the run is sized in streams.
  Clock::time_point deadline = Clock::time_point::max();
  // Measured streams left to start, shared by all workers; null: no limit.
  std::atomic<int64_t>* budget = nullptr;
  Clock::duration timeout = std::chrono::seconds(10);
};

class Worker {
 public:
  // plan must outlive the worker.
  Worker(const Plan& plan, uint64_t seed);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Opens one connection per entry, each with that many streams in flight.
  bool Connect(const std::vector<int>& concurrency, std::string* error);
  // Runs until the plan is done and every stream has ended.
  void Run();

  const Stats& stats() const { return stats_; }
  uint64_t reconnects() const { return reconnects_; }
  // A connection ended and could not be opened again.
  bool lost_connection() const { return lost_connection_; }

  // For the connections: whether to start another stream, and of what kind.
  bool Claim(Kind* kind, bool* measured);
  // Counts an ended stream, if it belongs to the measurement. latency_ns is
  // negative when the stream did not end with the server's END_STREAM.
  void Record(const Stream& s, Outcome outcome, int grpc_status, int64_t latency_ns,
              Clock::time_point end);
  const Plan& plan() const { return plan_; }

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
    int concurrency = 0;
    uint32_t events = 0;  // as registered with epoll
    int fruitless = 0;    // connections in a row that ended no stream
  };

  bool Open(Slot& slot, uint32_t index, std::string* error);
  void Watch(Slot& slot, uint32_t index);
  Kind NextKind();

  const Plan& plan_;
  base::UniqueFd epoll_;
  std::vector<Slot> slots_;
  Clock::time_point now_;
  bool stopping_ = false;
  uint64_t rng_;
  Stats stats_;
  uint64_t reconnects_ = 0;
  bool lost_connection_ = false;
};

}  // namespace morv::loadgen
