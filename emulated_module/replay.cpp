/*
 * Replays a recording of the tool talking to the module. plan_replay finds the module's device in
 * the recording and keeps the tool's requests to it. RecordedModule answers each bulk transfer
 * with the next recorded completion on that endpoint, and replay runs the tool against it on an
 * EmulatedBus. The tool's requests are then aligned with the recorded ones on their longest common
 * subsequence. Each capture's frame reads are traced through the tool's read buffer to judge the
 * files it stored, and every finding is returned as one line of text among the departures.
 */
#include "replay.h"

#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

namespace emulated_module {

namespace {

// Within one capture the tool reads on at once; between captures it sleeps.
// A pause on the frame endpoint longer than grab_start_pause_ms() starts the
// next capture (the dissector follows the same rule).
const int64_t CAPTURE_PAUSE_US = grab_start_pause_ms() * 1000;

bool same_device(const UsbOperation &operation, uint16_t bus, uint16_t address)
{
    return operation.bus == bus && operation.address == address;
}

// True when any operation of the recording is a bulk transfer of the device at `bus` and
// `address`; operations of any other transfer type do not count.
bool has_bulk_traffic(const Recording &recording, uint16_t bus, uint16_t address)
{
    return std::any_of(recording.operations.begin(), recording.operations.end(),
                       [&](const UsbOperation &operation) {
                           return operation.type == UsbTransferType::bulk &&
                                  same_device(operation, bus, address);
                       });
}

std::string device_name(uint16_t bus, uint16_t address)
{
    return "bus " + std::to_string(bus) + " address " + std::to_string(address);
}

// Finds the module; `error` says why none was found.
bool choose_module(const Recording &recording, const DeviceChoice &choice, ReplayPlan &plan,
                   std::string &error)
{
    // Starts from the chosen bus and address with the module's ids, so a chosen device that has no
    // descriptor in the recording still gets MODULE_VID and MODULE_PID.
    plan.module = RecordedDevice{choice.bus, choice.address, MODULE_VID, MODULE_PID};
    // An explicit choice is taken as it stands and succeeds even when no recorded device or
    // traffic matches; plan_replay's bulk check then catches a device without bulk transfers.
    // `identified` stays false here.
    if (choice.given) {
        for (const RecordedDevice &device : recording.devices)
            if (device.bus == choice.bus && device.address == choice.address)
                plan.module = device;
        return true;
    }
    // Otherwise the first recorded device with the module's vendor id that also has bulk traffic
    // wins; the product id is not compared.
    for (const RecordedDevice &device : recording.devices) {
        if (device.vid == MODULE_VID && has_bulk_traffic(recording, device.bus, device.address)) {
            plan.module = device;
            plan.identified = true;
            return true;
        }
    }
    // Without such a descriptor, fall back to the devices seen doing bulk transfers, each bus and
    // address pair counted once.
    std::set<std::pair<uint16_t, uint16_t>> with_bulk;
    for (const UsbOperation &operation : recording.operations)
        if (operation.type == UsbTransferType::bulk)
            with_bulk.insert({operation.bus, operation.address});
    // Exactly one such device is taken as the module, keeping the default ids, with `identified`
    // left false; two or more are ambiguous and need --bus and --address.
    if (with_bulk.size() == 1) {
        plan.module.bus = with_bulk.begin()->first;
        plan.module.address = with_bulk.begin()->second;
        return true;
    }
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", MODULE_VID);
    error = with_bulk.empty()
                ? "no bulk transfers of any device"
                : "no device descriptor of vendor " + std::string(vendor) + ", and " +
                      std::to_string(with_bulk.size()) +
                      " devices with bulk traffic: give --bus and --address of the module";
    return false;
}

// The recorded answer to one transfer, as the emulated module gives it.
FrameRead recorded_answer(const UsbOperation &operation)
{
    // A read that never completed, or that the host cancelled, replays as one that never
    // completes, so the tool's time-out fires again in the replay.
    if (!operation.completed || operation.status == UrbStatus::cancelled)
        return timeout_read();  // the host's time-out fired
    // An unplug makes this transfer and every later one fail with no_device.
    if (operation.status == UrbStatus::no_device)
        return unplug_read();
    if (operation.status != UrbStatus::ok)
        return error_read(operation.status);
    // A successful completion with no bytes is replayed as a zero-length completion.
    if (operation.in.empty())
        return zero_length_read();
    return data_read(operation.in);
}

// How the requests of a recording in `format` are compared: USBPcap sees no
// configuration selection and no IN transfer's requested length.
struct RequestView {
    // False: set-configuration requests are left out of both sides of the comparison.
    bool configurations = true;
    // False: IN requests are shown without their requested length.
    bool in_lengths = true;
};

RequestView view_of(const ReplayPlan &plan)
{
    RequestView view;
    view.configurations = plan.format != RecordingFormat::usbpcap;
    // One operation with an unknown requested length hides IN lengths on both sides, so recorded
    // and replayed lines stay comparable; an empty plan keeps them.
    view.in_lengths = std::all_of(plan.operations.begin(), plan.operations.end(),
                                  [](const UsbOperation &operation) {
                                      return operation.requested_known;
                                  });
    return view;
}

// Renders one request as a diff line: a configuration selection, a halt clear, an IN with its
// length when the view shows it, or an OUT with its bytes. For example, an OUT on 0x03 of bytes 01
// 02 gives "OUT 0x03 01 02", because hex puts the separator before each byte.
std::string request_line(const UsbOperation &operation, const RequestView &view)
{
    char line[64];
    if (int configuration = selected_configuration(operation); configuration >= 0) {
        std::snprintf(line, sizeof line, "set configuration %d", configuration);
    } else if (int endpoint = cleared_endpoint(operation); endpoint >= 0) {
        std::snprintf(line, sizeof line, "clear halt 0x%02x", endpoint);
    } else if (operation.endpoint & 0x80) {
        std::snprintf(line, sizeof line, "IN 0x%02x", operation.endpoint);
        // For example, a read on 0x81 asking for 512 bytes gives "IN 0x81 512".
        if (view.in_lengths)
            return line + std::string(" ") + std::to_string(operation.requested);
    } else {
        std::snprintf(line, sizeof line, "OUT 0x%02x", operation.endpoint);
        return line + hex(operation.out, " ");
    }
    return line;
}

std::vector<std::string> request_lines(const std::vector<UsbOperation> &operations,
                                       const RequestView &view)
{
    std::vector<std::string> lines;
    for (const UsbOperation &operation : operations)
        if (view.configurations || selected_configuration(operation) < 0)
            lines.push_back(request_line(operation, view));
    return lines;
}

// The two sequences aligned on their longest common subsequence, as the
// departures of `tool` from `recorded`.
std::vector<std::string> diff(const std::vector<std::string> &recorded,
                              const std::vector<std::string> &tool)
{
    // common[i][j] is the length of the longest common subsequence of recorded from i on and tool
    // from j on. It is filled from the ends backwards, and row n and column m stay 0.
    size_t n = recorded.size(), m = tool.size();
    std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1, 0));
    // `i-- > 0` counts from n-1 down to 0 without the unsigned index wrapping.
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = recorded[i] == tool[j] ? common[i + 1][j + 1] + 1
                                                  : std::max(common[i + 1][j], common[i][j + 1]);
    std::vector<std::string> departures;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        // Equal lines are part of the alignment and report nothing.
        if (i < n && j < m && recorded[i] == tool[j]) {
            ++i, ++j;
            continue;
        }
        // A line may be skipped when skipping it keeps the longest common length, judged from the
        // table. Once one sequence is exhausted, only the other can be skipped.
        bool skip_recorded = j == m || (i < n && common[i + 1][j] >= common[i][j + 1]);
        bool skip_tool = i == n || (j < m && common[i][j + 1] >= common[i + 1][j]);
        std::string where = "request " + std::to_string(i + 1) + " of the recording";
        // When dropping both lines together loses no common element, they are reported as one
        // substitution. For example, recorded [A, B] against tool [A, C] stops at i=1, j=1 with
        // every entry 0 and yields "request 2 of the recording, B: the tool made C instead".
        if (skip_recorded && skip_tool && common[i + 1][j + 1] == common[i][j]) {
            departures.push_back(where + ", " + recorded[i] + ": the tool made " + tool[j] +
                                 " instead");
            ++i, ++j;
        } else if (skip_recorded) {
            departures.push_back(where + ", " + recorded[i] + ": the tool did not make it");
            ++i;
        } else {
            // An extra tool request is placed before recorded request i+1; after the last recorded
            // request, that number is one past the end.
            departures.push_back("before " + where + ": the tool made " + tool[j] +
                                 ", which the recording does not have");
            ++j;
        }
    }
    return departures;
}

