// The offline polisher on sentences as people dictate them: what comes out, and which changes it reports.

#include "engines/polisher.h"
#include "service/polish_cases.h"

#include <QTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Registers std::string with Qt's meta-type system so it can be carried in a QVariant, the
// container that QTest data columns are built on.
Q_DECLARE_METATYPE(std::string)

class TestPolisher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the dictated input, the exact polished text, and a list of prefixes. Each
    // prefix must begin at least one reported change. Changes that are not listed are allowed. An
    // empty list forbids changes only when the input already equals the expected text, as polish()
    // checks at its end.
    void polish_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // Entries are matched with startsWith, so a row may give only the start of a message, for
        // example "按口误更正" without the quoted words.
        QTest::addColumn<QStringList>("changesContain");

        // Fillers: pure interjections anywhere, pause words only where they stand alone.
        QTest::newRow("leading 嗯 and 那个") << "嗯，那个，我们明天开会" << "我们明天开会。"
                                           << QStringList{"去掉语气词「嗯」", "去掉语气词「那个」"};
        // A pure interjection is removed even in the middle of a clause with no pause marks around
        // it; the words on each side join directly.
        QTest::newRow("呃 inside a clause") << "我觉得呃这个方案可以" << "我觉得这个方案可以。"
                                           << QStringList{"去掉语气词「呃」"};
        // Here 那个 opens the sentence before a pronoun and counts as a pause word. Compare the 那个人
        // row below, where it stays.
        QTest::newRow("那个 before a pronoun") << "那个我们下周再说吧" << "我们下周再说吧。"
                                              << QStringList{"去掉语气词「那个」"};
        // The leading 嗯嗯 and its comma also go. Only the 就是说 change is required, because unlisted
        // changes are not checked.
        QTest::newRow("就是说 opening") << "嗯嗯，就是说我们要加快进度" << "我们要加快进度。"
                                       << QStringList{"去掉语气词「就是说」"};
        QTest::newRow("啊 alone between pauses") << "今天，啊，天气不错" << "今天，天气不错。"
                                                << QStringList{"去掉语气词「啊」"};
        // The filler sits between a comma and the final mark. The comma before it disappears too,
        // leaving one 。.
        QTest::newRow("filler before the final mark") << "好的我知道了，嗯。" << "好的我知道了。"
                                                      << QStringList{"去掉语气词「嗯」"};

        // Words that look like fillers and are not.
        QTest::newRow("那个 meaning that one") << "我要那个红色的" << "我要那个红色的。" << QStringList{};
        // Every row in this group lists no changes, but each input lacks the final 。, so input
        // differs from expected. Only the text is checked, not the change list.
        QTest::newRow("那个人") << "那个人是谁" << "那个人是谁。" << QStringList{};
        QTest::newRow("这个问题") << "这个问题我们讨论讨论" << "这个问题我们讨论讨论。" << QStringList{};
        QTest::newRow("就是 emphatic") << "就是他干的" << "就是他干的。" << QStringList{};
        QTest::newRow("啊 as a final particle") << "好啊" << "好啊。" << QStringList{};
        QTest::newRow("额外 is a word") << "这是额外的费用" << "这是额外的费用。" << QStringList{};

        // Stutters and repeated words; reduplication that is grammar stays.
        QTest::newRow("我我我") << "我我我想去北京" << "我想去北京。" << QStringList{"合并重复的「我」"};
        // A repeated multi-character word is merged the same way as a single-character stutter.
        QTest::newRow("然后然后") << "先去北京然后然后去上海" << "先去北京然后去上海。"
                                 << QStringList{"合并重复的「然后」"};
        // A repeat split by a comma still merges, and the comma goes with the dropped copy.
        QTest::newRow("repeated across a pause") << "我们，我们明天见" << "我们明天见。"
                                                << QStringList{"合并重复的「我们」"};
        QTest::newRow("我觉得 twice") << "我觉得我觉得这样不好" << "我觉得这样不好。"
                                     << QStringList{"合并重复的「我觉得」"};
        // Reduplication that belongs to the word itself (谢谢, 看看) is not treated as a stutter.
        QTest::newRow("谢谢 stays") << "谢谢你" << "谢谢你。" << QStringList{};
        QTest::newRow("看看 stays") << "你看看这个" << "你看看这个。" << QStringList{};
        // Latin words repeat-merge too, and a sentence with no Chinese ends with "." instead of 。.
        QTest::newRow("english the the") << "open the the file" << "open the file." << QStringList{"合并重复的「the」"};

        // Spoken self-corrections.
        QTest::newRow("time corrected") << "明天下午三点，不对，是四点开会" << "明天下午四点开会。"
                                        << QStringList{"按口误更正：「三点」→「四点开会」"};
        // The replacement here is only 四点, so the change reports 三点→四点, and 开会 from the first
        // clause survives in place.
        QTest::newRow("only the time, rest kept") << "明天三点开会，不对，四点" << "明天四点开会。"
                                                  << QStringList{"按口误更正：「三点」→「四点」"};
        // Only the corrected word inside the phrase changes; 的票 after it is kept.
        QTest::newRow("weekday") << "帮我订周二的票，不对，周三" << "帮我订周三的票。"
                                 << QStringList{"按口误更正：「周二」→「周三」"};
        // When the correction repeats the verb, the whole verb phrase is the unit replaced, not
        // just the name.
        QTest::newRow("哦不 with repeated verb") << "发给张三，哦不，发给李四" << "发给李四。"
                                               << QStringList{"按口误更正：「发给张三」→「发给李四」"};
        QTest::newRow("我是说") << "我想要咖啡，我是说，我想要茶" << "我想要茶。"
                               << QStringList{"按口误更正：「我想要咖啡」→「我想要茶」"};
        QTest::newRow("number of people") << "一共来了五个人，不对，是六个人" << "一共来了六个人。"
                                          << QStringList{"按口误更正：「五个人」→「六个人」"};
        // The corrected number also gets the spacing rule applied. Only the correction prefix is
        // required, so the quoted text of the change is not fixed here.
        QTest::newRow("digits") << "会议室在3楼，不对，5楼" << "会议室在 5 楼。" << QStringList{"按口误更正"};
        // 不对 used as an ordinary predicate is not a correction marker. The only difference in the
        // output is the final mark.
        QTest::newRow("不对 as a statement stays") << "你说的不对，我们再想想" << "你说的不对，我们再想想。"
                                                  << QStringList{};
        // 不对 inside the longer word 不对称 does not trigger a correction.
        QTest::newRow("不对称 stays") << "这个问题不对称" << "这个问题不对称。" << QStringList{};
        // 我是说 with nothing before it to replace is left as written.
        QTest::newRow("我是说 without anchor stays") << "他来了，我是说真的" << "他来了，我是说真的。" << QStringList{};
        // Fillers are removed and the correction applies in the same pass, so only the replacement
        // and the final mark remain.
        QTest::newRow("filler and correction together") << "嗯，三点，呃，不对，是四点" << "四点。"
                                                        << QStringList{"去掉语气词「嗯」", "按口误更正"};

        // Punctuation and spacing.
        QTest::newRow("half-width commas") << "我想去北京,然后去上海." << "我想去北京，然后去上海。"
                                           << QStringList{"标点改为全角"};
        // A sentence ending in the question particle 吗 gets a full-width question mark instead of
        // 。.
        QTest::newRow("question mark") << "你明天来吗" << "你明天来吗？" << QStringList{"句末补「？」"};
        QTest::newRow("Latin spacing") << "我用Python写了一个脚本" << "我用 Python 写了一个脚本。"
                                       << QStringList{"中英文之间加空格"};
        // The decimal point inside 3.5 is not converted to full width, and spacing goes around the
        // whole number.
        QTest::newRow("digits spacing, decimal kept") << "价格是3.5元" << "价格是 3.5 元。"
                                                      << QStringList{"中英文之间加空格"};
        // The colon in a clock time stays half-width. No change is required here, and the spacing
        // change is not forbidden, because input differs from expected.
        QTest::newRow("time with colon kept") << "会议10:30开始" << "会议 10:30 开始。" << QStringList{};
        // Inside an English run, the ASCII comma and the space after it stay half-width.
        QTest::newRow("English sentence in Chinese") << "他说Hello, world然后走了" << "他说 Hello, world 然后走了。"
                                                     << QStringList{};
        // Spaces between two Chinese characters are removed.
        QTest::newRow("spaces between Chinese removed") << "我们 明天 见" << "我们明天见。" << QStringList{};
        // A trailing comma is turned into the final 。 rather than having one added after it.
        QTest::newRow("trailing comma ends") << "好的，" << "好的。" << QStringList{"句末补「。」"};
        // Input equals expected and no changes are listed. This is one of the two rows (with
        // "empty") where polish() requires the change list to be empty.
        QTest::newRow("already finished") << "好的。" << "好的。" << QStringList{};
        // For Latin-only text, the added final mark is ".", and it is reported that way.
        QTest::newRow("pure English") << "see you tomorrow" << "see you tomorrow." << QStringList{"句末补「.」"};
        // The dots of a domain name are not treated as sentence punctuation; only spaces are added
        // around it.
        QTest::newRow("URL untouched") << "打开example.com看看" << "打开 example.com 看看。" << QStringList{};

        // Nothing to say.
        QTest::newRow("only fillers") << "嗯，呃" << "" << QStringList{};
        // Empty input gives empty output. Input equals expected, so no change may be reported.
        QTest::newRow("empty") << "" << "" << QStringList{};
    }

    void polish() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QStringList, changesContain);
        // QString::toStdString gives UTF-8, which is the form polishDictation takes and returns.
        const PolishOutcome out = polishDictation(input.toStdString());
        QCOMPARE(QString::fromStdString(out.polished), expected);
        QStringList changes;
        // The changes are converted to QString so they can be searched with startsWith and joined
        // into the failure message.
        for (const auto& c : out.changes)
            changes << QString::fromStdString(c);
        for (const QString& want : changesContain) {
            // A wanted entry passes if any reported change starts with it. Order does not matter,
            // and extra changes are tolerated.
            const bool found = std::any_of(changes.begin(), changes.end(), [&](const QString& c) { return c.startsWith(want); });
            if (!found)
                QFAIL(qPrintable(QStringLiteral("missing change \"%1\" in [%2]").arg(want, changes.join(" | "))));
        }
        // The strict "nothing reported" check applies only when the row lists no changes and the
        // text was already in final form. Otherwise an unlisted change, such as an added final
        // mark, is allowed.
        if (changesContain.isEmpty() && input == expected)
            QVERIFY2(changes.isEmpty(), qPrintable(changes.join(" | ")));
    }

    // A polished text polished again stays as it is and reports nothing.
    void polishIsStable_data() { polish_data(); }
    // Runs the polisher again on each row's expected output. The result must not change, and no
    // change may be reported. For example, "我用 Python 写了一个脚本。" must not gain a second space or
    // mark, and the empty expected texts must stay empty.
    void polishIsStable() {
        QFETCH(QString, expected);
        const PolishOutcome again = polishDictation(expected.toStdString());
        QCOMPARE(QString::fromStdString(again.polished), expected);
        // When a change is reported, the first one is used as the failure message.
        QVERIFY2(again.changes.empty(), again.changes.empty() ? "" : again.changes.front().c_str());
    }

    // The longest texts built to make the polisher work hardest are done in work that grows with their length,
    // not with its square or cube: all of them together finish inside one second of processor time in a child
    // process (each takes a few milliseconds; the figures come from bench_polisher). A polisher that goes
    // quadratic anywhere is stopped by the limit, and the child's end says so.
    void hardTextsWithinCpuLimit() {
        // Each case is a name and text pair, read before the fork so the parent and child hold the
        // same list.
        const auto cases = hardPolishCases();
        // The CPU limit is set in a forked child so that only the child is limited, never the test
        // process itself.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Soft limit 1 second, hard 2. Passing the soft limit sends SIGXCPU, whose default
            // action ends the process. The hard limit then ends it with SIGKILL.
            rlimit limit{1, 2};
            ::setrlimit(RLIMIT_CPU, &limit);
            // An empty result counts as a failure (exit code 3), except for cases whose names
            // contain "fillers", which are expected to come out empty.
            for (const auto& [name, text] : cases)
                if (polishDictation(text).polished.empty() && name.find("fillers") == std::string::npos)
                    ::_exit(3);
            ::_exit(0);
        }
        // In the parent, waitpid blocks until the child ends. A signal means the CPU limit was
        // hit; exit status 3 means some case came out empty.
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(!WIFSIGNALED(status), qPrintable(QStringLiteral("stopped by signal %1 (SIGXCPU is %2)")
                                                      .arg(WTERMSIG(status))
                                                      .arg(SIGXCPU)));
        // WEXITSTATUS is read only after the signal check has passed, so the child ended through
        // _exit here.
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // What the hard texts come to: corrections still apply across long clauses, chains resolve, stutters and
    // filler clauses go, and the list of changes stays short.
    void hardTextsPolished() {
        const auto cases = hardPolishCases();
        // Looks up a case by name and polishes it. An unknown name returns a default PolishOutcome
        // with empty text, so a misspelled name fails the checks below instead of throwing.
        auto polished = [&](const std::string& name) {
            for (const auto& [n, text] : cases)
                if (n == name)
                    return polishDictation(text);
            return PolishOutcome{};
        };
        // Only the end is checked: the correction still reaches across the long clauses around 不对.
        QVERIFY(QString::fromStdString(polished("long clauses around 不对").polished).endsWith("坏。"));
        {
            const QString chain = QString::fromStdString(polished("chain of corrections").polished);
            // The chain's final corrected value wins: no 三点 is left, and the text opens with 四点四点
            // and ends with 开会。.
            QVERIFY(chain.startsWith("四点四点") && chain.endsWith("开会。") && !chain.contains("三点"));
        }
        // All the stutters collapse to a single word plus the final mark.
        QCOMPARE(QString::fromStdString(polished("stutters brought together").polished), QStringLiteral("就是。"));
        // A text made only of filler clauses comes out as the empty string, not a lone mark.
        QCOMPARE(QString::fromStdString(polished("clauses that are fillers").polished), QString());
        const PolishOutcome many = polished("many distinct repeats");
        // Many different repeats still produce at least one change, and at most 30 entries.
        QVERIFY(!many.changes.empty() && many.changes.size() <= 30);
    }

    // Terms from the user's dictionary come out exactly as written, while the rules still work around them.
    void keptTerms_data() {
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // The kept term starts with the filler 那个, but stays whole. The 嗯 before it is still
        // removed.
        QTest::newRow("a term that starts with a filler") << QStringList{"那个女孩"} << "嗯，那个女孩来了"
                                                         << "那个女孩来了。";
        // The dot inside Node.js is not changed to full width, and spacing is added only at the
        // term's outer edges.
        QTest::newRow("a term with ASCII punctuation") << QStringList{"Node.js"} << "我用Node.js写服务"
                                                      << "我用 Node.js 写服务。";
        // The term has a Latin start and a Chinese end. The space goes before it but not inside
        // it; compare the last row, where the rules alone split K8s and 集群.
        QTest::newRow("a term with two kinds of edge") << QStringList{"K8s集群"} << "部署到K8s集群上"
                                                       << "部署到 K8s集群上。";
        // Two copies of a kept term next to each other are not merged as a stutter.
        QTest::newRow("a term repeated is not a stutter") << QStringList{"芦汐"} << "芦汐芦汐是两个词"
                                                          << "芦汐芦汐是两个词。";
        // The leading dot of .NET stays half-width and is not treated as a sentence mark.
        QTest::newRow("a term that would be re-punctuated") << QStringList{".NET"} << "用C#和.NET写"
                                                            << "用 C#和.NET 写。";
        // With the term, 对对对 survives; without it (last row), it collapses to 对.
        QTest::newRow("a term that looks like a stutter") << QStringList{"对对对"} << "我们的产品叫对对对"
                                                          << "我们的产品叫对对对。";
        // The first occurrence has a Latin letter right before it, so it is not the whole term and
        // gets the normal spacing. The second stays exactly as written.
        QTest::newRow("a Latin term only as a whole word") << QStringList{"K8s集群"} << "xK8s集群和K8s集群"
                                                           << "xK8s 集群和 K8s集群。";
        // The same texts with no terms: the rules alone space K8s from 集群 and merge the repeated
        // 对.
        QTest::newRow("no terms: the rules alone") << QStringList{} << "部署到K8s集群上，我们的产品叫对对对"
                                                   << "部署到 K8s 集群上，我们的产品叫对。";
    }
    void keptTerms() {
        QFETCH(QStringList, terms);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        std::vector<std::string> kept;
        for (const QString& t : terms)
            kept.push_back(t.toStdString());
        // The kept terms are passed as the second argument to polishDictation.
        const PolishOutcome out = polishDictation(input.toStdString(), kept);
        QCOMPARE(QString::fromStdString(out.polished), expected);
    }

    // Whatever the input, the output is valid UTF-8 and the polisher does not fall over.
    void oddInput() {
        // The inputs are: only marks, correction markers with nothing to correct, a bare 我是说, only
        // spaces, a three-byte sequence, a 5000-character ASCII run, a filler followed by 3000
        // spaces, and a correction with no clause before it.
        const std::string inputs[] = {"，，，。。。", "!!!???", "不对，不对，不对", "我是说", "   ", "\xE5\x97\xAF",
                                      std::string(5000, 'a'), "嗯" + std::string(3000, ' ') + "好", "，不对，是四点"};
        for (const auto& in : inputs) {
            const PolishOutcome out = polishDictation(in);
            // Converting through QString replaces invalid UTF-8 with U+FFFD, so the round trip
            // gives back the same bytes only when the output was valid UTF-8.
            QVERIFY(QString::fromStdString(out.polished).toStdString() == out.polished);
        }
    }
};

// Builds main around a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestPolisher)
#include "test_polisher.moc"
