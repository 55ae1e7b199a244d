// Runs a program (by default the real usb_grab4) against the emulated camera
// module, passes its output through and, with --wire, prints what crossed the
// wire; it writes what crossed the wire as a capture file for Wireshark next
// to the captures, with the tshark command that shows it decoded by the
// project's dissector (wireshark/usb_grab4.lua).  This is how to try the tool
// without the hardware:
//
//   try_emulated_module [--wire] [--scenario NAME] [PROGRAM]
#include "emulated_bus.h"
#include "scenarios.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace emulated_module;

namespace {

constexpr char WIRE_CAPTURE_NAME[] = "usb_grab4-wire.pcap";

// Next to the captures when the run made their directory, else here.
void write_wire_capture(const EmulatedBus &bus)
{
    std::string directory = DEFAULT_CAPTURE_DIR;
    std::string path = (access(directory.c_str(), W_OK) == 0 ? directory : std::string("./")) +
                       WIRE_CAPTURE_NAME;
    std::string error;
    if (!bus.write_capture(path, error)) {
        std::fprintf(stderr, "no capture file of the wire: %s\n", error.c_str());
        return;
    }
    std::fprintf(stderr, "what crossed the wire, for Wireshark: %s\n", path.c_str());
    // The module's protocol decoded by the project's dissector: one line per
    // command, reply, frame header and frame continuation.
    std::fprintf(stderr, "decoded: tshark -X lua_script:%s -r %s -Y grab4\n", GRAB4_DISSECTOR,
                 path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string program = DEFAULT_PROGRAM;
    std::string scenario_name = "healthy_module";
    bool show_wire = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wire") == 0) {
            show_wire = true;
        } else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
            scenario_name = argv[++i];
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [--wire] [--scenario NAME] [PROGRAM]\nscenarios:",
                         argv[0]);
            for (const Scenario &scenario : named_scenarios())
                std::fprintf(stderr, " %s", scenario.name.c_str());
            std::fprintf(stderr, "\n");
            return 2;
        } else {
            program = argv[i];
        }
    }
    std::string reason = EmulatedBus::unavailable_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "cannot emulate the module here: %s\n", reason.c_str());
        return 77;
    }
    Scenario scenario;
    if (!find_scenario(scenario_name, scenario)) {
        std::fprintf(stderr, "no scenario called %s\n", scenario_name.c_str());
        return 2;
    }

    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return 2;
    EmulatedBus bus(scenario);
    std::fprintf(stderr, "running %s against the emulated module (%s)\n", program.c_str(),
                 scenario.name.c_str());
    ToolRun run = bus.run(program, cwd);
    std::fwrite(run.out.data(), 1, run.out.size(), stdout);
    std::fwrite(run.err.data(), 1, run.err.size(), stderr);
    if (show_wire)
        std::fprintf(stderr, "--- wire ---\n%s", bus.wire().dump().c_str());
    std::fprintf(stderr, "%s exited with status %d after %.1f s\n", program.c_str(),
                 run.exit_status, static_cast<double>(run.ended_us - run.started_us) / 1e6);
    write_wire_capture(bus);
    return run.exit_status;
}
