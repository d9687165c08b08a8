/*
 * Identifies the current user by the process's numeric Unix user id.
 */
#include "shell/user_identity.h"

#include <unistd.h>

QString currentUserKey() {
    return QString::number(getuid());
}
