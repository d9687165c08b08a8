// Prints the cost of the personal dictionary's replacement step: a 5,000-character dictated text against 5,000
// entries (one automaton pass), next to the floor of copying the text, and what building the automaton and a
// CSV import of the same entries take. Usage: bench_dictionary [runs]
#include "bench_stats.h"
#include "store/box_store.h"
#include "store/personal_dictionary.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Runs body once per run and returns each run's wall time in microseconds, in run order.
template <typename F>
std::vector<double> timesUs(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return times;
}

const QString kHan = QStringLiteral("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严");

// Draws len characters uniformly from kHan, so repeats are possible; the caller's fresh() filters
// them out.
QString syllable(std::mt19937& rng, int len) {
    std::uniform_int_distribution<int> pick(0, int(kHan.size()) - 1);
    QString s;
    for (int i = 0; i < len; ++i)
        s += kHan[pick(rng)];
    return s;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A run count given on the command line is raised to at least 5; the default is 200.
    const int runs = argc > 1 ? std::max(5, atoi(argv[1])) : 200;
    std::mt19937 rng(42);

    // 5,000 entries: half Chinese terms with two misheard forms each, half Latin jargon with a short form.
    QList<DictionaryEntry> entries;
    QSet<QString> used;
    // A string may appear only once across all terms and forms. A rejected candidate adds nothing,
    // and since i comes from entries.size(), the next pass retries the same kind of entry.
    auto fresh = [&](const QString& s) {
        if (used.contains(s))
            return false;
        used.insert(s);
        return true;
    };
    while (entries.size() < 5000) {
        const int i = int(entries.size());
        if (i % 2 == 0) {
            const QString term = syllable(rng, 4);
            const QString f1 = syllable(rng, 4), f2 = syllable(rng, 3);
            if (fresh(term) && fresh(f1) && fresh(f2))
                entries.append({term, {f1, f2}});
        } else {
            // Latin entries sit at odd indices, so their short forms are t1, t3, … t4999.
            const QString term = QStringLiteral("Term%1x").arg(i);
            const QString form = QStringLiteral("t%1").arg(i);
            if (fresh(term) && fresh(form))
                entries.append({term, {form}});
        }
    }
    // 5,000 characters of dictated text: Chinese with Latin words between, and a known form every ~100 characters.
    QString text;
    std::uniform_int_distribution<int> entryPick(0, int(entries.size()) - 1);
    int planted = 0;
    while (text.size() < 5000) {
        text += syllable(rng, 40);
        // 2·k+1 with k in 0..2499 gives exactly those odd indices. For example, k = 7 plants
        // "t15", the form of entry 15.
        text += QStringLiteral(" deploy t%1 ").arg(2 * (std::uniform_int_distribution<int>(0, 2499)(rng)) + 1);
        // Halving and doubling rounds the pick down to an even index, so a Chinese entry's first
        // form is planted. For example, 4999 becomes 4998.
        text += entries[entryPick(rng) / 2 * 2].forms.front();
        text += QStringLiteral("，😀");
        // Each pass plants one Latin and one Chinese form. The count is approximate because the
        // truncation below can cut the last ones.
        planted += 2;
    }
    text.truncate(5000);

    // Builds get runs / 20 repetitions, at least 5, so 200 runs give 10 builds.
    std::vector<double> build = timesUs(std::max(5, runs / 20), [&] { DictionaryReplacer r(entries); });
    const DictionaryReplacer replacer(entries);
    QString out;
    const std::vector<double> apply = timesUs(runs, [&] { out = replacer.apply(text); });
    // The volatile sink keeps the copy's result in use, so the copy loop is not optimised away.
    volatile qsizetype sink = 0;
    const std::vector<double> copy = timesUs(runs, [&] {
        // Constructing from constData() and size copies the characters, whereas assigning the
        // QString would only share its data.
        QString c(text.constData(), text.size());
        sink = sink + c.size();
    });

    QTemporaryDir dir;
    BoxStore boxes(dir.path());
    PersonalDictionary dict(&boxes.openBox(QStringLiteral("dictionary_v1")));
    QByteArray csv;
    for (const DictionaryEntry& e : entries)
        csv += (QStringList{e.term} + e.forms).join(u',').toUtf8() + '\n';
    const auto t0 = std::chrono::steady_clock::now();
    // The import is timed once, into a fresh box in a temporary directory.
    const DictionaryImportReport report = dict.importCsv(csv);
    const double importMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    std::printf("personal dictionary: %lld entries, text %lld UTF-16 units, ~%d planted forms, %d runs\n",
                static_cast<long long>(entries.size()), static_cast<long long>(text.size()), planted, runs);
    std::printf("  apply (replace)      median %8.1f us   p95 %8.1f us   (changed: %s, out %lld units)\n",
                median(apply), percentile(apply, 0.95), out == text ? "no" : "yes",
                static_cast<long long>(out.size()));
    std::printf("  floor (copy text)    median %8.1f us   ratio apply/copy %.0fx\n", median(copy),
                median(apply) / std::max(0.001, median(copy)));
    std::printf("  build automaton      median %8.1f ms\n", median(build) / 1000.0);
    std::printf("  CSV import to box    %8.1f ms   (%d added, %lld problems)\n", importMs, report.added,
                static_cast<long long>(report.problems.size()));
    return 0;
}
