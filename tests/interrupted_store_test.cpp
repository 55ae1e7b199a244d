// A store cut short (the tool killed, the machine off) and what it leaves:
// each capture is its earlier content or the new frame, whole, and the next
// run clears away every temporary copy of a palm that was left behind.
#include "capture_run.h"
#include "scenarios.h"
#include "tool_harness.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <signal.h>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {
namespace {

// Earlier captures of another subject, unlike any frame of this run.
std::vector<Bytes> earlier_captures()
{
    std::vector<Bytes> earlier;
    for (size_t i = 0; i < capture_names().size(); ++i)
        earlier.push_back(Bytes(700 + 100 * i, static_cast<uint8_t>(0xE0 + i)));
    return earlier;
}

class InterruptedStore : public ToolTest {
public:
    using ToolTest::write_capture;  // for the tables' planting

protected:
    // The capture directory with the earlier captures in place, and nothing else.
    void set_up_earlier_captures()
    {
        for (const std::string &name : capture_dir_entries())
            unlink(capture_path(name).c_str());
        mkdir(capture_dir().c_str(), 0700);
        for (size_t i = 0; i < capture_names().size(); ++i)
            write_capture(capture_names()[i], earlier_captures()[i]);
    }

    // What the tool run with storage_calls.c needs to find its capture
    // directory, plus `more`.
    std::vector<std::string> watching(const std::vector<std::string> &more) const
    {
        char resolved[PATH_MAX];
        std::vector<std::string> settings = {
            std::string("STORAGE_CALLS_DIR=") +
            (realpath(capture_dir().c_str(), resolved) ? resolved : capture_dir().c_str())};
        settings.insert(settings.end(), more.begin(), more.end());
        return settings;
    }

    // The calls that store the captures, in order, one "<call> <name>" each.
    std::vector<std::string> storing_calls(const std::vector<std::string> &more = {})
    {
        std::string log = work_dir() + "/storing_calls";
        unlink(log.c_str());
        run_tool(healthy_module(), watching(append_to({"STORAGE_CALLS_LOG=" + log}, more)),
                 with_storage_calls(TOOL_UNDER_TEST, work_dir()));
        EXPECT_EQ(run_.exit_status, 0);
        EXPECT_EQ(run_.out, healthy_output()) << "the listing run is not a healthy run";
        std::vector<std::string> calls;
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);)
            calls.push_back(line);
        return calls;
    }

    static std::vector<std::string> append_to(std::vector<std::string> first,
                                              const std::vector<std::string> &more)
    {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    }
};

// --- killed just before each call that stores a capture ---

// What a call is to the store: "create", "write", "fsync" of the temporary
// file, "fsync ." of the directory, "rename", "unlink".
std::string kind_of(const std::string &call)
{
    return call == "fsync ." ? call : call.substr(0, call.find(' '));
}

struct KillCase {
    const char *name;
    const char *kind;       // the tool is killed before each call of this kind
    bool leftovers_planted;  // each capture's "<name>.tmp" left by an earlier kill
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

const std::vector<KillCase> &kill_cases()
{
    static const std::vector<KillCase> cases = {
        {"before_removing_a_leftover", "unlink", true},
        {"before_creating_the_temporary_file", "create", false},
        {"before_writing_the_frame", "write", false},
        {"before_syncing_the_file", "fsync", false},
        {"before_renaming_it_into_place", "rename", false},
        {"before_syncing_the_directory", "fsync .", false},
    };
    return cases;
}

class KilledMidStore : public InterruptedStore, public ::testing::WithParamInterface<KillCase> {
protected:
    void set_up()
    {
        set_up_earlier_captures();
        if (GetParam().leftovers_planted)
            for (const std::string &name : capture_names())
                write_capture(name + ".tmp", Bytes(300, 0x55));
    }
};

// Each row is one kind of call, so that the rows, which take a minute and a
// half each, run side by side; together they kill the tool before every
// call that the listing run shows.
TEST_P(KilledMidStore, LeavesOnlyWholeCapturesAndTheNextRunClearsUp)
{
    const KillCase &c = GetParam();
    set_up();
    std::vector<std::string> calls = storing_calls();
    ASSERT_FALSE(HasFailure());
    std::vector<int> kill_points;  // 1 for the first storing call
    std::set<std::string> covered;
    for (const KillCase &row : kill_cases())
        covered.insert(row.kind);
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(covered.count(kind_of(calls[i])), 1u)
            << "no row kills the tool before " << calls[i];
        if (kind_of(calls[i]) == c.kind)
            kill_points.push_back(static_cast<int>(i + 1));
    }
    ASSERT_GE(kill_points.size(), capture_names().size())
        << "fewer calls of this kind than captures";
    RecordProperty("kill_points", static_cast<int>(kill_points.size()));

