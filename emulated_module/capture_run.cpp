/*
 * Keeps the capture script as one static table of steps and derives from it everything the checks
 * compare against: command words, capture names, pause sums, the expected printed output, the
 * expected wire chat, a run played against a device model, and the gaps measured on a recorded
 * wire. Every function walks capture_script() in row order, so changing a row moves all of these
 * together. Player replays the rows against a fresh DeviceModel, carrying each row's pause onto
 * the next operation it records, and drives each grab with a GrabFollower until it asks for no
 * more reads. scripted_gaps maps a recorded wire back onto the rows and pairs each scripted pause
 * with the time measured between steps.
 */
#include "capture_run.h"

#include "grab_follower.h"
#include "scenarios.h"

#include <cstdio>

namespace emulated_module {

const char OPERATOR_PROMPT[] =
    ">>> \xE7\x8E\xB0\xE5\x9C\xA8\xE6\x8A\x8A\xE6\x89\x8B\xE6\x8E\x8C\xE6\x94\xBE\xE5\x88\xB0"
    "\xE9\x95\x9C\xE5\xA4\xB4\xE5\x89\x8D,10 \xE7\xA7\x92\xE5\x90\x8E\xE8\x87\xAA\xE5\x8A\xA8"
    "\xE6\x8A\x93\xE6\x89\x8B\xE6\x8E\x8C\xE5\xB8\xA7\n";
// sizeof counts the terminating NUL, hence the minus one; the assert keeps the bytes above in step
// with the 63 the header promises.
static_assert(sizeof(OPERATOR_PROMPT) - 1 == 63, "the prompt is 63 bytes of UTF-8");

namespace {

using Kind = ScriptStep::Kind;

// Fields not set here keep ScriptStep's defaults; `second` stays 0, so an 8-byte command sends its
// word and then four zero bytes.
ScriptStep command(uint32_t word, uint32_t length, int64_t pause_after_ms = 0)
{
    ScriptStep step;
    step.kind = Kind::command;
    step.word = word;
    step.length = length;
    step.pause_after_ms = pause_after_ms;
    return step;
}

// Only the pointer is stored; the table passes string literals, which live for the whole program.
ScriptStep grab(const char *capture, int64_t pause_after_ms = 0)
{
    ScriptStep step;
    step.kind = Kind::grab;
    step.capture = capture;
    step.pause_after_ms = pause_after_ms;
    return step;
}

ScriptStep prompt(int64_t pause_after_ms)
{
    ScriptStep step;
    step.kind = Kind::prompt;
    step.pause_after_ms = pause_after_ms;
    return step;
}

ScriptStep clear_halt(uint8_t endpoint, int64_t pause_after_ms = 0)
{
    ScriptStep step;
    step.kind = Kind::clear_halt;
    step.endpoint = endpoint;
    step.pause_after_ms = pause_after_ms;
    return step;
}

// How a step is called in a gap's name: "6B", "bg1", "halt 0x82".
std::string step_name(const ScriptStep &step)
{
    char name[32];
    switch (step.kind) {
    // Masking keeps the code byte alone, so CMD_6B (0x6BB6B66B) is named "6B".
    case Kind::command: std::snprintf(name, sizeof name, "%02X", step.word & 0xFF); break;
    // At most 16 characters of the file name; the cut at the first dot below turns "bg1.bin" into
    // "bg1".
    case Kind::grab: std::snprintf(name, sizeof name, "%.*s", 16, step.capture); break;
    case Kind::prompt: std::snprintf(name, sizeof name, "prompt"); break;
    case Kind::clear_halt: std::snprintf(name, sizeof name, "halt 0x%02x", step.endpoint); break;
    }
    std::string text = name;
    size_t dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}


}  // namespace

const std::vector<ScriptStep> &capture_script()
{
    // Built once on first call; the pointers that prompt_step and scripted_gaps hand out point
    // into this vector and stay valid for the rest of the program.
    static const std::vector<ScriptStep> script = {
        command(CMD_6B, 4),
        command(CMD_6C, 4),
        command(CMD_6F, 4),
        command(CMD_72, 8, 300),  // the only one with a second word (0)
        command(CMD_73, 4, 500),
        grab("bg1.bin", 800),
        grab("bg2.bin", 800),
        grab("bg3.bin"),
        prompt(10000),
        grab("hand1.bin"),
        clear_halt(COMMAND_ENDPOINT),
        clear_halt(REPLY_ENDPOINT, 100),
        command(CMD_74, 4),
    };
    return script;
}

std::vector<uint32_t> scripted_commands()
{
    std::vector<uint32_t> words;
    for (const ScriptStep &step : capture_script())
        if (step.kind == Kind::command)
            words.push_back(step.word);
    return words;
}

std::vector<std::string> capture_names()
{
    std::vector<std::string> names;
    for (const ScriptStep &step : capture_script())
        if (step.kind == Kind::grab)
            names.push_back(step.capture);
    return names;
}

// A script with no prompt row gets a default step back (kind command, every field zero), not an
// error.
const ScriptStep &prompt_step()
{
    for (const ScriptStep &step : capture_script())
        if (step.kind == Kind::prompt)
            return step;
    static const ScriptStep none{};
    return none;
}

// With the table above this counts bg1, bg2 and bg3 and stops at the prompt: 3.
size_t grabs_before_prompt()
{
    size_t grabs = 0;
    for (const ScriptStep &step : capture_script()) {
        if (step.kind == Kind::prompt)
            break;
        // The comparison adds 1 for a grab row and 0 for any other.
        grabs += step.kind == Kind::grab;
    }
    return grabs;
}

// For the table above: 300 + 500 + 800 + 800 + 10000 + 100 = 12500 ms.
int64_t scripted_pauses_ms()
{
    int64_t total = 0;
    for (const ScriptStep &step : capture_script())
        total += step.pause_after_ms;
    return total;
}

int64_t shortest_pause_between_grabs_ms()
{
    // -1 means "not yet": since_grab stays -1 until the first grab, and shortest stays -1 if fewer
    // than two grabs exist.
    int64_t shortest = -1, since_grab = -1;
    for (const ScriptStep &step : capture_script()) {
        if (step.kind == Kind::grab) {
            if (since_grab >= 0 && (shortest < 0 || since_grab < shortest))
                shortest = since_grab;
            // A grab's own pause counts, since it is added right below. Trace: bg1 leaves 800, bg2
            // records 800, bg3 finds 800 again, hand1 finds 0 + 10000; the result is 800.
            since_grab = 0;
        }
        if (since_grab >= 0)
            since_grab += step.pause_after_ms;
    }
    return shortest;
}

int64_t grab_start_pause_ms()
{
    // 800 / 2 gives 400 ms; with fewer than two grabs, -1 / 2 truncates to 0.
    return shortest_pause_between_grabs_ms() / 2;
}

Bytes command_bytes(uint32_t word, uint32_t second, size_t length)
{
    Bytes all;
    // Both words go out low byte first: CMD_6B becomes 6b b6 b6 6b.
    for (uint32_t value : {word, second})
        for (int i = 0; i < 4; ++i)
            all.push_back(static_cast<uint8_t>(value >> (8 * i)));
    // Cutting to 4 drops the second word; 8 keeps it; a longer length pads with zero bytes.
    all.resize(length);
    return all;
}

Bytes command_bytes(const ScriptStep &command)
{
    return command_bytes(command.word, command.second, command.length);
}

std::string frame_line(uint32_t total, uint32_t cnt, unsigned type, unsigned avg_hint)
{
    char line[128];
    std::snprintf(line, sizeof line, "frame: total=%u cnt=%u type=%u avg_hint=%u\n", total, cnt,
                  type, avg_hint);
    return line;
}

std::string frame_line(const Bytes &frame)
{
    // The byte count is the frame's whole size; cnt, type and avg_hint come from its header.
    FrameHeader header = read_frame_header(frame);
    return frame_line(static_cast<uint32_t>(frame.size()), header.cnt, header.type,
                      header.avg_hint);
}

std::string run_output(const std::vector<std::string> &grab_lines)
{
    std::string out;
    size_t grabs = 0;
    // Command and halt rows print nothing; grab rows take the next given line in order, an empty
    // string once the lines run out, and lines beyond the number of grabs are ignored.
    for (const ScriptStep &step : capture_script()) {
        if (step.kind == Kind::grab)
            out += grabs < grab_lines.size() ? grab_lines[grabs++] : std::string();
        else if (step.kind == Kind::prompt)
            out += OPERATOR_PROMPT;
    }
    return out + "done\n";
}

// The name is appended directly, so the trailing slash is what separates directory and file.
const char CAPTURE_DIR_UNDER_TEST[] = "captures/";

std::string no_frame_lines_at(const std::string &path, const char *read_error)
{
    // Without a read error the result is the single "no complete frame" line.
    std::string lines = read_error ? std::string("read: ") + read_error + "\n" : "";
    return lines + "no complete frame for " + path + "\n";
}

std::string no_frame_lines(const std::string &name, const char *read_error)
{
    return no_frame_lines_at(CAPTURE_DIR_UNDER_TEST + name, read_error);
}

std::vector<std::string> no_frame_anywhere(const char *read_error)
{
    std::vector<std::string> lines;
    // One entry per grab row, all with the same read error.
    for (const std::string &name : capture_names())
        lines.push_back(no_frame_lines(name, read_error));
    return lines;
}

std::string stored_line(size_t capture)
{
    // at() throws std::out_of_range for an index past the healthy frames.
    return frame_line(healthy_frames().at(capture));
}

std::string healthy_output()
{
    std::vector<std::string> lines;
    for (const Bytes &frame : healthy_frames())
        lines.push_back(frame_line(frame));
    return run_output(lines);
}

std::vector<std::string> healthy_chat()
{
    return healthy_run_chat(healthy_frames());
}

std::vector<std::string> command_chat(const ScriptStep &command)
{
    char reply[64];
    // The reply line expects the module's 4-byte answer to a buffer of REPLY_READ_LENGTH.
    std::snprintf(reply, sizeof reply, "IN 0x%02x %u: ok 4", REPLY_ENDPOINT, REPLY_READ_LENGTH);
    char out[16];
    std::snprintf(out, sizeof out, "OUT 0x%02x", COMMAND_ENDPOINT);
    return {out + hex(command_bytes(command), " ") + ": ok", reply};
}

std::vector<std::string> healthy_run_chat(const std::vector<Bytes> &frames)
{
    // Opening and configuring come first, in the same order Player::play makes them.
    std::vector<std::string> chat = {"open",
                                     "set_configuration " + std::to_string(FIRST_CONFIGURATION),
                                     "set_configuration " + std::to_string(WORKING_CONFIGURATION),
                                     "claim_interface " + std::to_string(CLAIMED_INTERFACE)};
    size_t grabs = 0;
    char line[64];
    for (const ScriptStep &step : capture_script()) {
        switch (step.kind) {
        case Kind::command:
            for (const std::string &part : command_chat(step))
                chat.push_back(part);
            break;
        case Kind::grab: {
            // A grab beyond the given frames is expected to read 0 bytes rather than being left
            // out.
            size_t size = grabs < frames.size() ? frames[grabs].size() : 0;
            ++grabs;
            std::snprintf(line, sizeof line, "IN 0x%02x %u: ok %zu", FRAME_ENDPOINT,
                          FRAME_READ_LENGTH, size);
            chat.push_back(line);
            break;
        }
        // The prompt goes to standard output and puts nothing on the wire.
        case Kind::prompt: break;
        case Kind::clear_halt:
            std::snprintf(line, sizeof line, "clear_halt 0x%02x", step.endpoint);
            chat.push_back(line);
            break;
        }
    }
    return chat;
}

namespace {

// A read the model answers at once takes no time here, but some in the tool:
// past this many such reads in one grab, the tool's 5 s bound, not the
// stream, decides how many it makes, and the player cannot say.
constexpr int MAX_PLAYED_READS_PER_GRAB = 100;

// Replays the script against one device model the way a host following the grab rule would,
// collecting the operations and each grab's outcome in run_.
class Player {
public:
    explicit Player(const BusDevice &device) : model_(make_device_model(device)) {}

