#include "audio/owner_only.h"

#include <QFile>
#include <QStringList>
#include <memory>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
// On Windows: a protected access list with one entry, which allows the current user. Wine does not store the
// access list a program asks for: it gives every new file the user's default one (the user and SYSTEM) and no
// "protected" flag, so under wine the check can only be that nobody else is let in.
QString accessProblem(const QString& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(reinterpret_cast<const wchar_t*>(path.utf16()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return QStringLiteral("no security information");
    std::unique_ptr<void, decltype(&LocalFree)> sdGuard(sd, &LocalFree);
    if (!dacl)
        return QStringLiteral("no access list: everyone may open it");
    const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (!(control & SE_DACL_PROTECTED) && !underWine)
        return QStringLiteral("access list inherits from the folder");

    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto user = std::make_unique<unsigned char[]>(size);
    GetTokenInformation(token, TokenUser, user.get(), size, &size);
    CloseHandle(token);
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

    ACL_SIZE_INFORMATION info{};
    GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
    QStringList others;
    bool userAllowed = false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* entry = nullptr;
        GetAce(dacl, i, &entry);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue; // a denying entry lets nobody in
        if (EqualSid(&allowed->SidStart, userSid)) {
            userAllowed = true;
            continue;
        }
        wchar_t* sid = nullptr;
        ConvertSidToStringSidW(&allowed->SidStart, &sid);
        const QString name = sid ? QString::fromWCharArray(sid) : QStringLiteral("?");
        LocalFree(sid);
        if (underWine && name == QLatin1String("S-1-5-18"))
            continue;
        others << name;
    }
    if (!others.isEmpty())
        return QStringLiteral("also allowed: ") + others.join(QStringLiteral(", "));
    if (!userAllowed)
        return QStringLiteral("the user is not allowed");
    return {};
}
#else
QString accessProblem(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    const mode_t mode = st.st_mode & 07777;
    return mode == 0600 ? QString() : QStringLiteral("mode %1").arg(mode, 4, 8, QLatin1Char('0'));
}
#endif