    std::vector<Bytes> frames = healthy_frames();
    std::vector<Bytes> earlier = earlier_captures();
    for (int point : kill_points) {
        SCOPED_TRACE("killed before " + calls[point - 1] + " (storing call " +
                     std::to_string(point) + ")");
        set_up();
        run_tool(healthy_module(),
                 watching({"STORAGE_CALLS_KILL_AT=" + std::to_string(point)}),
                 with_storage_calls(TOOL_UNDER_TEST, work_dir()));
        EXPECT_EQ(run_.exit_status, 128 + SIGKILL) << "the tool was not killed";
        EXPECT_EQ(healthy_output().rfind(run_.out, 0), 0u) << "not the start of a healthy run";
        for (size_t i = 0; i < frames.size(); ++i) {
            Bytes held = read_capture(capture_names()[i]);
            EXPECT_TRUE(held == earlier[i] || held == frames[i])
                << capture_names()[i] << " is neither its earlier content nor the new frame ("
                << held.size() << " bytes)";
        }

        run_tool(healthy_module());
        EXPECT_EQ(run_.exit_status, 0);
        EXPECT_EQ(run_.out, healthy_output());
        EXPECT_EQ(capture_dir_entries(), capture_names()) << "something was left behind";
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(read_capture(capture_names()[i]), frames[i]) << capture_names()[i];
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, KilledMidStore, ::testing::ValuesIn(kill_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- leftovers found at the temporary names ---

struct LeftoverCase {
    const char *name;
    std::function<void(InterruptedStore &test, const std::string &captures)> plant;
    std::vector<std::string> settings;   // for storage_calls.c
    std::vector<std::string> remaining;  // what stays beside the four captures
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class Leftovers : public InterruptedStore, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, NeverStopACaptureAndOnlyTheOperatorsOwnFilesGo)
{
    const LeftoverCase &c = GetParam();
    set_up_earlier_captures();
    c.plant(*this, capture_dir());
    if (HasFatalFailure() || IsSkipped())
        return;
    // What stays, as it was: its type and owner, and a file's content.
    auto as_it_is = [this](const std::string &name) {
        struct stat info {};
        lstat(capture_path(name).c_str(), &info);
        Bytes content = S_ISREG(info.st_mode) ? read_capture(name) : Bytes{};
        return std::make_tuple(info.st_mode, info.st_uid, content);
    };
    std::vector<std::tuple<mode_t, uid_t, Bytes>> kept;
    for (const std::string &name : c.remaining)
        kept.push_back(as_it_is(name));

    run_tool(healthy_module(), watching(c.settings),
             with_storage_calls(TOOL_UNDER_TEST, work_dir()));
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, healthy_output());
    std::vector<Bytes> frames = healthy_frames();
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(read_capture(capture_names()[i]), frames[i]) << capture_names()[i];
    std::vector<std::string> expected = append_to(capture_names(), c.remaining);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(capture_dir_entries(), expected);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(as_it_is(c.remaining[i]) == kept[i]) << c.remaining[i] << " was changed";
}

const uid_t OTHER_USER = 4242;

std::vector<LeftoverCase> leftover_cases()
{
    return {
        // As many as there are temporary names: before, the capture could
        // never be stored again ("File exists").
        {"every_temporary_name_of_one_capture",
         [](InterruptedStore &test, const std::string &) {
             test.write_capture("bg2.bin.tmp", {});
             for (int n = 1; n < 100; ++n)
                 test.write_capture("bg2.bin.tmp" + std::to_string(n), Bytes(n * 10, 0x1B));
         },
         {}, {}},
        {"a_leftover_that_will_not_go",
         [](InterruptedStore &test, const std::string &) {
             test.write_capture("bg2.bin.tmp", Bytes(500, 0x1B));
         },
         {"STORAGE_CALLS_FAIL_REMOVE=1"}, {"bg2.bin.tmp"}},
        // Nobody else can write the operator's private directory; what is
        // not the operator's own regular file there is no leftover of theirs.
        {"what_is_not_the_operators_own_file_stays",
         [](InterruptedStore &test, const std::string &captures) {
             ASSERT_EQ(symlink("elsewhere", (captures + "/bg1.bin.tmp").c_str()), 0);
             ASSERT_EQ(mkdir((captures + "/bg2.bin.tmp").c_str(), 0700), 0);
             test.write_capture("bg3.bin.tmp", Bytes(40, 0x1B));
             if (geteuid() != 0)
                 GTEST_SKIP() << "a file of another user needs root";
             ASSERT_EQ(chown((captures + "/bg3.bin.tmp").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         {}, {"bg1.bin.tmp", "bg2.bin.tmp", "bg3.bin.tmp"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Storage, Leftovers, ::testing::ValuesIn(leftover_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emulated_module