    PlayedRun play()
    {
        // Opening the module comes before any script row.
        plain(PlayedOperation::Kind::set_configuration, FIRST_CONFIGURATION);
        plain(PlayedOperation::Kind::set_configuration, WORKING_CONFIGURATION);
        plain(PlayedOperation::Kind::claim_interface, CLAIMED_INTERFACE);
        for (const ScriptStep &step : capture_script()) {
            switch (step.kind) {
            case Kind::command:
                // The reply is read only when the command went out; a refused command is not
                // followed by a read.
                if (transfer(COMMAND_ENDPOINT, command_bytes(step), step.length,
                             COMMAND_TIMEOUT_MS) == UrbStatus::ok)
                    transfer(REPLY_ENDPOINT, {}, REPLY_READ_LENGTH, COMMAND_TIMEOUT_MS);
                break;
            case Kind::grab: run_.grabs.push_back(grab()); break;
            case Kind::prompt: break;
            case Kind::clear_halt: {
                PlayedOperation operation;
                operation.kind = PlayedOperation::Kind::clear_halt;
                operation.endpoint = step.endpoint;
                // When the device is gone the model's clear_halt is not called, but the operation
                // is still recorded, with no_device.
                bool present = !model_->unplugged() && model_->clear_halt(step.endpoint);
                operation.completion.status = present ? UrbStatus::ok : UrbStatus::no_device;
                add(operation);
                break;
            }
            }
            // Added after the row's operations, so the pause lands on whatever operation the next
            // row records; the prompt records none, so its 10000 ms joins the pause before hand1's
            // read.
            pending_pause_ms_ += step.pause_after_ms;
        }
        return run_;
    }

private:
    void add(PlayedOperation operation)
    {
        // Each recorded operation takes the pause accumulated since the last one, which resets it
        // to zero.
        operation.pause_before_ms = pending_pause_ms_;
        pending_pause_ms_ = 0;
        run_.operations.push_back(std::move(operation));
    }