// One read on the frame endpoint, as the capture judge needs it.
struct CaptureRead {
    // Counted over every frame read of the recording across captures, so it lines up by position
    // with the replay's frame reads in capture_departures.
    size_t index = 0;         // among all the frame reads of the recording
    bool length_known = true;
    uint32_t requested = 0;   // what it asked for
    bool delivered = false;   // it succeeded; a failed or timed-out read adds nothing
    Bytes in;
};

// The recording's reads on the frame endpoint, one list per capture.
std::vector<std::vector<CaptureRead>> recorded_captures(const ReplayPlan &plan)
{
    // A capture is a run of consecutive bulk reads on 0x81.
    std::vector<std::vector<CaptureRead>> captures;
    int64_t last_us = 0;
    bool in_capture = false;
    size_t index = 0;
    for (const UsbOperation &operation : plan.operations) {
        // Any other operation ends the current capture, so the next frame read opens a new one.
        if (operation.endpoint != FRAME_ENDPOINT || operation.type != UsbTransferType::bulk) {
            in_capture = false;
            continue;
        }
        // The pause is measured from the previous read's completion, or from its submission when
        // it never completed, to this read's submission.
        if (!in_capture || operation.submitted_us - last_us > CAPTURE_PAUSE_US)
            captures.emplace_back();
        in_capture = true;
        last_us = operation.completed ? operation.completed_us : operation.submitted_us;
        CaptureRead read;
        read.index = index++;
        read.length_known = operation.requested_known;
        read.requested = operation.requested;
        // Only a read that completed with ok adds bytes; failed, cancelled or pending reads keep
        // `in` empty.
        read.delivered = operation.completed && operation.status == UrbStatus::ok;
        if (read.delivered)
            read.in = operation.in;
        captures.back().push_back(std::move(read));
    }
    return captures;
}

