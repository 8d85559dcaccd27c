#pragma once
// How the Google Benchmark programs run: every benchmark three times,
// interleaved at random with the others, each run reported, so that the
// quickest run of each can be taken on a busy machine.
#include <vector>

#include <benchmark/benchmark.h>

namespace varnel::bench {

// Runs the registered benchmarks into `reporter`. Options on the command line
// come after the defaults and so win over them. False, after a message, when
// the command line holds an option Google Benchmark does not know.
inline bool run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=3";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char no_aggregates[] = "--benchmark_report_aggregates_only=false";
    args.insert(args.begin() + 1, {repetitions, interleave, no_aggregates});
    int n_args = static_cast<int>(args.size());
    benchmark::Initialize(&n_args, args.data());
    if (benchmark::ReportUnrecognizedArguments(n_args, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace varnel::bench
