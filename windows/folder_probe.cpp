// A helper for the Windows check (.ci/windows.sh), run under wine beside
// usb_grab4.exe: it reads back the owner and access list of the capture
// folder the tool made.
//
//   folder_probe acl PATH           prints the owner and access list of PATH;
//                                   exits 0 only when the owner is the current
//                                   user and the list is protected (where the
//                                   system keeps that mark), inherits nothing
//                                   and holds exactly two entries, both
//                                   allowing, for the current user and SYSTEM
//   folder_probe set-acl PATH LIST  gives PATH the protected access list LIST
//                                   (one of NAMED_LISTS below, or "none": no
//                                   list at all), reads it back and prints it;
//                                   exits 0 when the system keeps exactly that
//                                   list (in any order), 3 when it keeps another
//   folder_probe has-acl PATH LIST  the same without setting it: whether PATH
//                                   has the list LIST now
//   folder_probe owner PATH         prints the owner of PATH; exits 0 when it
//                                   is the current user, 3 when another
//
// The arguments are taken as UTF-16 (wmain), so paths in any script arrive
// whole.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "well_known_accounts.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string sid_text(PSID sid)
{
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string copy = text;
    LocalFree(text);
    return copy;
}

bool dacl_protected(const wchar_t *path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    LocalFree(descriptor);
    return (control & SE_DACL_PROTECTED) != 0;
}

// Whether this system keeps a folder's access list marked protected: a
// folder made here with a protected list is read back.  (Wine 8 does not: it
// keeps the entries but not the mark.)
bool system_keeps_protected_mark(PSID user)
{
    wchar_t folder[MAX_PATH + 32];
    DWORD length = GetTempPathW(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH)
        return true;
    std::swprintf(folder + length, 32, L"folder_probe.%lu", GetCurrentProcessId());
    alignas(DWORD) unsigned char acl_buffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                            SECURITY_MAX_SID_SIZE];
    ACL *acl = reinterpret_cast<ACL *>(acl_buffer);
    SECURITY_DESCRIPTOR descriptor;
    InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user);
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    if (!CreateDirectoryW(folder, &attributes))
        return true;
    bool kept = dacl_protected(folder);
    RemoveDirectoryW(folder);
    return kept;
}

int check_acl(const wchar_t *path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        std::printf("GetNamedSecurityInfoW(%ls): error %lu\n", path, error);
        return 1;
    }
    HANDLE token = nullptr;
    unsigned char user_buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD got = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &got)) {
        std::printf("cannot read the current user: error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER *>(user_buffer)->User.Sid;
    unsigned char system_buffer[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system_buffer;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system_buffer, &system_size);
    PSID system = system_buffer;

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    bool is_protected = (control & SE_DACL_PROTECTED) != 0;
    bool mark_kept = system_keeps_protected_mark(user);
    std::printf("owner %s%s; access list %s, %u entries:", sid_text(owner).c_str(),
                EqualSid(owner, user) ? " (the current user)" : "",
                dacl == nullptr  ? "none (everyone)"
                : is_protected   ? "protected"
                : mark_kept      ? "not protected"
                                 : "not marked protected (this system keeps no such mark)",
                dacl == nullptr ? 0u : static_cast<unsigned>(dacl->AceCount));
    bool as_wanted = EqualSid(owner, user) && dacl != nullptr &&
                     (is_protected || !mark_kept) && dacl->AceCount == 2;
    bool user_seen = false, system_seen = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header)))
            return 1;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            std::printf(" [type %u]", static_cast<unsigned>(header->AceType));
            as_wanted = false;
            continue;
        }
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID sid = &ace->SidStart;
        std::printf(" [allow %s mask 0x%lx flags 0x%x]", sid_text(sid).c_str(), ace->Mask,
                    static_cast<unsigned>(header->AceFlags));
        if ((header->AceFlags & INHERITED_ACE) != 0)
            as_wanted = false;
        user_seen |= EqualSid(sid, user) != 0;
        system_seen |= EqualSid(sid, system) != 0;
    }
    std::printf("\n");
    LocalFree(descriptor);
    return as_wanted && user_seen && system_seen ? 0 : 1;
}

// One entry of an access list to set: who, and the rights it is allowed.
struct Grant {
    const char *who;  // "user" (the current one) or a SID in SDDL's text form
    DWORD mask;
};


