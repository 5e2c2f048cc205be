// The serving process end to end: socket handling, injection, rotation,
// health, and the stop sequence.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc_client.h"
#include "harness.h"
#include "transport/raw_client.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

// A credential root with one binding "alpha" and a running processor.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "creds";
    std::filesystem::create_directory(root_);
    std::filesystem::permissions(root_, std::filesystem::perms(0700));
    WriteFile(root_ + "/alpha.json", EnvelopeJson(1, "tok-1"));
    WriteFile(dir_ / "config.json", ConfigJson(root_, {"alpha"}));
    socket_ = dir_ / "ext_proc.sock";
  }

  std::unique_ptr<Child> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-config-file", dir_ / "config.json", "-uds-path", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(args);
    EXPECT_TRUE(WaitForSocket(socket_, 10s)) << child->Stderr();
    return child;
  }

  static void Stop(Child& child) {
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(15s), 0) << child.Stderr();
  }

  // Replaces the envelope the way a rotation agent must: write, then rename.
  void Rotate(const std::string& value, int version) {
    WriteFile(root_ + "/.tmp", EnvelopeJson(version, value));
    std::filesystem::rename(root_ + "/.tmp", root_ + "/alpha.json");
  }

  TempDir dir_;
  std::string root_;
  std::string socket_;
};

TEST_F(ServingTest, SigtermWhileIdleExitsZeroAndRemovesTheSocket) {
  auto child = Start();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(15s), 0) << child->Stderr();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// The configuration through a pipe whose writer pauses and keeps it open a
// moment after the last byte, as `(cat config.json; sleep 0.3) | ...
// -config-file /dev/stdin` does: it is read to its end.
TEST_F(ServingTest, ConfigurationFromALivePipeIsReadToItsEnd) {
  base::UniqueFd read_end, write_end;
  ASSERT_TRUE(base::MakePipe(&read_end, &write_end));
  Child child({"-config-file", "/dev/stdin", "-uds-path", socket_}, read_end.get());
  read_end.reset();
  const std::string config = ConfigJson(root_, {"alpha"});
  const size_t half = config.size() / 2;
  EXPECT_EQ(write(write_end.get(), config.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(write(write_end.get(), config.data() + half, config.size() - half),
            static_cast<ssize_t>(config.size() - half));
  std::this_thread::sleep_for(300ms);
  write_end.reset();
  ASSERT_TRUE(WaitForSocket(socket_, 10s)) << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(15s), 0) << child.Stderr();
}

TEST_F(ServingTest, InjectsTheCredentialAndFollowsRotationWithoutRestart) {
  auto child = Start();
  auto channel = UnixChannel(socket_);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));

  // The first pass may still be running: wait for the injection.
  std::string value;
  for (int i = 0; i < 100 && value.empty(); ++i) {
    value = InjectedValue(ProcessOnce(*channel, BindingMetadata("alpha"), "/x").response);
    if (value.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(value, "Bearer tok-1");

  Rotate("tok-2", 2);
  for (int i = 0; i < 100 && value != "Bearer tok-2"; ++i) {
    std::this_thread::sleep_for(20ms);
    value = InjectedValue(ProcessOnce(*channel, BindingMetadata("alpha"), "/x").response);
  }
  EXPECT_EQ(value, "Bearer tok-2");

  // A client's own credential header does not reach the upstream: the answer
  // removes it beside setting the binding's.
  Exchange own = ProcessHeaders(*channel, BindingMetadata("alpha"),
                                {{":path", "/x"}, {":method", "GET"}, {"x-api-key", "client-key"}});
  EXPECT_EQ(InjectedValue(own.response), "Bearer tok-2");
  EXPECT_THAT(own.response.request_headers().response().header_mutation().remove_headers(),
              testing::Contains("x-api-key"));

  Exchange refused = ProcessOnce(*channel, BindingMetadata("alpha"), "/x?api_key=1");
  EXPECT_TRUE(refused.status.ok());
  EXPECT_EQ(ImmediateStatus(refused.response), 400);
  Exchange unknown = ProcessOnce(*channel, BindingMetadata("beta"), "/x");
  EXPECT_EQ(ImmediateStatus(unknown.response), 403);

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(15s), 0);
  EXPECT_EQ(child->Stderr().find("tok-1"), std::string::npos);
  EXPECT_EQ(child->Stderr().find("tok-2"), std::string::npos);
}

