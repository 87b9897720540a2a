// DescribeSubnets round trips per second through sdk::Client against a live endpoint (moto on
// 127.0.0.1 under the test bed; see bench/run-roundtrip). Endpoint, region and credentials come
// from the environment (AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID, ...), as for the
// programs. Prints one line of key=value pairs, the same as bench/roundtrip_boto3.py.
//
//   roundtrip_bench [--seconds S] [--warmup S] [--threads N] [--vpc VPC_ID]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/client.h"
#include "sdk/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults: a 10 s measured phase after a 1 s warm-up, one thread, and no VPC filter.
struct Options {
  double seconds = 10;
  double warmup = 1;
  int threads = 1;
  std::optional<std::string> vpc;
};

// Prints the reason and the usage line to stderr and exits with status 2; being noreturn lets
// parse call it from any branch.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "roundtrip_bench: %s\n"
               "usage: roundtrip_bench [--seconds S] [--warmup S] [--threads N] [--vpc VPC_ID]\n",
               why);
  std::exit(2);
}

// Every option takes a value, so the flag and the argument after it are consumed together; --help
// is checked first because it has none.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") usage("DescribeSubnets round trips per second");
    if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    // std::stod and std::stoi throw invalid_argument or out_of_range, both logic_error, which
    // turns "--threads x" into "bad value for --threads: x". A leading number is accepted as is,
    // so "2s" reads as 2.
    try {
      if (arg == "--seconds") {
        o.seconds = std::stod(value);
      } else if (arg == "--warmup") {
        o.warmup = std::stod(value);
      } else if (arg == "--threads") {
        o.threads = std::stoi(value);
      } else if (arg == "--vpc") {
        o.vpc = value;
      } else {
        usage(("unknown option " + arg).c_str());
      }
    } catch (const std::logic_error&) {
      usage(("bad value for " + arg + ": " + value).c_str());
    }
  }
  // Zero warm-up is allowed and skips that phase; the measured phase needs positive time and at
  // least one thread.
  if (o.seconds <= 0 || o.warmup < 0 || o.threads < 1) usage("out-of-range value");
  return o;
}

// User + system CPU time of the whole process (every thread), in seconds.
double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // tv_usec counts microseconds, hence the division by 1e6.
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Each thread has its own Worker, so recording needs no locking; only the first error's message is
// kept.
struct Worker {
  std::vector<double> latenciesMs;
  long errors = 0;
  std::string firstError;
};

// Calls until `end`, recording each successful call's latency (when `record`).
void loop(const sdk::Client& ec2, const sdk::Json& params, size_t expectedSubnets,
          Clock::time_point end, bool record, Worker& w) {
  while (true) {
    const auto start = Clock::now();
    // The clock is checked only before each call, so a call started just before `end` still
    // finishes and is recorded.
    if (start >= end) return;
    try {
      const sdk::Json out = ec2.call("DescribeSubnets", params);
      // A change in the subnet count is counted as a failed call, like any exception from the
      // client.
      if (out.at("Subnets").size() != expectedSubnets) throw std::runtime_error("subnet count changed");
      if (record) {
        w.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    } catch (const std::exception& e) {
      // `errors++ == 0` is true only on the first failure, so later messages are dropped.
      if (w.errors++ == 0) w.firstError = e.what();
    }
  }
}

// Runs `threads` workers sharing one client until `seconds` have passed; returns them.
std::vector<Worker> runPhase(const sdk::Client& ec2, const sdk::Json& params, size_t expected,
                             int threads, double seconds, bool record) {
  // All workers are created before any thread starts, so the references the threads hold stay
  // valid.
  std::vector<Worker> workers(static_cast<size_t>(threads));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (auto& w : workers) {
    // Everything is captured by reference except `end`, which each thread copies.
    pool.emplace_back([&, end] { loop(ec2, params, expected, end, record, w); });
  }
  for (auto& t : pool) t.join();
  return workers;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    sdk::ClientOptions clientOptions;
    clientOptions.maxAttempts = 1;  // an error is counted, not retried
    const auto ec2 = sdk::Session::fromProfile(std::nullopt).client("ec2", std::nullopt, clientOptions);
    sdk::Json params = sdk::Json::object();
    if (o.vpc) params = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {*o.vpc}}}}}};

    // The first call sets the subnet count every later call must match, and stops the program
    // early through the outer catch if the endpoint cannot be reached.
    const size_t expected = ec2->call("DescribeSubnets", params).at("Subnets").size();
    // The warm-up's workers are discarded; only the measured phase is reported.
    if (o.warmup > 0) runPhase(*ec2, params, expected, o.threads, o.warmup, false);

    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    auto workers = runPhase(*ec2, params, expected, o.threads, o.seconds, true);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;

    std::vector<double> all;
    long errors = 0;
    std::string firstError;
    for (auto& w : workers) {
      all.insert(all.end(), w.latenciesMs.begin(), w.latenciesMs.end());
      if (w.errors && firstError.empty()) firstError = w.firstError;
      errors += w.errors;
    }
    std::sort(all.begin(), all.end());
    // Only successful calls are counted, so calls_per_s and the percentiles leave out failures,
    // while CPU time per call still includes the CPU those failures used.
    const double calls = static_cast<double>(all.size());
    std::printf(
        "client=sdk threads=%d subnets=%zu calls=%zu errors=%ld seconds=%.2f calls_per_s=%.1f "
        "p50_ms=%.3f p99_ms=%.3f cpu_us_per_call=%.1f\n",
        o.threads, expected, all.size(), errors, wall, calls / wall, percentile(all, 0.50),
        percentile(all, 0.99), calls > 0 ? cpu / calls * 1e6 : 0.0);
    if (errors) std::fprintf(stderr, "roundtrip_bench: %ld failed calls; first: %s\n", errors, firstError.c_str());
    // Any failed call makes the exit status 1 even though the figures are printed.
    return errors ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", e.what());
    return 1;
  }
}
