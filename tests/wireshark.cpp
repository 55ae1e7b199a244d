#include "wireshark.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace emulated_module {

namespace {

constexpr char TSHARK[] = "/usr/bin/tshark";

// An empty folder for tshark's HOME and plugin folders, made once.
const std::string &empty_dir()
{
    static const std::string dir = [] {
        char path[] = "/tmp/grab4-tshark-home-XXXXXX";
        if (mkdtemp(path) == nullptr)
            return std::string("/nonexistent");
        std::string made = path;
        static std::string to_remove = made;
        std::atexit([] { rmdir(to_remove.c_str()); });
        return made;
    }();
    return dir;
}

// The folder `tshark -G folders` names for `what` ("Global Lua Plugins").
std::string tshark_folder(const std::string &what)
{
    int status = 0;
    std::istringstream lines(
        command_output(std::string(TSHARK) + " -G folders 2>/dev/null", status));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(what + ":", 0) != 0)
            continue;
        size_t start = line.find_first_not_of(" \t", what.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

// The command that starts tshark in the private setting.
const std::string &private_tshark()
{
    static const std::string command = [] {
        std::string home = "env HOME=" + empty_dir();
        std::string plain = home + " WIRESHARK_PLUGIN_DIR=" + empty_dir() + " nice -n 19 " + TSHARK;
        if (geteuid() != 0)
            return plain;  // tshark follows WIRESHARK_PLUGIN_DIR only when not run as root
        std::string global = tshark_folder("Global Lua Plugins");
        int status = 0;
        command_output("unshare --mount --propagation private true 2>/dev/null", status);
        if (global.empty() || status != 0)
            return plain;  // tshark_not_private() says what is still loaded
        return "unshare --mount --propagation private sh -c "
               "'mount -t tmpfs -o size=1m,mode=0755 tmpfs \"$0\" && exec \"$@\"' '" +
               global + "' " + home + " nice -n 19 " + TSHARK;
    }();
    return command;
}

}  // namespace

std::string tshark_missing()
{
    if (access(TSHARK, X_OK) == 0)
        return "";
    return std::string("needs ") + TSHARK + " (Debian: tshark) to read recordings as Wireshark";
}

std::string command_output(const std::string &command, int &status)
{
    std::string output;
    status = -1;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string run_tshark(const std::string &arguments, int &status)
{
    return command_output(private_tshark() + " " + arguments + " 2>/dev/null", status);
}

std::string run_tshark_with_errors(const std::string &arguments, int &status)
{
    return command_output(private_tshark() + " " + arguments + " 2>&1", status);
}

std::string tshark_not_private()
{
    int status = 0;
    std::string plugins = run_tshark("-G plugins", status);
    std::string loaded;
    std::istringstream lines(plugins);
    for (std::string line; std::getline(lines, line);)
        if (line.find("lua script") != std::string::npos)
            loaded += "\n  " + line;
    if (status != 0)
        return "tshark -G plugins failed";
    return loaded.empty() ? "" : "tshark loads installed Lua plugins:" + loaded;
}

}  // namespace emulated_module
