// Serving on a socket handed in the way systemd's socket activation does:
// restarts that lose no request, the stop that leaves the socket to the
// next process, and what is refused or ignored.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_fixture.h"
#include "restart_drill.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

template <typename... Fds>
std::vector<base::UniqueFd> MakeVector(Fds&&... fds) {
  std::vector<base::UniqueFd> v;
  (v.push_back(std::move(fds)), ...);
  return v;
}

struct FileId {
  ino_t ino = 0;
  mode_t mode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> SocketFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileId{st.st_ino, st.st_mode & 07777};
}

class ActivationTest : public ProcessorFixture {
 protected:
  std::vector<std::string> ServeArgs() const {
    return {"-config-file", dir_ / "config.json", "-uds-path", socket_};
  }

  // Starts the processor on the held socket, as systemd starts a service.
  std::unique_ptr<Child> StartOn(const base::UniqueFd& held) {
    return std::make_unique<Child>(ServeArgs(), Launch{.listen_fds = {held.get()}});
  }
};

// The answers of a drill other than the credential, one a line with their
// count, leaving out those of a stream the stopping process's transport cut
// off (its GOAWAY, or a connection it accepted as the stop began and closed
// unserved), after which the client asks again at once; those are counted
// in *stop_races.
std::string Failures(const DrillResult& drill, uint64_t* stop_races) {
  std::string failures;
  for (const auto& [answer, count] : drill.other) {
    if (answer.find("GOAWAY received") != std::string::npos ||
        answer.find("Socket closed") != std::string::npos) {
      *stop_races += count;
    } else {
      failures += answer + " x" + std::to_string(count) + "\n";
    }
  }
  return failures;
}

std::string Millis(const std::vector<std::chrono::milliseconds>& times) {
  std::string text;
  for (std::chrono::milliseconds t : times) {
    text += (text.empty() ? "" : ", ") + std::to_string(t.count());
  }
  return text + " ms";
}

// No request fails for want of a process and none gets 503: connections
// made while one process stops and the next starts wait in the socket and
// are answered with the credential. What the gRPC client may see besides
// comes from the stopping process's transport, not from the hand-over (see
// Failures); those are counted and printed, and nothing else is allowed.
TEST_F(ActivationTest, ThreeRestartsUnderLoadAnswerEveryRequestWithTheCredential) {
  Configure({"alpha"});
  const base::UniqueFd held = BoundSocket(socket_);
  // The manager's mode, which the processor must leave alone.
  ASSERT_EQ(chmod(socket_.c_str(), 0600), 0);
  const std::optional<FileId> made = SocketFile(socket_);
  ASSERT_TRUE(made);

  std::unique_ptr<Child> child = StartOn(held);
  // The deadline is generous: the test is about lost requests, not speed.
  const DrillResult drill =
      RunDrill(socket_, "alpha", "Bearer alpha-1", {.timeout = 10s, .between = 300ms}, [&] {
        // As systemctl restart: stop, wait for the exit, start anew. The
        // stop waits until the process is up (a SIGTERM before it handles
        // signals would kill it, which is not what this test is about).
        EXPECT_TRUE(child->WaitForStderr("credential_reload", 10s));
        Stop(*child);
        EXPECT_EQ(SocketFile(socket_), made) << "the stop touched the socket file";
        child = StartOn(held);
      });
  EXPECT_TRUE(child->WaitForStderr("credential_reload", 10s));
  Stop(*child);

  uint64_t stop_races = 0;
  EXPECT_EQ(Failures(drill, &stop_races), "");
  std::printf("answered %llu; cut off by a stopping transport and asked again %llu\n",
              static_cast<unsigned long long>(drill.answered),
              static_cast<unsigned long long>(stop_races));
  EXPECT_GT(drill.answered, 0u);
  EXPECT_EQ(SocketFile(socket_), made);
  // Still the manager's socket: a new connection waits in its backlog.
  EXPECT_TRUE(TryConnect(socket_));
}

