// Configuration reloads of the serving process, as outside clients see
// them: answers under steady load while reloads add, remove and change
// bindings; the triggers (SIGHUP, a file replaced, a volume's ..data swap);
// refused files; the service manager's notifications.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "reload_fixture.h"
#include "transport/raw_client.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnknown = "HTTP 403";  // what an ID nobody configured gets

// One raw stream's answer in the form of Answer(): the injected value,
// "HTTP <code>", or what went wrong.
std::string RawAnswer(const transport::RawClient::Response& r) {
  const auto status = r.trailers.find("grpc-status");
  if (!r.closed || r.close_code != 0 || status == r.trailers.end() || status->second != "0" ||
      r.body.size() < 5) {
    return "no answer (code " + std::to_string(r.close_code) + ")";
  }
  envoy::service::ext_proc::v3::ProcessingResponse response;
  if (!response.ParseFromString(r.body.substr(5))) return "unparsable answer";
  if (const int code = ImmediateStatus(response); code != 0) {
    return "HTTP " + std::to_string(code);
  }
  return InjectedValue(response);
}

using LiveReloadTest = ReloadFixture;

// Four clients keep 8 calls each in flight (32 in all) on connections of
// their own while 200 reloads alternate between two configurations: A with
// the binding "extra" and "flip" reading flip-a.json, B without "extra" and
// with "flip" reading flip-b.json. Every tenth reload is of a broken file.
// The four stable bindings must answer their credential every time; "flip"
// its old or its new one; "extra" its credential or, while removed, what an
// unknown ID gets. Right after each reload's line the controller checks the
// configuration it asked for is the one answering.
TEST_F(LiveReloadTest, TwoHundredReloadsUnderLoadNeverFailAnUnchangedBinding) {
  const std::vector<std::string> stable = {"s0", "s1", "s2", "s3"};
  std::vector<Named> a, b;
  for (const std::string& id : stable) {
    Envelope(id + ".json", id + "-value");
    a.push_back({id, id + ".json"});
    b.push_back({id, id + ".json"});
  }
  Envelope("flip-a.json", "flip-a");
  Envelope("flip-b.json", "flip-b");
  Envelope("extra.json", "extra-value");
  a.push_back({"flip", "flip-a.json"});
  a.push_back({"extra", "extra.json"});
  b.push_back({"flip", "flip-b.json"});
  const std::string config_a = ConfigOf(root_, a), config_b = ConfigOf(root_, b);
  WriteConfig(config_a);
  auto child = Start();

  const auto acceptable = [](const std::string& id, const std::string& answer) {
    if (id == "flip") return answer == "Bearer flip-a" || answer == "Bearer flip-b";
    if (id == "extra") return answer == "Bearer extra-value" || answer == kUnknown;
    return answer == "Bearer " + id + "-value";
  };
  const std::vector<std::string> asked = {"s0", "s1", "flip", "s2", "extra", "s3", "flip", "s0"};
  const std::string message = transport::RawClient::Frame(RequestHeadersMessage("/x"));
  std::mutex mu;
  std::map<std::string, uint64_t> answered;  // by binding
  std::vector<std::string> faults;
  // Stopped and joined on every way out of the test.
  std::vector<std::jthread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t](std::stop_token stop) {
      auto raw = transport::RawClient::Connect(socket_);
      if (!raw) {
        std::lock_guard lock(mu);
        faults.push_back("client " + std::to_string(t) + " could not connect");
        return;
      }
      std::map<std::string, uint64_t> mine;
      for (size_t round = 0; !stop.stop_requested() && !raw->disconnected(); ++round) {
        std::vector<std::pair<int32_t, std::string>> streams;
        for (size_t i = 0; i < asked.size(); ++i) {
          const std::string& id = asked[(i + round + static_cast<size_t>(t)) % asked.size()];
          streams.emplace_back(raw->Open(kProcessMethod, BindingMetadata(id)), id);
          raw->Send(streams.back().first, message, 16384, /*end_stream=*/true);
        }
        raw->Pump([&] {
          for (const auto& [stream, id] : streams) {
            if (!raw->response(stream).closed) return false;
          }
          return true;
        });
        for (const auto& [stream, id] : streams) {
          const std::string answer = RawAnswer(raw->response(stream));
          if (acceptable(id, answer)) {
            ++mine[id];
          } else {
            std::lock_guard lock(mu);
            faults.push_back(id + ": " + answer);
          }
          raw->Forget(stream);
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [id, n] : mine) answered[id] += n;
    });
  }

  // The configuration each reload leaves, and what its binding set answers.
  bool in_a = true;
  const auto check_answers = [&](int reload) {
    EXPECT_EQ(Ask("flip"), in_a ? "Bearer flip-a" : "Bearer flip-b") << "reload " << reload;
    EXPECT_EQ(Ask("extra"), in_a ? "Bearer extra-value" : kUnknown) << "reload " << reload;
    EXPECT_EQ(Ask("s2"), "Bearer s2-value") << "reload " << reload;
  };
  int applied = 0, rejected = 0;
  for (int reload = 0; reload < 200; ++reload) {
    if (reload % 10 == 9) {
      WriteConfig(config_a.substr(0, config_a.size() / 2));  // written half
      ASSERT_TRUE(Reload(*child, "rejected")) << "reload " << reload << "\n"
                                              << child->Stderr().substr(log_at_);
      ++rejected;
    } else {
      in_a = !in_a;
      WriteConfig(in_a ? config_a : config_b);
      // A to B drops extra and changes flip; B to A adds extra back.
      ASSERT_TRUE(
          Reload(*child, in_a ? R"(applied","added":1,"removed":0,"changed":1,"unchanged":4)"
                              : R"(applied","added":0,"removed":1,"changed":1,"unchanged":4)"))
          << "reload " << reload;
      ++applied;
    }
    check_answers(reload);
  }
  for (std::jthread& c : clients) c.request_stop();
  for (std::jthread& c : clients) c.join();
  uint64_t total = 0;
  for (const auto& [id, n] : answered) total += n;
  std::printf("reloads applied %d, rejected %d; answers %llu (s0 %llu, flip %llu, extra %llu)\n",
              applied, rejected, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(answered["s0"]),
              static_cast<unsigned long long>(answered["flip"]),
              static_cast<unsigned long long>(answered["extra"]));
  EXPECT_TRUE(faults.empty()) << faults.size() << " wrong answers, first: " << faults.front();
  for (const char* id : {"s0", "s1", "s2", "s3", "flip", "extra"}) {
    EXPECT_GT(answered[id], 0u) << id;
  }
  Stop(*child);
}

