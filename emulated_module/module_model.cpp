/*
 * Builds and reads the frame layout, scripts frame reads, and models a module answering bulk
 * transfers, with WireLog keeping what crossed the wire. ModuleModel::submit routes by endpoint: a
 * command word picks a CommandRule whose reply is held for the next reply read, and each frame
 * read takes from a queue copied from the behaviour through next_read. A nullopt answer leaves the
 * transfer pending. describe and parse_wire_line convert an event to and from one text line.
 */
#include "module_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace emulated_module {

const char *status_name(UrbStatus status)
{
    switch (status) {
    case UrbStatus::ok: return "ok";
    case UrbStatus::stall: return "stall";
    case UrbStatus::io_error: return "io_error";
    case UrbStatus::overflow: return "overflow";
    case UrbStatus::no_device: return "no_device";
    case UrbStatus::cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum.
    return "?";
}

const char *op_name(WireOp op)
{
    switch (op) {
    case WireOp::open: return "open";
    case WireOp::set_configuration: return "set_configuration";
    case WireOp::claim_interface: return "claim_interface";
    case WireOp::release_interface: return "release_interface";
    case WireOp::submit: return "submit";
    case WireOp::complete: return "complete";
    case WireOp::clear_halt: return "clear_halt";
    }
    return "?";
}

namespace {

// Least significant byte first; 0x01020304 at 0 gives 04 03 02 01. The caller must have sized
// bytes to hold at + 4.
void put_le32(Bytes &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes past the end count as zero, so a cut-off field yields a partial value; with only 34 12
// left the result is 0x1234.
uint32_t get_le32(const Bytes &bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4 && at + i < bytes.size(); ++i)
        value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

// Every failure completion carries no data and a zero actual length.
Completion complete_with(UrbStatus status)
{
    return Completion{status, 0, {}};
}

}  // namespace

Bytes make_frame(const FrameHeader &header, uint32_t data_len)
{
    return make_frame(header, data_len, data_len);
}

// declared_data_len may differ from the data appended, so tests can build frames whose header
// overstates or understates the payload, or exceeds MAX_FRAME_DATA_LEN.
Bytes make_frame(const FrameHeader &header, uint32_t data_len, uint32_t declared_data_len)
{
    Bytes frame(FRAME_HEADER_SIZE + data_len);
    std::copy(std::begin(FRAME_SYNC), std::end(FRAME_SYNC), frame.begin());
    put_le32(frame, FRAME_CNT_OFFSET, header.cnt);
    put_le32(frame, FRAME_DATA_LEN_OFFSET, declared_data_len);
    frame[FRAME_TYPE_OFFSET] = header.type;
    // Header bytes from offset 13 on that no field sets get a position-dependent pattern.
    for (size_t i = 13; i < FRAME_HEADER_SIZE; ++i)
        frame[i] = static_cast<uint8_t>(0xC0 + i);
    frame[FRAME_AVG_HINT_OFFSET] = static_cast<uint8_t>(header.avg_hint);
    frame[FRAME_AVG_HINT_OFFSET + 1] = static_cast<uint8_t>(header.avg_hint >> 8);
    // The payload depends on cnt, so frames with different counters differ; cnt 3 gives 3, 10, 17,
    // and so on.
    for (uint32_t i = 0; i < data_len; ++i)
        frame[FRAME_HEADER_SIZE + i] = static_cast<uint8_t>(i * 7 + header.cnt);
    return frame;
}

FrameHeader read_frame_header(const Bytes &frame)
{
    // Out-of-range offsets read as zero, so a short buffer yields a header of zeros rather than
    // reading past its end.
    auto byte_at = [&](size_t at) { return at < frame.size() ? frame[at] : uint8_t{0}; };
    FrameHeader header;
    header.cnt = get_le32(frame, FRAME_CNT_OFFSET);
    header.type = byte_at(FRAME_TYPE_OFFSET);
    header.avg_hint = static_cast<uint16_t>(byte_at(FRAME_AVG_HINT_OFFSET) |
                                            byte_at(FRAME_AVG_HINT_OFFSET + 1) << 8);
    return header;
}

// Each size is clamped to what is left, and any tail becomes one more read; a 10-byte stream with
// sizes 4, 8, 3 gives reads of 4, 6 and 0 bytes.
std::vector<FrameRead> split_reads(const Bytes &stream, const std::vector<size_t> &chunk_sizes)
{
    std::vector<FrameRead> reads;
    size_t at = 0;
    for (size_t size : chunk_sizes) {
        size = std::min(size, stream.size() - at);
        reads.push_back(data_read(Bytes(stream.begin() + at, stream.begin() + at + size)));
        at += size;
    }
    if (at < stream.size())
        reads.push_back(data_read(Bytes(stream.begin() + at, stream.end())));
    return reads;
}

FrameRead data_read(const Bytes &bytes)
{
    return FrameRead{FrameRead::Kind::data, bytes, UrbStatus::ok, false};
}

FrameRead zero_length_read()
{
    return FrameRead{FrameRead::Kind::zero_length, {}, UrbStatus::ok, false};
}

// A never_completes entry leaves the URB pending, so the tool's own time-out decides what happens.
FrameRead timeout_read()
{
    return FrameRead{FrameRead::Kind::never_completes, {}, UrbStatus::ok, false};
}

FrameRead error_read(UrbStatus status)
{
    return FrameRead{FrameRead::Kind::error, {}, status, false};
}

FrameRead unplug_read()
{
    return FrameRead{FrameRead::Kind::unplug, {}, UrbStatus::no_device, false};
}

// submit keeps these bytes as the late answer while the read itself never completes.
FrameRead answered_after_give_up(const Bytes &bytes)
{
    return FrameRead{FrameRead::Kind::after_give_up, bytes, UrbStatus::ok, false};
}

// A forever entry is never removed, so every later read repeats it.
FrameRead forever(FrameRead read)
{
    read.forever = true;
    return read;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Only offsets from + k * FRAME_START_STEP are tried, and the last must leave room for the whole
// sync, so a sync off that step is missed.
std::optional<size_t> first_sync(const Bytes &stream, size_t from)
{
    for (size_t at = from; at + sizeof FRAME_SYNC <= stream.size(); at += FRAME_START_STEP)
        if (std::equal(std::begin(FRAME_SYNC), std::end(FRAME_SYNC), stream.begin() + at))
            return at;
    return std::nullopt;
}

// With header size h, a sync at 8 and data_len 100 give the span 8 to 108 + h; an over-limit
// data_len fails even when enough bytes follow.
std::optional<FrameSpan> first_whole_frame(const Bytes &stream, size_t from)
{
    std::optional<size_t> start = first_sync(stream, from);
    if (!start || stream.size() - *start < FRAME_HEADER_SIZE)
        return std::nullopt;
    uint32_t data_len = get_le32(stream, *start + FRAME_DATA_LEN_OFFSET);
    if (data_len > MAX_FRAME_DATA_LEN || stream.size() - *start - FRAME_HEADER_SIZE < data_len)
        return std::nullopt;
    return FrameSpan{*start, *start + FRAME_HEADER_SIZE + data_len};
}

std::unique_ptr<DeviceModel> make_device_model(const BusDevice &device)
{
    // A device with its own model factory ignores its behaviour.
    if (device.other_model)
        return device.other_model();
    return std::make_unique<ModuleModel>(device.behaviour);
}

// The queue is a copy consumed read by read, so behaviour_.frame_reads keeps the whole script.
ModuleModel::ModuleModel(ModuleBehaviour behaviour)
    : behaviour_(std::move(behaviour)),
      frame_reads_(behaviour_.frame_reads.begin(), behaviour_.frame_reads.end())
{
}

const CommandRule &ModuleModel::rule_for(uint32_t word) const
{
    // The first entry with the word wins; unmatched words get default_rule.
    for (const CommandBehaviour &command : behaviour_.commands)
        if (command.word == word)
            return command.rule;
    return behaviour_.default_rule;
}

std::optional<Completion> ModuleModel::submit(uint8_t endpoint, const Bytes &out, uint32_t length)
{
    // After an unplug every endpoint fails with no_device until the model is rebuilt.
    if (unplugged_)
        return complete_with(UrbStatus::no_device);
    switch (endpoint) {
    case COMMAND_ENDPOINT: return command(out);
    case REPLY_ENDPOINT: return reply();
    case FRAME_ENDPOINT:
        // Reset on each frame submit, so a late answer only ever belongs to the read just
        // submitted.
        late_answer_.reset();
        if (!frame_reads_.empty() && frame_reads_.front().kind == FrameRead::Kind::after_give_up) {
            const Bytes &late = frame_reads_.front().bytes;
            late_answer_ = Completion{UrbStatus::ok, static_cast<uint32_t>(late.size()), late};
        }
        return next_read(frame_reads_, length, unplugged_);
    default: return complete_with(UrbStatus::stall);  // no such endpoint
    }
}

// Only the command endpoint keeps halt state; clearing another endpoint succeeds and changes
// nothing.
bool ModuleModel::clear_halt(uint8_t endpoint)
{
    if (unplugged_)
        return false;
    if (endpoint == COMMAND_ENDPOINT)
        command_endpoint_halted_ = false;
    return true;
}

std::optional<Completion> ModuleModel::command(const Bytes &out)
{
    // Once stalled, every command stalls until clear_halt, as a halted endpoint does.
    if (command_endpoint_halted_)
        return complete_with(UrbStatus::stall);
    // The word is the first four bytes little-endian; a shorter command reads the missing bytes as
    // zero.
    const CommandRule &rule = rule_for(get_le32(out, 0));
    switch (rule.outcome) {
    case CommandOutcome::stall:
        command_endpoint_halted_ = true;
        return complete_with(UrbStatus::stall);
    case CommandOutcome::never_answered:
        return std::nullopt;
    case CommandOutcome::accepted:
        break;
    }
    // A later accepted command replaces an unread reply; the completion reports every command byte
    // as sent.
    pending_reply_ = rule;
    return Completion{UrbStatus::ok, static_cast<uint32_t>(out.size()), {}};
}

std::optional<Completion> ModuleModel::reply()
{
    // A reply read with nothing pending, or for a rule that sends no reply, stays pending.
    if (!pending_reply_ || !pending_reply_->replies)
        return std::nullopt;
    Bytes bytes = pending_reply_->reply;
    // The reply is used up even when it overflows, so the next reply read waits.
    pending_reply_.reset();
    if (bytes.size() > MAX_REPLY_LENGTH)
        return complete_with(UrbStatus::overflow);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    return Completion{UrbStatus::ok, size, std::move(bytes)};
}

// Shared so other models can play a queue; a 100-byte chunk read with length 64 returns 64 and
// leaves 36 at the front, while a forever chunk returns its first 64 bytes each time.
std::optional<Completion> next_read(std::deque<FrameRead> &queue, uint32_t length,
                                    bool &unplugged)
{
    if (queue.empty())
        return std::nullopt;
    FrameRead &next = queue.front();
    FrameRead taken = next;
    if (taken.kind == FrameRead::Kind::data && taken.bytes.size() > length) {
        // A bulk read ends when the host's buffer is full; the rest of the
        // chunk is what the next read gets.
        taken.bytes.resize(length);
        if (!next.forever)
            next.bytes.erase(next.bytes.begin(), next.bytes.begin() + length);
    } else if (!next.forever) {
        queue.pop_front();
    }

    switch (taken.kind) {
    case FrameRead::Kind::data: {
        uint32_t size = static_cast<uint32_t>(taken.bytes.size());
        return Completion{UrbStatus::ok, size, std::move(taken.bytes)};
    }
    case FrameRead::Kind::zero_length: return Completion{UrbStatus::ok, 0, {}};
    case FrameRead::Kind::never_completes:
    case FrameRead::Kind::after_give_up: return std::nullopt;
    case FrameRead::Kind::error: return complete_with(taken.error);
    case FrameRead::Kind::unplug:
        unplugged = true;
        return complete_with(UrbStatus::no_device);
    }
    // Reached only for a kind outside the enumerators.
    return std::nullopt;
}

// steady_clock is CLOCK_MONOTONIC on Linux, so stamps taken here compare with
// those of other processes on the same machine.
int64_t monotonic_us()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

std::string hex(const Bytes &bytes, const char *separator)
{
    std::string text;
    char pair[3];
    // The separator goes before every byte, the first included; 0xab 0x01 with ":" give ":ab:01".
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += separator;
        text += pair;
    }
    return text;
}

std::string describe(const WireEvent &event)
{
    char line[160];
    // %-17s pads to the longest op name, set_configuration, so the columns line up.
    std::snprintf(line, sizeof line, "%10.3f ms dev%d %-17s ep=0x%02x value=%d requested=%u %s len=%u",
                  static_cast<double>(event.at_us) / 1000.0, event.device, op_name(event.op),
                  event.endpoint, event.value, event.requested, status_name(event.status),
                  event.actual_length);
    std::string text = line;
    // Only the first 16 bytes are written, so a parsed line loses the rest.
    for (size_t i = 0; i < event.bytes.size() && i < 16; ++i) {
        std::snprintf(line, sizeof line, " %02x", event.bytes[i]);
        text += line;
    }
    if (event.bytes.size() > 16)
        text += " ...";
    return text;
}

bool parse_wire_line(const std::string &line, WireEvent &event)
{
    // The fields in describe()'s order; a name is at most as long as the
    // longest op_name().
    double at_ms = 0;
    int device = 0, value = 0, used = 0;
    unsigned endpoint = 0, requested = 0, actual_length = 0;
    char op[24], status[24];
    // %n is not counted, so 8 means every field was read; the endpoint must fit the uint8_t it is
    // stored in.
    if (std::sscanf(line.c_str(), "%lf ms dev%d %23s ep=0x%x value=%d requested=%u %23s len=%u%n",
                    &at_ms, &device, op, &endpoint, &value, &requested, status, &actual_length,
                    &used) != 8 ||
        endpoint > 0xFF)
        return false;

    WireEvent read;
    // Rounds to the nearest microsecond, half away from zero: 2.5007 ms gives 2500.7 + 0.5, stored
    // as 2501.
    read.at_us = static_cast<int64_t>(at_ms * 1000.0 + (at_ms < 0 ? -0.5 : 0.5));
    read.device = device;
    read.endpoint = static_cast<uint8_t>(endpoint);
    read.value = value;
    read.requested = requested;
    read.actual_length = actual_length;
    bool op_known = false, status_known = false;
    // A name matching no op_name() or status_name() rejects the line.
    for (WireOp candidate : {WireOp::open, WireOp::set_configuration, WireOp::claim_interface,
                             WireOp::release_interface, WireOp::submit, WireOp::complete,
                             WireOp::clear_halt})
        if (std::strcmp(op, op_name(candidate)) == 0) {
            read.op = candidate;
            op_known = true;
        }
    for (UrbStatus candidate : {UrbStatus::ok, UrbStatus::stall, UrbStatus::io_error,
                                UrbStatus::overflow, UrbStatus::no_device, UrbStatus::cancelled})
        if (std::strcmp(status, status_name(candidate)) == 0) {
            read.status = candidate;
            status_known = true;
        }
    if (!op_known || !status_known)
        return false;

    const char *rest = line.c_str() + used;
    unsigned byte = 0;
    int length = 0;
    // Each %2x takes at most two digits, so bytes are read pair by pair until none remain.
    while (std::sscanf(rest, " %2x%n", &byte, &length) == 1) {
        read.bytes.push_back(static_cast<uint8_t>(byte));
        rest += length;
    }
    while (*rest == ' ')
        ++rest;
    // Only a trailing "..." may follow the bytes.
    if (*rest != '\0' && std::strcmp(rest, "...") != 0)
        return false;
    // On any failure above, event is left as it was.
    event = std::move(read);
    return true;
}

void WireLog::record(WireEvent event)
{
    // A stamp of 0 means none given, so the event is stamped now.
    if (event.at_us == 0)
        event.at_us = monotonic_us();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<WireEvent> WireLog::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// open_urbs_ maps the URB id to its index in transfers_, which only grows, so the completion can
// fill that Transfer in later.
void WireLog::record_submit(int device, uint64_t urb_id, uint8_t endpoint, uint32_t requested,
                            const Bytes &out, int64_t at_us)
{
    WireEvent event;
    event.at_us = at_us != 0 ? at_us : monotonic_us();
    event.device = device;
    event.op = WireOp::submit;
    event.endpoint = endpoint;
    event.requested = requested;
    event.bytes = out;

    Transfer transfer;
    transfer.device = device;
    transfer.endpoint = endpoint;
    transfer.requested = requested;
    transfer.out = out;
    transfer.submitted_us = event.at_us;

    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    open_urbs_.emplace_back(urb_id, transfers_.size());
    transfers_.push_back(std::move(transfer));
}

// The completion is always stamped now; an unknown id still logs the event, without an endpoint.
void WireLog::record_completion(int device, uint64_t urb_id, const Completion &completion)
{
    WireEvent event;
    event.at_us = monotonic_us();
    event.device = device;
    event.op = WireOp::complete;
    event.status = completion.status;
    event.actual_length = completion.actual_length;
    event.bytes = completion.in_data;

    std::lock_guard<std::mutex> lock(mutex_);
    // The oldest open entry with the id is matched, so reused ids complete in submit order.
    auto open = std::find_if(open_urbs_.begin(), open_urbs_.end(),
                             [&](const auto &entry) { return entry.first == urb_id; });
    if (open != open_urbs_.end()) {
        Transfer &transfer = transfers_[open->second];
        event.endpoint = transfer.endpoint;
        transfer.completed = true;
        transfer.status = completion.status;
        transfer.actual_length = completion.actual_length;
        transfer.in = completion.in_data;
        transfer.completed_us = event.at_us;
        open_urbs_.erase(open);
    }
    events_.push_back(std::move(event));
}

std::vector<Transfer> WireLog::transfers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

// Times are shown relative to the first event, which is at 0.
std::string WireLog::dump() const
{
    std::vector<WireEvent> all = events();
    std::string text;
    int64_t start = all.empty() ? 0 : all.front().at_us;
    for (WireEvent event : all) {
        event.at_us -= start;
        text += describe(event) + "\n";
    }
    return text;
}

// The vid and pid go in little-endian, and the last byte is CONFIGURATION_COUNT.
Bytes device_descriptor(uint16_t vid, uint16_t pid)
{
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
            static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
            0x00, 0x01, 0x01, 0x02, 0x03, CONFIGURATION_COUNT};
}

// The bus speed's bulk packet size goes little-endian into each of the three endpoint descriptors,
// and value into the configuration descriptor.
Bytes configuration_descriptor(uint8_t value, BusSpeed speed)
{
    const uint8_t packet_low = static_cast<uint8_t>(bulk_packet_size(speed));
    const uint8_t packet_high = static_cast<uint8_t>(bulk_packet_size(speed) >> 8);
    return {0x09, 0x02, 0x27, 0x00, 0x01, value, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00,
            0x07, 0x05, FRAME_ENDPOINT, 0x02, packet_low, packet_high, 0x00,
            0x07, 0x05, REPLY_ENDPOINT, 0x02, packet_low, packet_high, 0x00,
            0x07, 0x05, COMMAND_ENDPOINT, 0x02, packet_low, packet_high, 0x00};
}

}  // namespace emulated_module
