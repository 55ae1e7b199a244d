/*
 * Reads a recorded-case folder into a RecordedCase and turns a case back into the text of its
 * "expected" file. read_recorded_case first requires exactly one recording in the folder, then
 * parses "expected" line by line. Each "== " heading picks the section that the following lines
 * fill. expected_file_text writes the sections in a fixed order, in the layout the reader parses.
 */
#include "recorded_case.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace emulated_module {

namespace {

bool ends_with(const std::string &text, const std::string &end)
{
    // The size check comes first so the subtraction cannot wrap: "a.pcap" (6) against ".pcapng"
    // (7) gives false at once.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool read_recorded_case(const std::string &dir, RecordedCase &found, std::string &error)
{
    // Resetting first keeps fields from an earlier use out of this read, whether it succeeds or
    // fails.
    found = RecordedCase{};
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr) {
        error = dir + ": not a folder";
        return false;
    }
    int recordings = 0;
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (ends_with(name, ".pcap") || ends_with(name, ".pcapng")) {
            found.recording = dir + "/" + name;
            ++recordings;
        }
    }
    closedir(folder);
    // Both zero and two or more recordings are refused; "." and ".." never match the suffixes.
    if (recordings != 1) {
        error = dir + ": " + std::to_string(recordings) +
                " recordings (*.pcap, *.pcapng); a case holds exactly one";
        return false;
    }

    std::ifstream expected(dir + "/expected", std::ios::binary);
    if (!expected) {
        error = dir + "/expected: missing";
        return false;
    }
    std::string section, line;
    int line_number = 0;
    while (std::getline(expected, line)) {
        ++line_number;
        // An rfind at position 0 is a prefix test.
        if (line.rfind("== ", 0) == 0) {
            section = line.substr(3);
            if (section != "stdout" && section != "captures" && section != "departures" &&
                section != "module") {
                error = dir + "/expected:" + std::to_string(line_number) + ": unknown heading " +
                        line;
                return false;
            }
            continue;
        }
        if (section == "stdout") {
            // Only stdout keeps empty lines, each given back its newline; the other sections skip
            // blank lines.
            found.stdout_text += line + "\n";
        } else if (section == "captures" && !line.empty()) {
            found.captures.push_back(line);
        } else if (section == "departures" && !line.empty()) {
            found.departures.push_back(line);
        } else if (section == "module" && !line.empty()) {
            if (std::sscanf(line.c_str(), "bus %u address %u", &found.bus, &found.address) != 2) {
                error = dir + "/expected:" + std::to_string(line_number) +
                        ": not \"bus B address A\": " + line;
                return false;
            }
            // A second module line overwrites the first.
            found.module_given = true;
        } else if (!line.empty()) {
            error = dir + "/expected:" + std::to_string(line_number) + ": text before a heading";
            return false;
        }
    }
    return true;
}

std::string expected_file_text(const RecordedCase &c)
{
    std::string text = "== stdout\n" + c.stdout_text + "== captures\n";
    for (const std::string &capture : c.captures)
        text += capture + "\n";
    text += "== departures\n";
    for (const std::string &departure : c.departures)
        text += departure + "\n";
    if (c.module_given)
        text += "== module\nbus " + std::to_string(c.bus) + " address " +
                std::to_string(c.address) + "\n";
    return text;
}

}  // namespace emulated_module
