// The tool's judgement of owners and access lists, on lists built in memory.
// Wine keeps no access list on a folder (it makes one from the Unix mode), so
// the lists a real Windows disk holds (Administrators, Authenticated Users,
// inherited and inherit-only entries, generic rights, no list at all) cannot
// be set on a folder under wine; here they are handed to the functions that
// judge what GetSecurityInfo returns for a held folder.  .ci/windows.sh runs
// this under wine beside the stand-in libusb-1.0.dll, with stdout going to a
// file; it exits 0 when every row holds.

#define USB_GRAB4_ENTRY_POINT usb_grab4_main
#include "../src/usb_grab4.cpp"
#undef USB_GRAB4_ENTRY_POINT

#include "well_known_accounts.h"

#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace access_list_check {

// Making subfolders (with SYNCHRONIZE) on the folder itself, the right a drive root gives
// Authenticated Users; its row expects the folder to be used.
constexpr DWORD CREATE_FOLDERS = FILE_ADD_SUBDIRECTORY | SYNCHRONIZE;

// Applies to the files and subfolders created below as well as to the folder.
constexpr BYTE PASSED_ON = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Passed on to the files and subfolders only, not to the folder itself.
constexpr BYTE PASSED_ON_ONLY = PASSED_ON | INHERIT_ONLY_ACE;
// Marked as received from the parent folder; the expected messages propose no /remove:g for such
// entries, since /inheritance:r already drops them.
constexpr BYTE INHERITED = PASSED_ON | INHERITED_ACE;

// More accounts, by SID; "operator" is the account this runs as.
constexpr const char *OPERATOR = "operator";
constexpr const char *CREATOR_OWNER = "S-1-3-0";
constexpr const char *TRUSTED_INSTALLER =
    "S-1-5-80-956008885-3418522649-1831038044-1851417819-2573350838";
// Only used as an owner whose SID differs from the operator's.
constexpr const char *ANOTHER_ACCOUNT = "S-1-5-21-1004336348-1177238915-682003330-1001";

// allow_object builds an object entry, the entry type that the tool's check does not read.
enum class Kind { allow, deny, allow_object };

struct Entry {
    // A SID string, or OPERATOR for the account this runs as.
    const char *who;
    DWORD mask;
    BYTE flags;
    Kind kind;
};

// The capture folder C:/lab/palm/, below the folder on the way C:/lab/.
constexpr char CAPTURE_FOLDER[] = "C:/lab/palm/";
constexpr int FOLDER_ON_THE_WAY_LENGTH = 7;  // "C:/lab/"
// The icacls suggestion each refusal of the capture folder must end with; %USERNAME% is kept
// literally in the expected text.
constexpr char ICACLS[] =
    "run icacls \"C:\\lab\\palm\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\" "
    "\"*S-1-5-18:(OI)(CI)F\"";
constexpr char REFUSED[] = "cannot use capture directory C:/lab/palm/: ";
constexpr char PASSAGE_OPEN[] =
    " delete, rename or re-permission what it holds; take that right away or build with "
    "another CAPTURE_DIR\n";

// One case: an owner and access list given to one judge, with the verdict and the exact text it
// must print.
struct Row {
    const char *name;
    bool capture_folder;  // else the folder on the way
    bool has_list;        // false: no access list at all
    std::vector<Entry> entries;
    const char *owner;
    bool used;
    std::string line;  // what the tool says; nothing when the folder is used
};

