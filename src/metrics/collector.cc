#include "metrics/collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/build_info.h"
#include "log/logger.h"

namespace morv::metrics {
namespace {

// The decimal number at the start of `text`, 0 when there is none (the
// kernel's files hold what they should; nothing here throws on a surprise).
unsigned long long Number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

BuildInfo ThisBuild() {
  return {.version = std::string(base::BuildVersion()),
          .revision = std::string(base::BuildRevision())};
}

ProcessStats ReadProcessStats() {
  ProcessStats p;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // /proc/self/stat: the command (field 2) is in parentheses and may hold
  // blanks; the fields counted here follow its closing parenthesis.
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0, starttime = 0, rss = 0;
    // From field 3 (state) on: utime is 14, stime 15, starttime 22, rss 24.
    for (int n = 3; n <= 24 && fields >> field; ++n) {
      if (n == 14) utime = Number(field);
      if (n == 15) stime = Number(field);
      if (n == 22) starttime = Number(field);
      if (n == 24) rss = Number(field);
    }
    p.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    p.resident_bytes = static_cast<double>(rss) * static_cast<double>(page);
    std::ifstream boot("/proc/stat");
    std::string line;
    while (std::getline(boot, line)) {
      if (line.rfind("btime ", 0) == 0) {
        p.start_time_seconds = static_cast<double>(Number(line.substr(6))) +
                               static_cast<double>(starttime) / static_cast<double>(ticks);
        break;
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    p.open_fds = count - 1;  // not the directory's own descriptor
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = static_cast<double>(limit.rlim_cur);
  p.lost_log_lines = static_cast<double>(log::LostLines());
  return p;
}

std::shared_ptr<const Snapshot> Collector::Read() const {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->decisions = sources_.decisions->Sum();
  snapshot->store = sources_.store();
  snapshot->transport = sources_.transport();
  if (sources_.process) snapshot->process = sources_.process();
  snapshot->build = sources_.build;
  return snapshot;
}

std::string Collector::Text() const {
  std::string text;
  Exposition exposition(Read());
  while (exposition.Next(text.size() + (size_t{64} << 10), &text)) {
  }
  return text;
}

}  // namespace morv::metrics
