// What every benchmark program here prints at its end: ratios of its own timings against a
// reference measured in the same run, each beside its target.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Keeps each benchmark's real time per iteration by name: the fastest of its repetitions,
// which other load on the machine disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A run that reported an error has no time worth comparing.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const double t = run.GetAdjustedRealTime();
      auto it = times.find(name);
      if (it == times.end() || t < it->second) times[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool has(const std::string& a, const std::string& b) const {
    return times.count(a) && times.count(b);
  }
  double ratio(const std::string& ours, const std::string& reference) const {
    return times.at(ours) / times.at(reference);
  }
};

// For benchmarks registered as name/1 .. name/rounds, run in alternation: the median over
// the rounds of ours/N against reference/N; -1 when no round has both.
inline double median_ratio(const RatioReporter& r, const std::string& ours,
                           const std::string& reference, int rounds) {
  std::vector<double> ratios;
  for (int i = 1; i <= rounds; ++i) {
    const std::string a = ours + "/" + std::to_string(i);
    const std::string b = reference + "/" + std::to_string(i);
    if (r.has(a, b)) ratios.push_back(r.ratio(a, b));
  }
  if (ratios.empty()) return -1;
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// One line of the closing table.
inline void print_ratio(const char* what, double ratio, double target) {
  std::printf("%-58s %7.3f  (target at most %.2f) %s\n", what, ratio, target,
              ratio <= target ? "met" : "NOT met");
}
