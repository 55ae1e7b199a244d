// What a usb_grab4.exe run under wine against the stand-in libusb-1.0.dll
// must leave behind, worked out from the emulated module's description of the
// capture run, and the check of its scripted pauses.  .ci/windows.sh drives it.
//
//   windows_check expected DIR   writes into DIR (which must exist) what a
//                                healthy run leaves: the capture files (the
//                                healthy frames, whole), "stdout" (the tool's
//                                standard output) and "wire" (the stand-in's
//                                wire log of the run, every stamp 0)
//   windows_check names          the capture files' names, one a line
//   windows_check output LINE    the standard output of a run in which each
//                                grab printed LINE instead of its frame line
//   windows_check pauses WIRE    checks the scripted pauses in the wire log
//                                WIRE of a healthy run: never early, at most
//                                GAP_LATE_MS late; prints each, and exits 1
//                                when one is off or the log is not a healthy
//                                run's
//
// The expected wire log comes from playing the script row by row against a
// fresh ModuleModel of the healthy scenario, each frame arriving in a single
// read, and describing each operation as the stand-in does.

#include "capture_run.h"
#include "module_model.h"
#include "scenarios.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace em = emulated_module;
using em::Bytes;
using em::WireEvent;
using em::WireOp;

namespace {

// Never early, at most this late: the end-to-end tests' bound.
constexpr int64_t GAP_LATE_MS = 50;

bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The stand-in's wire log of a healthy run, as it would write it with every
// stamp 0: opening the device, the played run, and the release at close.
std::string expected_wire(const em::BusDevice &device)
{
    std::string text;
    auto add = [&](const WireEvent &event) { text += em::describe(event) + "\n"; };
    auto plain = [&](WireOp op, int value) {
        WireEvent event;
        event.op = op;
        event.value = value;
        add(event);
    };
    plain(WireOp::open, 0);
    for (const em::PlayedOperation &operation : em::play_capture_run(device).operations) {
        WireEvent event;
        event.endpoint = operation.endpoint;
        switch (operation.kind) {
        case em::PlayedOperation::Kind::set_configuration:
            plain(WireOp::set_configuration, operation.value);
            break;
        case em::PlayedOperation::Kind::claim_interface:
            plain(WireOp::claim_interface, operation.value);
            break;
        case em::PlayedOperation::Kind::clear_halt:
            event.op = WireOp::clear_halt;
            event.status = operation.completion.status;
            add(event);
            break;
        case em::PlayedOperation::Kind::transfer:
            event.op = WireOp::submit;
            event.requested = operation.requested;
            event.bytes = operation.out;
            add(event);
            event = WireEvent{};
            event.op = WireOp::complete;
            event.endpoint = operation.endpoint;
            event.status = operation.completion.status;
            event.actual_length = operation.completion.actual_length;
            event.bytes = operation.completion.in_data;
            add(event);
            break;
        }
    }
    plain(WireOp::release_interface, em::CLAIMED_INTERFACE);  // by libusb_close
    return text;
}

int write_expected(const std::string &dir)
{
    em::Scenario scenario;
    if (!em::find_scenario("healthy_module", scenario) || scenario.devices.size() != 1) {
        std::fprintf(stderr, "healthy_module is no longer one device; this needs a rethink\n");
        return 1;
    }
    std::vector<Bytes> frames = em::healthy_frames();
    std::vector<std::string> names = em::capture_names();
    if (frames.size() != names.size()) {
        std::fprintf(stderr, "healthy_frames() holds %zu frames, the script grabs %zu\n",
                     frames.size(), names.size());
        return 1;
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!write_file(dir + "/" + names[i], std::string(frames[i].begin(), frames[i].end())))
            return 1;
        lines.push_back(em::frame_line(frames[i]));
    }
    if (!write_file(dir + "/stdout", em::run_output(lines)) ||
        !write_file(dir + "/wire", expected_wire(scenario.devices[0])))
        return 1;
    return 0;
}

int print_output(const std::string &grab_line)
{
    std::vector<std::string> lines(em::capture_names().size(), grab_line + "\n");
    std::string out = em::run_output(lines);
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

int check_pauses(const char *wire_path)
{
    std::ifstream log(wire_path);
    if (!log) {
        std::printf("cannot read the wire log %s\n", wire_path);
        return 1;
    }
    std::vector<WireEvent> wire;
    std::string line;
    int line_number = 0;
    while (std::getline(log, line)) {
        ++line_number;
        WireEvent event;
        if (!em::parse_wire_line(line, event)) {
            std::printf("%s:%d is no wire log line: %s\n", wire_path, line_number, line.c_str());
            return 1;
        }
        wire.push_back(event);
    }
    std::vector<em::ScriptGap> gaps = em::scripted_gaps(wire);
    if (gaps.empty()) {
        std::printf("the wire log is not a healthy run's: no scripted pauses to measure\n");
        return 1;
    }
    int off = 0;
    std::printf("pauses (scripted ms, measured ms):");
    for (const em::ScriptGap &gap : gaps)
        std::printf(" %s %lld %.1f;", gap.what.c_str(), static_cast<long long>(gap.scripted_ms),
                    static_cast<double>(gap.measured_us) / 1000.0);
    std::printf("\n");
    for (const em::ScriptGap &gap : gaps) {
        if (gap.late_us() >= 0 && gap.late_us() <= GAP_LATE_MS * 1000)
            continue;
        std::printf("%s: %.3f ms, scripted %lld ms (never early, at most %lld ms late)\n",
                    gap.what.c_str(), static_cast<double>(gap.measured_us) / 1000.0,
                    static_cast<long long>(gap.scripted_ms), static_cast<long long>(GAP_LATE_MS));
        ++off;
    }
    return off == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "expected" && argc == 3)
        return write_expected(argv[2]);
    if (command == "names" && argc == 2) {
        for (const std::string &name : em::capture_names())
            std::printf("%s\n", name.c_str());
        return 0;
    }
    if (command == "output" && argc == 3)
        return print_output(argv[2]);
    if (command == "pauses" && argc == 3)
        return check_pauses(argv[2]);
    std::fprintf(stderr,
                 "usage: %s expected DIR | names | output LINE | pauses WIRE_LOG\n", argv[0]);
    return 2;
}
