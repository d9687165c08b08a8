/*
 * Holds the history records as rows of a flat list and turns each record into the texts a row
 * shows. setItems is the reload path: it matches incoming records to current ones by id and
 * reports the smallest change it can, or resets when ids repeat or kept records change order.
 * removeId drops one row ahead of a reload.
 */
#include "history_model.h"

#include <QDateTime>
#include <QHash>

// Exact string comparison; an empty or unknown mode falls through to the last label.
QString HistoryListModel::modeLabel(const QString& mode) {
    if (mode == QLatin1String("translate"))
        return QStringLiteral("翻译");
    if (mode == QLatin1String("speak_edit"))
        return QStringLiteral("说话编辑");
    return QStringLiteral("口述");
}

// The timestamp counts microseconds since the epoch; dividing by 1000 gives the milliseconds
// QDateTime takes, shown in the local zone.
QString HistoryListModel::timeText(const Timestamp& createdAt) {
    return QDateTime::fromMSecsSinceEpoch(createdAt.epochMicros() / 1000, Qt::LocalTime)
        .toString(QStringLiteral("MM-dd HH:mm"));
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_items.size())
        return {};
    const HistoryItem& item = m_items[index.row()];
    switch (role) {
    case IdRole:
        return item.id;
    case ModeLabelRole:
        return modeLabel(item.mode);
    case TimeTextRole:
        return timeText(item.createdAt);
    case ResultTextRole:
    // DisplayRole shares the result text, so a plain view shows the result.
    case Qt::DisplayRole:
        return item.resultText;
    case RawTextRole:
        return item.rawText;
    case Qt::AccessibleTextRole:
        return modeLabel(item.mode) + QStringLiteral(" · ") + timeText(item.createdAt) + QStringLiteral(" · ") +
               item.resultText + QStringLiteral(" · ") + item.rawText;
    default:
        return {};
    }
}

// Linear scan: the first match wins, and -1 means the id is absent.
int HistoryListModel::rowOf(const QString& id) const {
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items[i].id == id)
            return i;
    return -1;
}

void HistoryListModel::removeId(const QString& id) {
    const int row = rowOf(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    m_items.removeAt(row);
    endRemoveRows();
}

void HistoryListModel::setItems(const QList<HistoryItem>& items) {
    // Same records in the same order (the common reload): update what changed in place.
    bool sameOrder = items.size() == m_items.size();
    for (qsizetype i = 0; sameOrder && i < items.size(); ++i)
        sameOrder = items[i].id == m_items[i].id;
    if (sameOrder) {
        const QList<HistoryItem> old = m_items;
        m_items = items;
        qsizetype first = -1;
        // The loop runs one step past the end so a run of changed rows reaching the last row is
        // still flushed; with rows 1 and 2 of three changed, i = 3 emits dataChanged(1, 2).
        for (qsizetype i = 0; i <= items.size(); ++i) {
            const bool changed = i < items.size() && !(items[i] == old[i]);
            if (changed && first < 0)
                first = i;
            if (!changed && first >= 0) {
                Q_EMIT dataChanged(index(int(first)), index(int(i - 1)));
                first = -1;
            }
        }
        return;
    }

    // With either side empty there is nothing to match, so old rows leave and new rows arrive as
    // whole blocks.
    if (m_items.isEmpty() || items.isEmpty()) {
        if (!m_items.isEmpty()) {
            beginRemoveRows({}, 0, int(m_items.size() - 1));
            m_items.clear();
            endRemoveRows();
        }
        if (!items.isEmpty()) {
            beginInsertRows({}, 0, int(items.size() - 1));
            m_items = items;
            endInsertRows();
        }
        return;
    }

    // Ids may repeat only in broken data; then keyed updates mean nothing and the list is rebuilt.
    QHash<QString, qsizetype> newPos;
    newPos.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i)
        newPos.insert(items[i].id, i);
    QHash<QString, qsizetype> oldPos;
    oldPos.reserve(m_items.size());
    for (qsizetype i = 0; i < m_items.size(); ++i)
        oldPos.insert(m_items[i].id, i);
    // A hash smaller than its list means some id occurs twice.
    bool keyed = newPos.size() == items.size() && oldPos.size() == m_items.size();
    // Records that stay must keep their relative order, else the rows are rebuilt.
    qsizetype last = -1;
    // Walks old records in order and requires their new positions to rise; old A, B, C against new
    // C, A gives A at 1 then C at 0, which fails.
    for (qsizetype i = 0; keyed && i < m_items.size(); ++i) {
        const auto it = newPos.constFind(m_items[i].id);
        if (it == newPos.constEnd())
            continue;
        keyed = *it > last;
        last = *it;
    }
    if (!keyed) {
        beginResetModel();
        m_items = items;
        endResetModel();
        return;
    }

    // Remove the rows whose records are gone, bottom up, in runs.
    for (qsizetype i = m_items.size() - 1; i >= 0;) {
        if (newPos.contains(m_items[i].id)) {
            --i;
            continue;
        }
        qsizetype first = i;
        while (first > 0 && !newPos.contains(m_items[first - 1].id))
            --first;
        beginRemoveRows({}, int(first), int(i));
        m_items.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }
    // Insert the new records at their places, top down, in runs; update the kept ones.
    for (qsizetype i = 0; i < items.size();) {
        // After the removals m_items holds exactly the kept records in the new order, so each
        // position either matches items[i] or starts a run of ids absent from the old list.
        if (i < m_items.size() && m_items[i].id == items[i].id) {
            if (!(m_items[i] == items[i])) {
                m_items[i] = items[i];
                Q_EMIT dataChanged(index(int(i)), index(int(i)));
            }
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < items.size() && !oldPos.contains(items[end].id))
            ++end;
        beginInsertRows({}, int(i), int(end - 1));
        for (qsizetype k = i; k < end; ++k)
            m_items.insert(k, items[k]);
        endInsertRows();
        i = end;
    }
    // Same contents now; share the caller's list instead of keeping a copy.
    m_items = items;
}
