// The frame grabber's rule, followed read by read, for a checker that has to
// say beforehand what the tool will do: the run player (capture_run.h) plays
// a model with it.  The checkers that can judge instead (replay's verdict, the
// fuzz oracle) do not use it: they hold what the tool did against properties
// of the result.  This is the tests' one copy of the rule; what holds it to
// the tool is the stream-shapes table (every row is followed here and run
// through the tool) and the seeded streams (the player's prediction against
// the tool's run).
//
// The rule: a grab starts with an empty 70000-byte buffer and reads on while
// it holds fewer than 50000 bytes and less than 5 s have passed since it
// began, each read asking for the buffer's free space with a time-out of
// 1000 ms, or of what is left of the 5 s when that is less.  A failed read
// ends the grab and adds nothing.  After each read the sync bytes are looked
// for at the buffer's start and every 4 bytes on; with none there the whole
// buffer is dropped, or else the bytes before them.  Once 28 bytes are in,
// the header's data_len is read: above 50000 the frame is never taken (and
// stays at the front); otherwise the frame is stored once its 56 + data_len
// bytes are in.
#pragma once

#include "capture_run.h"
#include "module_model.h"

#include <cstdint>
#include <optional>

namespace emulated_module {

// Reading goes on only while the buffer holds fewer bytes than this.
constexpr uint32_t GRAB_FILL_LIMIT = 50000;
// Bytes held from the sync on before the header is looked at.
constexpr uint32_t GRAB_HEADER_PEEK_SIZE = 28;

class GrabFollower {
public:
    enum class State {
        reading,      // the next read is due
        stored,       // frame() is the frame stored
        read_failed,  // a read failed
        bound,        // 50000 bytes held without a whole frame
        gave_up,      // 5 s passed without a whole frame
    };
    struct Read {
        uint32_t length = 0;
        int64_t timeout_ms = 0;
    };

    // The read the tool makes next; nothing once the grab is over.  Its
    // time-out is what is left of the 5 s in whole milliseconds, at most
    // 1000; with less than a millisecond left the grab gives up.
    std::optional<Read> next_read();
    // What that read came to, and how long it took on the grab's clock.
    void read_succeeded(const Bytes &bytes, int64_t took_us);
    void read_failed(int64_t took_us);

    State state() const { return state_; }
    const Bytes &frame() const { return frame_; }
    // What the buffer holds from its start (the sync bytes, if any).
    const Bytes &held() const { return held_; }

private:
    Bytes held_;
    Bytes frame_;
    int64_t elapsed_us_ = 0;
    State state_ = State::reading;
};

}  // namespace emulated_module
