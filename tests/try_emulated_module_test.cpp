// try_emulated_module, the demo that runs the tool against the emulated module
// on any machine: it keeps off the operator's captures, and what it finds at
// its wire capture's name neither receives the recording nor holds it up.
#include "capture_run.h"
#include "tool_harness.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared so that run_demo can hand the test's own environment to the demo.
extern char **environ;

namespace emulated_module {
namespace {

// The file name is appended straight to DEMO_CAPTURE_DIR, with no separator added.
const std::string WIRE_CAPTURE = std::string(DEMO_CAPTURE_DIR) + "usb_grab4-wire.pcap";

// exit_status stays -1 when the demo did not exit normally, e.g. after the SIGKILL at its time
// limit.
struct RunnerRun {
    int exit_status = -1;
    bool timed_out = false;
    double seconds = 0;
    std::string out, err;
};

// Runs the demo with `scenario` in `work`, killing it after `limit_s` seconds.
RunnerRun run_demo(const std::string &scenario, const std::string &work, int limit_s)
{
    // The child gets the test's whole environment with the sanitizer settings appended after it.
    std::vector<std::string> settings;
    for (char **entry = environ; *entry != nullptr; ++entry)
        settings.push_back(*entry);
    for (const std::string &setting : sanitizer_environment())
        settings.push_back(setting);
    std::vector<char *> envp;
    // envp points into the strings held in `settings`, which must stay alive and unchanged until
    // execve.
    for (std::string &setting : settings)
        envp.push_back(&setting[0]);
    envp.push_back(nullptr);
    std::string out_path = work + "/demo.out", err_path = work + "/demo.err";

    RunnerRun run;
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 before exec and 127 when exec fails, so these set-up failures show as codes other
        // than the demo's own 0 or 1.
        if (out < 0 || err < 0 || chdir(work.c_str()) != 0)
            _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const char *argv[] = {TRY_EMULATED_MODULE, "--scenario", scenario.c_str(), nullptr};
        execve(TRY_EMULATED_MODULE, const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    int status = 0;
    auto limit = started + std::chrono::seconds(limit_s);
    // Polls every 20 ms instead of blocking, so a hung demo can be killed at the limit; with 20 s
    // that is about 1000 polls.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            run.timed_out = true;
            // Killed, then reaped with a blocking wait so that `status` is filled and no zombie is
            // left behind.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes out = read_file(out_path), err = read_file(err_path);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

mode_t lstat_mode(const std::string &path)
{
    struct stat info {};
    // 0 when nothing is at the path; an existing file's mode always carries a type bit, so it
    // never equals 0.
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

void put_file(const std::string &path, const Bytes &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These ASSERTs leave put_file only; callers learn of them through HasFatalFailure.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// The regular files of a directory and what they hold; empty when it is missing.
std::map<std::string, Bytes> files_in(const std::string &dir)
{
    // Names come sorted from entries_of, and two such maps compare equal only with the same names
    // and the same contents.
    std::map<std::string, Bytes> files;
    for (const std::string &name : entries_of(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

struct DemoCase {
    // The test's label in SCOPED_TRACE.
    const char *name;
    // The scenario name given to the demo after --scenario.
    const char *scenario;
    // Puts something at the wire capture's name (or changes its directory),
    // given the test's working directory.
    std::function<void(const std::string &work)> plant;
    // Checks that what was planted is as it was; null: the recording is
    // written at the name.
    std::function<void(const std::string &work)> still_there;
};

const Bytes KEEP = {'k', 'e', 'e', 'p'};

// Every row in one test: they share the demo's capture directory in the
// build tree and the operator's compiled-in one.
class TryEmulatedModule : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (IsSkipped())
            return;
        // The operator's captures: planted where there were none, else as found.
        std::string operator_dir = OPERATOR_CAPTURE_DIR;
        // Only a directory this test made itself is filled with frames and later removed; an
        // existing one is only read, never changed.
        if (access(operator_dir.c_str(), F_OK) != 0 && mkdir(operator_dir.c_str(), 0700) == 0) {
            planted_operator_dir_ = true;
            put_file(operator_dir + "bg1.bin", Bytes(1200, 0xB1));
            put_file(operator_dir + "hand1.bin", Bytes(3000, 0xA1));
        }
        // Snapshot compared after every row: the demo must leave the operator's captures byte for
        // byte as found.
        operator_captures_ = files_in(operator_dir);
    }
    void TearDown() override
    {
        // Removes the files planted in SetUp, then the directory they were planted in.
        if (planted_operator_dir_) {
            for (const std::string &name : entries_of(OPERATOR_CAPTURE_DIR))
                unlink((OPERATOR_CAPTURE_DIR + name).c_str());
            rmdir(OPERATOR_CAPTURE_DIR);
        }
        ToolTest::TearDown();
    }

    bool planted_operator_dir_ = false;
    std::map<std::string, Bytes> operator_captures_;
};

std::vector<DemoCase> demo_cases()
{
    // A file in the test's own working directory, outside the demo's capture directory.
    auto outside = [](const std::string &work) { return work + "/outside"; };
    return {
        // An earlier recording of the operator's, longer than this one: replaced whole.
        {"healthy_run_over_an_earlier_recording", "healthy_module",
         [](const std::string &) { put_file(WIRE_CAPTURE, Bytes(200000, 0xEE)); }, nullptr},
        {"link_at_the_name", "no_module",
         [outside](const std::string &work) {
             // The real file lies outside the capture directory; the name is only a link to it, so
             // a write at the name would change this file.
             put_file(outside(work), KEEP);
             ASSERT_EQ(symlink(outside(work).c_str(), WIRE_CAPTURE.c_str()), 0);
         },
         [outside](const std::string &work) {
             EXPECT_TRUE(S_ISLNK(lstat_mode(WIRE_CAPTURE)));
             EXPECT_EQ(read_file(outside(work)), KEEP) << "written through the link";
         }},
        {"fifo_at_the_name", "no_module",
         [](const std::string &) { ASSERT_EQ(mkfifo(WIRE_CAPTURE.c_str(), 0600), 0); },
         [](const std::string &) { EXPECT_TRUE(S_ISFIFO(lstat_mode(WIRE_CAPTURE))); }},
        {"another_users_file_at_the_name", "no_module",
         [](const std::string &) {
             put_file(WIRE_CAPTURE, KEEP);
             // Owned by uid and gid 4242, not by the root the test runs as; chown needs root,
             // hence the skip below.
             ASSERT_EQ(chown(WIRE_CAPTURE.c_str(), 4242, 4242), 0);
         },
         [](const std::string &) { EXPECT_EQ(read_file(WIRE_CAPTURE), KEEP); }},
        {"directory_open_to_others", "no_module",
         [](const std::string &) { ASSERT_EQ(chmod(DEMO_CAPTURE_DIR, 0777), 0); },
         [](const std::string &) { EXPECT_EQ(lstat_mode(WIRE_CAPTURE), 0u) << "a file was made"; }},
    };
}

TEST_F(TryEmulatedModule, KeepsOffTheOperatorsCapturesAndWhatIsAtItsWireCapturesName)
{
    // Rows run only as root, since one of them plants a file owned by another user.
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's file needs root";
    for (const DemoCase &c : demo_cases()) {
        SCOPED_TRACE(c.name);
        // Recreated for each row, parents included; the chmod resets a mode that an earlier row
        // opened to 0777.
        ASSERT_EQ(system(("mkdir -p '" + std::string(DEMO_CAPTURE_DIR) + "'").c_str()), 0);
        ASSERT_EQ(chmod(DEMO_CAPTURE_DIR, 0700), 0);
        // Clears what the previous row left at the name; failure is ignored when nothing is there.
        unlink(WIRE_CAPTURE.c_str());
        c.plant(work_dir());
        // A failed ASSERT in plant only leaves the lambda; this ends the whole test instead of
        // running the demo on a half-planted row.
        if (HasFatalFailure())
            return;

        bool healthy = std::string(c.scenario) == "healthy_module";
        // The healthy scenario captures frames and gets 60 s; the no_module rows get 20 s.
        RunnerRun run = run_demo(c.scenario, work_dir(), healthy ? 60 : 20);
        EXPECT_FALSE(run.timed_out) << "the demo did not end";
        // The no_module scenario ends the demo with status 1, the healthy one with 0.
        EXPECT_EQ(run.exit_status, healthy ? 0 : 1) << run.err;
        EXPECT_EQ(files_in(OPERATOR_CAPTURE_DIR), operator_captures_)
            << "the demo changed " << OPERATOR_CAPTURE_DIR;
        EXPECT_NE(run.err.find(std::string("the demo's captures are in ") + DEMO_CAPTURE_DIR),
                  std::string::npos)
            << run.err;
        if (healthy) {
            EXPECT_EQ(run.out, healthy_output());
            std::vector<Bytes> frames = healthy_frames();
            // The frames are matched to capture_names() by position.
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_EQ(read_file(DEMO_CAPTURE_DIR + capture_names()[i]), frames[i]);
        }
        // A null check marks the row where the recording must be written: a regular file of mode
        // exactly 0600 that reads as a recording with at least one operation.
        if (c.still_there == nullptr) {
            EXPECT_EQ(lstat_mode(WIRE_CAPTURE), S_IFREG | 0600);
            Recording recording;
            std::string error;
            EXPECT_TRUE(read_recording(WIRE_CAPTURE, recording, error)) << error;
            EXPECT_FALSE(recording.operations.empty());
            EXPECT_NE(run.err.find("what crossed the wire, for Wireshark: " + WIRE_CAPTURE),
                      std::string::npos)
                << run.err;
        } else {
            c.still_there(work_dir());
            EXPECT_NE(run.err.find("no capture file of the wire: "), std::string::npos)
                << run.err;
        }
        // Reset after each row, so the next one and the operator's directory checks start from
        // 0700 with nothing at the name.
        chmod(DEMO_CAPTURE_DIR, 0700);
        unlink(WIRE_CAPTURE.c_str());
    }
}

}  // namespace
}  // namespace emulated_module
