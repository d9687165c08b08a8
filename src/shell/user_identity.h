#pragma once

#include <QString>

// A short text that tells this user (and on Windows this logon session) apart from the others on the machine,
// for names that live in a namespace shared by all of them: the uid on Linux, the user's SID and the session
// number on Windows (where named pipes are machine-wide).
QString currentUserKey();
