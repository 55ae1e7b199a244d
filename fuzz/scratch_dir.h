// The directory fuzz_grab's grabs store their captures in,
// /dev/shm/usb_grab4_fuzz.PID/captures/: made empty for every input, and
// removed when the process ends or fails a check.  Trees that processes which
// are gone left behind (killed by a sanitizer, say) are removed at start-up.
#ifndef USB_GRAB4_FUZZ_SCRATCH_DIR_H
#define USB_GRAB4_FUZZ_SCRATCH_DIR_H

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_grab {

// /dev/shm/usb_grab4_fuzz.PID, and the captures directory below it.
std::string scratch_base_dir();
std::string scratch_capture_dir();
// Makes the base directory; false with errno set when it cannot.
bool make_scratch_base_dir();
// Removes the captures directory, the base directory and what the base
// directories of processes that are gone hold, as far as it can.
void remove_scratch_tree();
void remove_stale_scratch_trees();
// Removes the captures directory and every file in it; false with `failed`
// naming what could not be removed, and errno set.
bool empty_capture_dir(std::string &failed);
// The names in the captures directory; false with errno set when it cannot
// be read (ENOENT: it does not exist).
bool capture_dir_entries(std::vector<std::string> &names);
// Whether `path` names anything, and the whole content of a file.
bool path_exists(const std::string &path);
bool read_whole_file(const std::string &path, std::vector<uint8_t> &bytes);

}  // namespace fuzz_grab

#endif