// A health checker holds Watch calls open across restarts. The stop does not
// wait for them: each gets NOT_SERVING and ends with UNAVAILABLE, so the next
// process takes the socket over once the requests in flight are answered,
// as with no watch open, and no request fails. The stop times of both are
// printed.
TEST_F(ActivationTest, RestartsUnderLoadWithHealthWatchesOpenEndTheWatchesAndFailNoRequest) {
  constexpr int kWatches = 8;
  constexpr int kRestarts = 3;
  Configure({"alpha"});
  const base::UniqueFd held = BoundSocket(socket_);
  std::unique_ptr<Child> child = StartOn(held);
  // Restarts as in the test above; each stop's time from SIGTERM to the
  // exit goes into *stops.
  auto drill = [&](int watches, std::vector<std::chrono::milliseconds>* stops) {
    const DrillOptions opts = {
        .timeout = 10s, .restarts = kRestarts, .between = 300ms, .watches = watches};
    return RunDrill(socket_, "alpha", "Bearer alpha-1", opts, [&] {
      EXPECT_TRUE(child->WaitForStderr("credential_reload", 10s));
      const auto signalled = std::chrono::steady_clock::now();
      Stop(*child);
      stops->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - signalled));
      child = StartOn(held);
    });
  };
  std::vector<std::chrono::milliseconds> plain_stops, watched_stops;
  const DrillResult plain = drill(0, &plain_stops);
  const DrillResult watched = drill(kWatches, &watched_stops);
  EXPECT_TRUE(child->WaitForStderr("credential_reload", 10s));
  Stop(*child);

  std::printf("stop, SIGTERM to exit: %s with no watch open, %s with %d watches open\n",
              Millis(plain_stops).c_str(), Millis(watched_stops).c_str(), kWatches);
  std::printf("longest without an answer: %lld ms with no watch open, %lld ms with watches\n",
              static_cast<long long>(plain.longest_gap.count()),
              static_cast<long long>(watched.longest_gap.count()));
  for (const auto& [end, count] : watched.watch_ends) {
    std::printf("    watch ended %3llu x %s\n", static_cast<unsigned long long>(count),
                end.c_str());
  }
  uint64_t stop_races = 0;
  EXPECT_EQ(Failures(plain, &stop_races), "");
  EXPECT_EQ(Failures(watched, &stop_races), "");
  EXPECT_GT(watched.answered, 0u);

  // Every watch open at a stop was ended by it; a watch the stopping process
  // took just as it stopped may end before its first status.
  EXPECT_EQ(watched.unwatched_restarts, 0);
  const std::string by_stop = "NOT_SERVING, then gRPC 14: server is stopping";
  uint64_t ended_by_stop = 0;
  std::string others;
  for (const auto& [end, count] : watched.watch_ends) {
    if (end == by_stop) {
      ended_by_stop += count;
    } else if (end.rfind("no status, then gRPC 14: ", 0) != 0) {
      others += end + " x" + std::to_string(count) + "\n";
    }
  }
  EXPECT_GE(ended_by_stop, static_cast<uint64_t>(kWatches * kRestarts));
  EXPECT_EQ(others, "");
}

TEST_F(ActivationTest, RequestsQueuedBeforeTheStartWaitForTheFirstPass) {
  // Enough bindings that the first pass takes far longer than accepting a
  // connection and answering it would.
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("b" + std::to_string(i));
  Configure(ids);
  const base::UniqueFd held = BoundSocket(socket_);

  std::vector<std::future<std::string>> answers;
  for (const char* id : {"b0", "b999", "b1999"}) {
    answers.push_back(std::async(std::launch::async, [this, id] {
      return Answer(ProcessOnce(*PrivateUnixChannel(socket_), BindingMetadata(id), "/x"));
    }));
  }
  std::this_thread::sleep_for(200ms);  // the connections wait in the backlog
  std::unique_ptr<Child> child = StartOn(held);
  EXPECT_EQ(answers[0].get(), "Bearer b0-1");
  EXPECT_EQ(answers[1].get(), "Bearer b999-1");
  EXPECT_EQ(answers[2].get(), "Bearer b1999-1");
  Stop(*child);
}

