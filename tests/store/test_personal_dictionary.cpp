/*
 * Tests PersonalDictionary and its DictionaryReplacer. The replacer rewrites text so that each
 * entry's forms become its term, matches Latin letters and digits only as whole words, prefers the
 * longest match and then the leftmost one, and treats full-width characters like ASCII ones. Other
 * tests cover storing entries in the dictionary box, validation messages, CSV import and export,
 * and search. Data-driven slots pair a _data function that fills rows with a slot that fetches and
 * checks them. entriesOf builds entries from a compact spec, and describe flattens an import
 * report's problems for comparison. A randomised test checks the replacer against a brute-force
 * reference.
 */
#include "common/coro.h"
#include "store/box_store.h"
#include "store/local_store.h"
#include "store/personal_dictionary.h"
#include "store/store_fixture.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// "term=form1|form2;term2" → entries.
QList<DictionaryEntry> entriesOf(const QString& spec) {
    QList<DictionaryEntry> out;
    for (const QString& part : spec.split(u';', Qt::SkipEmptyParts)) {
        const QStringList kv = part.split(u'=');
        // A part without '=' becomes a term with no forms.
        DictionaryEntry e{kv[0], {}};
        if (kv.size() > 1)
            e.forms = kv[1].split(u'|'); // empty forms kept on purpose: the replacer must ignore them
        out.append(e);
    }
    return out;
}

// Gives one "line:reason" per problem joined by newlines, so no problems gives an empty string,
// matching an empty problems column.
QString describe(const QList<DictionaryImportProblem>& problems) {
    QStringList out;
    for (const auto& p : problems)
        out << QStringLiteral("%1:%2").arg(p.line).arg(p.reason);
    return out.join(u'\n');
}

} // namespace

class PersonalDictionaryTest : public QObject, FreshLocalStore {
    Q_OBJECT

private Q_SLOTS:
    void init() { openStore(); }
    void cleanup() { closeStore(); }

    void replacement_data() {
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chinese exact") << "芦汐输入法=卢希输入法|芦希输入法" << "我在用卢希输入法写字"
                                       << "我在用芦汐输入法写字";
        QTest::newRow("chinese inside a run") << "芦汐=卢希" << "卢希卢希" << "芦汐芦汐";
        // k8s is replaced only when no letter or digit touches it, so k8ss and xk8s are left
        // alone.
        QTest::newRow("latin whole word") << "Kubernetes=k8s" << "deploy k8s now, k8ss and xk8s stay"
                                          << "deploy Kubernetes now, k8ss and xk8s stay";
        // Chinese characters next to a Latin form count as word boundaries.
        QTest::newRow("latin next to chinese") << "Kubernetes=k8s" << "用k8s部署" << "用Kubernetes部署";
        QTest::newRow("latin case is exact") << "Kubernetes=k8s" << "K8S k8s" << "K8S Kubernetes";
        // In "14点" the 4 follows the 1, so only the standalone "4点" is replaced.
        QTest::newRow("digits are word characters") << "四点=4点" << "14点和4点" << "14点和四点";
        // é counts as a letter, so "zoeé" is one word and does not match "zoe".
        QTest::newRow("latin with accents is one word") << "Zoë=zoe" << "zoeé zoe" << "zoeé Zoë";
        QTest::newRow("longest match first") << "机器学习=机器|学习机器;深度学习平台=深度学习"
                                             << "深度学习很好" << "深度学习平台很好";
        // At position 0 both "abc d" and "ab" match, and the longer one wins. The trailing "ab"
        // then becomes ABC.
        QTest::newRow("longest over shorter overlap") << "ABC=ab;XYZ=abc d" << "abc d ab" << "XYZ ABC";
        // "一二" at 0 wins over the longer "二三四" at 1, because a match found earlier consumes the
        // text it covers.
        QTest::newRow("leftmost wins an overlap") << "甲=一二;乙=二三四" << "一二三四" << "甲三四";
        // The term itself is matched too. "芦汐输入法" is longer than the form "芦汐" at the same start,
        // so it stays, and only the standalone "芦汐" becomes 鹿.
        QTest::newRow("a term is not cut by a shorter form") << "芦汐输入法;鹿=芦汐" << "芦汐输入法和芦汐"
                                                             << "芦汐输入法和鹿";
        QTest::newRow("full-width latin text") << "Kubernetes=k8s" << "用ｋ８ｓ，部署" << "用Kubernetes，部署";
        // A full-width ｘ counts as a letter, so the k8s after it is not a whole word.
        QTest::newRow("full-width word boundary") << "Kubernetes=k8s" << "ｘk8s" << "ｘk8s";
        QTest::newRow("full-width punctuation around") << "GPT=gpt" << "（gpt）“gpt”" << "（GPT）“GPT”";
        QTest::newRow("emoji around and in the form") << "好的👍=好滴👍;Go=golang" << "😀好滴👍golang😀"
                                                      << "😀好的👍Go😀";
        QTest::newRow("empty forms ignored") << "词=||" << "一句话" << "一句话";
        QTest::newRow("no dictionary") << "" << "原文 k8s" << "原文 k8s";
        QTest::newRow("empty text") << "Kubernetes=k8s" << "" << "";
        QTest::newRow("replacement at both ends") << "A1=a;Z9=z" << "a z" << "A1 Z9";
        // Inside "ushers", every candidate form (she, he, hers) touches another letter, so nothing
        // there changes. The standalone he and she are replaced.
        QTest::newRow("shared prefixes and suffix chains") << "X=she;Y=he;Z=hers" << "ushers he she"
                                                           << "ushers Y X";
    }
    void replacement() {
        QFETCH(QString, entries);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const DictionaryReplacer replacer(entriesOf(entries));
        QCOMPARE(replacer.apply(text), expected);
    }