    void plain(PlayedOperation::Kind kind, int value)
    {
        PlayedOperation operation;
        operation.kind = kind;
        operation.value = value;
        add(operation);
    }

    // One synchronous transfer; its status, the bytes it brought in `in`, and
    // in `timed_out` whether the host's time-out ended it.
    UrbStatus transfer(uint8_t endpoint, const Bytes &out, uint32_t requested,
                       int64_t timeout_ms, Bytes *in = nullptr, bool *timed_out = nullptr)
    {
        if (timed_out != nullptr)
            *timed_out = false;
        // Refused before anything is recorded, and `in` keeps its previous contents.
        if (model_->unplugged())
            return UrbStatus::no_device;
        PlayedOperation operation;
        operation.endpoint = endpoint;
        operation.out = out;
        operation.requested = requested;
        operation.timeout_ms = timeout_ms;
        std::optional<Completion> done = model_->submit(endpoint, out, requested);
        operation.answered = done.has_value();
        // An unanswered transfer is recorded as the host sees it after its time-out: cancelled,
        // with no bytes.
        operation.completion = done ? *done : Completion{UrbStatus::cancelled, 0, {}};
        // Read before the operation is moved into the run.
        UrbStatus status = operation.completion.status;
        if (in != nullptr)
            *in = operation.completion.in_data;
        if (timed_out != nullptr)
            *timed_out = !operation.answered;
        add(std::move(operation));
        return status;
    }

