/*
 * Keeps a per-process scratch tree at /dev/shm/usb_grab4_fuzz.PID with a captures subdirectory.
 * Every path is rebuilt from getpid(), so the functions share no state beyond the file system.
 * make_scratch_base_dir must succeed before captures can be stored. empty_capture_dir and
 * remove_scratch_tree clear the tree, and remove_stale_scratch_trees deletes trees whose PID no
 * longer names a live process.
 */
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_grab {

namespace {

constexpr char SCRATCH_PREFIX[] = "usb_grab4_fuzz.";

std::string base_dir_of(long pid)
{
    return std::string("/dev/shm/") + SCRATCH_PREFIX + std::to_string(pid);
}

// Removes base/captures/*, base/captures and base, as far as it can.
void remove_tree(const std::string &base)
{
    std::string captures = base + "/captures";
    if (DIR *dir = opendir(captures.c_str())) {
        while (dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink((captures + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(captures.c_str());
    rmdir(base.c_str());
}

}  // namespace

std::string scratch_base_dir()
{
    return base_dir_of(static_cast<long>(getpid()));
}

std::string scratch_capture_dir()
{
    return scratch_base_dir() + "/captures";
}

bool make_scratch_base_dir()
{
    // EEXIST counts as success, so repeated calls succeed; errno is read only after mkdir has
    // failed.
    return mkdir(scratch_base_dir().c_str(), 0700) == 0 || errno == EEXIST;
}

void remove_scratch_tree()
{
    remove_tree(scratch_base_dir());
}

void remove_stale_scratch_trees()
{
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr)
        return;
    while (dirent *entry = readdir(dir)) {
        // sizeof minus one leaves out the terminating NUL, so only the prefix's characters are
        // compared.
        if (std::strncmp(entry->d_name, SCRATCH_PREFIX, sizeof SCRATCH_PREFIX - 1) != 0)
            continue;
        char *end = nullptr;
        long pid = std::strtol(entry->d_name + sizeof SCRATCH_PREFIX - 1, &end, 10);
        // A name with no digits parses as 0, and one with trailing characters leaves end on them;
        // both are skipped, as is this process's own tree.
        if (pid <= 0 || *end != '\0' || pid == static_cast<long>(getpid()))
            continue;
        // Signal 0 only probes; ESRCH means no such process, while EPERM means it exists under
        // another user, so that tree is kept.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            remove_tree(base_dir_of(pid));
    }
    closedir(dir);
}

bool empty_capture_dir(std::string &failed)
{
    std::string captures = scratch_capture_dir();
    std::vector<std::string> names;
    if (!capture_dir_entries(names)) {
        failed = captures;
        // A missing directory (ENOENT) counts as already empty; other failures return false.
        return errno == ENOENT;
    }
    for (const std::string &name : names) {
        failed = captures + "/" + name;
        if (unlink(failed.c_str()) != 0)
            return false;
    }
    failed = captures;
    return rmdir(captures.c_str()) == 0;
}

bool capture_dir_entries(std::vector<std::string> &names)
{
    names.clear();
    DIR *dir = opendir(scratch_capture_dir().c_str());
    if (dir == nullptr)
        return false;
    while (dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return true;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool read_whole_file(const std::string &path, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    for (;;) {
        size_t had = bytes.size();
        // Grows by 64 KiB, reads into the new tail, then shrinks to what actually arrived.
        bytes.resize(had + 65536);
        ssize_t n = read(fd, bytes.data() + had, 65536);
        bytes.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may overwrite errno, so the read's errno is restored; true only at end of
            // file.
            int error = errno;
            close(fd);
            errno = error;
            return n == 0;
        }
    }
}

}  // namespace fuzz_grab
