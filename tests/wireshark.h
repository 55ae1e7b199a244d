// Wireshark's command-line reader, for tests that check how Wireshark itself
// reads a recording, and the shell command runner it needs.
#pragma once

#include <string>

namespace emulated_module {

// Runs a shell command; its standard output, and its exit status in
// `status` (-1 when it did not exit normally).
std::string command_output(const std::string &command, int &status);

// Empty when tshark is installed; otherwise why a test that needs it skips.
std::string tshark_missing();

// Runs `tshark ARGUMENTS`; its standard output, and its exit status in
// `status`.  Its messages to standard error are dropped.  tshark takes a
// second of CPU to start, so it runs at the lowest priority: it must not
// delay a run of the tool whose timing another test is holding.
std::string run_tshark(const std::string &arguments, int &status);

}  // namespace emulated_module
