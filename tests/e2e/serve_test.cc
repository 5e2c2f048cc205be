// The serving process end to end: socket handling, injection, rotation,
// health, and the stop sequence.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc_client.h"
#include "harness.h"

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
    WriteFile(root_ + "/alpha.json", EnvelopeJson("tok-1", 1));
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

  // Replaces the envelope the way a rotation agent must: write, then rename.
  void Rotate(const std::string& value, int version) {
    WriteFile(root_ + "/.tmp", EnvelopeJson(value, version));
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
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays behind, like after a crash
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

  RunResult relative = RunProcessor({"-config-file", dir_ / "config.json", "-uds-path", "rel.sock"});
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_EQ(relative.err, "-uds-path must be an absolute Unix domain socket path\n");
}

TEST_F(ServingTest, HeldWatchIsForceStoppedAndTheProcessStillExitsZero) {
  auto child = Start();
  auto channel = UnixChannel(socket_);
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("morv.auth.live");
  auto watch = stub->Watch(&context, request);
  grpc::health::v1::HealthCheckResponse first;
  ASSERT_TRUE(watch->Read(&first));
  EXPECT_EQ(first.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto start = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0) << child->Stderr();
  // The graceful stop waits for the held stream until its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  grpc::health::v1::HealthCheckResponse more;
  while (watch->Read(&more)) {
  }
  watch->Finish();
}

TEST_F(ServingTest, SigtermUnderLoadTurnsNoAnsweredStreamIntoAnError) {
  auto child = Start();
  auto channel = UnixChannel(socket_);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, answered_failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        Exchange e = ProcessOnce(*channel, BindingMetadata("alpha"), "/x");
        if (!e.got_response) continue;
        ++answered;
        if (!e.status.ok()) ++answered_failed;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20s), 0) << child->Stderr();
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(answered_failed.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));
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
