// make_recording_cases: writes the seeded cases of tests/recordings/, each a
// folder with a recording and its "expected" file (see recorded_case.h).
//
//   make_recording_cases DIR          writes every case into DIR/<case>/,
//                                     leaving files whose content is unchanged
//   make_recording_cases --check DIR  writes them afresh into a scratch folder
//                                     and compares them with those in DIR
//
// A case is what a correct capture run against a module of a given behaviour
// puts on the bus: the script of capture_run.h played against the module's
// model, as usbmon or USBPcap record it, with fixed times, so every run writes
// the same files.  The pcapng case is the usbmon one rewritten by Wireshark's
// own writer (tshark), whose file records the machine it ran on, so
// recordings are compared by their content, not byte for byte.

#include "capture_run.h"
#include "recorded_case.h"
#include "scenarios.h"
#include "usb_recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace emulated_module;

namespace {

constexpr uint16_t BUS = 1, ADDRESS = 4;
constexpr uint16_t ROOT_HUB = 1, DEFAULT_ADDRESS = 0;
constexpr int64_t START_US = 1765500000000000;  // a fixed wall-clock time
constexpr int64_t STEP_US = 150;                // from one request to the next
constexpr int64_t ANSWER_US = 120;              // a request the module answers at once

// What libusb makes of an URB's status.
const char *libusb_name(UrbStatus status)
{
    switch (status) {
    case UrbStatus::ok: return "LIBUSB_SUCCESS";
    case UrbStatus::stall: return "LIBUSB_ERROR_PIPE";
    case UrbStatus::io_error: return "LIBUSB_ERROR_IO";
    case UrbStatus::overflow: return "LIBUSB_ERROR_OVERFLOW";
    case UrbStatus::no_device: return "LIBUSB_ERROR_NO_DEVICE";
    case UrbStatus::cancelled: return "LIBUSB_ERROR_TIMEOUT";
    }
    return "?";
}

// A hub's port request (class, recipient other) on port 1 of the root hub.
UsbOperation port_request(uint8_t request, uint16_t feature, const Bytes &status = {})
{
    constexpr uint8_t PORT_OUT = 0x23, PORT_IN = 0xA3;
    constexpr uint16_t PORT = 1;
    return control_request(status.empty() ? PORT_OUT : PORT_IN, request, feature, PORT,
                           static_cast<uint16_t>(status.size()), status);
}

// The host's USB core enumerating the module as it is plugged in, as Linux
// does it for a high-speed device: the root hub reports the connection on its
// status endpoint and the core resets the port; it reads the first 64 bytes
// of the device descriptor at the default address, resets again and gives
// the module its address; then it reads the device descriptor whole, each
// configuration (9 bytes, then all of it), the language list and the
// product, maker and serial strings, and selects the first configuration.
// Each operation with the address it goes to.
std::vector<std::pair<uint16_t, UsbOperation>> plug_in_enumeration(const BusDevice &device)
{
    constexpr uint8_t GET_STATUS = 0x00, CLEAR_FEATURE = 0x01, SET_FEATURE = 0x03;
    constexpr uint16_t PORT_RESET = 4, C_PORT_CONNECTION = 16, C_PORT_RESET = 20;
    constexpr uint16_t ENGLISH = 0x0409, STRING_READ = 255;
    const Bytes connected = {0x01, 0x01, 0x01, 0x00}, reset_done = {0x03, 0x05, 0x10, 0x00};
    Bytes descriptor = device_descriptor(device.vid, device.pid);

    UsbOperation hub_status = bulk_operation(0x81, 4, {}, UrbStatus::ok, {0x02}, 1);
    hub_status.type = UsbTransferType::interrupt;
    std::vector<std::pair<uint16_t, UsbOperation>> e = {
        {ROOT_HUB, hub_status},
        {ROOT_HUB, port_request(GET_STATUS, 0, connected)},
        {ROOT_HUB, port_request(CLEAR_FEATURE, C_PORT_CONNECTION)},
        {ROOT_HUB, port_request(SET_FEATURE, PORT_RESET)},
        {ROOT_HUB, port_request(GET_STATUS, 0, reset_done)},
        {ROOT_HUB, port_request(CLEAR_FEATURE, C_PORT_RESET)},
        {DEFAULT_ADDRESS, descriptor_read(DESCRIPTOR_DEVICE, 0, 0, 64, descriptor)},
        {ROOT_HUB, port_request(SET_FEATURE, PORT_RESET)},
        {ROOT_HUB, port_request(GET_STATUS, 0, reset_done)},
        {ROOT_HUB, port_request(CLEAR_FEATURE, C_PORT_RESET)},
        {DEFAULT_ADDRESS, control_request(0x00, REQUEST_SET_ADDRESS, ADDRESS, 0, 0)},
        {ADDRESS, descriptor_read(DESCRIPTOR_DEVICE, 0, 0, 18, descriptor)},
    };
    const uint8_t configurations = descriptor.back();
    for (uint8_t index = 0; index < configurations; ++index) {
        Bytes configuration = configuration_descriptor(static_cast<uint8_t>(index + 1));
        e.push_back({ADDRESS, descriptor_read(DESCRIPTOR_CONFIGURATION, index, 0, 9,
                                              configuration)});
        e.push_back({ADDRESS, descriptor_read(DESCRIPTOR_CONFIGURATION, index, 0,
                                              static_cast<uint16_t>(configuration.size()),
                                              configuration)});
    }
    e.push_back({ADDRESS, descriptor_read(DESCRIPTOR_STRING, 0, 0, STRING_READ,
                                          {0x04, DESCRIPTOR_STRING, 0x09, 0x04})});
    const char *strings[] = {"Palm camera module", "Module maker", "0001"};
    const uint8_t indices[] = {descriptor[15], descriptor[14], descriptor[16]};
    for (size_t i = 0; i < 3; ++i)
        e.push_back({ADDRESS, descriptor_read(DESCRIPTOR_STRING, indices[i], ENGLISH,
                                              STRING_READ, string_descriptor(strings[i]))});
    e.push_back({ADDRESS, set_configuration_operation(1)});
    return e;
}

// How the recorded run differs from what the model played.
struct Recorded {
    bool from_plug_in = false;  // the host's enumeration of the module comes first
    uint32_t left_out = 0;      // a command the recorded tool did not send (with its reply)
    // The tool's first configuration selection recorded as the working one,
    // as if the tool had selected that twice.
    bool first_selection_changed = false;
};

// The bus as usbmon or USBPcap record a played run, with fixed times: the
// module being plugged in (its enumeration, or only its device descriptor
// read), then each operation of the run that reaches the bus.
std::vector<UsbOperation> recorded_bus(const BusDevice &device, const PlayedRun &run,
                                       const Recorded &recorded)
{
    std::vector<UsbOperation> bus;
    int64_t now_us = START_US;
    auto add = [&](UsbOperation operation, int64_t takes_us, uint16_t address = ADDRESS) {
        now_us += STEP_US;
        operation.id = bus.size() + 1;
        operation.bus = BUS;
        operation.address = address;
        operation.submitted_us = now_us;
        operation.completed = true;
        now_us += takes_us;
        operation.completed_us = now_us;
        bus.push_back(operation);
    };
    Bytes left_out_bytes;
    for (const ScriptStep &step : capture_script())
        if (step.kind == ScriptStep::Kind::command && step.word == recorded.left_out)
            left_out_bytes = command_bytes(step);

    if (recorded.from_plug_in)
        for (const auto &[address, operation] : plug_in_enumeration(device))
            add(operation, ANSWER_US, address);
    else
        add(device_descriptor_operation(device_descriptor(device.vid, device.pid)), 0);
    bool skip_reply = false, selected = false;
    for (const PlayedOperation &operation : run.operations) {
        now_us += operation.pause_before_ms * 1000;
        std::optional<UsbOperation> recorded_op = recorded_operation(operation);
        if (!recorded_op)
            continue;
        if (operation.kind == PlayedOperation::Kind::set_configuration) {
            if (recorded.first_selection_changed && !selected)
                recorded_op = set_configuration_operation(WORKING_CONFIGURATION);
            selected = true;
        }
        if (operation.kind == PlayedOperation::Kind::transfer) {
            if (!left_out_bytes.empty() && operation.endpoint == COMMAND_ENDPOINT &&
                operation.out == left_out_bytes) {
                skip_reply = true;
                continue;
            }
            if (skip_reply && operation.endpoint == REPLY_ENDPOINT) {
                skip_reply = false;
                continue;
            }
        }
        add(*recorded_op, operation.answered ? ANSWER_US : operation.timeout_ms * 1000);
    }
    return bus;
}

struct Case {
    const char *name;
    RecordingFormat format;
    const char *file;  // run.pcap, or run.pcapng for Wireshark's own writer
    Scenario scenario;
    Recorded recorded = {};
};

// The requests of a recorded run, as replay numbers them.
std::vector<UsbOperation> requests_of(const std::vector<UsbOperation> &operations)
{
    return program_requests(operations, BUS, ADDRESS);
}

// Where the tool of today departs from a run recorded without the command
// `left_out`, as replay words it: it sends the command and reads its reply
// before the request that followed in the recording; each later command then
// takes the recorded answer of the one before, so the last command finds
// none, times out, and its reply is never read.
std::vector<std::string> departures_without(uint32_t left_out,
                                            const std::vector<UsbOperation> &operations)
{
    std::vector<UsbOperation> requests = requests_of(operations);
    const std::vector<ScriptStep> &script = capture_script();
    size_t step = 0;
    while (step < script.size() && script[step].word != left_out)
        ++step;
    Bytes next_command = command_bytes(script.at(step + 1));
    size_t before = 0;
    while (before < requests.size() && requests[before].out != next_command)
        ++before;
    char line[200];
    std::vector<std::string> departures;
    std::snprintf(line, sizeof line,
                  "before request %zu of the recording: the tool made OUT 0x%02x%s, which the "
                  "recording does not have",
                  before + 1, COMMAND_ENDPOINT, hex(command_bytes(script[step]), " ").c_str());
    departures.push_back(line);
    std::snprintf(line, sizeof line,
                  "before request %zu of the recording: the tool made IN 0x%02x %u, which the "
                  "recording does not have",
                  before + 1, REPLY_ENDPOINT, REPLY_READ_LENGTH);
    departures.push_back(line);
    std::snprintf(line, sizeof line,
                  "request %zu of the recording, IN 0x%02x %u: the tool did not make it",
                  requests.size(), REPLY_ENDPOINT, REPLY_READ_LENGTH);
    departures.push_back(line);
    return departures;
}

// Where the tool of today departs from a run whose first configuration
// selection was recorded as the working configuration: at the tool's first
// request, not at the host's own selection before it.
std::vector<std::string> departures_with_changed_selection()
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "request 1 of the recording, set configuration %d: the tool made set "
                  "configuration %d instead",
                  WORKING_CONFIGURATION, FIRST_CONFIGURATION);
    return {line};
}

