#include "expected_run.h"

namespace emulated_module {

std::string stored_line(int capture)
{
    switch (capture) {
    case 0: return frame_line(1056, 1, 1, 0x0102);
    case 1: return frame_line(20056, 2, 1, 0x0A0D);
    case 2: return frame_line(56, 3, 1, 0x1A1A);
    default: return frame_line(50056, 4, 2, 0xBEEF);
    }
}

std::string no_frame_lines(const std::string &name, const char *read_error)
{
    std::string lines = read_error ? std::string("read: ") + read_error + "\n" : "";
    return lines + "no complete frame for captures/" + name + "\n";
}

std::string run_output(const std::string &bg1, const std::string &bg2, const std::string &bg3,
                       const std::string &hand1)
{
    return bg1 + bg2 + bg3 + OPERATOR_PROMPT_LINE + hand1 + "done\n";
}

std::string healthy_output()
{
    return run_output(stored_line(0), stored_line(1), stored_line(2), stored_line(3));
}

std::vector<std::string> opening_chat()
{
    return {"open", "set_configuration 2", "set_configuration 1", "claim_interface 0"};
}

std::vector<std::string> start_up_chat()
{
    std::vector<std::string> chat;
    for (uint32_t word : {CMD_6B, CMD_6C, CMD_6F})
        append(chat, command_chat(word));
    append(chat, command_chat(CMD_72, 8));
    append(chat, command_chat(CMD_73));
    return chat;
}

std::vector<std::string> healthy_frame_reads_chat()
{
    return {"IN 0x81 70000: ok 1056", "IN 0x81 70000: ok 20056", "IN 0x81 70000: ok 56",
            "IN 0x81 70000: ok 50056"};
}

std::vector<std::string> closing_chat()
{
    std::vector<std::string> chat = {"clear_halt 0x03", "clear_halt 0x82"};
    append(chat, command_chat(CMD_74));
    return chat;
}

std::vector<std::string> healthy_chat()
{
    std::vector<std::string> chat = opening_chat();
    append(chat, start_up_chat());
    append(chat, healthy_frame_reads_chat());
    append(chat, closing_chat());
    return chat;
}

}  // namespace emulated_module
