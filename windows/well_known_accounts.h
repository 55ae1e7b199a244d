// Rights as a folder's Security tab grants them, and the well-known accounts
// by SID, for the Windows checks that build access lists (folder_probe,
// access_list_check).
#pragma once

#include <windows.h>

// Full control, as Windows' own folders grant it; "Modify", "Change" and
// "Read & execute" as the Security tab of a folder's properties grants them.
constexpr DWORD FULL_CONTROL = FILE_ALL_ACCESS;
constexpr DWORD MODIFY = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
constexpr DWORD CHANGE = FILE_ALL_ACCESS & ~(WRITE_DAC | WRITE_OWNER);
constexpr DWORD READ_AND_EXECUTE = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

constexpr const char *SYSTEM = "S-1-5-18";
constexpr const char *ADMINISTRATORS = "S-1-5-32-544";
constexpr const char *USERS = "S-1-5-32-545";
constexpr const char *AUTHENTICATED_USERS = "S-1-5-11";
constexpr const char *EVERYONE = "S-1-1-0";
