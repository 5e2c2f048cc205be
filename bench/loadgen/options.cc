/*
 * Turns the command line into an Options value, checking each value as it is read. ParseOptions
 * walks argv with getopt_long and hands numbers to ParseNumber or ParseSeconds and the shares to
 * ParseMix; rules that span several options wait until the loop is done, so the order on the
 * command line does not matter. The parsing relies on getopt's global state, so two threads must
 * not run it at once.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <sstream>

namespace morv::loadgen {

const char kUsage[] =
    "usage: morv-loadgen --uds PATH [options]\n"
    "  --uds PATH            Unix socket of the ext_proc server\n"
    "  --concurrency N       streams in flight over all connections (16)\n"
    "  --connections N       HTTP/2 connections in total (1; at least --threads)\n"
    "  --threads N           event-loop threads, each with its own connections (1)\n"
    "  --streams N           measured streams to run\n"
    "  --duration SECONDS    measure for this long (10 when neither is given)\n"
    "  --warmup SECONDS      unmeasured load before measuring (0)\n"
    "  --timeout SECONDS     cancel a stream unanswered this long (10)\n"
    "  --binding ID          x-morv-auth-binding (payments-api)\n"
    "  --service NAME        x-morv-auth-service (payments)\n"
    "  --namespace NAME      x-morv-auth-namespace (default)\n"
    "  --partition NAME      x-morv-auth-partition (default)\n"
    "  --path PATH           :path of the forwarded request (/payments/v1/charges)\n"
    "  --mix SHARES          e.g. forbidden=0.1,badrequest=0.05\n";

namespace {

// The whole text has to be consumed: "10s" parses as 10 but stops at the s and is refused. Empty
// text, leading spaces and a plus sign fail too. *out may have been changed even when the result
// is false.
template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// from_chars accepts "inf" and "nan" for a double, so finiteness is checked separately.
bool ParseSeconds(const std::string& text, double* out) {
  return ParseNumber(text, out) && std::isfinite(*out) && *out >= 0;
}

}  // namespace

// Entries are applied from left to right onto zero shares, so a repeated name keeps its last
// value. A trailing comma adds no entry, but an empty one between two commas is an error.
std::optional<Mix> ParseMix(const std::string& text, std::string* error) {
  Mix mix;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    double share = 0;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (eq == std::string::npos || !ParseNumber(item.substr(eq + 1), &share) ||
        !(share >= 0 && share <= 1)) {
      *error = "bad --mix entry \"" + item + "\": want NAME=SHARE with SHARE in [0, 1]";
      return std::nullopt;
    }
    const std::string name = item.substr(0, eq);
    if (name == "forbidden") {
      mix.forbidden = share;
    } else if (name == "badrequest") {
      mix.badrequest = share;
    } else {
      *error = "unknown --mix name \"" + name + "\": want forbidden or badrequest";
      return std::nullopt;
    }
  }
  // Can be judged only after the last entry: 0.6 and 0.6 each pass alone but make 1.2.
  if (mix.forbidden + mix.badrequest > 1) {
    *error = "--mix shares add up to more than 1";
    return std::nullopt;
  }
  return mix;
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
  enum {
    // Starts above the range of a character, so no option can be mistaken for the '?' getopt_long
    // returns on an error.
    kUds = 256,
    kConcurrency,
    kConnections,
    kThreads,
    kStreams,
    kDuration,
    kWarmup,
    kTimeout,
    kBinding,
    kService,
    kNamespace,
    kPartition,
    kPath,
    kMix,
    kHelp,
  };
  static const option kLong[] = {
      {"uds", required_argument, nullptr, kUds},
      {"concurrency", required_argument, nullptr, kConcurrency},
      {"connections", required_argument, nullptr, kConnections},
      {"threads", required_argument, nullptr, kThreads},
      {"streams", required_argument, nullptr, kStreams},
      {"duration", required_argument, nullptr, kDuration},
      {"warmup", required_argument, nullptr, kWarmup},
      {"timeout", required_argument, nullptr, kTimeout},
      {"binding", required_argument, nullptr, kBinding},
      {"service", required_argument, nullptr, kService},
      {"namespace", required_argument, nullptr, kNamespace},
      {"partition", required_argument, nullptr, kPartition},
      {"path", required_argument, nullptr, kPath},
      {"mix", required_argument, nullptr, kMix},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // Must be empty before parsing, since nullopt with an empty error is how the caller recognizes
  // --help.
  error->clear();
  // getopt keeps its position in a global; resetting it lets a second call start at the first
  // argument. With opterr at 0 it prints nothing itself, and the message goes through *error.
  optind = 1;
  opterr = 0;
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, "", kLong, &index);
    if (c == -1) break;
    const std::string arg = optarg != nullptr ? optarg : "";
    bool ok = true;
    switch (c) {
      case kUds:
        o.uds = arg;
        break;
      case kConcurrency:
        ok = ParseNumber(arg, &o.concurrency) && o.concurrency > 0;
        break;
      case kConnections:
        ok = ParseNumber(arg, &o.connections) && o.connections > 0;
        break;
      case kThreads:
        ok = ParseNumber(arg, &o.threads) && o.threads > 0;
        break;
      case kStreams:
        ok = ParseNumber(arg, &o.streams) && o.streams > 0;
        break;
      case kDuration:
        ok = ParseSeconds(arg, &o.duration) && o.duration > 0;
        break;
      case kWarmup:
        // Zero is valid here, unlike for the duration and the timeout, and means no warm-up.
        ok = ParseSeconds(arg, &o.warmup);
        break;
      case kTimeout:
        ok = ParseSeconds(arg, &o.timeout) && o.timeout > 0;
        break;
      case kBinding:
        o.binding = arg;
        break;
      case kService:
        o.service = arg;
        break;
      case kNamespace:
        o.ns = arg;
        break;
      case kPartition:
        o.partition = arg;
        break;
      case kPath:
        o.path = arg;
        ok = !arg.empty();
        break;
      case kMix: {
        auto mix = ParseMix(arg, error);
        // ParseMix has already filled in *error.
        if (!mix) return std::nullopt;
        o.mix = *mix;
        break;
      }
      case kHelp:
        return std::nullopt;
      // After an unknown long option or one lacking its value, optind already points past it,
      // hence the step back by one.
      default:
        *error = std::string("unknown or incomplete option ") + argv[optind - 1];
        return std::nullopt;
    }
    // ok turns false only in the case of a matched long option, so index is a valid entry of kLong
    // here.
    if (!ok) {
      *error = "bad value \"" + arg + "\" for --" + kLong[index].name;
      return std::nullopt;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    return std::nullopt;
  }
  if (o.uds.empty()) {
    *error = "--uds is required";
    return std::nullopt;
  }
  // An explicit stream count suppresses the default duration.
  if (o.streams == 0 && o.duration == 0) o.duration = 10;
  // Every thread needs a connection of its own, every connection a stream.
  if (o.connections < o.threads) o.connections = o.threads;
  // Compared after connections may have been raised: --threads 20 with the default concurrency of
  // 16 makes 20 connections and ends here.
  if (o.concurrency < o.connections) {
    *error = "--concurrency must be at least the number of connections";
    return std::nullopt;
  }
  return o;
}

}  // namespace morv::loadgen