// A Kubernetes ConfigMap volume as the kubelet updates it: the file is a
// link through ..data into a timestamped directory, and an update swaps
// ..data. The swap is seen through the watch of the directory (the 10 s
// reconcile never reloads the configuration), as is SIGHUP through the
// signal. Each is timed for the record.
TEST_F(LiveReloadTest, VolumeSwapAndSighupArePickedUpAtOnce) {
  Envelope("alpha.json", "alpha-value");
  Envelope("beta.json", "beta-value");
  const std::string volume = dir_ / "volume";
  std::filesystem::create_directory(volume);
  const auto version = [&](const std::string& name, const std::vector<Named>& bindings) {
    std::filesystem::create_directory(volume + "/" + name);
    WriteFile(volume + "/" + name + "/config.json", ConfigOf(root_, bindings), 0644);
    std::filesystem::create_directory_symlink(name, volume + "/..data_tmp");
    std::filesystem::rename(volume + "/..data_tmp", volume + "/..data");
  };
  version("..2025_01_01", {{"alpha", "alpha.json"}});
  std::filesystem::create_symlink("..data/config.json", volume + "/config.json");
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"-config-file", volume + "/config.json", "-uds-path", socket_});
  ASSERT_TRUE(WaitForListener(socket_, 10s)) << child->Stderr();
  channel_ = UnixChannel(socket_);
  ASSERT_EQ(WaitFor("alpha", "Bearer alpha-value"), "Bearer alpha-value");

  const Clock::time_point swapped = Clock::now();
  version("..2025_01_02", {{"alpha", "alpha.json"}, {"beta", "beta.json"}});
  std::filesystem::remove_all(volume + "/..2025_01_01");
  ASSERT_TRUE(child->WaitForStderrAfter(
      R"("msg":"config_reload","outcome":"applied","added":1,"removed":0)", &log_at_, 5s))
      << child->Stderr();
  const auto swap_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - swapped);
  EXPECT_EQ(Ask("beta"), "Bearer beta-value");

  // A new version whose file the test then changes in place, inside its
  // timestamped directory: no event names the watched names, SIGHUP reloads.
  WriteFile(volume + "/..2025_01_02/config.json", ConfigOf(root_, {{"beta", "beta.json"}}), 0644);
  const Clock::time_point signalled = Clock::now();
  ASSERT_TRUE(Reload(*child, R"(applied","added":0,"removed":1)")) << child->Stderr();
  const auto hup_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  EXPECT_EQ(Ask("alpha"), kUnknown);
  std::printf("..data swap applied after %lld ms, SIGHUP after %lld ms\n",
              static_cast<long long>(swap_ms.count()), static_cast<long long>(hup_ms.count()));
  Stop(*child);
}

