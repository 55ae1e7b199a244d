// One kept recording replayed against the real tool: the folder given on the
// command line (see recorded_case.h) must give the standard output, the
// stored captures and the departures that its "expected" file says.  CMake
// makes one ctest of this per folder of tests/recordings/.
//
//   recording_cases_test CASE_DIR [gtest options]
#include "recorded_case.h"
#include "replay.h"
#include "tool_harness.h"

#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {
namespace {

std::string g_case_dir;  // from the command line

TEST(RecordingCase, ReplaysAsExpected)
{
    std::string reason = EmulatedBus::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;

    RecordedCase expected;
    std::string error;
    ASSERT_TRUE(read_recorded_case(g_case_dir, expected, error)) << error;
    Recording recording;
    ASSERT_TRUE(read_recording(expected.recording, recording, error)) << error;
    DeviceChoice choice;
    choice.given = expected.module_given;
    choice.bus = static_cast<uint16_t>(expected.bus);
    choice.address = static_cast<uint16_t>(expected.address);
    ReplayPlan plan;
    ASSERT_TRUE(plan_replay(recording, expected.recording, choice, plan, error)) << error;

    std::string name = g_case_dir.substr(g_case_dir.find_last_of('/') + 1);
    mkdir(TEST_SCRATCH_DIR, 0755);
    std::string work_dir = std::string(TEST_SCRATCH_DIR) + "/recording_" + name;
    std::system(("rm -rf '" + work_dir + "'").c_str());
    ASSERT_EQ(mkdir(work_dir.c_str(), 0755), 0) << work_dir;

    ReplayResult result = replay(plan, TOOL_UNDER_TEST, work_dir, sanitizer_environment());
    EXPECT_EQ(result.run.exit_status, 0) << result.run.err;
    EXPECT_EQ(result.run.err.find("Sanitizer"), std::string::npos) << result.run.err;
    EXPECT_EQ(result.run.err.find("runtime error:"), std::string::npos) << result.run.err;
    EXPECT_EQ(result.run.out, expected.stdout_text);
    EXPECT_EQ(result.departures, expected.departures);
    std::vector<std::string> wanted = expected.captures;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(entries_of(work_dir + "/captures"), wanted);

    if (!::testing::Test::HasFailure())
        std::system(("rm -rf '" + work_dir + "'").c_str());
    else
        std::fprintf(stderr, "the replay's working directory is kept: %s\n", work_dir.c_str());
}

}  // namespace
}  // namespace emulated_module

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CASE_DIR [gtest options]\n", argv[0]);
        return 2;
    }
    emulated_module::g_case_dir = argv[1];
    while (emulated_module::g_case_dir.size() > 1 && emulated_module::g_case_dir.back() == '/')
        emulated_module::g_case_dir.pop_back();
    return RUN_ALL_TESTS();
}