// The access lists the check sets on folders, by name; every entry is passed
// on to files and folders made inside.
struct NamedList {
    const char *name;
    Grant grants[4];
    int count;
};
const NamedList NAMED_LISTS[] = {
    {"operator_system", {{"user", FULL_CONTROL}, {SYSTEM, FULL_CONTROL}}, 2},
    {"operator_system_administrators",
     {{"user", FULL_CONTROL}, {SYSTEM, FULL_CONTROL}, {ADMINISTRATORS, FULL_CONTROL}},
     3},
    // What a folder made by hand in a drive's root inherits.
    {"authenticated_users_modify",
     {{"user", FULL_CONTROL},
      {SYSTEM, FULL_CONTROL},
      {ADMINISTRATORS, FULL_CONTROL},
      {AUTHENTICATED_USERS, MODIFY}},
     4},
    {"everyone_read", {{"user", FULL_CONTROL}, {SYSTEM, FULL_CONTROL}, {EVERYONE, READ_AND_EXECUTE}}, 3},
    // Every right but changing permissions and ownership: what wine shows for
    // a folder that every Unix user may write to.
    {"everyone_change",
     {{"user", FULL_CONTROL}, {SYSTEM, FULL_CONTROL}, {EVERYONE, CHANGE}},
     3},
    // A shared folder such as D:\lab where the users were given full control.
    {"users_full_control",
     {{"user", FULL_CONTROL}, {SYSTEM, FULL_CONTROL}, {USERS, FULL_CONTROL}},
     3},
};

std::string current_user_text()
{
    HANDLE token = nullptr;
    unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD got = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &got))
        return "?";
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

// The access list as "SID:mask,SID:mask,..." in sorted order (allowing
// entries; others as [type]), or "none"; and the owner.
std::string describe(const wchar_t *path, std::string *owner_text)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return "unreadable";
    if (owner_text != nullptr)
        *owner_text = owner != nullptr ? sid_text(owner) : "none";
    std::vector<std::string> entries;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header)))
            break;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            entries.push_back("[type " + std::to_string(header->AceType) + "]");
            continue;
        }
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", ace->Mask);
        entries.push_back(sid_text(&ace->SidStart) + ":" + mask);
    }
    bool none = dacl == nullptr;
    LocalFree(descriptor);
    std::sort(entries.begin(), entries.end());
    std::string text = none ? "none" : "";
    for (const std::string &entry : entries)
        text += (text.empty() ? "" : ",") + entry;
    return text;
}

// Sets (when `set`) and reads back the access list `list_name` of `path`.
int access_list(const wchar_t *path, const wchar_t *list_name, bool set)
{
    char name[64];
    std::snprintf(name, sizeof name, "%ls", list_name);
    std::string wanted;
    std::vector<std::string> wanted_entries;
    PACL dacl = nullptr;
    alignas(DWORD) unsigned char acl_buffer[1024];
    if (std::strcmp(name, "none") == 0) {
        wanted = "none";
    } else {
        const NamedList *list = nullptr;
        for (const NamedList &candidate : NAMED_LISTS)
            if (std::strcmp(candidate.name, name) == 0)
                list = &candidate;
        if (list == nullptr) {
            std::fprintf(stderr, "no access list called %s\n", name);
            return 2;
        }
        dacl = reinterpret_cast<PACL>(acl_buffer);
        InitializeAcl(dacl, sizeof acl_buffer, ACL_REVISION);
        for (int i = 0; i < list->count; ++i) {
            std::string who = std::strcmp(list->grants[i].who, "user") == 0
                                  ? current_user_text()
                                  : list->grants[i].who;
            PSID sid = nullptr;
            if (!ConvertStringSidToSidA(who.c_str(), &sid)) {
                std::fprintf(stderr, "bad SID %s\n", who.c_str());
                return 2;
            }
            AddAccessAllowedAceEx(dacl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                  list->grants[i].mask, sid);
            LocalFree(sid);
            char entry[128];
            std::snprintf(entry, sizeof entry, "%s:0x%lx", who.c_str(), list->grants[i].mask);
            wanted_entries.push_back(entry);
        }
        std::sort(wanted_entries.begin(), wanted_entries.end());
        for (const std::string &entry : wanted_entries)
            wanted += (wanted.empty() ? "" : ",") + entry;
    }
    DWORD error = ERROR_SUCCESS;
    if (set)
        error = SetNamedSecurityInfoW(const_cast<wchar_t *>(path), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr);
    if (error != ERROR_SUCCESS) {
        std::printf("SetNamedSecurityInfoW: error %lu\n", error);
        return 1;
    }
    std::string kept = describe(path, nullptr);
    std::printf("%s %s [%s]; %s [%s]\n", set ? "set" : "wanted", name, wanted.c_str(),
                set ? "kept" : "has", kept.c_str());
    return kept == wanted ? 0 : 3;
}

int show_owner(const wchar_t *path)
{
    std::string owner;
    describe(path, &owner);
    std::string user = current_user_text();
    std::printf("owner %s%s\n", owner.c_str(), owner == user ? " (the current user)" : "");
    return owner == user ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"acl") == 0)
        return check_acl(argv[2]);
    if (argc == 4 && std::wcscmp(argv[1], L"set-acl") == 0)
        return access_list(argv[2], argv[3], true);
    if (argc == 4 && std::wcscmp(argv[1], L"has-acl") == 0)
        return access_list(argv[2], argv[3], false);
    if (argc == 3 && std::wcscmp(argv[1], L"owner") == 0)
        return show_owner(argv[2]);
    std::fprintf(stderr, "usage: folder_probe acl PATH | set-acl PATH LIST | has-acl PATH LIST | "
                 "owner PATH\n");
    return 2;
}