// Each broken file is refused with a line that says why, and changes no
// answer and no readiness; a good file afterwards is applied.
TEST_F(LiveReloadTest, RefusedFilesChangeNothing) {
  Envelope("alpha.json", "alpha-value");
  Envelope("beta.json", "beta-value");
  const std::string good = ConfigOf(root_, {{"alpha", "alpha.json"}});
  WriteConfig(good);
  auto child = Start();
  const std::string unsafe = dir_ / "unsafe";
  std::filesystem::create_directory(unsafe);
  chmod(unsafe.c_str(), 0777);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"half written", [&] { WriteConfig(good.substr(0, good.size() - 10)); },
       "parse config: credential binding error: invalid configuration"},
      {"not JSON", [&] { WriteConfig("bindings: [alpha]"); },
       "parse config: credential binding error: invalid configuration"},
      {"root missing",
       [&] {
         WriteConfig(ConfigOf(root_ + "/missing", {{"alpha", "alpha.json"}}));
       },
       "credential unavailable: credential root is unavailable"},
      {"root unsafe",
       [&] {
         WriteConfig(ConfigOf(unsafe, {{"alpha", "alpha.json"}}));
       },
       "credential unavailable: credential root ownership or permissions are unsafe"},
      {"deleted", [&] { std::filesystem::remove(real_config_); },
       "open config: open " + dir_ / "config.json" + ": no such file or directory"},
      {"a directory", [&] { std::filesystem::create_directory(real_config_); },
       "parse config: credential binding error: invalid configuration"},
      {"a FIFO", [&] { mkfifo(real_config_.c_str(), 0644); },
       "parse config: credential binding error: invalid configuration"},
      {"a link loop", [&] { std::filesystem::create_symlink(real_config_, real_config_); },
       "open config: open " + dir_ / "config.json" + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(real_config_);
    c.make();
    // The error text begins as serve's would at start.
    ASSERT_TRUE(Reload(*child, "rejected\",\"error\":\"" + c.error)) << c.name << "\n"
                                                                     << child->Stderr();
    EXPECT_EQ(Ask("alpha"), "Bearer alpha-value") << c.name;
    EXPECT_EQ(Ask("beta"), kUnknown) << c.name;
    EXPECT_EQ(HealthCheck(*channel_, "morv.auth.ready").serving_status,
              grpc::health::v1::HealthCheckResponse::SERVING)
        << c.name;
  }
  std::filesystem::remove_all(real_config_);
  WriteConfig(ConfigOf(root_, {{"alpha", "alpha.json"}, {"beta", "beta.json"}}));
  ASSERT_TRUE(Reload(*child, R"(applied","added":1)"));
  EXPECT_EQ(Ask("beta"), "Bearer beta-value");
  Stop(*child);
}

