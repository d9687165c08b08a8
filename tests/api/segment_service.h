#pragma once

// The segment extension of dictation as the service answers it, on a ScriptedServer, with faults on demand: an
// answer delayed or lost for a given sequence number, a segment forgotten before finish, a refusal. Its
// "recogniser" is a table from the WAV bytes to their text, so what comes back depends on the audio sent.

#include "api/scripted_server.h"
#include "common/json.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <functional>

struct SegmentService {
    struct Stored {
        QByteArray audio;
        QString text;
    };

    ScriptedServer& server;
    QHash<QByteArray, QString> words;          // WAV bytes → their text
    std::function<QString(int seq)> recognise; // the text of audio not in `words`; without it, "?"
    QMap<int, int> delayMs;                    // seq → its answers come this late
    QSet<int> answerLostOnce;    // seq → its first request is recognised and kept, its answer lost (reset)
    QSet<int> requestLostOnce;   // seq → its first request is lost before the service sees it (reset)
    QSet<int> refused;           // seq → answered 500
    QSet<int> busyOnce;          // seq → its first request is answered 503 (no capacity now)
    QSet<int> forgottenAtFinish; // seq → dropped before the first finish (as by a restart): 409 missing

    QMap<QString, QMap<int, Stored>> dictations;
    QSet<QString> closed; // finished or cancelled: later segment requests get 410
    QMap<int, int> attempts;
    QStringList cancels;
    int finishes = 0;

    explicit SegmentService(ScriptedServer& s) : server(s) {
        server.answerHealth(R"({"status":"ok","extensions":["dictation_segments"]})");
        server.respond([this](const ReceivedRequest& r) { return answer(r); });
    }

    // The service's join: empty texts skipped, one space only between ASCII letters or digits.
    static QString join(const QStringList& texts) {
        QString out;
        auto alnum = [](QChar c) { return c.unicode() < 128 && c.isLetterOrNumber(); };
        for (const QString& t : texts) {
            if (t.isEmpty())
                continue;
            if (!out.isEmpty() && alnum(out.back()) && alnum(t.front()))
                out += QLatin1Char(' ');
            out += t;
        }
        return out;
    }

    // The segment requests as they arrived: (seq, audio).
    QList<QPair<int, QByteArray>> segmentRequests() const {
        QList<QPair<int, QByteArray>> out;
        for (const ReceivedRequest& r : server.requests()) {
            if (r.target != "/v1/dictation/segments")
                continue;
            const Json body = Json::parse(r.body.toStdString());
            out.append({body["seq"].get<int>(),
                        QByteArray::fromBase64(QByteArray::fromStdString(body["audio_base64"].get<std::string>()))});
        }
        return out;
    }

    // The dictation ids of every extension request.
    QSet<QString> ids() const {
        QSet<QString> out;
        for (const ReceivedRequest& r : server.requests()) {
            if (r.target.startsWith("/v1/dictation/segments"))
                out.insert(
                    QString::fromStdString(Json::parse(r.body.toStdString())["dictation_id"].get<std::string>()));
        }
        return out;
    }

private:
    static ScriptedReply reply(int status, const Json& body, int delay = 0) {
        ScriptedReply r = ScriptedReply::http(status, QByteArray::fromStdString(body.dump()));
        r.delayMs = delay;
        return r;
    }

    std::optional<ScriptedReply> answer(const ReceivedRequest& r) {
        if (r.method != "POST" || !r.target.startsWith("/v1/dictation/segments"))
            return std::nullopt;
        const Json body = Json::parse(r.body.toStdString());
        const QString id = QString::fromStdString(body["dictation_id"].get<std::string>());
        if (r.target == "/v1/dictation/segments/cancel") {
            cancels << id;
            dictations.remove(id);
            closed.insert(id);
            return reply(200, {{"dictation_id", id.toStdString()}, {"cancelled", true}});
        }
        if (closed.contains(id))
            return reply(410, {{"detail", "该听写已结束"}});
        if (r.target == "/v1/dictation/segments/finish") {
            const int count = body["count"].get<int>();
            if (finishes++ == 0) {
                for (int seq : forgottenAtFinish)
                    dictations[id].remove(seq);
            }
            Json missing = Json::array();
            QStringList texts;
            for (int seq = 0; seq < count; ++seq) {
                if (!dictations[id].contains(seq))
                    missing.push_back(seq);
                else
                    texts << dictations[id][seq].text;
            }
            if (!missing.empty())
                return reply(409, {{"detail", "还有分段未识别"}, {"missing", missing}});
            closed.insert(id);
            return reply(200, {{"dictation_id", id.toStdString()},
                               {"raw_text", join(texts).toStdString()},
                               {"provider", "scripted"},
                               {"duration_ms", 0}});
        }
        const int seq = body["seq"].get<int>();
        const QByteArray audio =
            QByteArray::fromBase64(QByteArray::fromStdString(body["audio_base64"].get<std::string>()));
        const int attempt = ++attempts[seq];
        if (refused.contains(seq))
            return reply(500, {{"detail", "识别失败"}});
        if (busyOnce.contains(seq) && attempt == 1)
            return reply(503, {{"detail", "服务暂时没有余力处理请求，请稍后重试"}});
        if (requestLostOnce.contains(seq) && attempt == 1)
            return ScriptedReply::reset();
        auto& stored = dictations[id];
        if (stored.contains(seq) && stored[seq].audio != audio)
            return reply(409, {{"detail", "同一分段的音频不同"}});
        const QString text = words.contains(audio) ? words.value(audio)
                             : recognise           ? recognise(seq)
                                                   : QStringLiteral("?");
        stored[seq] = Stored{audio, text};
        if (answerLostOnce.contains(seq) && attempt == 1)
            return ScriptedReply::reset();
        return reply(200,
                     {{"dictation_id", id.toStdString()},
                      {"seq", seq},
                      {"raw_text", stored[seq].text.toStdString()},
                      {"provider", "scripted"}},
                     delayMs.value(seq));
    }
};
