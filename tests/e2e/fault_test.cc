// Faults and abuse through the real executable: envelopes torn by in-place
// rewrites, hostile file types in the credential root, a deleted root, an
// overflowed inotify queue, a shortage of descriptors, oversized requests,
// idle and half-open clients, a stop under load and a restart after kill -9.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "processor_fixture.h"
#include "transport/raw_client.h"
#include "transport/server.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;

class FaultTest : public ProcessorFixture {
 protected:
  // Both health names answer SERVING.
  void ExpectHealthy() {
    for (const char* name : {"morv.auth.live", "morv.auth.ready"}) {
      HealthAnswer h = HealthCheck(*channel_, name);
      EXPECT_TRUE(h.status.ok()) << name << ": " << h.status.error_message();
      EXPECT_EQ(h.serving_status, HealthCheckResponse::SERVING) << name;
    }
  }
};

// The descriptor numbers a process holds, from /proc; empty when they
// cannot be read (the /proc files of a non-dumpable process are root's).
std::set<int> Descriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    fds.insert(std::stoi(it->path().filename().string()));
  }
  return fds;
}

// An ext_proc stream answered once and then held open: its connection holds
// an open call, so it is never closed to make room, and later calls on the
// same channel share it without a new descriptor.
class HeldCall {
 public:
  HeldCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& id)
      : stub_(envoy::service::ext_proc::v3::ExternalProcessor::NewStub(channel)) {
    for (const auto& [k, v] : BindingMetadata(id)) open_.context.AddMetadata(k, v);
    open_.stream = stub_->AsyncProcess(&open_.context, &cq_, this);
    envoy::service::ext_proc::v3::ProcessingRequest request;
    auto* path = request.mutable_request_headers()->mutable_headers()->add_headers();
    path->set_key(":path");
    path->set_raw_value("/x");
    if (!Next()) return;
    open_.stream->Write(request, this);
    if (!Next()) return;
    open_.stream->Read(&response_, this);
    answered_ = Next();
  }
  ~HeldCall() {
    open_.context.TryCancel();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // The injected header value of the answer, or "" when none came.
  std::string injected() const { return answered_ ? InjectedValue(response_) : ""; }

 private:
  bool Next() {
    void* tag;
    bool ok = false;
    return cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 10s) ==
               grpc::CompletionQueue::GOT_EVENT &&
           ok;
  }

  std::unique_ptr<envoy::service::ext_proc::v3::ExternalProcessor::Stub> stub_;
  grpc::CompletionQueue cq_;
  OpenStream open_;
  envoy::service::ext_proc::v3::ProcessingResponse response_;
  bool answered_ = false;
};

base::UniqueFd ConnectRaw(const std::string& path) {
  base::UniqueFd fd = TryConnect(path);
  EXPECT_GE(fd.get(), 0) << "connect " << path;
  return fd;
}

