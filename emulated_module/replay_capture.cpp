// Replays a recording of a session with a camera module against the real
// usb_grab4, and says where the tool departs from it:
//
//   replay_capture FILE [--bus B --address A] [--program PROGRAM]
//
// FILE is a pcap or pcapng file from Wireshark, tcpdump (usbmon, Linux) or
// USBPcap (Windows).  The module is the device whose descriptor in the
// recording has its vendor id, or the only one with bulk traffic, or the one
// at the bus and address given.  Only the tool's requests are held against
// the tool: the host's own enumeration of the module, when the recording
// started before it was plugged in, is not (program_requests() in
// usb_recording.h).  Prints the tool's output, the departures and
// a verdict; exits 0 when there are none, 1 when there are, 2 when the
// recording cannot be replayed and 77 when the emulation cannot run here.
#include "emulated_bus.h"
#include "replay.h"
#include "usb_recording.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace emulated_module;

namespace {

constexpr int EXIT_DEPARTED = 1;
constexpr int EXIT_UNUSABLE = 2;
constexpr int EXIT_CANNOT_EMULATE = 77;
// Departures printed before the rest are only counted.
constexpr size_t DEPARTURES_SHOWN = 20;

int usage(const char *self)
{
    std::fprintf(stderr, "usage: %s FILE [--bus B --address A] [--program PROGRAM]\n", self);
    return EXIT_UNUSABLE;
}

bool parse_number(const char *text, uint16_t &number)
{
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFF)
        return false;
    number = static_cast<uint16_t>(value);
    return true;
}

void print_section(const char *title, const std::string &text)
{
    std::printf("--- %s ---\n%s", title, text.c_str());
    if (!text.empty() && text.back() != '\n')
        std::printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string file, program = DEFAULT_PROGRAM;
    DeviceChoice choice;
    bool bus_given = false, address_given = false;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--bus") == 0 && has_value) {
            bus_given = parse_number(argv[++i], choice.bus);
        } else if (std::strcmp(argv[i], "--address") == 0 && has_value) {
            address_given = parse_number(argv[++i], choice.address);
        } else if (std::strcmp(argv[i], "--program") == 0 && has_value) {
            program = argv[++i];
        } else if (argv[i][0] != '-' && file.empty()) {
            file = argv[i];
        } else {
            return usage(argv[0]);
        }
    }
    if (file.empty() || bus_given != address_given)
        return usage(argv[0]);
    choice.given = bus_given;

    Recording recording;
    ReplayPlan plan;
    std::string error;
    if (!read_recording(file, recording, error) ||
        !plan_replay(recording, file, choice, plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_UNUSABLE;
    }
    std::string reason = EmulatedBus::unavailable_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "cannot emulate the module here: %s\n", reason.c_str());
        return EXIT_CANNOT_EMULATE;
    }
    char work[] = "/tmp/replay_capture.XXXXXX";
    if (mkdtemp(work) == nullptr) {
        std::perror("cannot make a working directory in /tmp");
        return EXIT_UNUSABLE;
    }

    std::printf("replaying %s: %s, the module at bus %u address %u (%04x:%04x%s), %zu requests\n",
                file.c_str(), format_name(plan.format), plan.module.bus, plan.module.address,
                plan.module.vid, plan.module.pid, plan.identified ? "" : ", not in the recording",
                plan.operations.size());
    ReplayResult result = replay(plan, program, work);
    print_section("usb_grab4 output", result.run.out);
    if (!result.run.err.empty())
        print_section("usb_grab4 standard error", result.run.err);
    if (result.run.signal != 0)
        std::printf("usb_grab4 died of signal %d\n", result.run.signal);
    else
        std::printf("usb_grab4 exited with status %d; its captures are in %s/captures\n",
                    result.run.exit_status, work);

    std::printf("--- departures from the recording ---\n");
    for (size_t i = 0; i < result.departures.size() && i < DEPARTURES_SHOWN; ++i)
        std::printf("%s\n", result.departures[i].c_str());
    if (result.departures.size() > DEPARTURES_SHOWN)
        std::printf("... and %zu more\n", result.departures.size() - DEPARTURES_SHOWN);
    if (result.departures.empty()) {
        std::printf("none\nverdict: the tool made the recorded requests and stored the "
                    "recorded frames\n");
        return 0;
    }
    std::printf("verdict: %zu %s from the recording\n", result.departures.size(),
                result.departures.size() == 1 ? "departure" : "departures");
    return EXIT_DEPARTED;
}
