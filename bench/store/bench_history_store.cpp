// Prints the cost of reading and merging the local history against the floor of a plain scan-and-parse of the
// same rows. Usage: bench_history_store [runs]
#include "common/coro.h"
#include "store/box_store.h"
#include "store/local_store.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Calls before() untimed, then times body, runs times; after sorting it returns the middle
// element, the upper of the two middles for an even count (runs 4 gives index 2). runs must be at
// least 1, which main ensures.
template <typename F>
double medianMs(int runs, F&& body, const std::function<void()>& before = {}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (before)
            before();
        const auto t0 = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

HistoryItem record(const QString& id, int i) {
    // Each record is 1000003 microseconds after the previous one from a fixed base (i 2 gives base
    // plus 2000006); the flag is set for every third index.
    const Timestamp t = Timestamp::fromEpochMicros(1700000000000000LL + qint64(i) * 1000003, i % 3 == 0);
    return HistoryItem{id, QStringLiteral("dictation"), QStringLiteral("嗯那个我们明天下午三点开会吧第%1条").arg(i),
                       QStringLiteral("我们明天下午三点开会吧。（第%1条）").arg(i), t};
}

void fill(Box& box, int n, const QString& prefix) {
    // All n puts go in one transaction, so filling stays out of the figures and costs one commit.
    box.transaction([&] {
        for (int i = 0; i < n; ++i) {
            const HistoryItem r = record(prefix + QString::number(i), i);
            box.put(toStd(r.id), r.toJsonText());
        }
    });
}

// The floor: read every row and parse it as JSON, nothing else.
size_t scanAndParse(Box& box) {
    size_t objects = 0;
    // Parsing without exceptions means a row that fails to parse, or is not an object, adds
    // nothing to the count.
    box.forEachValue([&](std::string_view v) {
        const Json j = Json::parse(v.begin(), v.end(), nullptr, false);
        objects += j.is_object();
    });
    return objects;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::printf("history store benchmark, median of %d runs\n", runs);

    // Each size gets a fresh folder and store, so the 100000 run does not read the 10000 rows.
    for (int n : {10000, 100000}) {
        QTemporaryDir dir;
        BoxStore boxes(dir.path());
        LocalStore store(&boxes);
        syncWait(store.init());
        fill(store._h(), n, QStringLiteral("srv-"));
        // Results are summed into sink so the timed work has a visible effect; a zero sum ends
        // with 1.
        size_t sink = 0;
        const double load = medianMs(runs, [&] { sink += size_t(store.loadHistory().size()); });
        const double floor = medianMs(runs, [&] { sink += scanAndParse(store._h()); });
        std::printf("loadHistory %6d records: %8.2f ms  (%.2f us/record)  floor scan+parse %8.2f ms  ratio %.2f\n", n,
                    load, load * 1000.0 / n, floor, load / floor);
        if (sink == 0)
            return 1;
    }

    {
        QTemporaryDir dir;
        BoxStore boxes(dir.path());
        LocalStore store(&boxes);
        syncWait(store.init());
        QList<HistoryItem> remote;
        for (int i = 0; i < 10000; ++i)
            remote.push_back(record(QStringLiteral("srv-") + QString::number(i), i));
        // Runs before each timed merge, untimed: the box is cleared and refilled so every merge
        // starts from the same 10000 rows.
        auto reset = [&] {
            store._h().clear();
            // Half of the local box was made here, half came from the service earlier.
            fill(store._h(), 5000, QStringLiteral("local-"));
            store._h().transaction([&] {
                for (int i = 0; i < 5000; ++i) {
                    const HistoryItem r = record(QStringLiteral("srv-old-") + QString::number(i), i);
                    store._h().put(toStd(r.id), r.toJsonText());
                }
            });
        };
        const double merge = medianMs(runs, [&] { syncWait(store.mergeHistoryFromRemote(remote)); }, reset);
        const double floor = medianMs(runs, [&] { scanAndParse(store._h()); });
        std::printf("merge 10000 remote into 10000 local: %8.2f ms  floor scan+parse of the 10000 local rows %8.2f ms"
                    "  ratio %.2f\n",
                    merge, floor, merge / floor);
        // After the last merge the box must hold 15000 rows; any other count ends with 1.
        if (store._h().count() != 15000)
            return 1;
    }
    return 0;
}
