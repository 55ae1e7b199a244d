// Wireshark's command-line reader, for tests that check how Wireshark itself
// reads a recording, and the shell command runner it needs.
//
// tshark runs here in a private setting: no Lua plugin that is installed on
// the machine (a packaged usb_grab4.lua in the global plugins folder, a link
// in the personal one) is loaded, so that a test that names the dissector
// with -X lua_script: reads with that very file.  As root, the global Lua
// plugins folder is covered by an empty one in a mount namespace of tshark's
// own; otherwise WIRESHARK_PLUGIN_DIR points it at an empty folder.  HOME
// points at an empty folder either way.
#pragma once

#include <string>
#include <vector>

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
// The same with its standard error after its standard output.
std::string run_tshark_with_errors(const std::string &arguments, int &status);

// The same, with `lua_file` linked into tshark's personal Lua plugins folder.
std::string run_tshark_with_plugin(const std::string &lua_file, const std::string &arguments,
                                   int &status);

// One row per packet, the values of the fields asked for ("" where one is
// absent), as `tshark -T fields` prints them.
using Rows = std::vector<std::vector<std::string>>;
// Runs `tshark ARGUMENTS -T fields` with `fields`; `status` as run_tshark's.
Rows tshark_fields(const std::string &arguments, const std::vector<std::string> &fields,
                   int &status);
// A field's value as tshark prints it: decimal, or hex with 0x.
unsigned long field_number(const std::string &value);

// Empty when tshark runs with no installed Lua plugin; otherwise why not.
std::string tshark_not_private();

}  // namespace emulated_module
