// Which of a recorded device's requests a program made, and which were the
// host's enumeration of it (program_requests() in usb_recording.h): each row
// is a bus as a recording shows it, in shorthand, and the requests that must
// be left to judge.
#include "usb_recording.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace emulated_module {
namespace {

constexpr uint16_t BUS = 2, MODULE = 5, OTHER = 1;

// One request in shorthand, on the module unless it ends in "@other" or "@0":
//   device, config, string  GET_DESCRIPTOR of that kind
//   address                 SET_ADDRESS (the module's, sent to address 0)
//   status                  GET_STATUS
//   set1, set2              SET_CONFIGURATION
//   halt03                  CLEAR_FEATURE(ENDPOINT_HALT) on 0x03
//   out03, in81             bulk transfers
//   port                    a hub's port request (class, other recipient)
UsbOperation request(const std::string &word)
{
    std::string name = word.substr(0, word.find('@'));
    UsbOperation op;
    if (name == "device")
        op = descriptor_read(DESCRIPTOR_DEVICE, 0, 0, 18, device_descriptor(MODULE_VID, 1));
    else if (name == "config")
        op = descriptor_read(DESCRIPTOR_CONFIGURATION, 0, 0, 39, configuration_descriptor(1));
    else if (name == "string")
        op = descriptor_read(DESCRIPTOR_STRING, 2, 0x0409, 255, string_descriptor("module"));
    else if (name == "address")
        op = control_request(0x00, REQUEST_SET_ADDRESS, MODULE, 0, 0);
    else if (name == "status")
        op = control_request(0x80, 0x00, 0, 0, 2, {0x00, 0x00});
    else if (name == "set1" || name == "set2")
        op = set_configuration_operation(static_cast<uint8_t>(name[3] - '0'));
    else if (name == "halt03")
        op = clear_halt_operation(0x03);
    else if (name == "out03")
        op = bulk_operation(0x03, 4, {0x6B, 0xB6, 0xB6, 0x6B}, UrbStatus::ok, {}, 4);
    else if (name == "in81")
        op = bulk_operation(0x81, 70000, {}, UrbStatus::ok, {0x1B, 0xB1, 0xB1, 0x1B}, 4);
    else if (name == "port")
        op = control_request(0x23, 0x03, 4, 1, 0);  // SET_FEATURE(PORT_RESET)
    else
        ADD_FAILURE() << "no such request in the shorthand: " << word;
    op.bus = BUS;
    op.address = word.find("@other") != std::string::npos ? OTHER
                 : word.find("@0") != std::string::npos   ? 0
                                                          : MODULE;
    return op;
}

std::vector<UsbOperation> bus_of(const std::string &words)
{
    std::vector<UsbOperation> bus;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        bus.push_back(request(word));
        bus.back().id = bus.size();
    }
    return bus;
}

// The ids (positions, from 1) of the requests left to judge.
std::vector<uint64_t> judged(const std::string &words)
{
    std::vector<uint64_t> ids;
    for (const UsbOperation &op : program_requests(bus_of(words), BUS, MODULE))
        ids.push_back(op.id);
    return ids;
}

struct Row {
    const char *what;
    const char *bus;
    std::vector<uint64_t> judged;
};

TEST(ProgramRequests, LeaveOutTheHostsEnumerationAndNothingOfTheProgram)
{
    const Row rows[] = {
        {"plugged in while recording: the core's SET_CONFIGURATION 1 follows its descriptor "
         "reads, the tool's 2 and 1 follow it",
         "port@other device@0 port@other address@0 device config config config config string "
         "string string set1 set2 set1 out03 in81",
         {14, 15, 16, 17}},
        {"recorded after plug-in: every selection is the tool's",
         "set2 set1 out03 in81", {1, 2, 3, 4}},
        {"a string read after the core's selection (its iConfiguration) does not hand the "
         "tool's selection to the core",
         "device config set1 string set2 set1 out03", {5, 6, 7}},
        {"a device descriptor read alone is no enumeration that selects: the selection after "
         "it is the tool's",
         "device set2 set1 out03", {2, 3, 4}},
        {"the core did not select: the first bulk transfer ends its turn",
         "device config string out03 set2", {4, 5}},
        {"a halt clearing is never the core's", "device config halt03 set1", {3, 4}},
        {"unplugged and plugged in again: the new enumeration's selection is the core's, the "
         "tool's after it are judged",
         "device config set1 set2 set1 out03 in81 device config string set1 set2 set1 out03",
         {4, 5, 6, 7, 12, 13, 14}},
        {"a configuration read in the middle of the run, without a device descriptor read, "
         "starts no enumeration",
         "set2 set1 out03 config set1", {1, 2, 3, 5}},
        {"other devices' requests are not the module's, whatever they are",
         "set1@other out03@other device config set1 set2", {6}},
        {"requests that no capture run makes are left out", "status set2 status out03", {2, 4}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(judged(row.bus), row.judged) << row.what << "\n  bus: " << row.bus;
}

}  // namespace
}  // namespace emulated_module