std::vector<Row> rows()
{
    const std::string refused = REFUSED;
    const std::string passage = refused + "C:/lab/ lets ";
    // Explicit entries that let others in are followed by /remove:g with their SIDs in list order
    // (Users, then Everyone), while the message names only the first; a folder that is used prints
    // nothing.
    return {
        // The capture folder: the operator's alone, SYSTEM and Administrators aside.
        {"operator and SYSTEM (the list the tool makes)", true, true,
         {{OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}, {SYSTEM, FULL_CONTROL, PASSED_ON, Kind::allow}},
         OPERATOR, true, ""},
        {"operator, SYSTEM and Administrators, inherited (a folder under the profile)", true, true,
         {{SYSTEM, FULL_CONTROL, INHERITED, Kind::allow},
          {ADMINISTRATORS, FULL_CONTROL, INHERITED, Kind::allow},
          {OPERATOR, FULL_CONTROL, INHERITED, Kind::allow}},
         OPERATOR, true, ""},
        {"a denying entry for Everyone grants nothing", true, true,
         {{EVERYONE, FULL_CONTROL, PASSED_ON, Kind::deny}, {OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}},
         OPERATOR, true, ""},
        {"Authenticated Users: Modify, inherited (made by hand under C:\\)", true, true,
         {{ADMINISTRATORS, FULL_CONTROL, INHERITED, Kind::allow},
          {SYSTEM, FULL_CONTROL, INHERITED, Kind::allow},
          {AUTHENTICATED_USERS, MODIFY, INHERITED, Kind::allow},
          {OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}},
         OPERATOR, false,
         refused + "its access list lets NT AUTHORITY\\Authenticated Users in; " + ICACLS + "\n"},
        {"Everyone: read, an explicit entry", true, true,
         {{OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}, {EVERYONE, READ_AND_EXECUTE, PASSED_ON, Kind::allow}},
         OPERATOR, false,
         refused + "its access list lets Everyone in; " + ICACLS + " /remove:g *S-1-1-0\n"},
        {"no access list", true, false, {}, OPERATOR, false,
         refused + "it has no access list, so every account may read, replace or delete the "
                   "frames; " + ICACLS + "\n"},
        {"Users: read, passed on to the frames only", true, true,
         {{OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}, {USERS, GENERIC_READ, PASSED_ON_ONLY, Kind::allow}},
         OPERATOR, false,
         refused + "its access list lets BUILTIN\\Users in; " + ICACLS + " /remove:g *S-1-5-32-545\n"},
        {"two explicit strangers: both are removed", true, true,
         {{USERS, READ_AND_EXECUTE, PASSED_ON, Kind::allow},
          {OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow},
          {EVERYONE, FILE_GENERIC_READ, PASSED_ON, Kind::allow}},
         OPERATOR, false,
         refused + "its access list lets BUILTIN\\Users in; " + ICACLS +
             " /remove:g *S-1-5-32-545 *S-1-1-0\n"},
        {"another account owns it", true, true,
         {{OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}}, ANOTHER_ACCOUNT, false,
         refused + "not owned by you; remove it or build with another CAPTURE_DIR\n"},

        // The folder on the way: nobody else may take away what it holds.
        {"C:\\Users as Windows sets it up", false, true,
         {{SYSTEM, FULL_CONTROL, PASSED_ON, Kind::allow},
          {ADMINISTRATORS, FULL_CONTROL, PASSED_ON, Kind::allow},
          {USERS, READ_AND_EXECUTE, PASSED_ON, Kind::allow},
          {EVERYONE, READ_AND_EXECUTE, PASSED_ON, Kind::allow}},
         OPERATOR, true, ""},
        {"a drive's root: Authenticated Users create folders, Modify only passed on", false, true,
         {{ADMINISTRATORS, FULL_CONTROL, PASSED_ON, Kind::allow},
          {SYSTEM, FULL_CONTROL, PASSED_ON, Kind::allow},
          {USERS, READ_AND_EXECUTE, PASSED_ON, Kind::allow},
          {AUTHENTICATED_USERS, MODIFY, PASSED_ON_ONLY, Kind::allow},
          {AUTHENTICATED_USERS, CREATE_FOLDERS, 0, Kind::allow},
          {CREATOR_OWNER, GENERIC_ALL, PASSED_ON_ONLY, Kind::allow}},
         OPERATOR, true, ""},
        {"TrustedInstaller: full control (Windows' own folders)", false, true,
         {{TRUSTED_INSTALLER, FULL_CONTROL, PASSED_ON, Kind::allow}, {SYSTEM, FULL_CONTROL, PASSED_ON, Kind::allow}},
         OPERATOR, true, ""},
        {"Users: write, but no delete", false, true,
         {{USERS, GENERIC_WRITE | READ_AND_EXECUTE, PASSED_ON, Kind::allow}}, OPERATOR, true, ""},
        {"Users: full control (a shared D:\\lab)", false, true,
         {{OPERATOR, FULL_CONTROL, PASSED_ON, Kind::allow}, {USERS, FULL_CONTROL, PASSED_ON, Kind::allow}},
         OPERATOR, false, passage + "BUILTIN\\Users" + PASSAGE_OPEN},
        {"Authenticated Users: Modify, inherited", false, true,
         {{AUTHENTICATED_USERS, MODIFY, INHERITED, Kind::allow}}, OPERATOR, false,
         passage + "NT AUTHORITY\\Authenticated Users" + PASSAGE_OPEN},
        {"Users: delete subfolders and files only", false, true,
         {{USERS, FILE_DELETE_CHILD, PASSED_ON, Kind::allow}}, OPERATOR, false,
         passage + "BUILTIN\\Users" + PASSAGE_OPEN},
        {"Everyone: change permissions only", false, true,
         {{EVERYONE, WRITE_DAC, 0, Kind::allow}}, OPERATOR, false, passage + "Everyone" + PASSAGE_OPEN},
        {"Users: take ownership only", false, true,
         {{USERS, WRITE_OWNER, 0, Kind::allow}}, OPERATOR, false, passage + "BUILTIN\\Users" + PASSAGE_OPEN},
        {"Users: generic all", false, true,
         {{USERS, GENERIC_ALL, PASSED_ON, Kind::allow}}, OPERATOR, false,
         passage + "BUILTIN\\Users" + PASSAGE_OPEN},
        {"Users: an object entry, which the tool does not read", false, true,
         {{USERS, FILE_GENERIC_READ, 0, Kind::allow_object}}, OPERATOR, false,
         passage + "an object or conditional entry" + PASSAGE_OPEN},
        {"no access list", false, false, {}, OPERATOR, false,
         refused + "C:/lab/ has no access list, so any account may move what it holds; give it "
                   "one or build with another CAPTURE_DIR\n"},
    };
}

