// The capture run as the module meets it, written down once for every checker:
// the end-to-end tests, the scripted-pause checks, the benchmark, the fault
// table and the Windows runner all read it from here.  It is the tests' own
// copy of the run, kept apart from the tool's constants on purpose: a change
// to the script has to be made in both, and a change made in one alone fails
// the suite.
#pragma once

#include "module_model.h"

#include <string>
#include <vector>

namespace emulated_module {

// --- the command words: 0x6BB6B6 with the command's code in the low byte ---
constexpr uint32_t CMD_6B = 0x6BB6B66B, CMD_6C = 0x6BB6B66C, CMD_6F = 0x6BB6B66F,
                   CMD_72 = 0x6BB6B672, CMD_73 = 0x6BB6B673, CMD_74 = 0x6BB6B674;

// --- opening the module ---
constexpr int FIRST_CONFIGURATION = 2;    // selected first
constexpr int WORKING_CONFIGURATION = 1;  // then this one
constexpr int CLAIMED_INTERFACE = 0;

// --- what the tool asks for on each read ---
constexpr uint32_t REPLY_READ_LENGTH = 4096;   // its whole reply buffer
constexpr uint32_t FRAME_READ_LENGTH = 70000;  // its whole frame buffer, while still empty
// A frame read's time-out, and a command's and its reply's.
constexpr int64_t FRAME_READ_TIMEOUT_MS = 1000;
constexpr int64_t COMMAND_TIMEOUT_MS = 2000;
// A capture gives up this long after it started reading.
constexpr int64_t CAPTURE_GIVE_UP_MS = 5000;

// The operator prompt, 63 bytes of UTF-8 with its newline.
extern const char OPERATOR_PROMPT[];

// One row of the script: what the tool does, then how long it sleeps.
struct ScriptStep {
    enum class Kind {
        command,     // `word` (and `second` when `length` is 8) on 0x03, then a reply read
        grab,        // reads on 0x81 until a frame is stored in `capture`
        prompt,      // the operator prompt on standard output
        clear_halt,  // on `endpoint`
    };
    Kind kind = Kind::command;
    uint32_t word = 0;
    uint32_t second = 0;
    uint32_t length = 0;
    const char *capture = nullptr;
    uint8_t endpoint = 0;
    int64_t pause_after_ms = 0;
};

// The script, row by row.
const std::vector<ScriptStep> &capture_script();
// The command rows' words, in order.
std::vector<uint32_t> scripted_commands();
// The grab rows' capture file names, in order (bg1.bin ... hand1.bin).
std::vector<std::string> capture_names();
// The row that prints the prompt, and how many grabs come before it.
const ScriptStep &prompt_step();
size_t grabs_before_prompt();
// The sum of every pause of the script.
int64_t scripted_pauses_ms();
// The shortest scripted pause from the end of one grab to the start of the
// next (within a grab the tool reads on at once).
int64_t shortest_pause_between_grabs_ms();
// A pause on the frame endpoint longer than this begins the next grab: half
// the shortest scripted pause between grabs, so that the reads within a grab,
// which follow each other at once, never part.
int64_t grab_start_pause_ms();
// The bytes a command puts on the wire: the word, then the second word, both
// little-endian, cut to `length`.
Bytes command_bytes(uint32_t word, uint32_t second, size_t length);
Bytes command_bytes(const ScriptStep &command);

// --- what the tool prints ---
// The summary line of a stored frame, from its header.
std::string frame_line(const Bytes &frame);
std::string frame_line(uint32_t total, uint32_t cnt, unsigned type, unsigned avg_hint);
// The output of a whole run, given what each grab printed, in capture order:
// the grabs' lines and the prompt in script order, then "done".
std::string run_output(const std::vector<std::string> &grab_lines);
// The capture directory the tool under test is built with (relative to the
// working directory each run gives it).
extern const char CAPTURE_DIR_UNDER_TEST[];
// What a grab prints when it stores no frame at `path` (as the tool names
// it): the read that failed, if one did ("read: LIBUSB_ERROR_IO"), then
// "no complete frame for <path>".
std::string no_frame_lines_at(const std::string &path, const char *read_error = nullptr);
// The same for the capture `name` in CAPTURE_DIR_UNDER_TEST.
std::string no_frame_lines(const std::string &name, const char *read_error = nullptr);
// What every capture prints when none gets a frame.
std::vector<std::string> no_frame_anywhere(const char *read_error = nullptr);

// --- a run against the healthy module (scenarios.h) ---
// The summary line of healthy_frames()[capture] once it is stored.
std::string stored_line(size_t capture);
// The four frames stored, the prompt before the palm, "done".
std::string healthy_output();
// The wire of a healthy run, as the harness's trace shows it.
std::vector<std::string> healthy_chat();

// --- a run against a module that answers every transfer at once ---
// The chat of one healthy command exchange, in the harness's trace format
// ("OUT 0x03 6b b6 b6 6b: ok", "IN 0x82 4096: ok 4").
std::vector<std::string> command_chat(const ScriptStep &command);
// The chat of a whole run in which every command is answered and the grabs
// get one whole frame each in a single read, `frames` in capture order.
// Opening and configuring the module comes first; its close is not on it.
std::vector<std::string> healthy_run_chat(const std::vector<Bytes> &frames);

// --- the run played against a model, as a correct host plays it ---
// What the host does on the wire, in order.  A transfer the host makes while
// the device is gone is refused before it reaches the bus and is not here; a
// halt clearing then is, with the status no_device.
struct PlayedOperation {
    enum class Kind { set_configuration, claim_interface, transfer, clear_halt };
    Kind kind = Kind::transfer;
    int value = 0;  // the configuration or the interface
    uint8_t endpoint = 0;
    Bytes out;
    uint32_t requested = 0;
    int64_t timeout_ms = 0;
    bool answered = true;  // false: the device never answered and the host's time-out fired
    Completion completion;  // when answered (a halt clearing: its status alone)
    int64_t pause_before_ms = 0;  // the scripted sleep between the operation before and this
};
// What one grab came to: the frame stored, or the status of the read that
// failed (cancelled for a time-out).
struct PlayedGrab {
    bool stored = false;
    Bytes frame;
    UrbStatus failure = UrbStatus::ok;
};
struct PlayedRun {
    std::vector<PlayedOperation> operations;
    std::vector<PlayedGrab> grabs;  // in capture order
    std::string error;  // not empty: the device does what this player does not model
};
// Plays the script against a fresh model of `device`.  Each grab follows the
// grab rule (grab_follower.h): a read the model answers takes no time, one it
// leaves unanswered its whole time-out.  A grab that reads on past 100 reads
// answered at once is refused (`error`): how many the tool makes before its
// 5 s bound depends on how fast the reads come, which a model does not say.
PlayedRun play_capture_run(const BusDevice &device);

// The scripted pauses as the wire shows them: from the end of one step's last
// operation to the start of the next step's first.  A step with no operation
// on the wire (the prompt) adds its pause to the gap it lies in.
struct ScriptGap {
    std::string what;
    int64_t scripted_ms = 0;
    int64_t measured_us = 0;
    int64_t late_us() const { return measured_us - scripted_ms * 1000; }
};
// The gaps of a run in which every transfer succeeded at its first try: each
// command one transfer and its reply, each grab one read, each halt clearing
// one event.  Empty when the wire does not have that shape.
std::vector<ScriptGap> scripted_gaps(const std::vector<WireEvent> &wire);

}  // namespace emulated_module
