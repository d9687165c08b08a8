/*
 * Builds a key for the current user in the current logon session: the token user's SID as a
 * string, or USERNAME when that cannot be read, then "-s" and the session id, so session 1 ends it
 * with "-s1".
 */
#include "shell/user_identity.h"

#include <memory>

#include <windows.h>

#include <sddl.h>

QString currentUserKey() {
    QString key;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // Sizing call only: it reports the needed size, and a zero size still gets a one-byte
        // buffer.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
        wchar_t* sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
            key = QString::fromWCharArray(sid);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    if (key.isEmpty()) // no token to read: the user name is the next best thing
        key = qEnvironmentVariable("USERNAME");
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return key + QStringLiteral("-s") + QString::number(session);
}
