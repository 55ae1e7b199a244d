#include "seeded_stream.h"

#include <iterator>
#include <random>

namespace emulated_module {

std::vector<FrameRead> hostile_pieces(uint32_t seed)
{
    std::mt19937 random(seed);
    auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
    Bytes stream;
    uint32_t cnt = 1;
    while (stream.size() < 400000) {
        // Each draw is a statement of its own, so that no compiler's order of
    // evaluating arguments changes the stream.
    // A header over the limit holds a grab until its buffer is full, so
        // it comes seldom enough for frames to get through between them.
        uint32_t kind = below(20);
        switch (kind < 6 ? 0 : kind < 12 ? 1 : kind == 12 ? 2 : 3) {
        case 0:  // noise, any length
            for (uint32_t n = below(3000); n > 0; --n)
                stream.push_back(static_cast<uint8_t>(random()));
            break;
        case 1:  // a sync off the 4-byte steps
            if (stream.size() % FRAME_START_STEP == 0)
                stream.push_back(0x00);
            stream.insert(stream.end(), std::begin(FRAME_SYNC), std::end(FRAME_SYNC));
            break;
        case 2: {  // a header that declares too much, then some of its "data"
            while (stream.size() % FRAME_START_STEP != 0)
                stream.push_back(0xEE);
            uint32_t declared = MAX_FRAME_DATA_LEN + 1 + below(100000);
            Bytes frame = make_frame({cnt++, 1, 0}, below(2000), declared);
            stream.insert(stream.end(), frame.begin(), frame.end());
            break;
        }
        default: {  // a whole frame on a 4-byte step
            while (stream.size() % FRAME_START_STEP != 0)
                stream.push_back(0xEE);
            uint32_t data_len = below(MAX_FRAME_DATA_LEN + 1);
            uint8_t type = static_cast<uint8_t>(1 + below(2));
            uint16_t avg_hint = static_cast<uint16_t>(random());
            Bytes frame = make_frame({cnt++, type, avg_hint}, data_len);
            stream.insert(stream.end(), frame.begin(), frame.end());
            break;
        }
        }
    }
    std::vector<size_t> pieces;
    for (size_t sent = 0; sent < stream.size();) {
        size_t piece = 1 + below(below(2) ? 600 : 40000);
        pieces.push_back(piece);
        sent += piece;
    }
    return split_reads(stream, pieces);
}

}  // namespace emulated_module
