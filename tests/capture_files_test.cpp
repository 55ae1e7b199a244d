// The capture files hold a person's palm: they are private, written whole or
// not at all, and nothing planted in the capture folder can divert them.
#include "capture_run.h"
#include "scenarios.h"
#include "tool_harness.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {
namespace {

mode_t mode_of(const std::string &path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode;
}

class CaptureFiles : public ToolTest {
protected:
    void TearDown() override
    {
        if (mounted_)
            umount2(capture_dir().c_str(), MNT_DETACH);
        ToolTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(CaptureFiles, AreReadableByTheOwnerOnlyInAFolderOfTheirOwn)
{
    mode_t previous = umask(022);
    run_tool(healthy_module());
    umask(previous);
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(mode_of(capture_dir()), S_IFDIR | 0700);
    for (const std::string &name : capture_names())
        EXPECT_EQ(mode_of(capture_path(name)), S_IFREG | 0600) << name;
}

TEST_F(CaptureFiles, PlantedLinksAndFilesNeverReceiveAFrame)
{
    std::string outside = work_dir() + "/outside";
    Bytes outside_content = {'k', 'e', 'e', 'p'};
    mkdir(capture_dir().c_str(), 0700);
    {
        std::string path = outside;
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(outside_content.data(), 1, outside_content.size(), file);
        std::fclose(file);
    }
    // A link at the capture's own name, and things at the temporary names:
    // a link, which stays, and a regular file of the operator's own, which
    // in their private directory can only be a leftover of an earlier run
    // and goes before the frame is written (to a file of its own).
    ASSERT_EQ(symlink(outside.c_str(), capture_path("bg1.bin").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), capture_path("bg2.bin.tmp").c_str()), 0);
    Bytes planted = {'p', 'l', 'a', 'n', 't'};
    write_capture("bg3.bin.tmp", planted);

    run_tool(healthy_module());
    EXPECT_EQ(run_.exit_status, 0);
    std::vector<Bytes> frames = healthy_frames();
    EXPECT_EQ(read_file(outside), outside_content) << "written through a planted link";
    EXPECT_TRUE(S_ISREG(mode_of(capture_path("bg1.bin")))) << "the link is replaced by a file";
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(read_capture(capture_names()[i]), frames[i]) << capture_names()[i];
    EXPECT_TRUE(S_ISLNK(mode_of(capture_path("bg2.bin.tmp"))));
    EXPECT_EQ(capture_dir_entries(),
              (std::vector<std::string>{"bg1.bin", "bg2.bin", "bg2.bin.tmp", "bg3.bin",
                                        "hand1.bin"}));
}

TEST_F(CaptureFiles, ADirectoryInTheWayIsReportedAndLeftAlone)
{
    mkdir(capture_dir().c_str(), 0700);
    ASSERT_EQ(mkdir(capture_path("bg1.bin").c_str(), 0700), 0);
    run_tool(healthy_module());
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out.substr(0, run_.out.find('\n') + 1),
              "cannot replace captures/bg1.bin: Is a directory\n");
    EXPECT_EQ(run_.out.find("frame: total=1056"), std::string::npos);
    EXPECT_TRUE(S_ISDIR(mode_of(capture_path("bg1.bin"))));
    EXPECT_EQ(capture_dir_entries(),
              (std::vector<std::string>{"bg1.bin", "bg2.bin", "bg3.bin", "hand1.bin"}));
}

// A full disk while a frame is written: the earlier capture survives whole.
TEST_F(CaptureFiles, AFullDiskLeavesTheEarlierCaptureIntact)
{
    mkdir(capture_dir().c_str(), 0700);
    // 24 KiB: room for the old palm capture, bg1 and bg3, not for bg2 or the palm.
    if (geteuid() != 0 ||
        mount("tmpfs", capture_dir().c_str(), "tmpfs", 0, "size=24k,mode=0700") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
    Bytes old_palm(3000, 0x0D);
    write_capture("hand1.bin", old_palm);

    run_tool(healthy_module());
    EXPECT_EQ(run_.exit_status, 0);
    std::vector<Bytes> frames = healthy_frames();
    EXPECT_EQ(run_.out, run_output({stored_line(0),
                                    "cannot write captures/bg2.bin: No space left on device\n",
                                    stored_line(2),
                                    "cannot write captures/hand1.bin: No space left on device\n"}));
    EXPECT_EQ(read_capture("bg1.bin"), frames[0]);
    EXPECT_EQ(read_capture("bg3.bin"), frames[2]);
    EXPECT_EQ(read_capture("hand1.bin"), old_palm);
    EXPECT_EQ(capture_dir_entries(), (std::vector<std::string>{"bg1.bin", "bg3.bin", "hand1.bin"}));
}

// Each frame is synced to its temporary file, renamed into place, and then the
// directory is synced, so that a frame reported stored survives a power cut.
TEST_F(CaptureFiles, EachFrameIsSyncedRenamedAndThenItsDirectorySynced)
{
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0)
        GTEST_SKIP() << "needs strace to watch the tool's system calls";
    std::string trace_file = work_dir() + "/syscalls";
    std::string wrapper = work_dir() + "/traced_tool";
    {
        std::ofstream script(wrapper);
        // LeakSanitizer cannot run under ptrace: a sanitized tool checks
        // everything else here, and its leaks in the other tests.
        script << "#!/bin/sh\nASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec " << strace << " -f -y -qq -o " << trace_file
               << " -e trace=fsync,fdatasync,rename,renameat,renameat2 " << TOOL_UNDER_TEST << "\n";
    }
    chmod(wrapper.c_str(), 0755);
    run_tool(healthy_module(), {}, wrapper);
    ASSERT_EQ(run_.exit_status, 0) << run_.err;

    // What happened in the capture directory, in order, relative to it.
    std::string captures = capture_dir();
    std::regex sync_call(R"((?:fsync|fdatasync)\(\d+<([^>]*)>\))");
    std::regex rename_call(R"re(rename\w*\(\d+<([^>]*)>, "([^"]+)", \d+<([^>]*)>, "([^"]+)")re");
    std::vector<std::string> seen;
    std::ifstream trace(trace_file);
    std::smatch match;
    for (std::string line; std::getline(trace, line);) {
        if (std::regex_search(line, match, sync_call) && match[1].str().rfind(captures, 0) == 0)
            seen.push_back("sync " + match[1].str().substr(captures.size()));
        else if (std::regex_search(line, match, rename_call) && match[1] == captures &&
                 match[3] == captures)
            seen.push_back("rename " + match[2].str() + " " + match[4].str());
    }
    std::vector<std::string> expected;
    for (const std::string &name : capture_names())
        append(expected, {"sync /" + name + ".tmp", "rename " + name + ".tmp " + name, "sync "});
    EXPECT_EQ(seen, expected);
}

// A storing step that fails says what became of the frame.  Before the
// rename nothing is changed at the capture's name; after it the frame is
// stored, and a directory that will not sync is a warning, not a lost frame.
struct FailedStepCase {
    const char *name;
    const char *fails;  // the storing call that fails with EIO (storage_calls.c)
    int capture;        // the capture it hits; -1: every capture
    const char *says;   // the line it prints, %s for the capture's path
    bool stored;        // whether the new frame is at the capture's name after all
};

void PrintTo(const FailedStepCase &c, std::ostream *os) { *os << c.name; }

class FailedStep : public CaptureFiles, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStep, SaysWhatBecameOfTheFrame)
{
    const FailedStepCase &c = GetParam();
    mkdir(capture_dir().c_str(), 0700);
    std::vector<Bytes> earlier;
    for (size_t i = 0; i < capture_names().size(); ++i) {
        earlier.push_back(Bytes(500 + i, static_cast<uint8_t>(0xE0 + i)));
        write_capture(capture_names()[i], earlier.back());
    }
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(capture_dir().c_str(), resolved), nullptr);
    run_tool(healthy_module(),
             {std::string("STORAGE_CALLS_DIR=") + resolved,
              std::string("STORAGE_CALLS_FAIL=") + c.fails},
             with_storage_calls(TOOL_UNDER_TEST, work_dir()));
    EXPECT_EQ(run_.exit_status, 0);

    std::vector<Bytes> frames = healthy_frames();
    std::vector<std::string> lines;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string name = capture_names()[i];
        bool hit = c.capture < 0 || static_cast<size_t>(c.capture) == i;
        char said[512];
        std::snprintf(said, sizeof said, c.says, ("captures/" + name).c_str());
        lines.push_back(hit ? said + (c.stored ? stored_line(i) : "") : stored_line(i));
        EXPECT_EQ(read_capture(name), hit && !c.stored ? earlier[i] : frames[i]) << name;
    }
    EXPECT_EQ(run_.out, run_output(lines));
    EXPECT_EQ(capture_dir_entries(),
              (std::vector<std::string>{"bg1.bin", "bg2.bin", "bg3.bin", "hand1.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Store, FailedStep,
    ::testing::ValuesIn(std::vector<FailedStepCase>{
        {"directory_sync_after_each_rename", "fsync .", -1,
         "stored %s, but could not sync its directory: Input/output error; it may not survive "
         "a power cut\n",
         true},
        {"sync_of_the_second_frame", "fsync bg2.bin.tmp", 1,
         "cannot write %s: Input/output error\n", false},
        {"rename_of_the_palm_frame", "rename hand1.bin.tmp", 3,
         "cannot replace %s: Input/output error\n", false},
    }),
    [](const auto &info) { return std::string(info.param.name); });

// --- whose capture directory, and whose links on the way to it ---

// Set when the tool under test judges a link by fstatat and reads it by
// name, as where links cannot be opened themselves (no O_PATH).
#ifndef TOOL_READS_LINKS_BY_NAME
#define TOOL_READS_LINKS_BY_NAME 0
#endif

// Uids that no account on a test machine has: "another user", and an
// operator who is not root.
constexpr uid_t OTHER_USER = 4242;
constexpr uid_t PLAIN_OPERATOR = 4300;

void make_dir(const std::string &path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

void make_link(const std::string &path, const char *target, uid_t owner = 0)
{
    ASSERT_EQ(symlink(target, path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

struct TrustCase {
    const char *name;
    bool nested;      // the tool built with "site/captures/" instead of "captures/"
    std::function<void(const std::string &work)> plant;
    const char *holder;   // the directory the captures land in, or would have
    const char *refusal;  // the line each capture prints; null: the captures are stored
    uid_t operator_uid = 0;  // who runs the tool
    // While the tool reads the link "captures", another user's link to this
    // stands at that name; the judged link is back once the read returns.
    const char *swapped_in = nullptr;
};

// Every path below `root`, relative to it, links not followed.
void list_tree(const std::string &root, const std::string &below, std::set<std::string> &paths)
{
    DIR *dir = opendir((root + "/" + below).c_str());
    if (dir == nullptr)
        return;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = below.empty() ? name : below + "/" + name;
        paths.insert(path);
        if (S_ISDIR(mode_of(root + "/" + path)))
            list_tree(root, path, paths);
    }
    closedir(dir);
}

std::set<std::string> tree(const std::string &root)
{
    std::set<std::string> paths;
    list_tree(root, "", paths);
    return paths;
}

// A script that runs the tool as `uid`, with the umask `mask` when one is
// given.  The emulated bus was made by root for root, so it is opened up to
// that user first; the umask is the tool's alone.
std::string tool_run_as(uid_t uid, const std::string &program, const std::string &dir,
                        const char *mask = nullptr)
{
    std::string script = dir + "/run_as_" + std::to_string(uid);
    std::ofstream(script) << "#!/bin/sh\nchmod -R a+rwX \"$UMOCKDEV_DIR\" && "
                          << (mask != nullptr ? std::string("umask ") + mask + " && " : "")
                          << "exec setpriv --reuid=" << uid << " --regid=" << uid
                          << " --clear-groups " << program << "\n";
    chmod(script.c_str(), 0755);
    return script;
}

void PrintTo(const TrustCase &c, std::ostream *os) { *os << c.name; }

class CaptureDirTrust : public CaptureFiles, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(CaptureDirTrust, OnlyTheOperatorsOwnPrivateDirectoryGetsTheFrames)
{
    const TrustCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "making files of another user needs root";
    c.plant(work_dir());
    if (HasFatalFailure())
        return;
    std::string holder = work_dir() + "/" + c.holder;
    // An earlier capture where the frames would go; it must survive a refusal.
    // (Where the directory is still to be made, there is none.)
    Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    struct stat before {};
    bool holder_existed = stat(holder.c_str(), &before) == 0;
    if (holder_existed) {
        std::ofstream file(holder + "/bg1.bin", std::ios::binary);
        file.write(reinterpret_cast<const char *>(earlier.data()), earlier.size());
    }

    std::string tool = c.nested ? NESTED_TOOL_UNDER_TEST : TOOL_UNDER_TEST;
    std::vector<std::string> settings;
    if (c.operator_uid != 0)
        tool = tool_run_as(c.operator_uid, tool, work_dir());
    if (c.swapped_in != nullptr) {
        tool = with_storage_calls(tool, work_dir());
        settings = {"STORAGE_CALLS_SWAP_LINK=" + capture_dir(),
                    std::string("STORAGE_CALLS_SWAP_TARGET=") + c.swapped_in,
                    "STORAGE_CALLS_SWAP_OWNER=" + std::to_string(OTHER_USER)};
    }
    std::set<std::string> paths_before = tree(work_dir());
    run_tool(healthy_module(), settings, tool);
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.err, "");
    std::vector<std::string> held;
    for (const char *name : {"bg1.bin", "bg2.bin", "bg3.bin", "hand1.bin", "bg1.bin.tmp"})
        if (access((holder + "/" + name).c_str(), F_OK) == 0)
            held.push_back(name);
    std::vector<Bytes> frames = healthy_frames();
    // Nothing anywhere but the captures where they belong.
    std::set<std::string> paths_expected = paths_before;
    if (c.refusal == nullptr) {
        paths_expected.insert(c.holder);
        for (const std::string &name : capture_names())
            paths_expected.insert(std::string(c.holder) + "/" + name);
    }
    EXPECT_EQ(tree(work_dir()), paths_expected);
    if (c.refusal != nullptr) {
        std::string refused = std::string(c.refusal) + "\n";
        EXPECT_EQ(run_.out, run_output(std::vector<std::string>(capture_names().size(), refused)));
        EXPECT_EQ(held, holder_existed ? std::vector<std::string>{"bg1.bin"}
                                       : std::vector<std::string>{})
            << "a frame was written through";
        if (holder_existed) {
            EXPECT_EQ(read_file(holder + "/bg1.bin"), earlier);
        }
    } else {
        EXPECT_EQ(run_.out, healthy_output());
        EXPECT_EQ(held, (std::vector<std::string>{"bg1.bin", "bg2.bin", "bg3.bin", "hand1.bin"}));
        for (size_t i = 0; i < frames.size(); ++i) {
            std::string path = holder + "/" + capture_names()[i];
            EXPECT_EQ(read_file(path), frames[i]) << capture_names()[i];
            struct stat file {};
            EXPECT_EQ(stat(path.c_str(), &file) == 0 ? file.st_uid : ~0u, c.operator_uid)
                << capture_names()[i] << " is not the operator's";
        }
    }
    if (!holder_existed)
        return;
    struct stat after {};
    ASSERT_EQ(stat(holder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the tool changed an existing directory";
    EXPECT_EQ(after.st_uid, before.st_uid) << "the tool changed an existing directory";
}

std::vector<TrustCase> trust_cases()
{
    const char *fix = "; remove it or build with another CAPTURE_DIR";
    auto refusal = [fix](const std::string &dir, const std::string &why) {
        static std::vector<std::string> kept;  // the table holds plain pointers
        kept.push_back("cannot use capture directory " + dir + ": " + why + fix);
        return kept.back().c_str();
    };
    auto on_the_way = [](const std::string &why, bool or_chmod = false) {
        static std::vector<std::string> kept;
        kept.push_back("cannot use capture directory site/captures/: " + why +
                       (or_chmod ? " or" : ";") + " build with another CAPTURE_DIR");
        return kept.back().c_str();
    };
    auto writable = [](const char *mode) {
        static std::vector<std::string> kept;
        kept.push_back(std::string("cannot use capture directory captures/: writable by group or "
                                   "others (mode ") + mode + "); run chmod go-w captures/ or "
                                   "build with another CAPTURE_DIR");
        return kept.back().c_str();
    };
    return {
        {"another_users_directory", false,
         [](const std::string &w) { make_dir(w + "/captures", 0700, OTHER_USER); }, "captures",
         refusal("captures/", "owned by uid 4242, not by you")},
        {"group_writable_directory", false,
         [](const std::string &w) { make_dir(w + "/captures", 0770); }, "captures",
         writable("0770")},
        {"world_writable_sticky_directory", false,
         [](const std::string &w) { make_dir(w + "/captures", 01777); }, "captures",
         writable("1777")},
        {"own_directory_with_mode_0755", false,
         [](const std::string &w) { make_dir(w + "/captures", 0755); }, "captures", nullptr},
        {"link_planted_by_another_user", false,
         [](const std::string &w) {
             make_dir(w + "/elsewhere", 0700);
             make_link(w + "/captures", "elsewhere", OTHER_USER);
         },
         "elsewhere", refusal("captures/", "captures is a symbolic link owned by uid 4242")},
        {"link_made_by_the_operator", false,
         [](const std::string &w) {
             make_dir(w + "/elsewhere", 0700);
             make_link(w + "/captures", "elsewhere");
         },
         "elsewhere", nullptr},
        {"link_of_another_user_in_the_middle", true,
         [](const std::string &w) {
             make_dir(w + "/disk", 0755);
             make_dir(w + "/disk/captures", 0700);
             make_link(w + "/site", "disk", OTHER_USER);
         },
         "disk/captures", refusal("site/captures/", "site is a symbolic link owned by uid 4242")},
        {"operators_link_in_the_middle", true,
         [](const std::string &w) {
             make_dir(w + "/disk", 0755);
             make_dir(w + "/disk/captures", 0700);
             make_link(w + "/site", (w + "/disk").c_str());
         },
         "disk/captures", nullptr},
        {"operators_link_leading_to_a_planted_link", false,
         [](const std::string &w) {
             make_dir(w + "/shared", 01777);
             make_dir(w + "/private", 0700);
             make_link(w + "/shared/captures", "../private", OTHER_USER);
             make_link(w + "/captures", "shared/captures");
         },
         "private",
         refusal("captures/", "shared/captures is a symbolic link owned by uid 4242")},
        // An operator who is not root trusts their own links and root's.
        {"plain_operators_own_link", false,
         [](const std::string &w) {
             make_dir(w + "/home", 0700, PLAIN_OPERATOR);
             make_link(w + "/captures", "home", PLAIN_OPERATOR);
         },
         "home", nullptr, PLAIN_OPERATOR},
        {"roots_link_for_a_plain_operator", false,
         [](const std::string &w) {
             make_dir(w + "/home", 0700, PLAIN_OPERATOR);
             make_link(w + "/captures", "home");
         },
         "home", nullptr, PLAIN_OPERATOR},
        {"roots_directory_for_a_plain_operator", false,
         [](const std::string &w) { make_dir(w + "/captures", 0755); }, "captures",
         refusal("captures/", "owned by uid 0, not by you"), PLAIN_OPERATOR},
        // Directories on the way: whoever may rename what is in one could
        // move the captures away between runs and put an earlier run's back.
        {"another_users_writable_directory_on_the_way", true,
         [](const std::string &w) { make_dir(w + "/site", 0777, OTHER_USER); }, "site/captures",
         on_the_way("site/ is owned by uid 4242, not by you or root")},
        {"another_users_sticky_directory_on_the_way", true,
         [](const std::string &w) { make_dir(w + "/site", 01777, OTHER_USER); },
         "site/captures", on_the_way("site/ is owned by uid 4242, not by you or root")},
        {"group_writable_directory_on_the_way", true,
         [](const std::string &w) {
             make_dir(w + "/site", 0775);
             make_dir(w + "/site/captures", 0700);
         },
         "site/captures",
         on_the_way("site/ is writable by group or others (mode 0775) and not sticky; run "
                    "chmod go-w site/", true)},
        {"roots_sticky_directory_on_the_way", true,
         [](const std::string &w) { make_dir(w + "/site", 01777); }, "site/captures", nullptr},
        {"roots_sticky_directory_on_the_way_for_a_plain_operator", true,
         [](const std::string &w) { make_dir(w + "/site", 01777); }, "site/captures", nullptr,
         PLAIN_OPERATOR},
        // The operator's link, swapped for another user's at the moment it is
        // read, would lead to an earlier run's directory.  A tool that reads
        // the link through the handle it judged it by never sees the swap.
        // One that reads it by name follows whatever stands there then; that
        // is sound only because the swap takes a right over the link's
        // directory, which the walk grants no one but the operator and root.
        // Here it is root that swaps (the tool's own process, through
        // storage_calls.c), so such a tool stores in earlier_run.
        {"link_swapped_as_it_is_read", false,
         [](const std::string &w) {
             make_dir(w + "/elsewhere", 0700);
             make_dir(w + "/earlier_run", 0700);
             make_link(w + "/captures", "elsewhere");
         },
         TOOL_READS_LINKS_BY_NAME ? "earlier_run" : "elsewhere", nullptr, 0, "earlier_run"},
    };
}

INSTANTIATE_TEST_SUITE_P(Owner, CaptureDirTrust, ::testing::ValuesIn(trust_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A directory the tool makes is the operator's to use whatever their umask:
// one that takes the owner's read or search right away would leave a
// directory the operator cannot open, on this run and every later one.  Only
// an ordinary account shows it: root opens a 0300 directory anyway.
class MadeDirectory : public CaptureFiles, public ::testing::WithParamInterface<const char *> {};

TEST_P(MadeDirectory, IsPrivateAndUsableWhateverTheUmask)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running the tool as an ordinary account needs root";
    make_dir(work_dir() + "/site", 0755, PLAIN_OPERATOR);
    if (HasFatalFailure())
        return;
    std::string captures = work_dir() + "/site/captures";
    run_tool(healthy_module(), {},
             tool_run_as(PLAIN_OPERATOR, NESTED_TOOL_UNDER_TEST, work_dir(), GetParam()));
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, healthy_output());
    EXPECT_EQ(mode_of(captures), S_IFDIR | 0700);
    std::vector<Bytes> frames = healthy_frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string path = captures + "/" + capture_names()[i];
        EXPECT_EQ(read_file(path), frames[i]) << path;
        EXPECT_EQ(mode_of(path), S_IFREG | 0600) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Umask, MadeDirectory, ::testing::Values("0477", "0777"),
                         [](const auto &info) { return std::string("umask_") + info.param; });

}  // namespace
}  // namespace emulated_module