// What the tool holds after a capture's last successful read, and where it
// departs from the grab rule's properties on the way.  A read asks for the
// buffer's free space, so its length says how many bytes the tool held
// before it: those are the latest bytes the capture delivered, and a buffer
// that holds anything begins with the sync bytes (with none at a 4-byte step
// the tool drops all it holds, the 1 to 3 bytes after the last step too).
struct HeldAtEnd {
    Bytes buffer;
    std::vector<std::string> departures;
};

// Replays the capture's reads in order and returns at the first read that breaks a rule, with the
// buffer left empty.
HeldAtEnd held_at_end(const std::vector<CaptureRead> &reads, size_t capture)
{
    HeldAtEnd result;
    Bytes delivered;
    // reads.size() means no read has delivered yet; the buffer then stays empty.
    size_t last_ok = reads.size();
    for (size_t k = 0; k < reads.size(); ++k) {
        const CaptureRead &read = reads[k];
        std::string where = "the recording's capture " + std::to_string(capture + 1) + ", read " +
                            std::to_string(k + 1);
        // Without the requested length, the bytes held cannot be derived, so judging stops here.
        if (!read.length_known) {
            result.departures.push_back(where + ": what it asked for is not known");
            return result;
        }
        if (read.requested > FRAME_READ_LENGTH) {
            result.departures.push_back(where + " asks for " + std::to_string(read.requested) +
                                        " bytes, more than the tool's " +
                                        std::to_string(FRAME_READ_LENGTH) + "-byte buffer");
            return result;
        }
        // The free space asked for gives the bytes held before this read. For example, a request
        // of FRAME_READ_LENGTH - 56 means 56 bytes were held.
        size_t held = FRAME_READ_LENGTH - read.requested;
        // The held bytes must be the latest ones delivered, so there cannot be more of them than
        // the capture has delivered so far.
        if (held > delivered.size()) {
            result.departures.push_back(where + " asks for " + std::to_string(read.requested) +
                                        " bytes: the tool would hold " + std::to_string(held) +
                                        ", more than the " + std::to_string(delivered.size()) +
                                        " the capture delivered");
            return result;
        }
        auto from = delivered.end() - static_cast<std::ptrdiff_t>(held);
        // One to three held bytes cannot contain the sync, and more than that must start with it.
        if (held > 0 && (held < sizeof FRAME_SYNC ||
                         !std::equal(std::begin(FRAME_SYNC), std::end(FRAME_SYNC), from))) {
            result.departures.push_back(where + " asks for " + std::to_string(read.requested) +
                                        " bytes: the " + std::to_string(held) +
                                        " bytes the tool would hold do not begin with the "
                                        "sync bytes");
            return result;
        }
        if (read.delivered) {
            delivered.insert(delivered.end(), read.in.begin(), read.in.end());
            last_ok = k;
        }
    }
    if (last_ok < reads.size()) {
        // After the last delivered read, the tool holds what it held before that read plus what
        // the read brought. For example, 56 bytes held and 100 delivered leave the last 156
        // delivered bytes. Failed reads after it change nothing.
        size_t held = FRAME_READ_LENGTH - reads[last_ok].requested + reads[last_ok].in.size();
        result.buffer.assign(delivered.end() - static_cast<std::ptrdiff_t>(held), delivered.end());
    }
    return result;
}