    // The automaton against a plain reference (every start, longest acceptable form) on generated text.
    void replacementMatchesReference() {
        QList<DictionaryEntry> entries;
        const QStringList syllables{QStringLiteral("卢"), QStringLiteral("希"), QStringLiteral("ab"),
                                    QStringLiteral("c"), QStringLiteral(" ")};
        // A fixed seed makes the generated entries and texts the same on every run.
        std::srand(7);
        auto randomText = [&](int parts) {
            QString s;
            for (int i = 0; i < parts; ++i)
                s += syllables[std::rand() % syllables.size()];
            return s;
        };
        QSet<QString> used;
        for (int i = 0; i < 40; ++i) {
            // Forms of one to three syllables are trimmed so none begins or ends with a space.
            // Empty and repeated forms are skipped, so each form belongs to one entry.
            const QString form = randomText(1 + std::rand() % 3).trimmed();
            if (form.isEmpty() || used.contains(form))
                continue;
            used.insert(form);
            // Terms of the form "<i>" never occur in the generated text, so only forms can match
            // there.
            entries.append({QStringLiteral("<%1>").arg(i), {form}});
        }
        const DictionaryReplacer replacer(entries);
        // A word character here is a letter or digit below U+0250, so the Latin syllables need
        // word boundaries and the Chinese ones do not.
        auto word = [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 0x250; };
        for (int round = 0; round < 200; ++round) {
            const QString text = randomText(12);
            QString expected;
            // Reference algorithm: at each position take the longest term or form that starts
            // there and has no word character against a word-character edge. Otherwise copy one
            // character and move on.
            for (qsizetype i = 0; i < text.size();) {
                qsizetype bestLen = 0;
                QString bestTerm;
                for (const auto& e : entries) {
                    for (const QString& f : QStringList{e.term} + e.forms) {
                        // Only a strictly longer candidate replaces the current best, so the first
                        // one found keeps a tie.
                        if (f.size() <= bestLen || !text.mid(i).startsWith(f))
                            continue;
                        if (word(f.front()) && i > 0 && word(text[i - 1]))
                            continue;
                        if (word(f.back()) && i + f.size() < text.size() && word(text[i + f.size()]))
                            continue;
                        bestLen = f.size();
                        bestTerm = e.term;
                    }
                }
                if (bestLen) {
                    expected += bestTerm;
                    i += bestLen;
                } else {
                    expected += text[i++];
                }
            }
            QCOMPARE(replacer.apply(text), expected);
        }
    }

