/* Preloaded into the tool under test: its calls that store into the capture
 * directory, for the tests that kill it mid-store or make a step fail, and a
 * link swapped at the moment the tool reads it.
 *
 * A storing call is a create (openat with O_CREAT), write, fsync, renameat or
 * unlinkat whose file or directory lies in STORAGE_CALLS_DIR (an absolute
 * path, links resolved).  Each is one line, "<call> <name>", where the name
 * is relative to that directory ("." for the directory itself):
 *
 *   STORAGE_CALLS_LOG=file      appends every storing call's line to file
 *   STORAGE_CALLS_KILL_AT=n     SIGKILL just before the n-th storing call
 *                               (1 for the first), which never happens
 *   STORAGE_CALLS_FAIL_REMOVE=1 every unlinkat there fails with EPERM
 *   STORAGE_CALLS_FAIL=line     every storing call whose line is `line`
 *                               ("fsync ." for the directory's sync) fails
 *                               with EIO instead of being made
 *
 * And, for a check of a link followed by its reading:
 *
 *   STORAGE_CALLS_SWAP_LINK=path, STORAGE_CALLS_SWAP_TARGET=target,
 *   STORAGE_CALLS_SWAP_OWNER=uid
 *       while the tool reads the link `path` (readlinkat of its name, or of
 *       "" through a handle), a link to `target` owned by uid stands at that
 *       name; the link that was there is back once the read returns. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Where descriptor `fd` (AT_FDCWD: the working directory) leads. */
static int fd_path(int fd, char *path, size_t size)
{
    char link[64];
    if (fd == AT_FDCWD)
        snprintf(link, sizeof link, "/proc/self/cwd");
    else
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    if (n < 0)
        return 0;
    path[n] = '\0';
    return 1;
}

/* `path` relative to the capture directory into `name`; 0 when it is not in it. */
static int in_capture_dir(const char *path, char *name, size_t size)
{
    const char *dir = getenv("STORAGE_CALLS_DIR");
    if (dir == NULL)
        return 0;
    size_t length = strlen(dir);
    if (strcmp(path, dir) == 0) {
        snprintf(name, size, ".");
        return 1;
    }
    if (strncmp(path, dir, length) != 0 || path[length] != '/')
        return 0;
    snprintf(name, size, "%s", path + length + 1);
    return 1;
}

/* The name of `entry` below the directory `dir_fd`, when that is the capture directory. */
static int entry_in_capture_dir(int dir_fd, const char *entry, char *name, size_t size)
{
    char dir[PATH_MAX], here[16];
    if (!fd_path(dir_fd, dir, sizeof dir) || !in_capture_dir(dir, here, sizeof here) ||
        strcmp(here, ".") != 0)
        return 0;
    snprintf(name, size, "%s", entry);
    return 1;
}

/* Logs one storing call, and dies instead of making it at the chosen one.
 * Returns 1 when the call is to fail instead (errno is then set). */
static int storing_call(const char *call, const char *name)
{
    static int count;
    ++count;
    const char *log = getenv("STORAGE_CALLS_LOG");
    if (log != NULL) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dprintf(fd, "%s %s\n", call, name);
            close(fd);
        }
    }
    const char *kill_at = getenv("STORAGE_CALLS_KILL_AT");
    if (kill_at != NULL && atoi(kill_at) == count)
        kill(getpid(), SIGKILL);
    const char *fail = getenv("STORAGE_CALLS_FAIL");
    const char *space = fail != NULL ? strchr(fail, ' ') : NULL;
    if (space != NULL && strncmp(fail, call, (size_t)(space - fail)) == 0 &&
        call[space - fail] == '\0' && strcmp(space + 1, name) == 0) {
        errno = EIO;
        return 1;
    }
    return 0;
}

static mode_t mode_argument(int flags, va_list args)
{
    if (flags & (O_CREAT | O_TMPFILE))
        return (mode_t)va_arg(args, int);
    return 0;
}

