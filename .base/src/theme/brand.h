#pragma once

// Fixed texts of the brand shared by several screens.

#include <QString>

// The domain of the maker's website (home footer, help text).
inline QString makerDomain() {
    return QStringLiteral("mirelo.app");
}
// The product name as shown in titles.
inline QString productName() {
    return QStringLiteral("芦汐输入法");
}