    void storedAndReloaded() {
        {
            // save trims the term and drops empty forms, repeated forms and forms equal to the
            // term. A save with a replaced term renames the entry, and removing an unknown term is
            // accepted.
            PersonalDictionary dict(store->dictionaryBox());
            dict.save({QStringLiteral(" 芦汐输入法 "), {QStringLiteral("卢希输入法"), QStringLiteral(""),
                                                      QStringLiteral("卢希输入法"), QStringLiteral("芦汐输入法")}});
            dict.save({QStringLiteral("Kubernetes"), {QStringLiteral("k8s")}});
            dict.save({QStringLiteral("Kubernetes 集群"), {}}, QStringLiteral("Kubernetes")); // an edit renames
            dict.remove(QStringLiteral("不存在"));
        }
        // Entries are stored as JSON under their term as the key, so after the rename nothing is
        // left under "Kubernetes".
        const auto raw = store->dictionaryBox()->get("芦汐输入法");
        QVERIFY(raw);
        QCOMPARE(QString::fromStdString(*raw), QStringLiteral(R"({"term":"芦汐输入法","forms":["卢希输入法"]})"));
        QVERIFY(!store->dictionaryBox()->get("Kubernetes"));
        store->dictionaryBox()->put("broken", "not json");

        PersonalDictionary again(store->dictionaryBox());
        QCOMPARE(again.hotwords(), (QStringList{QStringLiteral("Kubernetes 集群"), QStringLiteral("芦汐输入法")}));
        // k8s now stays as it is, because the renamed entry was saved without forms.
        QCOMPARE(again.apply(QStringLiteral("卢希输入法 k8s")), QStringLiteral("芦汐输入法 k8s"));
        again.remove(QStringLiteral("芦汐输入法"));
        QCOMPARE(again.hotwords(), QStringList{QStringLiteral("Kubernetes 集群")});
        // A new PersonalDictionary on the same box sees one entry, so the removal was written to
        // the box, and the broken value is not loaded as an entry.
        QCOMPARE(PersonalDictionary(store->dictionaryBox()).entries().size(), 1);
    }

    void validation_data() {
        QTest::addColumn<QString>("term");
        QTest::addColumn<QStringList>("forms");
        QTest::addColumn<QString>("replacing");
        QTest::addColumn<QString>("problem");
        QTest::newRow("empty term") << "  " << QStringList{} << "" << "词条不能为空";
        QTest::newRow("duplicate term") << "Kubernetes" << QStringList{} << "" << "「Kubernetes」已在词典里";
        // A form that already belongs to another entry is rejected. The full-width spelling counts
        // as the same form.
        QTest::newRow("form of another term") << "容器" << QStringList{"k8s"} << ""
                                              << "「k8s」已属于词条「Kubernetes」";
        QTest::newRow("full-width form of another term") << "容器" << QStringList{"ｋ８ｓ"} << ""
                                                         << "「ｋ８ｓ」已属于词条「Kubernetes」";
        QTest::newRow("term that is another's form") << "k8s" << QStringList{} << ""
                                                     << "「k8s」已属于词条「Kubernetes」";
        // 65 characters, one more than the 64 allowed.
        QTest::newRow("too long") << QString(65, u'长') << QStringList{} << "" << "词条太长（最多 64 个字）";
        // Passing an entry's own term as the one being replaced is not a duplicate, even with new
        // forms.
        QTest::newRow("editing itself is fine") << "Kubernetes" << QStringList{"k8s", "kube"} << "Kubernetes"
                                                << "";
        // Renaming Kubernetes onto the existing term 芦汐 is refused.
        QTest::newRow("rename onto another term") << "芦汐" << QStringList{} << "Kubernetes" << "「芦汐」已在词典里";
    }
    void validation() {
        QFETCH(QString, term);
        QFETCH(QStringList, forms);
        QFETCH(QString, replacing);
        QFETCH(QString, problem);
        PersonalDictionary dict(store->dictionaryBox());
        dict.save({QStringLiteral("Kubernetes"), {QStringLiteral("k8s")}});
        dict.save({QStringLiteral("芦汐"), {}});
        // validate returns no value when the entry is acceptable, which value_or turns into the
        // empty problem of the valid rows.
        QCOMPARE(dict.validate({term, forms}, replacing).value_or(QString()), problem);
        if (!problem.isEmpty()) {
            // save refuses the same entries with DictionaryEntryError and stores nothing, leaving
            // the two entries saved above.
            QVERIFY_THROWS_EXCEPTION(DictionaryEntryError, dict.save({term, forms}, replacing));
            QCOMPARE(dict.entries().size(), 2);
        }
    }