TEST_F(ActivationTest, AWrongDescriptorIsRefusedWithWhatWasFound) {
  Configure({"alpha"});
  const std::string other = dir_ / "other.sock";
  base::UniqueFd pipe_read, pipe_write;
  ASSERT_TRUE(base::MakePipe(&pipe_read, &pipe_write));
  const base::UniqueFd file(open((dir_ / "config.json").c_str(), O_RDONLY | O_CLOEXEC));
  const base::UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(listen(tcp.get(), 1), 0);

  struct Case {
    const char* name;
    std::function<std::vector<base::UniqueFd>()> make;  // made anew per case
    std::vector<int> borrowed;                          // or these, owned above
    std::string error;
    bool file_at_path;  // a file the case put at -uds-path, left alone
  };
  const std::string fd3 = "socket activation: descriptor 3";
  const std::vector<Case> cases = {
      {"regular file", nullptr, {file.get()}, fd3 + " is a regular file, not a socket", false},
      {"pipe", nullptr, {pipe_read.get()}, fd3 + " is a pipe, not a socket", false},
      {"internet socket", nullptr, {tcp.get()}, fd3 + " is not a Unix domain socket", false},
      {"datagram socket",
       [&] { return MakeVector(BoundSocket(socket_, SOCK_DGRAM, false)); },
       {},
       fd3 + " is a Unix socket but not a stream socket",
       true},
      {"not listening",
       [&] { return MakeVector(BoundSocket(socket_, SOCK_STREAM, false)); },
       {},
       fd3 + " is a Unix stream socket that is not listening",
       true},
      {"another path",
       [&] { return MakeVector(BoundSocket(other)); },
       {},
       fd3 + " is bound to \"" + other + "\", not to -uds-path \"" + socket_ + "\"",
       false},
      {"two sockets",
       [&] { return MakeVector(BoundSocket(socket_), BoundSocket(other)); },
       {},
       "socket activation: 2 descriptors handed in, want one listening socket",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::UniqueFd> made = c.make ? c.make() : std::vector<base::UniqueFd>{};
    Launch launch{.listen_fds = c.borrowed};
    for (const base::UniqueFd& fd : made) launch.listen_fds.push_back(fd.get());
    const std::optional<FileId> before = SocketFile(socket_);

    Child child(ServeArgs(), launch);
    EXPECT_EQ(child.Wait(20s), 1);
    EXPECT_EQ(child.Stderr(), c.error + "\n");
    EXPECT_EQ(SocketFile(socket_), before);
    EXPECT_EQ(before.has_value(), c.file_at_path);
    std::filesystem::remove(socket_);
    std::filesystem::remove(other);
  }
}

TEST_F(ActivationTest, VariablesForAnotherProcessAreIgnored) {
  Configure({"alpha"});
  const std::string other = dir_ / "other.sock";
  const base::UniqueFd foreign = BoundSocket(other);
  // LISTEN_PID names the test, not the processor: serving goes on as
  // without activation, on a socket of its own.
  auto child = std::make_unique<Child>(
      ServeArgs(), Launch{.listen_fds = {foreign.get()}, .listen_pid = getpid()});
  ASSERT_TRUE(WaitForListener(socket_, 10s)) << child->Stderr();
  const std::optional<FileId> own = SocketFile(socket_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->mode, 0660u);
  channel_ = UnixChannel(socket_);
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-1"), "Bearer alpha-1");
  Stop(*child);
  EXPECT_FALSE(SocketFile(socket_));  // its own socket, removed at the stop
  EXPECT_TRUE(SocketFile(other));     // the foreign one untouched
}

}  // namespace
}  // namespace morv::e2e