// 100 SIGHUPs within a second fold into a few reloads (at most one per
// 50 ms) and pile nothing up; a reload during a burst of rotations of a
// binding it keeps never fails that binding.
TEST_F(LiveReloadTest, SighupFloodFoldsAndReloadsDuringRotationsFailNothing) {
  Envelope("alpha.json", "alpha-value");
  Envelope("beta.json", "beta-value");
  const std::string one = ConfigOf(root_, {{"alpha", "alpha.json"}});
  const std::string two = ConfigOf(root_, {{"alpha", "alpha.json"}, {"beta", "beta.json"}});
  WriteConfig(one);
  auto child = Start();
  for (int i = 0; i < 100; ++i) {
    child->Signal(SIGHUP);
    std::this_thread::sleep_for(10ms);
  }
  // One more, after the flood: its line is the last.
  WriteConfig(two);
  child->Signal(SIGHUP);
  ASSERT_TRUE(child->WaitForStderr(R"("outcome":"applied","added":1)", 20s)) << child->Stderr();
  std::this_thread::sleep_for(200ms);
  const size_t reloads = Count(child->Stderr(), R"("msg":"config_reload")");
  std::printf("100 SIGHUPs in about a second: %zu reloads\n", reloads);
  EXPECT_LE(reloads, 30u);
  EXPECT_EQ(Ask("beta"), "Bearer beta-value");

  // Rotations of alpha while reloads flip beta in and out.
  std::atomic<int> wrong{0}, asked{0};
  std::jthread rotator([&](std::stop_token stop) {
    for (int kv = 2; !stop.stop_requested(); ++kv) {
      Rotate("alpha", EnvelopeJson(kv, "alpha-" + std::to_string(kv)));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread asker([&](std::stop_token stop) {
    const auto channel = PrivateUnixChannel(socket_);
    while (!stop.stop_requested()) {
      const std::string answer = Answer(ProcessOnce(*channel, BindingMetadata("alpha"), "/x"));
      if (answer.rfind("Bearer alpha-", 0) != 0) ++wrong;
      ++asked;
    }
  });
  log_at_ = child->Stderr().size();
  for (int i = 0; i < 20; ++i) {
    WriteConfig(i % 2 == 0 ? one : two);
    ASSERT_TRUE(Reload(*child, "applied")) << i;
  }
  rotator.request_stop();
  asker.request_stop();
  rotator.join();
  asker.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << asked.load();
  EXPECT_GT(asked.load(), 0);
  Stop(*child);
}

// systemd's notify-reload convention, through the notification socket:
// RELOADING=1 with the monotonic time, then the new status and READY=1.
TEST_F(LiveReloadTest, NotifiesReloadingThenStatusAndReady) {
  Envelope("alpha.json", "alpha-value");
  Envelope("beta.json", "beta-value");
  WriteConfig(ConfigOf(root_, {{"alpha", "alpha.json"}}));
  TempDir notify_dir;
  NotifyReceiver notify(notify_dir / "notify");
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"-config-file", dir_ / "config.json", "-uds-path", socket_},
      Launch{.env = {notify.Variable()}});
  const std::optional<size_t> ready = notify.WaitFor("READY=1", 0, 20s);
  ASSERT_TRUE(ready) << child->Stderr();
  WriteConfig(ConfigOf(root_, {{"alpha", "alpha.json"}, {"beta", "beta.json"}}));
  ASSERT_TRUE(Reload(*child, "applied"));
  const std::optional<size_t> again = notify.WaitFor("READY=1", *ready + 1, 20s);
  ASSERT_TRUE(again);
  std::vector<std::string> between;
  const std::vector<NotifyReceiver::Message> all = notify.Received();
  for (size_t i = *ready + 1; i <= *again; ++i) between.push_back(all[i].text);
  ASSERT_EQ(between.size(), 3u);
  EXPECT_EQ(between[0].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << between[0];
  EXPECT_EQ(between[1], "STATUS=serving 2 of 2 bindings");
  EXPECT_EQ(between[2], "READY=1");
  Stop(*child);
}

}  // namespace
}  // namespace morv::e2e
