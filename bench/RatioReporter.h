#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvane_bench {

// A ratio to print after the table: what was measured, and the name prefix of its two
// benchmarks, <prefix>_Korvane (ours) and <prefix>_Liblo.
struct Comparison {
    const char* what;
    const char* prefix;
};

// Prints the usual table, then for each comparison the ratio of liblo's time per packet
// to ours, taken from the medians when the run has repetitions, else from the mean of the
// plain runs. A comparison whose two sides did not both run (no liblo-dev, a filter, an
// error) prints nothing.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Comparison> comparisons)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          comparisons_(std::move(comparisons)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const bool isMedian =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool isPlain = run.run_type == Run::RT_Iteration;
            if (!isMedian && !isPlain) {
                continue;
            }
            Timing& timing = timings_[run.run_name.function_name];
            if (isMedian) {
                timing.median = run.GetAdjustedRealTime();
            } else {
                timing.plainSum += run.GetAdjustedRealTime();
                ++timing.plainCount;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Comparison& comparison : comparisons_) {
            const double ours = Time(std::string(comparison.prefix) + "_Korvane");
            const double theirs = Time(std::string(comparison.prefix) + "_Liblo");
            if (ours > 0 && theirs > 0) {
                std::printf("%s: liblo / korvane time per packet = %.1f\n", comparison.what,
                            theirs / ours);
            }
        }
    }

private:
    struct Timing {
        double median = 0;
        double plainSum = 0;
        int plainCount = 0;
    };

    double Time(const std::string& name) const {
        const auto found = timings_.find(name);
        if (found == timings_.end()) {
            return 0;
        }
        const Timing& t = found->second;
        if (t.median > 0) {
            return t.median;
        }
        return t.plainCount > 0 ? t.plainSum / t.plainCount : 0;
    }

    std::vector<Comparison> comparisons_;
    std::map<std::string, Timing> timings_;
};

// The main of a benchmark that compares us with liblo: the registered benchmarks, then the
// ratios.
inline int RunComparisons(int argc, char** argv, std::vector<Comparison> comparisons) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(comparisons));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace korvane_bench