// Runs `judge` with stdout going to a file, and returns what it printed.
template <typename Judge>
std::string printed_by(Judge judge, bool &verdict)
{
    // Flushed first, so text buffered earlier does not land in the capture.
    std::fflush(stdout);
    FILE *capture = std::tmpfile();
    // Standard output's descriptor is saved, so it can be restored after judge has written to the
    // file.
    int saved = _dup(1);
    _dup2(_fileno(capture), 1);
    verdict = judge();
    // Pushes what judge printed into the file before descriptor 1 points back at the real output.
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    // Read from the start: the writes left the position at the end.
    std::rewind(capture);
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
        text.append(chunk, got);
    std::fclose(capture);
    return text;
}

std::string sid_of(const char *who, const Accounts &accounts)
{
    // Any name other than OPERATOR is already a SID string and passes through unchanged.
    if (std::strcmp(who, OPERATOR) != 0)
        return who;
    LPSTR text = nullptr;
    // The string is allocated by the system and freed with LocalFree once it has been copied.
    ConvertSidToStringSidA(const_cast<unsigned char *>(accounts.user), &text);
    std::string copy = text;
    LocalFree(text);
    return copy;
}

// Adds an allowing object entry with no object types: its header, mask and
// flags word, then the SID (written out here, as wine lacks
// AddAccessAllowedObjectAce).
BOOL add_object_entry(ACL *acl, const Entry &entry, PSID sid)
{
    // Room for the header, the mask and the object flags (three DWORDs) plus the largest SID; the
    // object flags stay 0, so no object GUIDs follow.
    alignas(DWORD) unsigned char ace[3 * sizeof(DWORD) + SECURITY_MAX_SID_SIZE] = {};
    DWORD sid_size = GetLengthSid(sid);
    auto *header = reinterpret_cast<ACE_HEADER *>(ace);
    header->AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    header->AceFlags = entry.flags;
    // 12 bytes before the SID plus its length; a SID with two sub-authorities (8 + 2 × 4 = 16
    // bytes) gives 28.
    header->AceSize = static_cast<WORD>(3 * sizeof(DWORD) + sid_size);
    std::memcpy(ace + sizeof(DWORD), &entry.mask, sizeof(DWORD));  // no object types: flags 0
    std::memcpy(ace + 3 * sizeof(DWORD), sid, sid_size);
    // MAXDWORD appends the entry at the end; object entries need the DS revision of the list.
    return AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, header->AceSize);
}

