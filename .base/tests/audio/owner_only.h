#pragma once

#include <QString>

// Empty when only the file's owner may read it, else what is wrong (for the failure message).
QString accessProblem(const QString& path);