    // One grab as the grab rule has the tool make it (grab_follower.h): a
    // read the model leaves unanswered takes its whole time-out.
    PlayedGrab grab()
    {
        PlayedGrab result;
        GrabFollower follower;
        Bytes in;
        for (int reads = 0; std::optional<GrabFollower::Read> read = follower.next_read(); ++reads) {
            // The grab stops here with its follower's state as it stands; `error` tells the caller
            // the result cannot be trusted.
            if (reads == MAX_PLAYED_READS_PER_GRAB) {
                run_.error = "a grab gets no frame in " + std::to_string(reads) +
                             " reads; the tool's 5 s bound decides how many it makes";
                break;
            }
            bool timed_out = false;
            UrbStatus status =
                transfer(FRAME_ENDPOINT, {}, read->length, read->timeout_ms, &in, &timed_out);
            // Only a time-out costs time: a 1000 ms read that goes unanswered counts as 1,000,000
            // µs, an answered one as 0.
            int64_t took_us = timed_out ? read->timeout_ms * 1000 : 0;
            if (status != UrbStatus::ok) {
                follower.read_failed(took_us);
                // A later failure overwrites an earlier one, so `failure` holds the last failed
                // read's status.
                result.failure = status;
            } else {
                follower.read_succeeded(in, took_us);
            }
        }
        result.stored = follower.state() == GrabFollower::State::stored;
        result.frame = follower.frame();
        return result;
    }

