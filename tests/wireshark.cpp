#include "wireshark.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace emulated_module {

namespace {

constexpr char TSHARK[] = "/usr/bin/tshark";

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
    return command_output(std::string("nice -n 19 ") + TSHARK + " " + arguments + " 2>/dev/null",
                          status);
}

}  // namespace emulated_module