TEST_F(ServingTest, HealthNamesAnswerOverTheSocket) {
  auto child = Start();
  auto channel = UnixChannel(socket_);
  HealthAnswer ready;
  for (int i = 0; i < 100; ++i) {
    ready = HealthCheck(*channel, "morv.auth.ready");
    if (ready.serving_status == grpc::health::v1::HealthCheckResponse::SERVING) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ready.serving_status, grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(HealthCheck(*channel, "morv.auth.live").serving_status,
            grpc::health::v1::HealthCheckResponse::SERVING);
  HealthAnswer unknown = HealthCheck(*channel, "MORV.AUTH.LIVE");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.status.error_message(), "unknown health service");
}

TEST_F(ServingTest, LeftoverSocketIsReplacedWithMode0660) {
  {
    // Closed at once: the file stays behind, like after a crash.
    ASSERT_TRUE(base::BindUnix(socket_)) << socket_;
    chmod(socket_.c_str(), 0777);
  }
  auto child = Start();
  // The stale file is there from the start: wait for the new server to answer.
  auto channel = UnixChannel(socket_);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(15s), 0);
  // Nobody listened on the old file: nothing was taken from anyone.
  EXPECT_EQ(child->Stderr().find("socket_takeover"), std::string::npos) << child->Stderr();
}

// A second processor given the path of a live one takes the path over, as
// an upgrade without socket activation does, and says so: an operator who
// started it by mistake sees why the first one is no longer reached. A
// listener that accepts nothing and whose queue is full (a hung process)
// counts as live, and does not hold up the start.
TEST_F(ServingTest, TakingOverALiveSocketIsLogged) {
  const std::string takeover =
      R"("level":"WARN","msg":"socket_takeover","path":")" + socket_ + R"("})";
  auto first = Start();
  for (int i = 0; i < 1000 && !base::ConnectUnix(socket_); ++i) std::this_thread::sleep_for(10ms);
  auto second = Start();
  ASSERT_TRUE(second->WaitForStderr(takeover, 10s)) << second->Stderr();
  EXPECT_TRUE(HealthCheck(*PrivateUnixChannel(socket_), "morv.auth.live").status.ok());
  Stop(*second);
  EXPECT_FALSE(first->Wait(0ms).has_value()) << "the first processor ended";
  EXPECT_EQ(first->Stderr().find("socket_takeover"), std::string::npos);
  Stop(*first);

  const base::UniqueFd hung = base::BindUnix(socket_);
  ASSERT_TRUE(hung);
  ASSERT_EQ(listen(hung.get(), 0), 0);
  sockaddr_un addr;
  ASSERT_TRUE(base::UnixAddressOf(socket_, &addr));
  std::vector<base::UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  auto third = Start();
  EXPECT_TRUE(third->WaitForStderr(takeover, 10s)) << third->Stderr();
  EXPECT_TRUE(HealthCheck(*PrivateUnixChannel(socket_), "morv.auth.live").status.ok());
  Stop(*third);
}

