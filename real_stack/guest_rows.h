// The rows the guest runs, one after another in one boot: each a module the
// gadget plays (through the same ModuleModel as every other transport), the
// gadget's own setting for it, and what the tool must make of it.  The gadget
// reads the module from here, and the host-side checker reads the expectation.
#pragma once

#include "capture_run.h"
#include "module_model.h"

#include <optional>
#include <string>
#include <vector>

namespace real_stack {

using emulated_module::Bytes;

// What one capture must come to on the real stack.
struct CaptureExpectation {
    enum class Kind {
        frame,     // `frame` stored, and its summary line printed
        no_frame,  // the earlier file left alone, after "read: <one of read_errors>"
        any,       // a whole frame of the stream, or no frame (the hostile stream)
    };
    Kind kind = Kind::frame;
    Bytes frame;
    std::vector<std::string> read_errors;  // empty: no read error line
};

struct GuestRow {
    std::string name;
    emulated_module::ModuleBehaviour module;
    // The gadget ends each frame endpoint write that fills its last packet
    // with a zero-length packet.
    bool zero_length_packets = true;
    std::vector<CaptureExpectation> captures;  // in capture order
    // A halt the module puts on this endpoint (0: none), which the tool's
    // closing clear-halt lifts.
    uint8_t stalled_endpoint = 0;
    // Every frame-endpoint byte the module sends, in order (the hostile stream).
    Bytes stream() const;
};

// Every row, in the order the guest runs them.
const std::vector<GuestRow> &guest_rows();
const GuestRow *find_guest_row(const std::string &name);

// The bulk endpoints' packet size of the guest's module, plugged in at high
// speed.
constexpr uint32_t PACKET_SIZE = emulated_module::bulk_packet_size(emulated_module::BusSpeed::high);

}  // namespace real_stack
