#pragma once

#include <QString>
#include <QUrl>

// A base address the application may send requests to: empty, or http(s) with a host and nothing after the path
// (no query, fragment or user name). The service address and the model mirrors follow this rule.
inline bool isHttpBaseUrl(const QString& url) {
    if (url.isEmpty())
        return true;
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty() && !u.hasQuery() && !u.hasFragment() && u.userInfo().isEmpty();
}

// The address as stored: trimmed, without trailing slashes.
inline QString trimmedBaseUrl(QString url) {
    url = url.trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}