TEST_F(ServingTest, NonSocketPathsAreRefusedAndLeftUnchanged) {
  WriteFile(socket_, "keep me");
  RunResult file = RunProcessor({"-config-file", dir_ / "config.json", "-uds-path", socket_});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err, "refusing to replace non-socket path \"" + socket_ + "\"\n");
  std::ifstream in(socket_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  std::string link = dir_ / "link.sock";
  std::filesystem::create_symlink(socket_, link);
  RunResult symlink = RunProcessor({"-config-file", dir_ / "config.json", "-uds-path", link});
  EXPECT_EQ(symlink.exit_code, 1);
  EXPECT_EQ(symlink.err, "refusing to replace non-socket path \"" + link + "\"\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  RunResult relative =
      RunProcessor({"-config-file", dir_ / "config.json", "-uds-path", "rel.sock"});
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_EQ(relative.err, "-uds-path must be an absolute Unix domain socket path\n");
}

// SIGTERM ends a held health watch at once (NOT_SERVING, then UNAVAILABLE),
// while the stop still waits for a held ext_proc stream, which only the
// forced stop ends; the process still exits 0.
TEST_F(ServingTest, SigtermEndsAHeldWatchAtOnceAndForceStopsAHeldStream) {
  auto child = Start();
  auto health_stub = grpc::health::v1::Health::NewStub(PrivateUnixChannel(socket_));
  grpc::ClientContext watch_context;
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("morv.auth.live");
  auto watch = health_stub->Watch(&watch_context, request);
  grpc::health::v1::HealthCheckResponse status;
  ASSERT_TRUE(watch->Read(&status));
  EXPECT_EQ(status.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto process_stub =
      envoy::service::ext_proc::v3::ExternalProcessor::NewStub(PrivateUnixChannel(socket_));
  grpc::ClientContext held_context;
  for (const auto& [k, v] : BindingMetadata("alpha")) held_context.AddMetadata(k, v);
  auto held = process_stub->Process(&held_context);
  envoy::service::ext_proc::v3::ProcessingRequest ask;
  auto* header = ask.mutable_request_headers()->mutable_headers()->add_headers();
  header->set_key(":path");
  header->set_raw_value("/x");
  ASSERT_TRUE(held->Write(ask));
  envoy::service::ext_proc::v3::ProcessingResponse answer;
  ASSERT_TRUE(held->Read(&answer));  // answered; the stream stays open

  child->Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&status));
  EXPECT_EQ(status.status(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&status));
  const grpc::Status watch_end = watch->Finish();
  EXPECT_EQ(watch_end.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(watch_end.error_message(), "server is stopping");
  EXPECT_FALSE(child->Wait(0ms)) << "the stop did not wait for the ext_proc stream";

  EXPECT_EQ(child->Wait(30s), 0) << child->Stderr();
  EXPECT_FALSE(held->Read(&answer));
  EXPECT_EQ(held->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Raw HTTP/2 clients keep ext_proc streams in flight on four connections
// while SIGTERM arrives; every stream a client opened is counted. A stream
// whose HEADERS went out is answered (the final GOAWAY comes only after the
// client has seen the first one); one that nghttp2 held back after a GOAWAY
// is refused (REFUSED_STREAM), which the client sees. None is left without
// either.
TEST_F(ServingTest, SigtermUnderLoadAnswersEveryStreamTheClientsSent) {
  auto child = Start();
  ASSERT_TRUE(WaitForSocket(socket_, 10s));
  const std::string message = transport::RawClient::Frame(RequestHeadersMessage("/x"));
  const auto metadata = BindingMetadata("alpha");
  const std::string path = kProcessMethod;

  std::atomic<int> answered{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      auto raw = transport::RawClient::Connect(socket_);
      if (!raw) return;
      while (!raw->goaway_received() && !raw->disconnected()) {
        std::vector<int32_t> ids;
        for (int i = 0; i < 8; ++i) {
          ids.push_back(raw->Open(path, metadata));
          raw->Send(ids.back(), message, 16384, /*end_stream=*/true);
        }
        raw->Pump([&] {
          for (int32_t id : ids) {
            if (!raw->response(id).closed) return false;
          }
          return true;
        });
        for (int32_t id : ids) {
          const auto& r = raw->response(id);
          auto status = r.trailers.find("grpc-status");
          if (r.sent && r.closed && r.close_code == 0 && !r.body.empty() &&
              status != r.trailers.end() && status->second == "0") {
            ++answered;
          } else if (!r.sent && r.close_code == NGHTTP2_REFUSED_STREAM) {
            ++refused;
          } else {
            std::lock_guard lock(mu);
            faults.push_back("stream " + std::to_string(id) + " sent=" + std::to_string(r.sent) +
                             " closed=" + std::to_string(r.closed) +
                             " code=" + std::to_string(r.close_code));
          }
          raw->Forget(id);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0) << child->Stderr();
  for (auto& c : clients) c.join();
  std::printf("streams answered %d, refused before sending %d, unanswered %zu\n", answered.load(),
              refused.load(), faults.size());
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(faults.empty()) << faults.size() << " streams unanswered, first: " << faults.front();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Waits until the number of a process's open descriptors stays the same
// over one interval.
void WaitUntilDescriptorsSettle(pid_t pid, std::chrono::milliseconds interval) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto open_descriptors = [&] {
    auto it = std::filesystem::directory_iterator(fd_dir);
    return std::distance(begin(it), end(it));
  };
  for (auto count = open_descriptors(), last = decltype(count){-1}; count != last;
       count = open_descriptors()) {
    last = count;
    std::this_thread::sleep_for(interval);
  }
}

// The VmRSS line of a process's status, for the figures a test prints.
std::string VmRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line;
  }
  return "VmRSS: ?";
}

// The descriptor limit systemd gives a unit by default (1,024) filled with
// connections that never send a byte: a new client is still answered, at
// once rather than when the idle ones time out, and the process lives on.
TEST_F(ServingTest, NewClientIsAnsweredWhileIdleConnectionsFillTheDescriptorLimit) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 4096) {
    GTEST_SKIP() << "the test itself needs 4,096 descriptors";
  }
  struct Restore {
    rlimit saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{mine};
  rlimit limited{1024, mine.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  auto child = Start();  // inherits the 1,024 limit
  rlimit roomy{std::min<rlim_t>(mine.rlim_max, 8192), mine.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &roomy), 0);

  // For comparison: a new client answered while nothing else is connected.
  const auto quiet_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HealthCheck(*PrivateUnixChannel(socket_), "morv.auth.live").status.ok());
  const auto quiet = std::chrono::steady_clock::now() - quiet_start;

  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 1010; ++i) {
    base::UniqueFd fd = base::ConnectUnix(socket_);
    ASSERT_TRUE(fd) << i;
    idle.push_back(std::move(fd));
  }
  ASSERT_TRUE(child->WaitForStderr(R"("msg":"connection_limit","reason":"descriptors")", 20s))
      << child->Stderr();
  // Until the server has taken (or made room past) every queued connection.
  WaitUntilDescriptorsSettle(child->pid(), 300ms);

  const auto start = std::chrono::steady_clock::now();
  auto channel = PrivateUnixChannel(socket_);
  HealthAnswer live = HealthCheck(*channel, "morv.auth.live");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(live.status.ok()) << live.status.error_message();
  EXPECT_EQ(live.serving_status, 1);
  size_t still_open = 0;
  for (const base::UniqueFd& fd : idle) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n < 0 && errno == EAGAIN) ++still_open;  // (the server's SETTINGS only)
  }
  std::printf(
      "new client answered in %.1f ms (%.1f ms with no other connection) with %zu of "
      "1010 idle connections still open; processor %s\n",
      std::chrono::duration<double, std::milli>(took).count(),
      std::chrono::duration<double, std::milli>(quiet).count(), still_open,
      VmRss(child->pid()).c_str());
  // Answered by making room, not by the idle ones' handshake timeout.
  EXPECT_GT(still_open, 900u);
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the processor ended";
  idle.clear();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0) << child->Stderr();
}