std::vector<Case> seeded_cases()
{
    std::vector<Bytes> frames = healthy_frames();
    ModuleBehaviour stalls = healthy_module().devices[0].behaviour;
    stalls.commands.push_back({capture_script()[1].word, {CommandOutcome::stall, true, {}}});
    return {
        {"healthy_usbmon", RecordingFormat::usbmon_mmapped, "run.pcap", healthy_module()},
        {"healthy_wireshark_pcapng", RecordingFormat::usbmon_mmapped, "run.pcapng",
         healthy_module()},
        {"healthy_usbpcap", RecordingFormat::usbpcap, "run.pcap", healthy_module()},
        {"command_endpoint_stalled_until_the_halts_are_cleared", RecordingFormat::usbmon_mmapped,
         "run.pcap", single_module("stalls", stalls)},
        {"frame_split_across_reads", RecordingFormat::usbmon_mmapped, "run.pcap",
         first_capture_from("split", split_reads(frames[0], {20, 500}))},
        {"read_time_out_then_read_error", RecordingFormat::usbpcap, "run.pcap",
         first_capture_from("time_out_then_error",
                            {timeout_read(), error_read(UrbStatus::io_error)})},
        {"unplugged_during_a_capture", RecordingFormat::usbmon_mmapped, "run.pcap",
         first_capture_from("unplugged", {split_reads(frames[0], {500})[0], unplug_read()})},
        // A header whose data_len is over the limit: the frame behind it is
        // never taken, and the capture ends with the read that fails.
        {"oversized_header_hides_the_frame_behind_it", RecordingFormat::usbmon_mmapped,
         "run.pcap",
         first_capture_from("oversized_header",
                            {data_read(concat({make_frame({9, 1, 0x0909}, 0, MAX_FRAME_DATA_LEN + 1),
                                               frames[0]})),
                             error_read(UrbStatus::io_error)})},
        // Recorded with a tool that left out the third start-up command: the
        // tool of today sends it, and each later command takes the recorded
        // answer of the one before, so the closing command finds none.
        {"recorded_run_without_the_third_command", RecordingFormat::usbmon_mmapped, "run.pcap",
         healthy_module(), {false, capture_script()[2].word}},
        // Recorded from before the module was plugged in: the host's own
        // enumeration, the root hub's port traffic and its configuration
        // selection are not the tool's.
        {"healthy_from_plug_in", RecordingFormat::usbmon_mmapped, "run.pcap", healthy_module(),
         {true}},
        // The same with the tool's first selection changed: the tool's
        // requests after the enumeration are still judged.
        {"from_plug_in_with_the_first_selection_changed", RecordingFormat::usbmon_mmapped,
         "run.pcap", healthy_module(), {true, 0, true}},
    };
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::string read_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool is_pcapng(const Case &c)
{
    return std::string(c.file).find(".pcapng") != std::string::npos;
}

bool write_case(const Case &c, const std::string &dir, std::string &error)
{
    if (c.scenario.devices.size() != 1) {
        error = std::string(c.name) + ": one module on the bus, please";
        return false;
    }
    std::string folder = dir + "/" + c.name;
    mkdir(folder.c_str(), 0755);
    PlayedRun run = play_capture_run(c.scenario.devices[0]);
    if (!run.error.empty()) {
        error = std::string(c.name) + ": " + run.error;
        return false;
    }
    RecordedCase expected;
    std::vector<std::string> names = capture_names(), grab_lines;
    for (size_t i = 0; i < run.grabs.size(); ++i) {
        const PlayedGrab &grab = run.grabs[i];
        if (grab.stored)
            expected.captures.push_back(names[i]);
        grab_lines.push_back(grab.stored ? frame_line(grab.frame)
                                         : no_frame_lines(names[i], libusb_name(grab.failure)));
    }
    expected.stdout_text = run_output(grab_lines);
    std::vector<UsbOperation> bus = recorded_bus(c.scenario.devices[0], run, c.recorded);
    if (c.recorded.left_out != 0)
        expected.departures = departures_without(c.recorded.left_out, bus);
    if (c.recorded.first_selection_changed)
        expected.departures = departures_with_changed_selection();
    std::string recording = folder + "/" + c.file;
    bool pcapng = is_pcapng(c);
    std::string written = pcapng ? folder + "/usbmon.pcap" : recording;
    if (!write_recording(written, c.format, bus, error))
        return false;
    if (pcapng) {
        std::string command = "tshark -r '" + written + "' -F pcapng -w '" + recording + "'";
        int status = std::system(command.c_str());
        unlink(written.c_str());
        if (status != 0) {
            error = recording + ": tshark could not rewrite it (is tshark installed?)";
            return false;
        }
    }
    if (!write_text(folder + "/expected", expected_file_text(expected))) {
        error = folder + "/expected: cannot write it";
        return false;
    }
    return true;
}

// The recording's content, written as one usbmon file: equal for two files
// that hold the same transfers in the same format.
bool content_of(const std::string &path, std::string &content, std::string &error)
{
    Recording recording;
    if (!read_recording(path, recording, error))
        return false;
    char scratch[] = "/tmp/recording_content.XXXXXX";
    int fd = mkstemp(scratch);
    if (fd < 0) {
        error = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    std::string normal = scratch;
    bool written = write_recording(normal, RecordingFormat::usbmon_mmapped, recording.operations,
                                   error);
    content = format_name(recording.format) + std::string("\n") + read_text(normal);
    unlink(normal.c_str());
    return written;
}

constexpr int EXIT_SKIPPED = 77;

// Replaces `to` with `from`, keeping `to`'s permissions when it exists.
bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && static_cast<bool>(out.flush());
}

// Writes every case afresh into a scratch folder and holds it against the
// kept one in `dir`.  `update`: a file that differs is copied over the kept
// one, and one that does not is left as it is, byte for byte (the pcapng
// file records the machine that wrote it, so its content is compared);
// without tshark the pcapng case is left out.  Otherwise each difference is
// reported, and without tshark nothing is checked.
int compare(const std::string &dir, bool update)
{
    bool have_tshark = std::system("tshark -v >/dev/null 2>&1") == 0;
    if (!have_tshark && !update) {
        std::printf("tshark is not installed: the pcapng case cannot be written; skipped\n");
        return EXIT_SKIPPED;
    }
    char scratch[] = "/tmp/recording_cases.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int differences = 0, failures = 0;
    size_t written = 0;
    for (const Case &c : seeded_cases()) {
        if (!have_tshark && is_pcapng(c)) {
            std::printf("tshark is not installed: %s/%s is left as it is\n", dir.c_str(), c.name);
            continue;
        }
        std::string error;
        if (!write_case(c, scratch, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            ++failures;
            continue;
        }
        std::string fresh = std::string(scratch) + "/" + c.name, kept = dir + "/" + c.name;
        std::vector<std::string> changed;
        if (read_text(fresh + "/expected") != read_text(kept + "/expected"))
            changed.push_back("expected");
        std::string fresh_content, kept_content;
        if (!content_of(fresh + "/" + c.file, fresh_content, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            ++failures;
            continue;
        }
        if (!content_of(kept + "/" + c.file, kept_content, error) ||
            fresh_content != kept_content)
            changed.push_back(c.file);
        for (const std::string &file : changed) {
            if (!update) {
                std::fprintf(stderr, "%s/%s differs from what is generated\n", kept.c_str(),
                             file.c_str());
                ++differences;
                continue;
            }
            mkdir(kept.c_str(), 0755);
            if (!copy_file(fresh + "/" + file, kept + "/" + file)) {
                std::fprintf(stderr, "%s/%s: cannot write it\n", kept.c_str(), file.c_str());
                ++failures;
                continue;
            }
            std::printf("wrote %s/%s\n", kept.c_str(), file.c_str());
            ++written;
        }
    }
    std::system(("rm -rf '" + std::string(scratch) + "'").c_str());
    if (update)
        std::printf("%zu files of %zu seeded cases written, the rest unchanged\n", written,
                    seeded_cases().size());
    else if (differences > 0)
        std::fprintf(stderr, "regenerate them: make_recording_cases %s\n", dir.c_str());
    else if (failures == 0)
        std::printf("%zu seeded cases are what make_recording_cases writes\n",
                    seeded_cases().size());
    return differences == 0 && failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--check")
        return compare(argv[2], false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--check] DIR\n", argv[0]);
        return 2;
    }
    return compare(argv[1], true);
}
