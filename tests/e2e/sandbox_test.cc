// The shipped systemd unit's sandbox against what the processor really does.
// These machines run no systemd, so the processor is traced (strace -f)
// through a whole life as the unit runs it (inherited socket, requests,
// health probe, rotation, credential root swap, graceful stop), and every
// traced system call is checked against the unit's SystemCallFilter= as
// systemd-analyze resolves its groups: a call outside it would kill the
// service. The other restrictions that fail a call rather than filter it
// are checked on the same trace: address families, writable-and-executable
// memory, writes to the read-only file system, /proc outside the process.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kStrace = "/usr/bin/strace";
const std::string kUnit = std::string(MORV_EXAMPLES_DIR) + "/morv-auth-processor.service";

// Standard output of a shell command; empty with a test failure when it fails.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pclose(pipe) != 0) ADD_FAILURE() << command << " failed";
  return out;
}

// The values of every `key=` line of the unit, in order.
std::vector<std::string> UnitValues(const std::string& key) {
  std::ifstream unit(kUnit);
  std::vector<std::string> values;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with(key + "=")) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// The system calls the unit's SystemCallFilter= lines allow, combined as
// systemd combines them: the first line is an allow list, later lines add
// names or, with ~, take them away.
std::set<std::string> AllowedSyscalls() {
  // systemd-analyze syscall-filter lists every group: "@name", then its
  // members indented (names and nested groups), comments behind "#".
  std::map<std::string, std::vector<std::string>> groups;
  std::string group;
  std::istringstream listing(CommandOutput("systemd-analyze syscall-filter 2>/dev/null"));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("@")) {
      group = line;
    } else if (line.empty() || line.starts_with("#")) {
      group.clear();  // the end of a group, or the unlisted calls
    } else if (std::istringstream words(line); !group.empty()) {
      std::string word;
      if (words >> word && !word.starts_with("#")) groups[group].push_back(word);
    }
  }
  std::function<void(const std::string&, std::set<std::string>*)> expand =
      [&](const std::string& name, std::set<std::string>* out) {
        if (!name.starts_with("@")) {
          out->insert(name);
          return;
        }
        EXPECT_TRUE(groups.contains(name)) << "unknown group " << name;
        for (const std::string& member : groups[name]) expand(member, out);
      };

  const std::vector<std::string> lines = UnitValues("SystemCallFilter");
  EXPECT_FALSE(lines.empty()) << kUnit << " has no SystemCallFilter=";
  std::set<std::string> allowed;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool deny = lines[i].starts_with("~");
    EXPECT_TRUE(i > 0 || !deny) << "the first SystemCallFilter= must be an allow list";
    std::istringstream words(deny ? lines[i].substr(1) : lines[i]);
    for (std::string word; words >> word;) {
      std::set<std::string> calls;
      expand(word, &calls);
      for (const std::string& call : calls) {
        if (deny) {
          allowed.erase(call);
        } else {
          allowed.insert(call);
        }
      }
    }
  }
  return allowed;
}

// One traced system call: its name and strace's whole line.
struct Call {
  std::string name;
  std::string line;
};

// The calls of a strace -f -o file, from the execve of `program` on: a
// shell that set the process up before its exec is left out.
std::vector<Call> TracedCalls(const std::string& file, const std::string& program) {
  // "PID name(args) = result", "PID <... name resumed>...", "PID --- SIG...".
  static const std::regex kCall(R"(^(\d+) +(?:<\.\.\. )?([a-z0-9_]+)[( ])");
  std::ifstream trace(file);
  std::vector<Call> calls;
  std::string started;  // the pid of the program, once it has been executed
  // A call another thread interrupted is written in two lines, "name(args
  // <unfinished ...>" and later "<... name resumed>rest": they are joined,
  // so that a rule sees the arguments.
  std::map<std::string, std::string> unfinished;  // by pid
  for (std::string line; std::getline(trace, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kCall)) continue;
    const std::string pid = m[1];
    if (line.ends_with("<unfinished ...>")) {
      unfinished[pid] = line.substr(0, line.size() - std::string("<unfinished ...>").size());
      continue;
    }
    if (line.find("<... ") != std::string::npos) {
      if (auto it = unfinished.find(pid); it != unfinished.end()) {
        const size_t resumed = line.find(" resumed>");
        line = it->second + (resumed == std::string::npos ? "" : line.substr(resumed + 9));
        unfinished.erase(it);
        if (!std::regex_search(line, m, kCall)) continue;
      }
    }
    if (started.empty()) {
      if (m[2] != "execve" || line.find("execve(\"" + program + "\"") == std::string::npos)
        continue;
      started = m[1];
    }
    calls.push_back({m[2], line});
  }
  EXPECT_FALSE(calls.empty()) << "no execve of " << program << " in " << file;
  return calls;
}