// The serving threads follow the CPUs the process may use, not the machine's.
TEST_F(ServingTest, ServingThreadsFollowTheAffinityMask) {
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset (util-linux) is missing";
  Child child({"-config-file", dir_ / "config.json", "-uds-path", socket_},
              Launch{.prefix = {"/usr/bin/taskset", "-c", "0"}});
  EXPECT_TRUE(child.WaitForStderr(R"("msg":"serving_threads","threads":1,"affinity_cpus":1,)", 10s))
      << child.Stderr();
  EXPECT_EQ(child.Stderr().find("serving_threads"), child.Stderr().rfind("serving_threads"));
  EXPECT_EQ(child.Stderr().find("descriptor_limit"), std::string::npos) << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(20s), 0) << child.Stderr();
}

// Under a descriptor limit that cannot carry a serving thread per CPU, the
// processor starts as many as it carries, each with room for a connection,
// and says why; where not even one fits it does not start, and names the
// limit to raise.
TEST_F(ServingTest, ServingThreadsFitTheDescriptorLimit) {
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/taskset"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " (util-linux) is missing";
  }
  const std::string cpus = FirstCpus(8);
  if (std::count(cpus.begin(), cpus.end(), ',') < 3) GTEST_SKIP() << "needs 4 CPUs: " << cpus;
  // The processor under the limit, once it has exited or logged its threads.
  const auto start = [&](int limit) {
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"-config-file", dir_ / "config.json", "-uds-path", socket_},
        Launch{.prefix = {"/usr/bin/prlimit", nofile, "/usr/bin/taskset", "-c", cpus}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!child->Wait(10ms) && child->Stderr().find("serving_threads") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    return child;
  };
  // The serving_threads line's threads, usable CPUs and descriptor limit.
  struct Threads {
    int threads = 0, usable = 0, limit = 0;
  };
  const auto threads_of = [](const std::string& log) {
    std::smatch m;
    Threads t;
    if (std::regex_search(log, m,
                          std::regex(R"("msg":"serving_threads","threads":(\d+),[^}]*)"
                                     R"("usable_cpus":(\d+),"descriptor_limit":(\d+)\})"))) {
      t = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    }
    return t;
  };
  // The first answer carries the credential once the store's first pass is done.
  const auto answered = [&](grpc::Channel& channel) {
    std::string answer;
    for (int i = 0; i < 100 && answer != "Bearer tok-1"; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      answer = Answer(ProcessOnce(channel, BindingMetadata("alpha"), "/x"));
    }
    return answer;
  };

  // Up from a limit far too low, to the first that carries one thread.
  int one = 12;
  std::unique_ptr<Child> child;
  for (; one < 64; ++one) {
    child = start(one);
    if (!child->Wait(0ms)) break;
    ASSERT_EQ(child->Wait(0ms), 1);
    // The last line (the store may have warned before).
    const std::string too_low = "gRPC server: descriptor limit " + std::to_string(one) +
                                " is too low for one event loop; raise it (LimitNOFILE= in the "
                                "unit, ulimit -n)\n";
    ASSERT_TRUE(("\n" + child->Stderr()).ends_with("\n" + too_low)) << child->Stderr();
    ASSERT_EQ(child->Stderr().find("serving_threads"), std::string::npos);
    ASSERT_FALSE(std::filesystem::exists(socket_));
  }
  ASSERT_LT(one, 64) << child->Stderr();
  const Threads at_one = threads_of(child->Stderr());
  EXPECT_EQ(at_one.threads, 1) << child->Stderr();
  EXPECT_EQ(at_one.limit, one);
  EXPECT_EQ(answered(*PrivateUnixChannel(socket_)), "Bearer tok-1") << child->Stderr();
  Stop(*child);
  if (at_one.usable < 4) GTEST_SKIP() << "a CPU quota leaves " << at_one.usable << " CPUs";

  // Each thread takes two descriptors of its own and one connection's: two
  // threads' worth more starts three, which serve three clients at once.
  const int three = one + 6;
  child = start(three);
  ASSERT_FALSE(child->Wait(0ms)) << child->Stderr();
  const Threads at_three = threads_of(child->Stderr());
  EXPECT_EQ(at_three.threads, 3) << child->Stderr();
  EXPECT_EQ(at_three.limit, three);
  std::vector<std::shared_ptr<grpc::Channel>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(PrivateUnixChannel(socket_));
  for (auto& channel : clients) EXPECT_EQ(answered(*channel), "Bearer tok-1") << child->Stderr();
  Stop(*child);
}

