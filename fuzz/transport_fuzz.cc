// Fuzzes one connection of the serving transport with arbitrary client
// bytes: the real event loop, connection, streams and message budgets on a
// socketpair, serving the ext_proc call (whose decision answers every call)
// and a unary method, with every limit made small so that short inputs
// reach it: 4 streams, a 16 KiB connection window, 8 KiB messages, budgets
// of a few windows, 5 ms timeouts.
//
// Input layout:
//   byte 0  control: bit 0 the client keeps its side open after its bytes,
//           so that the server's timers run (handshake, deadlines, budget
//           turns), instead of ending it; bit 1 a graceful stop begins once
//           the bytes are written; bit 2 the client reads nothing while it
//           can still write (back-pressure)
//   rest    what the client sends, from its preface on
//
// Checked: what the server writes opens with its SETTINGS; a connection the
// server closes while its client is still there has been sent a GOAWAY
// first; the server takes the client's bytes while the client reads; and
// the connection always ends: the server closes within a bound once its
// client has ended its side.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "base/unique_fd.h"
#include "credentials/fake_store.h"
#include "extproc/decision.h"
#include "extproc/process_call.h"
#include "fuzz_check.h"
#include "log/logger.h"
#include "transport/event_loop.h"
#include "transport/method_table.h"
#include "transport/unary.h"

namespace {

using morv::base::UniqueFd;
using morv::transport::EventLoop;
using Clock = std::chrono::steady_clock;

constexpr morv::transport::ServingLimits kSmallLimits{
    .max_concurrent_streams = 4,
    .connection_window = 16 * 1024,
    .max_message_bytes = 8 * 1024,
    .connection_message_budget = 24 * 1024,
    .loop_message_budget = 32 * 1024,
    .budget_turn_limit = std::chrono::milliseconds(5),
};
constexpr std::chrono::milliseconds kHandshakeTimeout{5};
// A client that keeps its side open waits this long after the last byte the
// server sent before it ends its side.
constexpr std::chrono::milliseconds kQuietWait{20};
// How long a server may take to close once its client has ended its side.
constexpr std::chrono::seconds kCloseBound{5};

constexpr uint8_t kSettings = 4;
constexpr uint8_t kGoAway = 7;

// The services a processor registers, on a store that grants every lookup.
struct Services {
  Services() {
    store.header_name = "authorization";
    store.header_value = "Bearer fuzz";
    methods.Add(std::string(morv::extproc::kProcessMethod),
                [this](morv::transport::ServerCall& call) {
                  return morv::extproc::NewProcessCall(decider, call);
                });
    methods.Add("/grpc.health.v1.Health/Check",
                morv::transport::UnaryHandler([](std::string_view, std::string* response) {
                  *response = std::string("\x08\x01", 2);  // SERVING
                  return morv::transport::Status{};
                }));
  }

  morv::credentials::FakeStore store;
  const morv::log::Logger logger{morv::log::LogFormat::kJson, morv::log::kLevelInfo,
                                 [](std::string_view) {}};
  const morv::extproc::Decider decider{&store, &logger};
  morv::transport::MethodTable methods;
};

// The frame types in what the server wrote, up to a frame cut short.
struct ServerFrames {
  bool opens_with_settings = false;
  bool has_goaway = false;
};

ServerFrames ReadFrames(std::string_view out) {
  ServerFrames frames;
  bool first = true;
  while (out.size() >= 9) {
    const size_t length = size_t{static_cast<uint8_t>(out[0])} << 16 |
                          size_t{static_cast<uint8_t>(out[1])} << 8 | static_cast<uint8_t>(out[2]);
    const auto type = static_cast<uint8_t>(out[3]);
    if (first) frames.opens_with_settings = type == kSettings;
    first = false;
    if (type == kGoAway) frames.has_goaway = true;
    if (out.size() < 9 + length) break;
    out.remove_prefix(9 + length);
  }
  return frames;
}

// Drives the client side: writes `input`, reads what the server writes, and
// ends its side once written (or, when holding, once the server is quiet).
// Returns whether the server closed first.
bool RunClient(int fd, std::string_view input, bool hold, bool read_late, EventLoop& loop,
               bool stop_after_input, std::string* out) {
  bool client_ended = false;
  bool server_ended = false;  // seen by a failed write
  bool stop_begun = false;
  Clock::time_point last_heard = Clock::now();
  Clock::time_point last_written = Clock::now();
  Clock::time_point ended_at{};
  char buf[64 * 1024];
  for (;;) {
    const bool written = input.empty();
    if (written && stop_after_input && !stop_begun) {
      loop.BeginGracefulStop();
      stop_begun = true;
    }
    if (written && !client_ended && (!hold || Clock::now() - last_heard > kQuietWait)) {
      ::shutdown(fd, SHUT_WR);
      client_ended = true;
      ended_at = Clock::now();
    }
    if (client_ended) FUZZ_CHECK(Clock::now() - ended_at < kCloseBound);  // the server hangs
    // A client reading late starts reading once its writes stall.
    const bool stalled = Clock::now() - last_written > kQuietWait;
    // While the client reads, the server takes its bytes.
    if (!written) FUZZ_CHECK(Clock::now() - last_written < kCloseBound);
    pollfd p{fd, 0, 0};
    if (!written) p.events |= POLLOUT;
    if (written || !read_late || stalled) p.events |= POLLIN;
    ::poll(&p, 1, 5);
    if (!written && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        last_written = Clock::now();
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {  // the server has closed
        input = {};
        server_ended = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
        last_heard = Clock::now();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return server_ended || !client_ended;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Undecodable strings in requests make protobuf log an error each.
  static Services* const kServices = [] {
    google::protobuf::SetLogHandler(nullptr);
    return new Services();
  }();
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::atomic<size_t> open_connections{1};
  std::unique_ptr<EventLoop> loop;
  FUZZ_CHECK(!EventLoop::Create(kServices->methods,
                                {.handshake_timeout = kHandshakeTimeout,
                                 .open_connections = &open_connections,
                                 .limits = kSmallLimits},
                                &loop));
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  UniqueFd client(pair[0]);
  loop->Adopt(UniqueFd(pair[1]));
  std::thread serving([&loop] { loop->Run(); });

  std::string out;
  const bool server_closed =
      RunClient(client.get(), input, control & 1, control & 4, *loop, control & 2, &out);
  loop->ForceStop();
  serving.join();

  const ServerFrames frames = ReadFrames(out);
  FUZZ_CHECK(out.empty() || frames.opens_with_settings);
  if (server_closed) FUZZ_CHECK(frames.has_goaway);
  return 0;
}
