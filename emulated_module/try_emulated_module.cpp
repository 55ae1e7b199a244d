// Runs a program (by default a build of usb_grab4 made for this demo) against
// the emulated camera module, passes its output through and, with --wire,
// prints what crossed the wire; it writes what crossed the wire as a capture
// file for Wireshark beside the demo's captures, with the tshark command that
// shows it decoded by the project's dissector (wireshark/usb_grab4.lua).  This
// is how to try the tool without the hardware:
//
//   try_emulated_module [--wire] [--scenario NAME] [PROGRAM]
//
// The demo's build of the tool stores its frames in DEMO_CAPTURE_DIR, a
// directory of the build tree, never in the tool's compiled-in CAPTURE_DIR: on
// an operator's station that one holds real palms, which emulated frames must
// not replace.
#include "emulated_bus.h"
#include "scenarios.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace emulated_module;

namespace {

constexpr char WIRE_CAPTURE_NAME[] = "usb_grab4-wire.pcap";

// Opens the file for the wire capture in the demo's capture directory, empty;
// -1 with `error` set when the directory is not the operator's alone or the
// name holds anything but a regular file of the operator's.  Nothing at the
// name is followed (a link), waited on (a FIFO) or emptied before it is
// judged.
int open_wire_capture(std::string &error)
{
    int dir = open(DEMO_CAPTURE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = std::string(DEMO_CAPTURE_DIR) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(dir, &info) != 0 || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = std::string(DEMO_CAPTURE_DIR) + " is not yours alone";
        close(dir);
        return -1;
    }
    int fd = openat(dir, WIRE_CAPTURE_NAME,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int open_error = errno;
    close(dir);
    std::string path = std::string(DEMO_CAPTURE_DIR) + WIRE_CAPTURE_NAME;
    if (fd < 0) {
        error = path + ": " + std::strerror(open_error);
        return -1;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        error = path + " is not a regular file of yours";
        close(fd);
        return -1;
    }
    // The recording holds the frames: readable by the operator only.
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void write_wire_capture(const EmulatedBus &bus)
{
    std::string error;
    int fd = open_wire_capture(error);
    FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && stream == nullptr) {
        error = std::strerror(errno);
        close(fd);
    }
    std::string path = std::string(DEMO_CAPTURE_DIR) + WIRE_CAPTURE_NAME;
    if (stream == nullptr || !write_recording(stream, path, RecordingFormat::usbmon_mmapped,
                                              bus.operations(), error)) {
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
    if (program == DEFAULT_PROGRAM)
        std::fprintf(stderr, "the demo's captures are in %s (usb_grab4 itself stores in %s)\n",
                     DEMO_CAPTURE_DIR, OPERATOR_CAPTURE_DIR);
    write_wire_capture(bus);
    return run.exit_status;
}