// At the cap of 4,096 connections, all idle and handshaken, 16 clients
// connect at the same instant: each is answered, and room is made by sending
// idle connections away, never by closing another newcomer.
TEST_F(ServingTest, NewcomersArrivingTogetherAtTheConnectionCapAreAllAnswered) {
  constexpr int kIdle = 4096;
  constexpr int kNewcomers = 16;
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < kIdle + 512) GTEST_SKIP() << "descriptor hard limit " << mine.rlim_max;
  struct Restore {
    rlimit saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{mine};
  rlimit roomy{mine.rlim_max, mine.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &roomy), 0);
  auto child = Start();  // inherits the raised limit: the cap is the bound
  {
    // The store's first pass done, so that every answer can carry the value.
    auto channel = PrivateUnixChannel(socket_);
    std::string value;
    for (int i = 0; i < 100 && value != "Bearer tok-1"; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      value = Answer(ProcessOnce(*channel, BindingMetadata("alpha"), "/x"));
    }
    ASSERT_EQ(value, "Bearer tok-1") << child->Stderr();
  }

  // The client preface and an empty SETTINGS: a completed handshake.
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    base::UniqueFd fd = base::ConnectUnix(socket_);
    ASSERT_TRUE(fd) << i;
    ASSERT_EQ(send(fd.get(), preface.data(), preface.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(preface.size()));
    idle.push_back(std::move(fd));
  }
  // Until the server has taken every connection and they are past the grace
  // a newcomer is given.
  WaitUntilDescriptorsSettle(child->pid(), 500ms);
  std::this_thread::sleep_for(1500ms);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> answers(kNewcomers);
  std::vector<std::thread> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.emplace_back([&, i] {
      auto channel = PrivateUnixChannel(socket_);
      ++ready;
      while (!go) std::this_thread::yield();
      answers[i] = Answer(ProcessOnce(*channel, BindingMetadata("alpha"), "/x"));
    });
  }
  while (ready < kNewcomers) std::this_thread::yield();
  go = true;
  for (std::thread& t : newcomers) t.join();

  size_t sent_away = 0;
  for (const base::UniqueFd& fd : idle) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0) ++sent_away;
  }
  std::printf("%d newcomers at the cap; %zu idle connections sent away\n", kNewcomers, sent_away);
  for (int i = 0; i < kNewcomers; ++i) {
    EXPECT_EQ(answers[i], "Bearer tok-1") << "newcomer " << i << "\n" << child->Stderr();
  }
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the processor ended";
  idle.clear();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0) << child->Stderr();
}

// Thread count of a process, from /proc.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ServingTest, OpenStreamsCostNoThreads) {
  auto child = Start();
  auto channel = UnixChannel(socket_);
  for (int i = 0; i < 1000; ++i) ProcessOnce(*channel, BindingMetadata("alpha"), "/x");
  int after_sequential = Threads(child->pid());

  // 1,000 streams held open at once, each waiting for its answer to be read.
  auto stub = envoy::service::ext_proc::v3::ExternalProcessor::NewStub(channel);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<OpenStream>> open;
  for (int i = 0; i < 1000; ++i) {
    auto o = std::make_unique<OpenStream>();
    o->stream = stub->AsyncProcess(&o->context, &cq, o.get());
    open.push_back(std::move(o));
  }
  for (int i = 0; i < 1000; ++i) {
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  int while_open = Threads(child->pid());
  std::printf("processor threads: after 1000 sequential streams %d, with 1000 open streams %d\n",
              after_sequential, while_open);
  EXPECT_EQ(while_open, after_sequential);
  for (auto& o : open) o->context.TryCancel();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace morv::e2e
