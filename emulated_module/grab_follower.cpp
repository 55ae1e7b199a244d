/*
 * Tracks one frame grab read by read: next_read says what to ask for or ends the grab by size or
 * time, and each result advances a clock and trims the held bytes to start at a sync. The grab
 * ends once a whole frame is copied out of the buffer's front.
 */
#include "grab_follower.h"

#include <algorithm>

namespace emulated_module {

std::optional<GrabFollower::Read> GrabFollower::next_read()
{
    if (state_ != State::reading)
        return std::nullopt;
    if (held_.size() >= GRAB_FILL_LIMIT) {
        state_ = State::bound;
        return std::nullopt;
    }
    // Truncating division: with 4,999,400 us used of 5 s, 0 ms is left and the grab gives up
    // instead of asking for a zero time-out.
    int64_t left_ms = (CAPTURE_GIVE_UP_MS * 1000 - elapsed_us_) / 1000;
    if (left_ms <= 0) {
        state_ = State::gave_up;
        return std::nullopt;
    }
    return Read{FRAME_READ_LENGTH - static_cast<uint32_t>(held_.size()),
                std::min(left_ms, FRAME_READ_TIMEOUT_MS)};
}

void GrabFollower::read_failed(int64_t took_us)
{
    elapsed_us_ += took_us;
    state_ = State::read_failed;
}

void GrabFollower::read_succeeded(const Bytes &bytes, int64_t took_us)
{
    elapsed_us_ += took_us;
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    // The sync is sought from the buffer's start each time, so the retained bytes always begin
    // with one.
    std::optional<size_t> sync = first_sync(held_);
    if (!sync) {
        held_.clear();
        return;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(*sync));
    if (held_.size() < GRAB_HEADER_PEEK_SIZE)
        return;
    // A data_len above the limit never yields a frame, so reading continues until bound or
    // gave_up.
    if (std::optional<FrameSpan> whole = first_whole_frame(held_)) {
        frame_.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(whole->end));
        state_ = State::stored;
    }
}

}  // namespace emulated_module
