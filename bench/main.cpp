// main.cpp: the benchmark program. The launcher is forked before anything
// else, while this process is still small (launcher.h).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>

#include "bench.h"
#include "launcher.h"

namespace {

// The console form with counters as plain decimals: the library's own
// writes 8207 as "8.207k" and 0.64 as "640m".
class plain_reporter : public benchmark::ConsoleReporter {
 public:
  plain_reporter() : ConsoleReporter(OO_None) {}

 protected:
  // The 14 columns of "Time" cover a row's 11 for the number, one space and 2 for the unit, so
  // widths here and in PrintRunData must change together.
  void PrintHeader(const Run&) override {
    std::ostream& out = GetOutputStream();
    out << std::left << std::setw(static_cast<int>(name_field_width_))
        << "Benchmark" << std::right << std::setw(14) << "Time" << std::setw(8)
        << "Iters"
        << "  Counters\n"
        << std::string(name_field_width_ + 40, '-') << "\n";
  }

  void PrintRunData(const Run& r) override {
    std::ostream& out = GetOutputStream();
    out << std::left << std::setw(static_cast<int>(name_field_width_))
        << r.benchmark_name() << std::right;
    // A failed run prints its message in place of figures, so its time and counters never pass for
    // results.
    if (r.error_occurred) {
      out << "  ERROR: " << r.error_message << "\n";
      return;
    }
    out << std::setw(11) << plain(r.GetAdjustedRealTime()) << " " << std::left
        << std::setw(2) << benchmark::GetTimeUnitString(r.time_unit)
        << std::right << std::setw(8) << r.iterations << " ";
    for (const auto& [name, c] : r.counters)
      out << " " << name << "=" << plain(c.value);
    if (!r.report_label.empty()) out << "  (" << r.report_label << ")";
    out << "\n";
  }

 private:
  // Precision falls as the magnitude grows: 8207 gives "8207", 12.34 "12.3", 1.5 "1.50" and 0.64
  // "0.64". Whole numbers are caught first, so 3 stays "3" rather than "3.00".
  static std::string plain(double v) {
    char b[32];
    const double a = std::fabs(v);
    const char* f = a >= 100 || v == std::floor(v) ? "%.0f"
                    : a >= 10                      ? "%.1f"
                    : a >= 1                       ? "%.2f"
                                                   : "%.3g";
    std::snprintf(b, sizeof b, f, v);
    return b;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::launcher_start();
  bool console = true;
  // Read before Initialize, which removes the flags it knows from argv. 19 is the length of the
  // prefix, and the last such flag wins.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0)
      console = std::strcmp(argv[i] + 19, "console") == 0;
  bench::register_ops();
  bench::register_jobs();
  bench::register_syncs();
  bench::register_peak();
  bench::register_netmail();
  benchmark::Initialize(&argc, argv);
  // Leaving here closes the request pipe, at which the launcher's read fails and it exits by
  // itself.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plain_reporter plain;
  // With null the library picks the reporter for the requested format, so JSON or CSV output is
  // not replaced by the plain table.
  benchmark::RunSpecifiedBenchmarks(console ? &plain : nullptr);
  benchmark::Shutdown();
  // Only after the last run: once stopped, run_job and run_floor throw.
  bench::launcher_stop();
  return 0;
}
