// The recordings that the guest's kernel made (tests/recordings/kernel_*), as
// Wireshark reads them with the project's dissector: the commands in the
// script's order, and one whole frame header for each "frame:" line that the
// tool printed in that run, with the same total, cnt, type and avg_hint; no
// continuation, and a warning only where the tool stored no frame.
#include "capture_run.h"
#include "wireshark.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace emulated_module;
namespace fs = std::filesystem;

namespace {


Rows dissected(const fs::path &file, const std::string &filter,
               const std::vector<std::string> &fields)
{
    std::string arguments = std::string("-X lua_script:") + GRAB4_DISSECTOR + " -r '" +
                            file.string() + "' -Y '" + filter + "'";
    int status = 0;
    Rows rows = tshark_fields(arguments, fields, status);
    EXPECT_EQ(status, 0) << "tshark " << arguments;
    return rows;
}


// The lines of the tool's output in a case's `expected` that begin with `start`.
std::vector<std::string> printed_lines(const fs::path &expected, const std::string &start)
{
    std::ifstream in(expected);
    std::vector<std::string> lines;
    bool in_stdout = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0)
            in_stdout = line == "== stdout";
        else if (in_stdout && line.rfind(start, 0) == 0)
            lines.push_back(line + "\n");
    }
    return lines;
}

std::vector<std::string> kernel_cases()
{
    std::vector<std::string> cases;
    for (const fs::directory_entry &entry : fs::directory_iterator(KEPT_RECORDINGS))
        if (entry.is_directory() && entry.path().filename().string().rfind("kernel_", 0) == 0)
            cases.push_back(entry.path().filename().string());
    std::sort(cases.begin(), cases.end());
    return cases;
}

class KernelRecording : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (std::string missing = tshark_missing(); !missing.empty())
            GTEST_SKIP() << missing;
    }
    fs::path dir() const { return fs::path(KEPT_RECORDINGS) / GetParam(); }
};

TEST_P(KernelRecording, DecodesAsTheRunTheToolPrinted)
{
    fs::path file = dir() / "run.pcap";
    ASSERT_TRUE(fs::exists(file));

    Rows sent = dissected(file, "grab4.command", {"grab4.command.word"});
    std::vector<uint32_t> words;
    for (const auto &row : sent)
        words.push_back(static_cast<uint32_t>(field_number(row[0])));
    EXPECT_EQ(words, scripted_commands());

    std::vector<std::string> headers;
    for (const auto &row :
         dissected(file, "grab4.frame",
                   {"grab4.frame.total", "grab4.frame.cnt", "grab4.frame.type",
                    "grab4.frame.avg_hint", "grab4.frame.whole"})) {
        headers.push_back(frame_line(static_cast<uint32_t>(field_number(row[0])),
                                     static_cast<uint32_t>(field_number(row[1])),
                                     static_cast<unsigned>(field_number(row[2])),
                                     static_cast<unsigned>(field_number(row[3]))));
        EXPECT_EQ(row[4], "1") << headers.back();
    }
    std::vector<std::string> printed = printed_lines(dir() / "expected", "frame: ");
    EXPECT_FALSE(printed.empty());
    EXPECT_EQ(headers, printed);

    EXPECT_EQ(dissected(file, "grab4.continued", {"frame.number"}), Rows{});
    // A grab the tool ended without a frame is the one thing worth a warning.
    std::string no_frame = no_frame_lines_at("");
    no_frame.pop_back();  // "no complete frame for ", without a path or newline
    EXPECT_EQ(dissected(file, "grab4 && _ws.expert.severity >= warning", {"frame.number"}).size(),
              printed_lines(dir() / "expected", no_frame).size());
}

INSTANTIATE_TEST_SUITE_P(Kept, KernelRecording, ::testing::ValuesIn(kernel_cases()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelRecording);

}  // namespace