// Builds the row's access list in `buffer`; false when the system refuses
// an entry.
bool build_list(const Row &row, const Accounts &accounts, unsigned char *buffer, DWORD size)
{
    ACL *acl = reinterpret_cast<ACL *>(buffer);
    // The list is initialised at the DS revision so that object entries can be added to it.
    if (!InitializeAcl(acl, size, ACL_REVISION_DS))
        return false;
    // Entries are added in row order, which is the order the judges walk them in.
    for (const Entry &entry : row.entries) {
        PSID sid = nullptr;
        if (!ConvertStringSidToSidA(sid_of(entry.who, accounts).c_str(), &sid))
            return false;
        BOOL added = FALSE;
        switch (entry.kind) {
        case Kind::allow:
            added = AddAccessAllowedAceEx(acl, ACL_REVISION_DS, entry.flags, entry.mask, sid);
            break;
        case Kind::deny:
            added = AddAccessDeniedAceEx(acl, ACL_REVISION_DS, entry.flags, entry.mask, sid);
            break;
        case Kind::allow_object:
            added = add_object_entry(acl, entry, sid);
            break;
        }
        // The SID is freed after each entry, whether or not it was added; the list keeps its own
        // copy of it.
        LocalFree(sid);
        if (!added)
            return false;
    }
    return true;
}

int run()
{
    Accounts accounts;
    if (!read_accounts(accounts)) {
        std::printf("FAIL: cannot read this account's SIDs\n");
        return 1;
    }
    int failed = 0;
    for (const Row &row : rows()) {
        // Rebuilt from scratch for each row; 2048 bytes hold the longest row's entries.
        alignas(DWORD) unsigned char buffer[2048];
        PSID owner = nullptr;
        if (!build_list(row, accounts, buffer, sizeof buffer) ||
            !ConvertStringSidToSidA(sid_of(row.owner, accounts).c_str(), &owner)) {
            std::printf("FAIL %s: the list could not be built (error %lu)\n", row.name,
                        GetLastError());
            ++failed;
            continue;
        }
        // has_list false hands the judge a null list, as GetSecurityInfo reports a folder without
        // one; the buffer built above is then unused.
        ACL *dacl = row.has_list ? reinterpret_cast<ACL *>(buffer) : nullptr;
        bool used = false;
        std::string said = printed_by(
            [&] {
                // Capture folders go to private_capture_acl with their owner; folders on the way
                // go to closed_passage_acl with the length of their prefix in CAPTURE_FOLDER.
                return row.capture_folder
                           ? private_capture_acl(owner, dacl, accounts, CAPTURE_FOLDER)
                           : closed_passage_acl(dacl, accounts, CAPTURE_FOLDER,
                                                FOLDER_ON_THE_WAY_LENGTH);
            },
            used);
        // The owner SID was allocated by ConvertStringSidToSidA and is freed once the judge has
        // run.
        LocalFree(owner);
        const char *where = row.capture_folder ? "capture folder" : "folder on the way";
        // A row holds only when both the verdict and the exact printed text match; a folder that
        // is used must print nothing at all.
        if (used == row.used && said == row.line) {
            std::printf("ok: %s, %s: %s\n", where, row.name, used ? "used" : "refused");
            continue;
        }
        ++failed;
        // The printed text already ends in a newline; "(nothing)\n" supplies one when nothing was
        // printed.
        std::printf("FAIL %s, %s: %s, wanted %s\n    said:   %s    wanted: %s\n", where,
                    row.name, used ? "used" : "refused", row.used ? "used" : "refused",
                    said.empty() ? "(nothing)\n" : said.c_str(),
                    row.line.empty() ? "(nothing)\n" : row.line.c_str());
    }
    std::printf("access lists: %d failed\n", failed);
    // 1 when any row failed, 0 only when every row held.
    return failed == 0 ? 0 : 1;
}

}  // namespace access_list_check

int main()
{
    // The process exit status is run's: 1 when the account SIDs cannot be read or any row fails.
    return access_list_check::run();
}