    // Owned by this Player alone; each play_capture_run makes a new one.
    std::unique_ptr<DeviceModel> model_;
    PlayedRun run_;
    int64_t pending_pause_ms_ = 0;
};

}  // namespace

PlayedRun play_capture_run(const BusDevice &device)
{
    return Player(device).play();
}

// Pass one turns the wire into a list of transfers and halt clearings; pass two assigns those to
// script rows in order; pass three measures the time between consecutive placed rows.
std::vector<ScriptGap> scripted_gaps(const std::vector<WireEvent> &wire)
{
    // The operations on the wire that steps are made of, in order.
    struct Operation {
        WireOp op;
        uint8_t endpoint;
        int64_t start_us;
        int64_t end_us;
        bool ok;
    };
    std::vector<Operation> operations;
    // Events other than submits, completions and halt clearings (opening, configuring) are
    // skipped.
    for (const WireEvent &event : wire) {
        if (event.op == WireOp::submit) {
            operations.push_back({WireOp::submit, event.endpoint, event.at_us, event.at_us, false});
        } else if (event.op == WireOp::complete) {
            // A completion must close the submit just before it on the same endpoint; overlapping
            // transfers make the wire the wrong shape.
            if (operations.empty() || operations.back().op != WireOp::submit ||
                operations.back().endpoint != event.endpoint || operations.back().ok)
                return {};
            operations.back().end_us = event.at_us;
            operations.back().ok = event.status == UrbStatus::ok;
        } else if (event.op == WireOp::clear_halt) {
            operations.push_back({WireOp::clear_halt, event.endpoint, event.at_us, event.at_us,
                                  event.status == UrbStatus::ok});
        }
    }

    // Each step of the script, where it starts and ends on the wire.
    struct Placed {
        const ScriptStep *step;
        int64_t start_us;
        int64_t end_us;
    };
    std::vector<Placed> placed;
    size_t next = 0;
    // Consumes the next operation only when it has the expected kind and endpoint and succeeded;
    // anything else means the wire is not one clean try per step.
    auto take = [&](WireOp op, uint8_t endpoint) -> const Operation * {
        if (next >= operations.size() || operations[next].op != op ||
            operations[next].endpoint != endpoint || !operations[next].ok)
            return nullptr;
        return &operations[next++];
    };
    for (const ScriptStep &step : capture_script()) {
        const Operation *first = nullptr, *last = nullptr;
        switch (step.kind) {
        case Kind::command:
            first = take(WireOp::submit, COMMAND_ENDPOINT);
            last = first ? take(WireOp::submit, REPLY_ENDPOINT) : nullptr;
            break;
        case Kind::grab: first = last = take(WireOp::submit, FRAME_ENDPOINT); break;
        case Kind::clear_halt: first = last = take(WireOp::clear_halt, step.endpoint); break;
        // The prompt has no operation on the wire; its -1 times mark it so that it starts no gap
        // of its own.
        case Kind::prompt: placed.push_back({&step, -1, -1}); continue;
        }
        if (first == nullptr || last == nullptr)
            return {};
        placed.push_back({&step, first->start_us, last->end_us});
    }
    // Leftover operations, such as a retried read or an extra grab read, also make the shape
    // wrong.
    if (next != operations.size())
        return {};

    std::vector<ScriptGap> gaps;
    const Placed *before = nullptr;
    int64_t scripted_ms = 0;
    for (const Placed &step : placed) {
        // Example: after bg3 (pause 0) and the prompt (10000), hand1 gives the gap "bg3 to hand1"
        // with 10000 ms scripted, measured from bg3's read end to hand1's read start.
        if (step.start_us >= 0 && before != nullptr)
            gaps.push_back({step_name(*before->step) + " to " + step_name(*step.step), scripted_ms,
                            step.start_us - before->end_us});
        if (step.start_us >= 0) {
            before = &step;
            scripted_ms = 0;
        }
        // The prompt's pause adds to the running sum without resetting it, so it counts toward the
        // gap that closes at the next placed step.
        scripted_ms += step.step->pause_after_ms;
    }
    return gaps;
}

}  // namespace emulated_module
