// The table of stream shapes (tests/stream_shapes.txt): frame streams of
// unusual shape, each with what the tool makes of it, read from the one data
// file that every check takes its cases from.  A row is one grab's shape; a
// run is up to four rows, one per grab, that one tool run (or one fuzz seed)
// plays in order on one stream.  Which checks a row feeds it says itself:
//
//   tool       the emulated module plays the run to the real tool: the files
//              stored, the lines printed, what each read asks for;
//   replay     the tool's recording of that run replays with no departure;
//   dissector  the dissector marks the same frames as grabbed, and gives the
//              row's expert items in its grab;
//   fuzz       the run is a seed of fuzz_grab's corpus (fuzz/make_corpus).
//
// A row with delays runs on a simulated clock only: it feeds fuzz alone, never
// the emulated module, whose reads take real time.  The file's own header
// says how a row is written.
#pragma once

#include "module_model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emulated_module {

// One piece of a run's stream, kept as written so that a seed can say it
// compactly.
struct StreamPiece {
    enum class Kind { frame, repeat, sync, literal };
    Kind kind = Kind::frame;
    std::string label;           // names the piece in `stores`; may be empty
    // frame: a header with `header`, `declared` as its data_len and
    // `data_len` data bytes (make_frame), with the sync bytes written over
    // the frame at `sync_at` when that is set.
    FrameHeader header;
    uint32_t data_len = 0;
    uint32_t declared = 0;
    std::optional<uint32_t> sync_at;
    // repeat: `count` bytes of `value`; literal: `bytes`.
    size_t count = 0;
    uint8_t value = 0;
    Bytes bytes;
    // Only these bytes of the piece: [from, to).
    size_t from = 0;
    std::optional<size_t> to;

    Bytes whole() const;   // the piece before the cut
    Bytes content() const; // what goes on the stream
};

// What one read of a row comes to.
struct ShapeRead {
    enum class Kind {
        bytes,    // the next `count` bytes the module holds
        rest,     // all the module holds, as much as the read asks for
        zero,     // at once, with no bytes
        timeout,  // never answered: the host's time-out ends it
        error,    // fails with `error`
    };
    Kind kind = Kind::bytes;
    size_t count = 0;  // bytes: how many; timeout, error: the bytes it takes and loses
    UrbStatus error = UrbStatus::io_error;
    std::optional<int64_t> delay_us;  // the module answers this late (simulated clock)
};

struct StreamShape {
    std::string name;
    bool feeds_tool = false, feeds_replay = false, feeds_dissector = false, feeds_fuzz = false;
    std::vector<StreamPiece> stream;  // pushed to the module when the grab begins
    std::vector<ShapeRead> reads;
    std::optional<Bytes> stores;   // the capture file; nothing: no file
    std::string read_error;        // with no file: the failed read's libusb name, or empty
    std::optional<std::vector<uint32_t>> held_before_reads;  // one per read of the grab
    std::map<std::string, size_t> experts;  // the dissector's, full name -> packets
    int line = 0;                  // in the table file
};

struct ShapeRun {
    std::string name;
    std::vector<StreamShape> shapes;  // one per grab, in order
    // Every row of the run feeds the same checks (the reader makes sure).
    const StreamShape &first() const { return shapes.front(); }
};

// Reads the table at `path`; false, with `error` naming the line, when it is
// not one.
bool read_stream_shapes(const std::string &path, std::vector<ShapeRun> &runs, std::string &error);
// The table at `path`, read once for the program's test cases; empty, after
// the error on standard error, when it cannot be read (a test that reads it
// itself then fails with that error).
const std::vector<ShapeRun> &stream_shape_runs(const std::string &path);

// The frame-endpoint completions that play `run` on the emulated module: each
// `bytes` read one completion, a `rest` one completion of all not yet sent (a
// read that asks for less gets that much and the next the remainder, so a
// `rest` right after a `rest` adds none), a failed read none of the bytes it
// takes.
std::vector<FrameRead> emulated_reads(const ShapeRun &run);

}  // namespace emulated_module