bool Named(const Call& call, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (call.name == name) return true;
  }
  return false;
}

bool Has(const Call& call, const char* text) { return call.line.find(text) != std::string::npos; }

// A restriction of the unit and the traced calls it would fail or kill.
struct Rule {
  const char* what;
  std::function<bool(const Call&)> breaks;
};

std::vector<Rule> Rules(const std::set<std::string>& allowed, bool serving) {
  std::vector<Rule> rules = {
      {"SystemCallFilter=", [&allowed](const Call& c) { return !allowed.contains(c.name); }},
      {"RestrictAddressFamilies=AF_UNIX",
       [](const Call& c) {
         return Named(c, {"socket", "socketpair"}) && !Has(c, "(AF_UNIX,");
       }},
      {"MemoryDenyWriteExecute=yes",
       [](const Call& c) {
         return (Named(c, {"mmap", "mprotect", "pkey_mprotect"}) &&
                 Has(c, "PROT_WRITE|PROT_EXEC")) ||
                (Named(c, {"mprotect", "pkey_mprotect"}) && Has(c, "PROT_EXEC"));
       }},
      {"ProcSubset=pid", [](const Call& c) {
         static const std::regex kOutside(R"re("/proc/(?!(self|thread-self|\d+)[/"]))re");
         return Named(c, {"open", "openat", "openat2", "stat", "newfstatat", "statx", "access"}) &&
                std::regex_search(c.line, kOutside);
       }}};
  if (serving) {
    // On the inherited socket the processor writes nothing anywhere, which
    // the read-only file system (ProtectSystem=strict) would refuse; thread
    // names are set through /proc, which stays writable.
    rules.push_back({"ProtectSystem=strict, no ReadWritePaths=", [](const Call& c) {
                       const bool opens_for_writing =
                           Named(c, {"open", "openat", "openat2", "creat"}) &&
                           (Has(c, "O_WRONLY") || Has(c, "O_RDWR") || Has(c, "O_CREAT")) &&
                           !Has(c, "\"/proc/self/task/");
                       return opens_for_writing ||
                              Named(c, {"unlink",   "unlinkat", "rename",  "renameat",  "renameat2",
                                        "mkdir",    "mkdirat",  "rmdir",   "chmod",     "fchmod",
                                        "fchmodat", "chown",    "fchown",  "fchownat",  "lchown",
                                        "link",     "linkat",   "symlink", "symlinkat", "mknod",
                                        "mknodat",  "truncate", "bind"});
                     }});
  }
  return rules;
}

// Every traced call a rule of the unit would fail or kill, one line each.
std::string Violations(const std::vector<Call>& calls, const std::vector<Rule>& rules) {
  std::string report;
  std::set<std::string> seen;  // one report per rule and call name
  for (const Call& call : calls) {
    for (const Rule& rule : rules) {
      if (rule.breaks(call) && seen.insert(std::string(rule.what) + call.name).second) {
        report += std::string(rule.what) + ": " + call.line + "\n";
      }
    }
  }
  return report;
}

class SandboxTest : public ProcessorFixture {
 protected:
  // The pid of the processor under the tracer: the child of the tracer
  // that runs the processor's executable (the tracer also starts short-lived
  // probes of its own).
  static pid_t Traced(const Child& tracer) {
    const std::string tracer_pid = std::to_string(tracer.pid());
    const std::string children = "/proc/" + tracer_pid + "/task/" + tracer_pid + "/children";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(children);
      for (pid_t pid; in >> pid;) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == ProcessorPath()) return pid;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the tracer started no processor";
    return -1;
  }

  // Ends the traced processor if the test ends early: the tracer's own end
  // would leave it running.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  };
};

TEST_F(SandboxTest, AWholeLifeAsTheUnitRunsItStaysInsideTheSandbox) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer build traces its runtime, not the shipped processor";
#endif
  if (access(kStrace, X_OK) != 0)
    GTEST_SKIP() << "no " << kStrace << " (scripts/bootstrap installs it)";
  const std::set<std::string> allowed = AllowedSyscalls();
  ASSERT_FALSE(allowed.empty());

  // The credential root is a symbolic link, so that it can be swapped.
  const std::string first = dir_ / "generation-1";
  const std::string second = dir_ / "generation-2";
  std::filesystem::remove(root_);
  for (const std::string& d : {first, second}) {
    std::filesystem::create_directory(d);
    std::filesystem::permissions(d, std::filesystem::perms(0700));
  }
  std::filesystem::create_directory_symlink(first, root_);
  Configure({"alpha"});

  const base::UniqueFd held = BoundSocket(socket_);
  // The unit is Type=notify with a watchdog: the notifications' calls are
  // traced too.
  NotifyReceiver notify(dir_ / "notify");
  const std::string serve_trace = dir_ / "serve.trace";
  const std::string probe_trace = dir_ / "probe.trace";
  // LISTEN_PID must name the processor, not the tracer: a shell under the
  // tracer sets it to its own pid and becomes the processor.
  Child tracer({"-config-file", dir_ / "config.json", "-uds-path", socket_},
               Launch{.listen_fds = {held.get()},
                      .prefix = {kStrace, "-f", "-qq", "-o", serve_trace, "/bin/sh", "-c",
                                 "export LISTEN_PID=$$; exec \"$0\" \"$@\""},
                      .env = {notify.Variable(), "WATCHDOG_USEC=200000"}});
  const pid_t processor = Traced(tracer);
  const KillOnExit guard{processor};
  ASSERT_GT(processor, 0);
  channel_ = UnixChannel(socket_);

  // Serve: the unit's start probe, then requests of every kind.
  Child probe({"health", "-uds-path", socket_, "-ready"},
              Launch{.prefix = {kStrace, "-f", "-qq", "-o", probe_trace}});
  EXPECT_EQ(probe.Wait(20s), 0) << probe.Stderr();
  EXPECT_EQ(probe.Stdout(), "SERVING\n");
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  EXPECT_EQ(Ask("alpha", "/x?api_key=1"), "HTTP 400");
  EXPECT_EQ(Answer(ProcessOnce(*channel_, BindingMetadata("nobody"), "/x")), "HTTP 403");
  EXPECT_EQ(HealthCheck(*channel_, "morv.auth.live").serving_status,
            grpc::health::v1::HealthCheckResponse::SERVING);

  // Rotation, then a swap of the root: the link is switched to a directory
  // holding a newer envelope, and a change in the old one sets off the pass
  // that finds the swap.
  Rotate("alpha", EnvelopeJson(2, "alpha-2"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2"), "Bearer alpha-2");
  WriteFile(second + "/alpha.json", EnvelopeJson(3, "alpha-3"));
  std::filesystem::create_directory_symlink(second, dir_ / "next");
  std::filesystem::rename(dir_ / "next", root_);
  WriteFile(first + "/poke", "");
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-3"), "Bearer alpha-3");
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 0, 10s));

  // Graceful stop with a client still connected.
  ASSERT_EQ(kill(processor, SIGTERM), 0);
  EXPECT_EQ(tracer.Wait(20s), 0) << tracer.Stderr();
  EXPECT_TRUE(notify.WaitFor("READY=1", 0, 0s));
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 0, 0s));

  EXPECT_EQ(Violations(TracedCalls(serve_trace, ProcessorPath()), Rules(allowed, true)), "");
  EXPECT_EQ(Violations(TracedCalls(probe_trace, ProcessorPath()), Rules(allowed, false)), "");
}

}  // namespace
}  // namespace morv::e2e
