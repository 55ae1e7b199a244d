// The stand-in camera module of fuzz_grab: the frame endpoint as an input
// describes it (grab_input.h), and the simulated clock that its answers move.
#ifndef USB_GRAB4_FUZZ_STAND_IN_MODULE_H
#define USB_GRAB4_FUZZ_STAND_IN_MODULE_H

#include "grab_input.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_grab {

// Time that only the stand-in moves, so that time-outs and a capture's
// give-up are the same on every run and cost no real time.  It has
// std::chrono::steady_clock's interface, for the tool to count on.
struct SimulatedClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SimulatedClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(now_ns)); }
    static inline int64_t now_ns = 0;
};

// How the stand-in answered one read.
struct ReadAnswer {
    int status = 0;              // 0 or a libusb error code
    size_t transferred = 0;      // bytes written to the buffer, in both cases
    bool records_used_up = false;
};

class StandInModule {
public:
    // Starts over with the records of `data`, holding no bytes.
    void reset(const uint8_t *data, size_t size);
    // Whether records or held bytes are left for a further grab.
    bool has_more() const { return !records_.at_end() || held() > 0; }
    // Answers a read of `length` bytes into `data` with a time-out of
    // `timeout_ms`, and moves the clock on by the time the answer takes.
    ReadAnswer answer(unsigned char *data, size_t length, unsigned timeout_ms);

private:
    size_t held() const { return held_.size() - head_; }
    // How many of n more bytes the module can still take.
    size_t room(size_t n);
    void push(const uint8_t *bytes, size_t n);
    void push_frame(const grab_input::Record &frame);

    grab_input::Reader records_;
    std::vector<uint8_t> held_;  // what the module holds from head_ on
    size_t head_ = 0;
    size_t pushed_ = 0;
};

}  // namespace fuzz_grab

#endif
