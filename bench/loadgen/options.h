// Command-line options of the load generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morv::loadgen {

// Shares of streams that are sent to be refused, each in [0, 1], sum <= 1.
struct Mix {
  double forbidden = 0;   // wrong binding in the metadata: expect 403
  double badrequest = 0;  // credential in the query string: expect 400
};

struct Options {
  std::string uds;
  int concurrency = 16;  // streams in flight, over all connections
  int connections = 1;   // in total, spread over the threads
  int threads = 1;
  int64_t streams = 0;  // measured streams to run; 0: run for duration
  double duration = 0;  // seconds; 0 with streams 0 means 10
  double warmup = 0;    // seconds of unmeasured load before measuring
  double timeout = 10;  // seconds before an unanswered stream is cancelled
  std::string binding = "payments-api";
  std::string service = "payments";
  std::string ns = "default";
  std::string partition = "default";
  std::string path = "/payments/v1/charges";
  Mix mix;
};

// Parses "forbidden=0.1,badrequest=0.05" (either key may be left out).
std::optional<Mix> ParseMix(const std::string& text, std::string* error);

// Parses argv. Returns nullopt with *error set on a bad command line, or with
// *error empty when --help was asked (usage then goes to stdout).
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

extern const char kUsage[];

}  // namespace morv::loadgen