TEST_F(FaultTest, InPlaceRewriteIsRefusedWhileTornAndNeverInjectsAPartialValue) {
  Configure({"alpha", "beta"});
  auto child = Start();

  // Versions 2.. with values of varying lengths; every one is a complete
  // value the processor may inject, nothing else is.
  std::set<std::string> complete = {"Bearer alpha-1"};
  std::vector<std::string> envelopes;
  std::string last;
  for (int v = 2; v <= 25; ++v) {
    std::string value = "alpha-" + std::to_string(v) + "-" +
                        std::string(20 + (v * 97) % 400, static_cast<char>('a' + v % 26));
    last = "Bearer " + value;
    complete.insert(last);
    envelopes.push_back(EnvelopeJson(v, value));
  }

  std::atomic<bool> done{false};
  std::atomic<int> injected{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  auto record = [&](const std::string& answer) {
    std::lock_guard lock(mu);
    if (wrong.size() < 10) wrong.push_back(answer);
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      while (!done) {
        std::string a = Ask("alpha");
        if (complete.count(a)) {
          ++injected;
        } else if (a == "HTTP 503") {
          ++refused;
        } else {
          record("alpha: " + a.substr(0, 80));
        }
      }
    });
  }
  clients.emplace_back([&] {  // the other binding is untouched by the rewrites
    while (!done) {
      if (std::string a = Ask("beta"); a != "Bearer beta-1") record("beta: " + a.substr(0, 80));
    }
  });

  // Truncate, then write in 16-byte chunks; every sixth rewrite stops half
  // way until the processor answers 503 for the torn file.
  auto rewrite = [&](size_t i) {
    const std::string& e = envelopes[i];
    base::UniqueFd fd(open(File("alpha").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) return false;
    const size_t half = e.size() / 2 / 16 * 16;
    for (size_t off = 0; off < e.size(); off += 16) {
      if (i % 6 == 0 && off == half) {
        EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503") << "rewrite " << i;
      }
      const size_t n = std::min<size_t>(16, e.size() - off);
      if (write(fd.get(), e.data() + off, n) != static_cast<ssize_t>(n)) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  };
  for (size_t i = 0; i < envelopes.size(); ++i) {
    if (!rewrite(i)) {
      ADD_FAILURE() << "rewrite " << i << ": " << std::strerror(errno);
      break;
    }
  }
  EXPECT_EQ(WaitFor("alpha", last), last);
  done = true;
  for (auto& c : clients) c.join();

  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(injected.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "processor exited: " << child->Stderr();
  const std::string err = child->Stderr();
  EXPECT_GT(Count(err, R"("binding_id":"alpha","kv_version":0,"outcome":"unavailable")"), 0u);
  EXPECT_GT(
      Count(err,
            R"("binding_id":"alpha","outcome":"unavailable","reason":"credential_unavailable")"),
      0u);
  EXPECT_EQ(Count(err, R"("binding_id":"beta","kv_version":0)"), 0u);
  std::printf("torn rewrite: %d injected, %d refused with 503\n", injected.load(), refused.load());
  Stop(*child);
}

TEST_F(FaultTest, HostileFileTypesAreRefusedForTheirBindingOnly) {
  Configure({"alpha", "beta"});
  auto child = Start();
  // A valid envelope outside the root that a symbolic link may point at.
  const std::string outside = dir_ / "outside.json";
  WriteFile(outside, EnvelopeJson(1000, "alpha-outside"));

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         WriteFile(p + "/alpha.json", EnvelopeJson(1000, "alpha-in-dir"));
       }},
      {"absolute symbolic link out of the root",
       [&](const std::string& p) { std::filesystem::create_symlink(outside, p); }},
      {"relative symbolic link out of the root",
       [](const std::string& p) { std::filesystem::create_symlink("../outside.json", p); }},
      {"symbolic link loop",
       [](const std::string& p) { std::filesystem::create_symlink("alpha.json", p); }},
      {"1 GiB sparse file starting with a valid envelope",
       [&](const std::string& p) {
         // Made outside the root: for a moment it is a valid envelope.
         const std::string made = dir_ / "sparse.json";
         WriteFile(made, EnvelopeJson(1000, "alpha-sparse"));
         ASSERT_EQ(truncate(made.c_str(), off_t{1} << 30), 0);
         std::filesystem::rename(made, p);
       }},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(File("alpha"));
    c.make(File("alpha"));
    // A pass that began after the hostile file was in place serves beta's
    // new value: the pass went past alpha's file without hanging on it.
    ++version;
    Rotate("beta", EnvelopeJson(version, "beta-" + std::to_string(version)));
    EXPECT_EQ(WaitFor("beta", "Bearer beta-" + std::to_string(version)),
              "Bearer beta-" + std::to_string(version));
    EXPECT_EQ(Ask("alpha"), "HTTP 503");
    ExpectHealthy();

    // A good file with a higher version is served again.
    std::filesystem::remove_all(File("alpha"));
    Rotate("alpha", EnvelopeJson(version, "alpha-" + std::to_string(version)));
    EXPECT_EQ(WaitFor("alpha", "Bearer alpha-" + std::to_string(version)),
              "Bearer alpha-" + std::to_string(version));
  }

  // A symbolic link that stays inside the root is followed.
  WriteFile(root_ + "/alpha-real.json", EnvelopeJson(100, "alpha-linked"));
  std::filesystem::remove(File("alpha"));
  std::filesystem::create_symlink("alpha-real.json", File("alpha"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-linked"), "Bearer alpha-linked");

  const std::string err = child->Stderr();
  EXPECT_EQ(Count(err, R"("kv_version":1000)"), 0u) << "a hostile file was parsed";
  EXPECT_EQ(Count(err, "panic"), 0u);
  Stop(*child);
}

TEST_F(FaultTest, DeletedRootIsServedAgainOnceRecreated) {
  Configure({"alpha"});
  auto child = Start();

  std::filesystem::remove_all(root_);
  EXPECT_EQ(WaitFor("alpha", "HTTP 503"), "HTTP 503");
  ExpectHealthy();

  // The watch lapsed with the old directory: the reconcile pass (every
  // 10 seconds) finds the new one.
  std::filesystem::create_directory(root_);
  std::filesystem::permissions(root_, std::filesystem::perms(0700));
  WriteFile(File("alpha"), EnvelopeJson(2, "alpha-2"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2", 15s), "Bearer alpha-2");
  EXPECT_EQ(Count(child->Stderr(), R"("msg":"credential_root","outcome":"reopened")"), 1u)
      << child->Stderr();

  // The watch follows the new directory: a rotation is seen through its
  // event, long before the next reconcile pass.
  Rotate("alpha", EnvelopeJson(3, "alpha-3"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-3", 5s), "Bearer alpha-3");
  Stop(*child);
}

TEST_F(FaultTest, OverflowedEventQueueIsLoggedAndTheStoreConverges) {
  Configure({"alpha", "beta"});
  auto child = Start();

  // Stopped, the processor reads no events: 10,000 new files (a create, a
  // write and a mode change each) overflow the kernel's event queue, and the
  // rotation made amid the burst has no event of its own.
  {
    child->Signal(SIGSTOP);
    ASSERT_TRUE(WaitForState(child->pid(), 'T'));
    struct Resume {
      Child& child;
      ~Resume() { child.Signal(SIGCONT); }
    } resume{*child};
    for (int i = 0; i < 10000; ++i) {
      WriteFile(root_ + "/burst-" + std::to_string(i), "x");
      if (i == 8000) Rotate("alpha", EnvelopeJson(2, "alpha-2"));
    }
  }
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_TRUE(child->WaitForStderr(R"("msg":"credential_watcher","outcome":"overflow")", 15s));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2", 15s), "Bearer alpha-2");
  std::printf("overflow: queue drained and failure logged after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - resumed)
                                         .count()));
  ExpectHealthy();
  EXPECT_EQ(Ask("beta"), "Bearer beta-1");

  // The loop went on with the same watcher: later changes still arrive.
  Rotate("alpha", EnvelopeJson(3, "alpha-3"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-3", 15s), "Bearer alpha-3");
  Stop(*child);
}

// The processor's own descriptor limit lowered to what it holds: the pass a
// rotation starts cannot open the envelope. The credential already served
// stays served, a WARN line says why, and once descriptors are back the
// next pass reads the new one.
TEST_F(FaultTest, PassOutOfDescriptorsKeepsTheServedCredential) {
#ifdef MORV_SANITIZED
  // UBSan's vptr check probes whether an object's memory is readable through
  // a pipe; with no descriptor left it takes every object for unreadable and
  // reports it as corrupt, ending the process.
  GTEST_SKIP() << "a sanitizer runtime needs spare descriptors of its own";
#endif
  Configure({"alpha"});
  auto child = Start();
  const pid_t pid = child->pid();
  if (Descriptors(pid).empty()) GTEST_SKIP() << "the processor's /proc/PID/fd is not readable";
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  // The soft limit at the lowest free number: no number below it is free.
  // Set again until it holds, in case a pass had a file open at the time.
  for (rlim_t limit = 0;;) {
    const std::set<int> held = Descriptors(pid);
    rlim_t lowest_free = 0;
    while (held.count(static_cast<int>(lowest_free)) != 0) ++lowest_free;
    if (lowest_free == limit) break;
    limit = lowest_free;
    const rlimit exhausted{limit, saved.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
  }

  Rotate("alpha", EnvelopeJson(2, "alpha-2"));
  EXPECT_TRUE(child->WaitForStderr(
      R"("level":"WARN","msg":"credential_reload","binding_id":"alpha","kv_version":1,)"
      R"("outcome":"deferred","reason":"descriptors")",
      20s))
      << child->Stderr();
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  ExpectHealthy();

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  Rotate("alpha", EnvelopeJson(3, "alpha-3"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-3", 15s), "Bearer alpha-3");
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the processor ended";
  EXPECT_EQ(Count(child->Stderr(), R"("outcome":"unavailable")"), 0u) << child->Stderr();
  Stop(*child);
}

// Under a limit of 40 descriptors, 50 connections that each hold an open
// call take every descriptor they may: the ones the process keeps back let
// the store read a rotation all the same, and the binding serves the new
// credential through a connection admitted before.
TEST_F(FaultTest, ConnectionsHoldingCallsLeaveThePassItsDescriptors) {
  constexpr size_t kLimit = 40;
  Configure({"alpha"});
  // Two serving threads, whatever the machine: each holds descriptors of its
  // own, and 40 must leave room for the connections.
  launcher_ = {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit)};
  launcher_.insert(launcher_.end(), {"/usr/bin/taskset", "-c", FirstCpus(2)});
  auto child = Start();
  const pid_t pid = child->pid();
  if (Descriptors(pid).empty()) GTEST_SKIP() << "the processor's /proc/PID/fd is not readable";
  {
    const HeldCall held(channel_, "alpha");
    ASSERT_EQ(held.injected(), "Bearer alpha-1");

    std::vector<std::unique_ptr<transport::RawClient>> holders;
    for (int i = 0; i < 50; ++i) {
      auto raw = transport::RawClient::Connect(socket_);
      ASSERT_TRUE(raw) << i;
      raw->Open("/envoy.service.ext_proc.v3.ExternalProcessor/Process", BindingMetadata("alpha"));
      raw->FlushWrites();
      holders.push_back(std::move(raw));
    }
    ASSERT_TRUE(child->WaitForStderr(R"("msg":"connection_limit","reason":"descriptors")", 20s))
        << child->Stderr();
    // Until the server has taken what it will of the waiting connections.
    // Descriptors numbered from the limit up (inherited ones) take no room.
    const auto below_limit = [&] {
      const std::set<int> fds = Descriptors(pid);
      return static_cast<size_t>(std::distance(fds.begin(), fds.lower_bound(kLimit)));
    };
    size_t filled = below_limit();
    for (size_t last = 0; filled != last; filled = below_limit()) {
      last = filled;
      std::this_thread::sleep_for(300ms);
    }

    Rotate("alpha", EnvelopeJson(2, "alpha-2"));
    EXPECT_TRUE(
        child->WaitForStderr(R"("binding_id":"alpha","kv_version":2,"outcome":"accepted")", 20s))
        << child->Stderr();
    EXPECT_EQ(Ask("alpha"), "Bearer alpha-2");
    ExpectHealthy();
    std::printf("limit %zu: %zu descriptors open with 50 connections holding calls\n", kLimit,
                filled);
    EXPECT_LE(filled + transport::kReservedDescriptors, kLimit);
    EXPECT_FALSE(child->Wait(0ms).has_value()) << "the processor ended";
  }
  Stop(*child);
}

TEST_F(FaultTest, OversizedPathsAndQueriesAreJudgedAndServingGoesOn) {
  Configure({"alpha"});
  auto child = Start();
  std::string many_fields = "/p?";
  for (int i = 0; i < 10000; ++i) many_fields += "field" + std::to_string(i) + "=v&";
  const std::string mib(1 << 20, 'a');

  const struct {
    const char* name;
    std::string path;
    std::string answer;
  } cases[] = {
      {"1 MiB path", "/" + mib, "Bearer alpha-1"},
      {"1 MiB query key", "/p?" + mib + "=1", "Bearer alpha-1"},
      {"1 MiB of percent signs", "/p?" + std::string(1 << 20, '%'), "Bearer alpha-1"},
      {"10,000 fields", many_fields, "Bearer alpha-1"},
      {"10,000 fields then a credential", many_fields + "API_KEY=1", "HTTP 400"},
      {"1 MiB value then a credential", "/p?a=" + mib + "&%6Bey=1", "HTTP 400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask("alpha", c.path), c.answer) << c.name;
  }
  // A message over the 4 MiB receive limit ends its stream unanswered.
  Exchange over = ProcessOnce(*channel_, BindingMetadata("alpha"), "/" + std::string(5 << 20, 'a'));
  EXPECT_FALSE(over.got_response);
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  ExpectHealthy();
  Stop(*child);
}

TEST_F(FaultTest, SilentAndBrokenClientsDoNotHoldUpOthers) {
  Configure({"alpha"});
  auto child = Start();

  // A connection that sends nothing, one that stops inside the HTTP/2
  // preface, one that sends the preface only.
  base::UniqueFd silent = ConnectRaw(socket_);
  base::UniqueFd partial = ConnectRaw(socket_);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_EQ(write(partial.get(), preface.data(), 10), 10);
  base::UniqueFd preface_only = ConnectRaw(socket_);
  ASSERT_EQ(write(preface_only.get(), preface.data(), preface.size()),
            static_cast<ssize_t>(preface.size()));

  // One that sends garbage instead of the preface is closed.
  {
    base::UniqueFd garbage = ConnectRaw(socket_);
    const std::string junk(64 * 1024, '\xff');
    EXPECT_GT(write(garbage.get(), junk.data(), junk.size()), 0);
    const timeval limit{10, 0};
    setsockopt(garbage.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n;
    while ((n = read(garbage.get(), buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
  }

  // 200 ext_proc streams opened on a connection of their own, none ever
  // sending its request.
  auto idle_channel = PrivateUnixChannel(socket_);
  auto stub = envoy::service::ext_proc::v3::ExternalProcessor::NewStub(idle_channel);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<OpenStream>> open;
  for (int i = 0; i < 200; ++i) {
    auto o = std::make_unique<OpenStream>();
    for (const auto& [k, v] : BindingMetadata("alpha")) o->context.AddMetadata(k, v);
    o->stream = stub->AsyncProcess(&o->context, &cq, o.get());
    open.push_back(std::move(o));
  }
  for (size_t i = 0; i < open.size(); ++i) {
    void* tag;
    bool ok;
    if (!cq.Next(&tag, &ok) || !ok) {
      ADD_FAILURE() << "stream " << i << " did not start";
      break;
    }
  }

  // Other clients are served at once, on their own connections and through
  // the health command.
  channel_ = PrivateUnixChannel(socket_);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  ExpectHealthy();
  RunResult probe = RunProcessor({"health", "-uds-path", socket_, "-ready"}, 10s);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;

  // With the idle streams cancelled, the raw connections hold no call: the
  // stop waits for them at most the second it lingers after its GOAWAY, not
  // the forced-stop limit (10 seconds).
  for (auto& o : open) o->context.TryCancel();
  const auto stop_at = std::chrono::steady_clock::now();
  Stop(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 8s);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(FaultTest, SigtermUnderLoadOnSeveralConnectionsEndsEveryStreamCleanly) {
  Configure({"alpha"});
  auto child = Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  const MetadataList headers = {{":path", "/x"}, {":method", "GET"}};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      auto channel = PrivateUnixChannel(socket_);
      // Half of the clients keep each stream open a while after its answer,
      // so the stop finds streams answered but not yet ended.
      const auto hold = t % 2 ? 20ms : 0ms;
      while (!stop) {
        Exchange e = ProcessHeaders(*channel, BindingMetadata("alpha"), headers, hold);
        if (!e.got_response) {
          // Refused where the client sees it: gRPC reports a stream refused
          // by a GOAWAY, or a connection refused after the listener closed,
          // as UNAVAILABLE. Anything else left a call unanswered.
          if (e.status.error_code() == grpc::StatusCode::UNAVAILABLE) {
            ++refused;
          } else {
            std::lock_guard lock(mu);
            failures.push_back("unanswered: " + Answer(e));
          }
          continue;
        }
        ++answered;
        if (!e.status.ok() || InjectedValue(e.response) != "Bearer alpha-1") {
          std::lock_guard lock(mu);
          failures.push_back(std::string("hold=") + std::to_string(hold.count()) + " " + Answer(e) +
                             " / " + std::to_string(e.status.error_code()) + " " +
                             e.status.error_message());
        }
      }
    });
  }
  std::this_thread::sleep_for(700ms);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0) << child->Stderr();
  stop = true;
  for (auto& c : clients) c.join();
  std::printf("calls answered %d, refused %d, failed %zu\n", answered.load(), refused.load(),
              failures.size());
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, first: " << failures.front();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(FaultTest, RestartAfterKillNineTakesOverTheStaleSocket) {
  Configure({"alpha"});
  auto child = Start();
  child->Signal(SIGKILL);
  EXPECT_EQ(child->Wait(10s), 128 + SIGKILL);
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0) << "the killed process left no socket behind";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  Rotate("alpha", EnvelopeJson(2, "alpha-2"));
  auto restarted = std::make_unique<Child>(
      std::vector<std::string>{"-config-file", dir_ / "config.json", "-uds-path", socket_});
  // Until the new process listens, connecting to the stale file is refused.
  EXPECT_TRUE(WaitForListener(socket_, 10s)) << restarted->Stderr();
  channel_ = PrivateUnixChannel(socket_);
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2"), "Bearer alpha-2") << restarted->Stderr();
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  Stop(*restarted);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Standard error whose reader has gone (a log shipper that died): each log
// line fails with EPIPE, and the processor serves on, counts the lost lines
// (when metrics are on), stops cleanly at SIGTERM and removes its socket.
TEST_F(FaultTest, StandardErrorWithoutAReaderCostsLinesNotTheProcess) {
  Configure({"alpha"});
  for (const bool metrics : {false, true}) {
    SCOPED_TRACE(metrics ? "metrics on" : "metrics off");
    std::vector<std::string> args = {"-config-file", dir_ / "config.json", "-uds-path", socket_};
    const int port = metrics ? FreePort() : 0;
    if (metrics) {
      args.insert(args.end(), {"-metrics-address", "127.0.0.1:" + std::to_string(port)});
    }
    Child child(args, Launch{.stderr_reader_gone = true});
    ASSERT_TRUE(WaitForListener(socket_, 10s)) << "exited with " << child.Wait(0ms).value_or(-1);
    channel_ = UnixChannel(socket_);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
    EXPECT_FALSE(child.Wait(0ms).has_value());
    if (metrics) {
      const std::string text = Scrape(port);
      const std::string series = "\nmorv_log_lines_lost_total ";
      const size_t at = text.find(series);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_GE(std::stod(text.substr(at + series.size())), 20) << "each answer's line is lost";
    }
    Stop(child);
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

}  // namespace
}  // namespace morv::e2e
