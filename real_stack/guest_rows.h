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
        any,       // a whole frame of the stream, or no frame: after one of
                   // `read_errors`, or of any read error where it is empty
    };
    Kind kind = Kind::frame;
    Bytes frame;
    // The read errors it may print before its "no complete frame" ("": none);
    // empty: no read error line.
    std::vector<std::string> read_errors;
};

// Where a row runs: the gadget through Raw Gadget on dummy_hcd, or the
// usbredir device program behind one of QEMU's host controllers (xhci and ehci
// at high speed, uhci at full speed).
enum class Controller { dummy_hcd, xhci, ehci, uhci };
const char *controller_name(Controller controller);
std::optional<Controller> controller_named(const std::string &name);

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
    std::vector<Controller> controllers;  // where it runs
};

// Every row, in the order the guest runs them.
const std::vector<GuestRow> &guest_rows();
// The rows that run behind `controller`, in order.
std::vector<std::string> rows_on(Controller controller);
// A row of the table, or a hostile stream of the campaign ("hostile_seed_N").
const GuestRow *find_guest_row(const std::string &name);
// The campaign's row for one seed: the hostile stream that seed makes.
std::string hostile_seed_row(uint32_t seed);

// The bulk endpoints' packet size of the guest's module, plugged in at high
// speed.
constexpr uint32_t PACKET_SIZE = emulated_module::bulk_packet_size(emulated_module::BusSpeed::high);

}  // namespace real_stack