#define STORING_OPENAT(symbol)                                                   \
    int symbol(int dir_fd, const char *path, int flags, ...)                     \
    {                                                                            \
        va_list args;                                                            \
        va_start(args, flags);                                                   \
        mode_t mode = mode_argument(flags, args);                                \
        va_end(args);                                                            \
        char name[PATH_MAX];                                                     \
        if ((flags & O_CREAT) && entry_in_capture_dir(dir_fd, path, name, sizeof name) && \
            storing_call("create", name))                                        \
            return -1;                                                           \
        int (*next)(int, const char *, int, ...) = dlsym(RTLD_NEXT, #symbol);    \
        return next(dir_fd, path, flags, mode);                                  \
    }

STORING_OPENAT(openat)
STORING_OPENAT(openat64)

ssize_t write(int fd, const void *bytes, size_t size)
{
    char path[PATH_MAX], name[PATH_MAX];
    if (fd > STDERR_FILENO && fd_path(fd, path, sizeof path) &&
        in_capture_dir(path, name, sizeof name) && storing_call("write", name))
        return -1;
    ssize_t (*next)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
    return next(fd, bytes, size);
}

int fsync(int fd)
{
    char path[PATH_MAX], name[PATH_MAX];
    if (fd_path(fd, path, sizeof path) && in_capture_dir(path, name, sizeof name) &&
        storing_call("fsync", name))
        return -1;
    int (*next)(int) = dlsym(RTLD_NEXT, "fsync");
    return next(fd);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    char name[PATH_MAX];
    if (entry_in_capture_dir(from_dir, from, name, sizeof name) && storing_call("rename", name))
        return -1;
    int (*next)(int, const char *, int, const char *) = dlsym(RTLD_NEXT, "renameat");
    return next(from_dir, from, to_dir, to);
}

int unlinkat(int dir_fd, const char *path, int flags)
{
    char name[PATH_MAX];
    if (entry_in_capture_dir(dir_fd, path, name, sizeof name)) {
        if (storing_call("unlink", name))
            return -1;
        const char *fail = getenv("STORAGE_CALLS_FAIL_REMOVE");
        if (fail != NULL && strcmp(fail, "1") == 0) {
            errno = EPERM;
            return -1;
        }
    }
    int (*next)(int, const char *, int) = dlsym(RTLD_NEXT, "unlinkat");
    return next(dir_fd, path, flags);
}

ssize_t readlinkat(int dir_fd, const char *path, char *target, size_t size)
{
    ssize_t (*next)(int, const char *, char *, size_t) = dlsym(RTLD_NEXT, "readlinkat");
    const char *link = getenv("STORAGE_CALLS_SWAP_LINK");
    const char *swapped_in = getenv("STORAGE_CALLS_SWAP_TARGET");
    const char *owner = getenv("STORAGE_CALLS_SWAP_OWNER");
    const char *base = link ? strrchr(link, '/') : NULL;
    if (base == NULL || swapped_in == NULL || owner == NULL ||
        (path[0] != '\0' && strcmp(path, base + 1) != 0))
        return next(dir_fd, path, target, size);

    char judged[PATH_MAX], planted[PATH_MAX];
    snprintf(judged, sizeof judged, "%s.judged", link);
    snprintf(planted, sizeof planted, "%s.planted", link);
    uid_t uid = (uid_t)atoi(owner);
    int swapped = rename(link, judged) == 0;
    if (swapped && (symlink(swapped_in, planted) != 0 || lchown(planted, uid, uid) != 0 ||
                    rename(planted, link) != 0)) {
        unlink(planted);
        dprintf(STDERR_FILENO, "storage_calls: cannot plant a link at %s\n", link);
    }
    ssize_t n = next(dir_fd, path, target, size);
    int read_error = errno;
    if (swapped)
        rename(judged, link);
    errno = read_error;
    return n;
}
