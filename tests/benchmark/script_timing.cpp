// How closely the tool keeps to its script against a module that answers at
// once: the whole run's time beyond the script's pauses, and how late each
// scripted gap was on the wire.  Not a test: figures to read.
//
//   script_timing_benchmark [RUNS]
#include "emulated_bus.h"
#include "scenarios.h"
#include "capture_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace emulated_module;

namespace {

double ms(int64_t us)
{
    return static_cast<double>(us) / 1000.0;
}

void print_run(int run, const ToolRun &result, const WireLog &wire,
               const std::vector<ScriptGap> &gaps)
{
    // The run's wall time less the script's own pauses, in microseconds: a run of 2,030,000 us
    // against 2000 ms of scripted pauses is 30,000 us, shown as 30.000 ms over.
    int64_t over_us = result.ended_us - result.started_us - scripted_pauses_ms() * 1000;
    std::vector<WireEvent> events = wire.events();
    // The front and back events exist because main calls this only after checking that the run
    // yielded scripted gaps.
    std::printf("run %d: exit %d, %.3f ms over the script (start to open %.3f ms, last "
                "transfer to exit %.3f ms)\n",
                run, result.exit_status, ms(over_us), ms(events.front().at_us - result.started_us),
                ms(result.ended_us - events.back().at_us));
    for (const ScriptGap &gap : gaps)
        std::printf("  %-20s scripted %5lld ms  late %7.3f ms\n", gap.what.c_str(),
                    static_cast<long long>(gap.scripted_ms),
                    ms(gap.late_us()));
}

}  // namespace

int main(int argc, char **argv)
{
    // Defaults to 3 runs; a non-numeric, zero or negative argument makes atoi give 0 or less,
    // which is raised to 1.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string reason = EmulatedBus::unavailable_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "cannot emulate the module here: %s\n", reason.c_str());
        // 77 is the exit status test harnesses such as Automake take as "skipped".
        return 77;
    }
    std::string work_dir = std::string(BENCHMARK_DIR);
    // The result is not checked, so a directory left by an earlier run is simply reused.
    mkdir(work_dir.c_str(), 0755);

    // earliest_us starts at 0, so it drops below zero only when some gap came early; if every gap
    // was late it reports 0.
    int64_t worst_over_us = 0, worst_late_us = 0, earliest_us = 0;
    for (int run = 1; run <= runs; ++run) {
        // A fresh bus for each run gives each run a wire log of its own.
        EmulatedBus bus(healthy_module());
        ToolRun result = bus.run(TOOL_UNDER_TEST, work_dir);
        std::vector<ScriptGap> gaps = scripted_gaps(bus.wire().events());
        if (result.exit_status != 0 || gaps.empty()) {
            std::fprintf(stderr, "run %d did not complete as a healthy run\n%s", run,
                         result.out.c_str());
            return 1;
        }
        print_run(run, result, bus.wire(), gaps);
        worst_over_us = std::max(worst_over_us, result.ended_us - result.started_us -
                                                    scripted_pauses_ms() * 1000);
        for (const ScriptGap &gap : gaps) {
            worst_late_us = std::max(worst_late_us, gap.late_us());
            earliest_us = std::min(earliest_us, gap.late_us());
        }
    }
    std::printf("worst of %d runs: %.3f ms over the script (goal <= 25), latest gap %.3f ms "
                "(goal <= 5), earliest %.3f ms (goal >= 0)\n",
                runs, static_cast<double>(worst_over_us) / 1000.0,
                static_cast<double>(worst_late_us) / 1000.0,
                static_cast<double>(earliest_us) / 1000.0);
    return 0;
}
