#include "runtime/uds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/unix_socket.h"
#include "echo_test.pb.h"
#include "log/logger.h"
#include "testkit/temp_dir.h"
#include "transport/call_client.h"
#include "transport/test_service.h"

namespace morv::runtime {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;
using transport::Listener;

// A socket file with nobody listening, as a crashed process leaves it.
void LeaveStaleSocket(const std::string& path, mode_t mode) {
  ASSERT_TRUE(base::BindUnix(path)) << path;  // closed at once, the file stays
  ::chmod(path.c_str(), mode);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool CanConnect(const std::string& path) { return static_cast<bool>(base::ConnectUnix(path)); }

// The lines a logger wrote.
struct CapturedLog {
  std::string lines;
  const log::Logger logger{log::LogFormat::kJson, log::kLevelInfo,
                           [this](std::string_view line) { lines += line; }};
};

const log::Logger& Silent() {
  static const log::Logger kSilent(log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {});
  return kSilent;
}

TEST(ListenUDSTest, RefusesPathsThatAreNotAbsolute) {
  for (const char* path : {"", "rel.sock", "./rel.sock"}) {
    Listener listener;
    base::Error err = ListenUds(path, Silent(), &listener);
    EXPECT_EQ(err.text(), "-uds-path must be an absolute Unix domain socket path") << path;
    EXPECT_FALSE(listener.is_open());
  }
  EXPECT_FALSE(std::filesystem::exists("rel.sock"));
}

TEST(ListenUDSTest, RefusesAnythingButASocketAndLeavesItUntouched) {
  TempDir dir;
  const std::string file = dir / "file\"\n.sock";
  std::ofstream(file) << "keep me";
  const std::string directory = dir / "dir.sock";
  std::filesystem::create_directory(directory);
  const std::string fifo = dir / "fifo.sock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = dir / "real.sock";
  LeaveStaleSocket(socket, 0600);
  const std::string to_socket = dir / "link-to-socket.sock";
  std::filesystem::create_symlink(socket, to_socket);
  const std::string dangling = dir / "dangling.sock";
  std::filesystem::create_symlink(dir / "nothing", dangling);

  for (const std::string& path : {file, directory, fifo, to_socket, dangling}) {
    Listener listener;
    base::Error err = ListenUds(path, Silent(), &listener);
    EXPECT_EQ(err.text(), "refusing to replace non-socket path " + base::Quote(path));
    EXPECT_FALSE(listener.is_open());
  }
  EXPECT_EQ(Read(file), "keep me");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(to_socket));
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

TEST(ListenUDSTest, ReplacesAStaleSocketWithMode0660AndRemovesItWhenClosed) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  LeaveStaleSocket(path, 0777);
  mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  Listener listener;
  CapturedLog log;
  base::Error err = ListenUds(path, log.logger, &listener);
  ::umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(log.lines, "");  // nobody listened: nothing was taken over
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(CanConnect(path));
  listener.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListenUDSTest, ClosingLeavesASocketThatTookThePathOver) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  Listener first, second;
  CapturedLog log;
  ASSERT_TRUE(ListenUds(path, log.logger, &first).ok());
  EXPECT_EQ(log.lines, "");
  ASSERT_TRUE(ListenUds(path, log.logger, &second).ok());  // a second process takes the path
  EXPECT_NE(log.lines.find(R"("level":"WARN","msg":"socket_takeover","path":")" + path + "\"}\n"),
            std::string::npos)
      << log.lines;
  first.Close();
  EXPECT_TRUE(CanConnect(path));
  second.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListenUDSTest, ReportsOperatingSystemFailuresWithTheirPaths) {
  TempDir dir;
  const std::string file = dir / "file";
  std::ofstream(file) << "x";
  const std::string missing_parent = dir / "missing/s.sock";
  const std::string under_file = file + "/s.sock";
  const std::string too_long = dir / std::string(120, 'x');
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {missing_parent, "listen on Unix socket " + base::Quote(missing_parent) + ": listen unix " +
                           missing_parent + ": bind: no such file or directory"},
      {under_file, "inspect socket path " + base::Quote(under_file) + ": lstat " + under_file +
                       ": not a directory"},
      {too_long, "listen on Unix socket " + base::Quote(too_long) + ": listen unix " + too_long +
                     ": bind: invalid argument"},
      {std::string("/tmp/a\0b", 8), "inspect socket path \"/tmp/a\\x00b\": lstat " +
                                        std::string("/tmp/a\0b", 8) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    Listener listener;
    EXPECT_EQ(ListenUds(c.path, Silent(), &listener).text(), c.want);
  }
}

TEST(DialUDSTest, WaitsForTheDeadlineWhenNothingListens) {
  TempDir dir;
  std::unique_ptr<transport::CallClient> client;
  base::Error err = transport::CallClient::Dial(
      dir / "none.sock", kClientAuthority, std::chrono::system_clock::now() + 300ms, {}, &client);
  EXPECT_TRUE(err.Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_EQ(client, nullptr);
}

TEST(DialUDSTest, EndsOnAStopRequest) {
  TempDir dir;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  std::unique_ptr<transport::CallClient> client;
  base::Error err = transport::CallClient::Dial(dir / "none.sock", kClientAuthority,
                                                std::chrono::system_clock::now() + 60s,
                                                stop.get_token(), &client);
  stopper.join();
  EXPECT_TRUE(err.Is(base::kErrCanceled));
  EXPECT_EQ(err.text(), "context canceled");
}

// A socket that accepts but never speaks HTTP/2 is not a connection yet.
TEST(DialUDSTest, WaitsForTheServersSettings) {
  TempDir dir;
  const std::string path = dir / "silent.sock";
  base::UniqueFd silent = base::BindUnix(path);
  ASSERT_TRUE(silent);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  std::unique_ptr<transport::CallClient> client;
  base::Error err = transport::CallClient::Dial(
      path, kClientAuthority, std::chrono::system_clock::now() + 300ms, {}, &client);
  EXPECT_TRUE(err.Is(base::kErrDeadlineExceeded)) << err.text();
}

TEST(DialUDSTest, ConnectsByAbsoluteOrRelativePathAndCalls) {
  transport::testing::ServingFixture f;
  // Characters a URI reads as syntax must reach the socket path unchanged.
  const std::string path = f.dir / "odd %20 name?#.sock";
  transport::Listener listener;
  ASSERT_TRUE(ListenUds(path, Silent(), &listener).ok());
  f.listener = std::move(listener);
  f.Start();

  const std::string relative = std::filesystem::relative(path).string();
  for (const std::string& p : {path, relative}) {
    const auto deadline = std::chrono::system_clock::now() + 10s;
    std::unique_ptr<transport::CallClient> client;
    base::Error err = transport::CallClient::Dial(p, kClientAuthority, deadline, {}, &client);
    ASSERT_TRUE(err.ok()) << p << ": " << err.text();
    const std::string request[] = {transport::testing::NoteBytes("hi")};
    transport::CallResult call = client->Call(transport::testing::kAsk, {}, request, deadline, {});
    ASSERT_TRUE(call.status.ok()) << call.status.message;
    ASSERT_EQ(call.messages.size(), 1u);
    test::Note reply;
    ASSERT_TRUE(reply.ParseFromString(call.messages[0]));
    EXPECT_EQ(reply.text(), "echo:hi");
  }
}

}  // namespace
}  // namespace morv::runtime