// False when the file cannot be opened; `content` is then untouched.
bool read_if_present(const std::string &path, Bytes &content)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

bool plan_replay(const Recording &recording, const std::string &file, const DeviceChoice &choice,
                 ReplayPlan &plan, std::string &error)
{
    // Resets the plan, so nothing from an earlier call survives a failure.
    plan = ReplayPlan{};
    plan.file = file;
    plan.format = recording.format;
    std::string why;
    if (!choose_module(recording, choice, plan, why)) {
        error = file + ": no traffic of the module to replay: " + why;
        return false;
    }
    // The host's own enumeration of the module is not the tool's doing.
    plan.operations = program_requests(recording.operations, plan.module.bus,
                                       plan.module.address);
    // Only an explicit choice can reach here without bulk traffic, since both automatic paths
    // require it.
    if (!has_bulk_traffic(recording, plan.module.bus, plan.module.address)) {
        error = file + ": no traffic of the module to replay: no bulk transfers of the device at " +
                device_name(plan.module.bus, plan.module.address);
        return false;
    }
    return true;
}

// Splits the plan's bulk transfers into one queue per endpoint, in recorded order; other endpoints
// and other transfer types are ignored.
RecordedModule::RecordedModule(const ReplayPlan &plan)
{
    for (const UsbOperation &operation : plan.operations) {
        if (operation.type != UsbTransferType::bulk)
            continue;
        FrameRead answer = recorded_answer(operation);
        if (operation.endpoint == COMMAND_ENDPOINT) {
            // A completion on the OUT endpoint hands no bytes back to the tool.
            answer.bytes.clear();
            command_completions_.push_back(answer);
        } else if (operation.endpoint == REPLY_ENDPOINT) {
            reply_completions_.push_back(answer);
        } else if (operation.endpoint == FRAME_ENDPOINT) {
            frame_reads_.push_back(answer);
        }
    }
}

std::optional<Completion> RecordedModule::submit(uint8_t endpoint, const Bytes &out,
                                                 uint32_t length)
{
    // Once unplugged, every transfer fails with no_device.
    if (unplugged_)
        return Completion{UrbStatus::no_device, 0, {}};
    switch (endpoint) {
    case COMMAND_ENDPOINT: {
        // The recorded completions on 0x03 carry no bytes: none go in.
        std::optional<Completion> completion = next_read(command_completions_, 0, unplugged_);
        // A successful command completion reports the whole OUT transfer as taken; for example, an
        // 8-byte command gives actual_length 8.
        if (completion && completion->status == UrbStatus::ok)
            completion->actual_length = static_cast<uint32_t>(out.size());
        return completion;
    }
    // Answers come in recorded order whatever the tool sent. Data longer than `length` waits for
    // the next read on the same endpoint, and a used-up queue leaves the transfer pending.
    case REPLY_ENDPOINT: return next_read(reply_completions_, length, unplugged_);
    case FRAME_ENDPOINT: return next_read(frame_reads_, length, unplugged_);
    // An endpoint the module does not have stalls.
    default: return Completion{UrbStatus::stall, 0, {}};  // no such endpoint
    }
}

// Halts are not modelled: a clear succeeds while the device is present, and a recorded stall
// affects only the one read it answers.
bool RecordedModule::clear_halt(uint8_t)
{
    return !unplugged_;
}

Scenario replay_scenario(const ReplayPlan &plan)
{
    BusDevice module;
    module.vid = plan.module.vid;
    module.pid = plan.module.pid;
    // The lambda holds its own copy of the plan, so each run builds a fresh RecordedModule with
    // full queues.
    module.other_model = [plan]() { return std::make_unique<RecordedModule>(plan); };
    return Scenario{"replay of " + plan.file, {module}};
}

