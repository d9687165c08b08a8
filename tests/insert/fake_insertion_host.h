#pragma once

// A scripted insertion host behind the real insertion channel: it keeps every call it was given and answers with
// the target, the validity and the result it was told. Served with serve(), it takes the place of the native host.

#include "insert/insertion_host.h"
#include "channel/method_channel.h"

#include <QList>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotimer.h>

struct FakeInsertionHost : InsertionHost {
    std::optional<DesktopInsertTarget> target = DesktopInsertTarget{{}, {}, {}, QStringLiteral("s1")};
    bool valid = true;
    std::optional<DesktopInsertResult> result; // nothing: the host has no insertion to offer ("missing")
    int captureDelayMs = 0;                    // a host that takes this long to find the focused element

    QStringList calls; // method names, in order
    QList<DesktopInsertTarget> validated;
    QList<DesktopInsertRequest> inserted;

    void serve() {
        serveInsertionHost([this]() -> InsertionHost* { return this; });
    }

    QCoro::Task<std::optional<DesktopInsertTarget>> captureTarget() override {
        calls << QStringLiteral("captureTarget");
        const auto answer = target;
        if (captureDelayMs > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(captureDelayMs));
        co_return answer;
    }
    QCoro::Task<bool> validateTarget(DesktopInsertTarget t) override {
        calls << QStringLiteral("validateTarget");
        validated << t;
        co_return valid;
    }
    QCoro::Task<DesktopInsertResult> insertText(DesktopInsertRequest request) override {
        calls << QStringLiteral("insertText");
        inserted << request;
        if (!result)
            throw MissingPluginException(QStringLiteral("no insertion"));
        co_return *result;
    }
};
