#pragma once

// The history list as a model: one row per record, in the order given (newest first). Rows are keyed by the
// record's id, so a reload that keeps a record keeps its row (and what the view holds for it) instead of
// rebuilding the list: rows that went away are removed, new ones inserted, changed ones updated in place.

#include "models/models.h"

#include <QAbstractListModel>
#include <QList>

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ModeLabelRole,
        TimeTextRole,
        ResultTextRole,
        RawTextRole,
    };

    using QAbstractListModel::QAbstractListModel;

    // Replaces the list. The list is implicitly shared with the caller, so holding it costs nothing extra.
    void setItems(const QList<HistoryItem>& items);
    // Drops one record's row at once (a swipe that deleted it), before the reload confirms it.
    void removeId(const QString& id);

    const QList<HistoryItem>& items() const { return m_items; }
    int rowOf(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // "翻译", "说话编辑", or "口述" for every other mode.
    static QString modeLabel(const QString& mode);
    // The creation time in local time as "MM-dd HH:mm".
    static QString timeText(const Timestamp& createdAt);

private:
    QList<HistoryItem> m_items;
};
