/*
 * Gives each end-to-end test a fresh working directory named after the test, runs the tool once on
 * an emulated bus built from a scenario, and reads back what that run left. SetUp skips when the
 * bus cannot run, then clears and recreates the directory. run_tool replaces both the bus and the
 * stored ToolRun, so wire(), transfers(), trace() and line_time() describe the latest run only,
 * and the wire readers need run_tool to have been called first. TearDown prints the run's output
 * and wire log on failure and keeps the directory then; a passing test's directory is removed.
 */
#include "tool_harness.h"

#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {

namespace {

// Removes `path` and, when it is a directory (not a link to one), what is in it.
void remove_tree(const std::string &path)
{
    // lstat, not stat: a link to a directory is unlinked instead of followed, so its target's
    // contents survive; a failed lstat also falls through to unlink.
    struct stat info {};
    DIR *dir = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? opendir(path.c_str())
                                                                         : nullptr;
    if (dir != nullptr) {
        // Entries go first and depth first, because rmdir only removes an empty directory.
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                remove_tree(path + "/" + name);
        }
        closedir(dir);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

void ToolTest::SetUp()
{
    std::string reason = EmulatedBus::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    // The shared scratch root may already exist from an earlier test, so this result is ignored.
    mkdir(TEST_SCRATCH_DIR, 0755);
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised names hold '/', which would nest the path; e.g. "Inst/Suite" and "Case/0" give
    // "Inst_Suite.Case_0".
    std::replace(name.begin(), name.end(), '/', '_');
    work_dir_ = std::string(TEST_SCRATCH_DIR) + "/" + name;
    // A directory left behind by an earlier failing run of the same test is cleared, so the mkdir
    // below can succeed and the test starts empty.
    remove_tree(work_dir_);
    ASSERT_EQ(mkdir(work_dir_.c_str(), 0755), 0) << work_dir_;
}

void ToolTest::TearDown()
{
    // bus_ is null until run_tool has run, so a test that failed before any run prints nothing
    // here.
    if (bus_ && HasFailure()) {
        std::fprintf(stderr, "--- tool stdout ---\n%s--- tool stderr ---\n%s--- wire ---\n%s",
                     run_.out.c_str(), run_.err.c_str(), bus_->wire().dump().c_str());
        // The run as Wireshark shows it; the working directory is kept.
        std::string capture = work_dir_ + "/wire.pcap", error;
        if (bus_->write_capture(capture, error))
            std::fprintf(stderr, "--- the wire as a capture file for Wireshark: %s\n",
                         capture.c_str());
        else
            std::fprintf(stderr, "--- no capture file of the wire: %s\n", error.c_str());
    }
    // The bus is released whatever the outcome; only the working directory is kept for a failing
    // test.
    bus_.reset();
    // work_dir_ stays empty when SetUp skipped before setting it.
    if (!HasFailure() && !work_dir_.empty())
        remove_tree(work_dir_);
}

const ToolRun &ToolTest::run_tool(const Scenario &scenario,
                                  const std::vector<std::string> &extra_environment,
                                  const std::string &program)
{
    // The default sanitizer settings come first and the test's own entries after them, in that
    // order.
    std::vector<std::string> environment = sanitizer_environment();
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    // A new bus for every call: a second run drops the first run's wire log.
    bus_ = std::make_unique<EmulatedBus>(scenario);
    run_ = bus_->run(program, work_dir_, environment);
    EXPECT_FALSE(run_.timed_out) << "the tool did not end";
    EXPECT_EQ(run_.signal, 0) << "the tool died of a signal";
    // A sanitized build can report and still exit normally, so its reports are looked for in
    // standard error by their text.
    EXPECT_EQ(run_.err.find("Sanitizer"), std::string::npos) << run_.err;
    EXPECT_EQ(run_.err.find("runtime error:"), std::string::npos) << run_.err;
    return run_;
}

bool ToolTest::capture_exists(const std::string &name) const
{
    return access(capture_path(name).c_str(), F_OK) == 0;
}

Bytes ToolTest::read_capture(const std::string &name) const
{
    return read_file(capture_path(name));
}

std::vector<std::string> ToolTest::capture_dir_entries() const
{
    return entries_of(capture_dir());
}

std::vector<std::string> entries_of(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void ToolTest::write_capture(const std::string &name, const Bytes &content) const
{
    mkdir(capture_dir().c_str(), 0755);
    std::ofstream file(capture_path(name), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

std::vector<Transfer> ToolTest::transfers_on(uint8_t endpoint) const
{
    // transfers() returns a fresh copy on each call; the filter keeps their order.
    std::vector<Transfer> all = transfers();
    std::vector<Transfer> chosen;
    std::copy_if(all.begin(), all.end(), std::back_inserter(chosen),
                 [&](const Transfer &transfer) { return transfer.endpoint == endpoint; });
    return chosen;
}

namespace {

std::string describe_transfer(const Transfer &transfer)
{
    char line[64];
    std::string text;
    // Bit 7 of a USB endpoint address marks IN: 0x81 is IN, 0x03 is OUT.
    if (transfer.endpoint & 0x80) {
        std::snprintf(line, sizeof line, "IN 0x%02x %u", transfer.endpoint, transfer.requested);
        text = line;
    } else {
        std::snprintf(line, sizeof line, "OUT 0x%02x", transfer.endpoint);
        text = line + hex(transfer.out, " ");
    }
    if (!transfer.completed)
        return text + ": pending";
    text += std::string(": ") + status_name(transfer.status);
    // Only a successful IN shows its received length, e.g. "IN 0x81 70000: ok 1056" asked for
    // 70000 bytes and got 1056.
    if ((transfer.endpoint & 0x80) && transfer.status == UrbStatus::ok)
        text += " " + std::to_string(transfer.actual_length);
    return text;
}

}  // namespace

std::vector<std::string> ToolTest::trace(int device) const
{
    std::vector<std::string> chat;
    std::vector<Transfer> all = transfers();
    size_t submitted = 0;
    char line[64];
    for (const WireEvent &event : wire().events()) {
        // Every submit event advances the transfer index, whichever device it belongs to, so the
        // pairing stays in step even when only one device's lines are kept.
        if (event.op == WireOp::submit) {
            // Submissions are logged in the same order as the transfers.
            const Transfer &transfer = all[submitted++];
            if (event.device == device)
                chat.push_back(describe_transfer(transfer));
            continue;
        }
        // Completions add no line: their outcome is already in the submit's line through
        // describe_transfer.
        if (event.device != device || event.op == WireOp::complete)
            continue;
        if (event.op == WireOp::clear_halt)
            std::snprintf(line, sizeof line, "clear_halt 0x%02x", event.endpoint);
        else if (event.op == WireOp::open)
            std::snprintf(line, sizeof line, "open");
        else
            std::snprintf(line, sizeof line, "%s %d", op_name(event.op), event.value);
        chat.push_back(line);
    }
    return chat;
}

int64_t ToolTest::line_time(const std::string &text) const
{
    // The first line with exactly this text wins, so a repeated line gives its earliest time.
    for (const OutputLine &line : run_.out_lines)
        if (line.text == text)
            return line.at_us;
    // ADD_FAILURE is not fatal; the test goes on with 0 as the time.
    ADD_FAILURE() << "the tool never printed: " << text;
    return 0;
}

const std::vector<std::string> &sanitizer_environment()
{
    // Built once and shared by every caller, including replays.
    static const std::vector<std::string> settings = {
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    return settings;
}

void append(std::vector<std::string> &chat, const std::vector<std::string> &more)
{
    chat.insert(chat.end(), more.begin(), more.end());
}

std::string with_storage_calls(const std::string &program, const std::string &dir)
{
    std::string script = dir + "/with_storage_calls";
    // Whatever LD_PRELOAD the environment already holds stays after the library.
    std::ofstream(script) << "#!/bin/sh\nLD_PRELOAD=\"" << STORAGE_CALLS_LIBRARY
                          << ":$LD_PRELOAD\" " << program << "\n";
    chmod(script.c_str(), 0755);
    return script;
}

Bytes read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    // A missing or unreadable file gives empty Bytes.
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void ToolTest::expect_own_recording_replays(const std::string &recording)
{
    Recording recorded;
    ReplayPlan plan;
    std::string error;
    // Each ASSERT ends this method only; the test's body goes on after it returns.
    ASSERT_TRUE(read_recording(recording, recorded, error)) << error;
    ASSERT_TRUE(plan_replay(recorded, recording, DeviceChoice{}, plan, error)) << error;
    // First check: the recording judged against the files the run stored in the capture directory.
    EXPECT_EQ(capture_departures(plan, capture_dir()), std::vector<std::string>{})
        << "the recording's verdict on the run's own files";

    std::string replay_dir = work_dir() + "/replay";
    // The replay gets its own fresh directory inside the working one, so a second call in the same
    // test fails here.
    ASSERT_EQ(mkdir(replay_dir.c_str(), 0755), 0);
    ReplayResult replayed = replay(plan, TOOL_UNDER_TEST, replay_dir, sanitizer_environment());
    EXPECT_EQ(replayed.departures, std::vector<std::string>{});
    // The replay's standard output must match the first run's byte for byte.
    EXPECT_EQ(replayed.run.out, run_.out);
}

}  // namespace emulated_module