    void limitOfEntries() {
        PersonalDictionary dict(store->dictionaryBox());
        QByteArray csv;
        // Two rows more than the limit, each with a distinct term and form.
        for (int i = 0; i < PersonalDictionary::kMaxEntries + 2; ++i)
            csv += QStringLiteral("词%1,读%1\n").arg(i).toUtf8();
        const DictionaryImportReport report = dict.importCsv(csv);
        QCOMPARE(report.added, PersonalDictionary::kMaxEntries);
        QCOMPARE(report.problems.size(), 2);
        // Problem line numbers start at 1, so the first rejected row is at kMaxEntries + 1.
        QCOMPARE(report.problems[0].line, PersonalDictionary::kMaxEntries + 1);
        QCOMPARE(report.problems[0].reason, QStringLiteral("词典已满（最多 5000 条）"));
        QCOMPARE(store->dictionaryBox()->count(), PersonalDictionary::kMaxEntries);
        // The last accepted row still takes effect.
        QCOMPARE(dict.apply(QStringLiteral("读4999")), QStringLiteral("词4999"));
    }

    void csvImport_data() {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("updated");
        QTest::addColumn<QString>("problems");
        QTest::addColumn<QString>("afterwards"); // what "卢希输入法 k8s 阿里云" becomes
        // The BOM and header row are skipped, CRLF ends a row, and quoted fields lose their
        // quotes.
        QTest::newRow("header, BOM, CRLF, quotes")
            << QByteArray("\xEF\xBB\xBF词条,读法\r\n芦汐输入法,卢希输入法\r\n\"Kubernetes\",\"k8s\"\r\n")
            << 2 << 0 << "" << "芦汐输入法 Kubernetes 阿里云";
        QTest::newRow("bad rows reported by line and skipped")
            << QByteArray("芦汐输入法,卢希输入法\n,没有词条\n\n阿里巴巴云,阿里云\n容器,k8s,卢希输入法\n"
                          "\"多行\n词条\",x\nKubernetes,k8s\n\xFF\xFE,bad\n")
            << 3 << 0
            << "2:词条不能为空\n5:「卢希输入法」已属于词条「芦汐输入法」\n6:词条和读法不能包含换行或制表符\n"
               "9:不是有效的 UTF-8 文本"
            << "芦汐输入法 Kubernetes 阿里巴巴云";
        // The first row adds Kubernetes with kube, the second adds k8s to it and counts as an
        // update, and the repeated third row changes nothing and is counted as neither.
        QTest::newRow("a row for an existing term adds its forms")
            << QByteArray("Kubernetes,kube\nKubernetes,k8s\nKubernetes,k8s\n") << 1 << 1 << ""
            << "卢希输入法 Kubernetes 阿里云";
        // The unclosed quote runs to the end of the file, so "more,rows" is never imported.
        QTest::newRow("unclosed quote ends the file")
            << QByteArray("Kubernetes,k8s\n\"芦汐,卢希输入法\nmore,rows\n") << 1 << 0 << "2:引号没有闭合"
            << "卢希输入法 Kubernetes 阿里云";
        // Both a C0 control byte and a C1 control character encoded in UTF-8 reject their rows.
        QTest::newRow("control characters, C0 and C1")
            << QByteArray("芦汐输入法\x01,卢希输入法\nKubernetes,k8s\n阿里巴巴云,阿里\xC2\x85云\n") << 1 << 0
            << "1:词条和读法不能包含控制字符\n3:词条和读法不能包含控制字符"
            << "卢希输入法 Kubernetes 阿里云";
        // Characters after a closing quote reject that row only, so the next row is imported.
        QTest::newRow("text after a closing quote")
            << QByteArray("\"Kubernetes\"x,k8s\n芦汐输入法,卢希输入法\n") << 1 << 0 << "1:引号后面有多余的字符"
            << "芦汐输入法 k8s 阿里云";
    }
    void csvImport() {
        QFETCH(QByteArray, csv);
        QFETCH(int, added);
        QFETCH(int, updated);
        QFETCH(QString, problems);
        QFETCH(QString, afterwards);
        PersonalDictionary dict(store->dictionaryBox());
        const DictionaryImportReport report = dict.importCsv(csv);
        QCOMPARE(describe(report.problems), problems);
        QCOMPARE(report.added, added);
        QCOMPARE(report.updated, updated);
        QCOMPARE(dict.apply(QStringLiteral("卢希输入法 k8s 阿里云")), afterwards);
        // What was imported is in the box, not only in memory.
        QCOMPARE(PersonalDictionary(store->dictionaryBox()).entries(), dict.entries());
    }

