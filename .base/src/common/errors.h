#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// Failures travel as exceptions. Every error of ours carries a message and a text form; the text form is what
// the user-facing wording (describeApiError) matches on, so each kind keeps the prefix its callers look for.
class AppError : public std::exception {
public:
    explicit AppError(QString message) : m_message(std::move(message)) {}
    const QString& message() const { return m_message; }
    virtual QString textForm() const = 0;
    const char* what() const noexcept override;

private:
    QString m_message;
    mutable QByteArray m_what;
};

// A call that did not finish within its time limit.
class TimeoutError : public AppError {
public:
    explicit TimeoutError(QString message = QStringLiteral("Future not completed"), qint64 limitMs = -1)
        : AppError(std::move(message)), m_limitMs(limitMs) {}
    qint64 limitMs() const { return m_limitMs; }
    QString textForm() const override;

private:
    qint64 m_limitMs;
};

// The connection could not be made or broke (refused, reset, unknown host).
class SocketError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("SocketException: ") + message(); }
};

// The HTTP exchange failed below the level of a reply (dropped before the headers, protocol errors).
class HttpClientError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("ClientException: ") + message(); }
};

// A general failure with a message meant for people, e.g. a service answer that was not a success.
class ServiceError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("Exception: ") + message(); }
};

// Bytes that were not in the expected format (bad UTF-8, not JSON).
class FormatError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("FormatException: ") + message(); }
};

// A value of the wrong type where a particular type was required.
class TypeError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("TypeError: ") + message(); }
};

// An operation used in a state that does not allow it.
class StateError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("Bad state: ") + message(); }
};

// Microphone permission refused; the message is shown to the user as it is. `permanent` is set when only the
// system settings can grant it again.
class AudioPermissionException : public AppError {
public:
    explicit AudioPermissionException(QString message, bool permanent = false)
        : AppError(std::move(message)), m_permanent(permanent) {}
    bool permanent() const { return m_permanent; }
    QString textForm() const override { return message(); }

private:
    bool m_permanent;
};

// Recording failed; the message is shown to the user as it is.
class AudioCaptureException : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return message(); }
};

// The text form of any exception: ours give their own, standard ones their what() as UTF-8.
QString errorText(const std::exception& e);
