// A recording kept as a test: a folder of tests/recordings/ holding one USB
// recording (*.pcap or *.pcapng, usbmon or USBPcap) and the file "expected",
// which says what replaying it against the tool must give:
//
//   == stdout        the tool's standard output, line for line
//   ...
//   == captures      the capture files that must be stored, one a line
//   ...
//   == departures    where the tool departs from the recording, one a line
//   ...              (nothing: it must not depart at all)
//   == module        optional: "bus B address A" when the recording has no
//   ...              device descriptor that names the module
//
// Every other capture file must be missing after the replay.
#pragma once

#include <string>
#include <vector>

namespace emulated_module {

struct RecordedCase {
    std::string recording;  // the recording's path
    std::string stdout_text;
    std::vector<std::string> captures;
    std::vector<std::string> departures;
    bool module_given = false;
    unsigned bus = 0;
    unsigned address = 0;
};

// Reads the folder `dir`; false, with `error` saying why, when it is not a
// case (no recording or more than one, no "expected", an unknown heading).
bool read_recorded_case(const std::string &dir, RecordedCase &found, std::string &error);
// The "expected" file of a case, as read_recorded_case reads it.
std::string expected_file_text(const RecordedCase &c);

}  // namespace emulated_module