    // The quote, the commas, the curly quotes and the leading space in a form must survive export
    // and import unchanged.
    void csvRoundTrip() {
        PersonalDictionary dict(store->dictionaryBox());
        dict.save({QStringLiteral("引号\"和,逗号"), {QStringLiteral("“读法”,逗号"), QStringLiteral(" 空格")}});
        dict.save({QStringLiteral("芦汐输入法"), {QStringLiteral("卢希输入法")}});
        const QByteArray csv = dict.exportCsv();
        // Export starts with a UTF-8 BOM and a header row ended by CRLF.
        QVERIFY(csv.startsWith("\xEF\xBB\xBF词条,读法\r\n"));
        QTemporaryDir other;
        BoxStore otherBoxes(other.path());
        // A box opened directly from another BoxStore, so the copy shares nothing with the
        // original.
        PersonalDictionary copy(&otherBoxes.openBox(QStringLiteral("dictionary_v1")));
        const DictionaryImportReport report = copy.importCsv(csv);
        QCOMPARE(describe(report.problems), QString());
        QCOMPARE(copy.entries(), dict.entries());
    }

    void failedImportLeavesEverythingAsItWas() {
        PersonalDictionary dict(store->dictionaryBox());
        dict.save({QStringLiteral("芦汐"), {QStringLiteral("卢希")}});
        int writes = 0;
        // The second write of the import throws, after one row has already been written.
        store->dictionaryBox()->setWriteFaultHook([&] {
            if (++writes == 2)
                throw StorageError(QStringLiteral("disk full"));
        });
        QVERIFY_THROWS_EXCEPTION(StorageError, dict.importCsv("甲,一\n乙,二\n丙,三\n"));
        store->dictionaryBox()->setWriteFaultHook({});
        // Neither memory nor the box keeps any imported row: the old entry is the only hotword, 一
        // is not replaced, and the box holds one value.
        QCOMPARE(dict.hotwords(), QStringList{QStringLiteral("芦汐")});
        QCOMPARE(dict.apply(QStringLiteral("一")), QStringLiteral("一"));
        QCOMPARE(store->dictionaryBox()->count(), 1);
    }

    void search() {
        PersonalDictionary dict(store->dictionaryBox());
        // The last row has no comma, so Kafka is a term without forms.
        dict.importCsv("Kubernetes,k8s\n芦汐输入法,卢希输入法\nKafka\n");
        auto terms = [&](const QString& q) {
            QStringList out;
            for (const auto& e : dict.search(q))
                out << e.term;
            return out;
        };
        // Kafka comes before Kubernetes in the results.
        QCOMPARE(terms(QStringLiteral("K")), (QStringList{QStringLiteral("Kafka"), QStringLiteral("Kubernetes")}));
        // A query can match through a form: 卢希 finds its entry by the form 卢希输入法.
        QCOMPARE(terms(QStringLiteral("卢希")), QStringList{QStringLiteral("芦汐输入法")});
        // A query of only a space returns all three entries.
        QCOMPARE(terms(QStringLiteral(" ")).size(), 3);
        QCOMPARE(terms(QStringLiteral("无")), QStringList{});
    }
};

QTEST_GUILESS_MAIN(PersonalDictionaryTest)
#include "test_personal_dictionary.moc"