std::vector<std::string> request_departures(const ReplayPlan &plan,
                                            const std::vector<UsbOperation> &replayed)
{
    // The replayed module is alone on its bus; its descriptor read there is
    // no request of the tool's.
    std::vector<UsbOperation> tool;
    // With no replayed operations, the tool's side is empty and every recorded request is reported
    // as not made.
    if (!replayed.empty())
        tool = program_requests(replayed, replayed.front().bus, replayed.front().address);
    RequestView view = view_of(plan);
    return diff(request_lines(plan.operations, view), request_lines(tool, view));
}

std::vector<std::string> capture_departures(const ReplayPlan &plan, const std::string &capture_dir,
                                            const std::vector<UsbOperation> &replayed)
{
    std::vector<std::string> departures;
    std::vector<std::vector<CaptureRead>> captures = recorded_captures(plan);
    std::vector<std::string> names = capture_names();
    // Captures beyond the tool's names are reported only by this count. Names beyond the recording
    // are judged with no reads, so a file stored for them is a departure.
    if (captures.size() > names.size())
        departures.push_back("the recording reads " + std::to_string(captures.size()) +
                             " captures, the tool takes " + std::to_string(names.size()));

    // What the tool asked for in the replay, read for read, where the
    // recording does not show it.
    std::vector<uint32_t> replayed_lengths;
    // The replay's frame-read lengths by position, used to fill in recorded reads whose requested
    // length was not captured.
    for (const UsbOperation &operation : replayed)
        if (operation.endpoint == FRAME_ENDPOINT && operation.type == UsbTransferType::bulk)
            replayed_lengths.push_back(operation.requested);

    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<CaptureRead> reads = i < captures.size() ? captures[i]
                                                             : std::vector<CaptureRead>{};
        for (CaptureRead &read : reads)
            if (!read.length_known && read.index < replayed_lengths.size()) {
                read.requested = replayed_lengths[read.index];
                read.length_known = true;
            }
        // A capture whose reads break the buffer rules has no stored file judged.
        HeldAtEnd held = held_at_end(reads, i);
        departures.insert(departures.end(), held.departures.begin(), held.departures.end());
        if (!held.departures.empty())
            continue;

        // A file exactly when the buffer holds a whole frame at its first
        // sync on the 4-byte steps, and then that frame.
        const std::string &name = names[i];
        std::string capture = "the recording's capture " + std::to_string(i + 1);
        // Looks for the frame from the buffer's start, where a buffer that holds anything begins
        // with the sync bytes.
        std::optional<FrameSpan> frame = first_whole_frame(held.buffer);
        std::string frame_size = frame ? std::to_string(frame->end - frame->start) : "";
        Bytes stored;
        if (read_if_present(capture_dir + "/" + name, stored)) {
            std::string file = name + " (" + std::to_string(stored.size()) + " bytes) ";
            if (!frame)
                departures.push_back(file + "is stored, but after " + capture +
                                     " the tool holds no whole frame at its first sync");
            else if (!std::equal(stored.begin(), stored.end(),
                                 held.buffer.begin() + static_cast<std::ptrdiff_t>(frame->start),
                                 held.buffer.begin() + static_cast<std::ptrdiff_t>(frame->end)))
                departures.push_back(file + "is not the whole frame of " + frame_size +
                                     " bytes that the tool holds at its first sync after " +
                                     capture);
        } else if (frame) {
            departures.push_back(name + " is missing: after " + capture +
                                 " the tool holds a whole frame of " + frame_size +
                                 " bytes at its first sync");
        }
    }
    return departures;
}

ReplayResult replay(const ReplayPlan &plan, const std::string &program,
                    const std::string &working_dir,
                    const std::vector<std::string> &extra_environment)
{
    ReplayResult result;
    // Runs the tool with the recording's module alone on the emulated bus.
    EmulatedBus bus(replay_scenario(plan));
    result.run = bus.run(program, working_dir, extra_environment);
    result.replayed = bus.operations();
    // Request departures come first, then the tool's abnormal end, then the capture findings.
    result.departures = request_departures(plan, result.replayed);
    if (result.run.signal != 0)
        result.departures.push_back("the tool died of signal " +
                                    std::to_string(result.run.signal));
    if (result.run.timed_out)
        result.departures.push_back("the tool did not end");
    std::vector<std::string> captures =
        capture_departures(plan, working_dir + "/captures", result.replayed);
    result.departures.insert(result.departures.end(), captures.begin(), captures.end());
    return result;
}

}  // namespace emulated_module
