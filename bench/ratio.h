// What every benchmark program here prints at its end: ratios of its own timings against a
// reference measured in the same run, each beside its target.
//
// A ratio is judged over rounds: every benchmark of a program is registered once per round
// (its name carries "@round"), so ours and its reference run in alternation and a change of
// load on the machine meets both alike. The line shows the median of the rounds' ratios, the
// lowest and highest round beside it, and the machine's load average when the line was made.
// A reference so short that its own time is noise runs a batch of its work per iteration
// (ratio_batch), enough for a millisecond; its time is counted per unit of that batch.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The rounds every ratio is judged over.
constexpr int kRatioRounds = 5;

// The least time each benchmark of a long program runs for in each round.
constexpr double kRatioMinTime = 0.2;

// The suffix of a benchmark's name in a round.
inline std::string ratio_round(int round) { return "@" + std::to_string(round); }

// Registers the benchmarks `add` makes once per round, in the same order each round; `add`
// appends the suffix it is given to every name it registers.
inline void ratio_register_rounds(const std::function<void(const std::string& suffix)>& add,
                                  int rounds = kRatioRounds) {
  for (int round = 1; round <= rounds; ++round) add(ratio_round(round));
}

// Marks a benchmark that runs `units` units of its work per iteration: its time is counted
// per unit.
inline void ratio_batch(benchmark::State& state, int units) {
  state.counters["batch"] = benchmark::Counter(double(units));
}

// How many runs of `work` take at least a millisecond (at least one), found by running it.
inline int ratio_units_for_ms(const std::function<void()>& work) {
  work();  // warm
  int units = 1;
  for (; units < (1 << 20); units *= 2) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < units; ++i) work();
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1)) break;
  }
  return units;
}

// Runs `work` as the benchmark's body, a batch of at least a millisecond per iteration;
// returns the units in a batch.
template <class Work>
int ratio_run_batched(benchmark::State& state, Work&& work) {
  const int units = ratio_units_for_ms(work);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) work();
  ratio_batch(state, units);
  return units;
}

// Keeps each benchmark's real time per unit of work by name and round: the name is the
// registered one without its round, then its arguments ("copy/2"); of several repetitions
// the fastest, which other load on the machine disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int, double>> rounds;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A run that reported an error has no time worth comparing.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      int round = 0;
      const size_t at = name.rfind('@');
      if (at != std::string::npos) {
        round = std::atoi(name.c_str() + at + 1);
        name.erase(at);
      }
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      double t = run.GetAdjustedRealTime();
      const auto batch = run.counters.find("batch");
      if (batch != run.counters.end() && batch->second.value > 0) t /= batch->second.value;
      auto& by_round = rounds[name];
      auto it = by_round.find(round);
      if (it == by_round.end() || t < it->second) by_round[round] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return rounds.count(name) != 0; }

  // The median over rounds of one benchmark's time.
  double time(const std::string& name) const {
    std::vector<double> t;
    for (const auto& [round, v] : rounds.at(name)) t.push_back(v);
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
};

// The ratio of ours to the reference over the rounds that ran both, times `scale`.
struct RatioStats {
  double median = -1, low = -1, high = -1;
  int rounds = 0;
};

inline RatioStats ratio_stats(const RatioReporter& r, const std::string& ours,
                              const std::string& reference, double scale = 1.0) {
  RatioStats s;
  if (!r.has(ours) || !r.has(reference)) return s;
  std::vector<double> ratios;
  const auto& b = r.rounds.at(reference);
  for (const auto& [round, t] : r.rounds.at(ours)) {
    const auto it = b.find(round);
    if (it != b.end() && it->second > 0) ratios.push_back(t / it->second * scale);
  }
  if (ratios.empty()) return s;
  std::sort(ratios.begin(), ratios.end());
  s.median = ratios[ratios.size() / 2];
  s.low = ratios.front();
  s.high = ratios.back();
  s.rounds = int(ratios.size());
  return s;
}

// The machine's load average over the last minute, as uptime shows it.
inline double ratio_load() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

inline void ratio_print_heading() {
  std::printf("\nratios (ours / reference, median of the rounds [lowest .. highest]; target at most):\n");
}

// One line of the closing table; nothing when no round ran both.
inline void print_ratio(const std::string& what, const RatioStats& s, double target) {
  if (s.rounds == 0) return;
  std::printf("%-62s %7.3f [%6.3f .. %6.3f] x%d (target %.2f) %-7s load %.2f\n", what.c_str(),
              s.median, s.low, s.high, s.rounds, target, s.median <= target ? "met" : "NOT met",
              ratio_load());
  std::fflush(stdout);
}

// The line for ours against a reference by name.
inline void print_ratio(const RatioReporter& r, const std::string& what, const std::string& ours,
                        const std::string& reference, double target, double scale = 1.0) {
  print_ratio(what, ratio_stats(r, ours, reference, scale), target);
}
