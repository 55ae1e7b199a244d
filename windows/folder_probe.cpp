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
//
// The arguments are taken as UTF-16 (wmain), so paths in any script arrive
// whole.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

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

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"acl") == 0)
        return check_acl(argv[2]);
    std::fprintf(stderr, "usage: folder_probe acl PATH\n");
    return 2;
}
