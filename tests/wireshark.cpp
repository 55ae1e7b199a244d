/*
 * Runs tshark through the shell for the tests, kept away from any Lua plugins installed on the
 * machine. private_tshark builds the command prefix: as root, when the global plugins folder is
 * known and unshare works, tshark starts in a private mount namespace with that folder covered by
 * an empty tmpfs; otherwise WIRESHARK_PLUGIN_DIR names an empty folder. HOME is always an empty
 * folder too, except in run_tshark_with_plugin, which gives a temporary HOME holding one linked
 * Lua file. command_output runs every command and reports its exit status.
 */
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
    // Made on first use; if mkdtemp fails, a path that does not exist is used, which gives tshark
    // no folder to load from.
    static const std::string dir = [] {
        char path[] = "/tmp/grab4-tshark-home-XXXXXX";
        if (mkdtemp(path) == nullptr)
            return std::string("/nonexistent");
        std::string made = path;
        // The atexit handler cannot capture anything, so the path is kept in a static that it can
        // reach.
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
        // rfind from 0 is a prefix test: a line "Global Lua Plugins:  X" yields X once the spaces
        // and tabs are skipped.
        if (line.rfind(what + ":", 0) != 0)
            continue;
        size_t start = line.find_first_not_of(" \t", what.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

// The command that starts tshark in the private setting, with `home` for
// its HOME.
std::string private_tshark(const std::string &home = empty_dir())
{
    // Worked out once per process: the root check, the folder lookup and the unshare trial.
    static const std::string global_hidden = [] {
        if (geteuid() != 0)
            return std::string();
        std::string global = tshark_folder("Global Lua Plugins");
        int status = 0;
        // A trial run of unshare with `true` shows whether a private mount namespace can be made
        // here before the real command relies on one.
        command_output("unshare --mount --propagation private true 2>/dev/null", status);
        if (global.empty() || status != 0)
            return std::string();  // tshark_not_private() says what is still loaded
        // The folder becomes $0 and the tshark command $@: mount covers the folder with an empty 1
        // MB tmpfs, then exec replaces the shell, so tshark's exit status is the one returned.
        return "unshare --mount --propagation private sh -c "
               "'mount -t tmpfs -o size=1m,mode=0755 tmpfs \"$0\" && exec \"$@\"' '" +
               global + "' ";
    }();
    std::string tshark = "env HOME=" + home + " nice -n 19 " + TSHARK;
    if (!global_hidden.empty())
        return global_hidden + tshark;
    // tshark follows WIRESHARK_PLUGIN_DIR only when not run as root.
    return "env WIRESHARK_PLUGIN_DIR=" + empty_dir() + " " + tshark;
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
    // A command ended by a signal gives -1 instead of an exit code.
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

std::string run_tshark_with_plugin(const std::string &lua_file, const std::string &arguments,
                                   int &status)
{
    char home[] = "/tmp/grab4-tshark-plugin-XXXXXX";
    status = -1;
    if (mkdtemp(home) == nullptr)
        return "";
    std::string folder = std::string(home) + "/.local/lib/wireshark/plugins";
    // Only the base name is kept for the link; a path with no '/' gives npos + 1 = 0, the whole
    // string.
    std::string name = lua_file.substr(lua_file.find_last_of('/') + 1);
    int made = 0;
    command_output("mkdir -p '" + folder + "' && ln -s '" + lua_file + "' '" + folder + "/" +
                       name + "'",
                   made);
    std::string output;
    // tshark runs only if the folder and link were made; otherwise status stays -1 and the output
    // stays empty.
    if (made == 0)
        output = command_output(private_tshark(home) + " " + arguments + " 2>&1", status);
    // The temporary HOME is removed whatever tshark did; `made` is reused only as a throwaway
    // status.
    command_output(std::string("rm -rf '") + home + "'", made);
    return output;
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
    // A failed listing is reported even when some plugin lines were collected.
    if (status != 0)
        return "tshark -G plugins failed";
    return loaded.empty() ? "" : "tshark loads installed Lua plugins:" + loaded;
}

Rows tshark_fields(const std::string &arguments, const std::vector<std::string> &fields,
                   int &status)
{
    // Fields {a, b} give "-T fields -E separator=, -e a -e b".
    std::string command = arguments + " -T fields -E separator=,";
    for (const std::string &field : fields)
        command += " -e " + field;
    std::string output = run_tshark(command, status);
    Rows rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream values(line);
        for (std::string value; std::getline(values, value, ',');)
            row.push_back(value);
        // Pads short rows with "" and cuts long ones: "x," read with two fields gives {x}, since
        // getline finds no value after the last comma, and then {x, ""}.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

unsigned long field_number(const std::string &value)
{
    // Base 16 for a 0x prefix, which stoul accepts; "0x81" gives 129 and "1056" gives 1056. An
    // empty or non-numeric value throws.
    return std::stoul(value, nullptr, value.rfind("0x", 0) == 0 ? 16 : 10);
}

}  // namespace emulated_module
