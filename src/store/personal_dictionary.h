#pragma once

// The personal dictionary: terms the user wants spelled their way ("芦汐输入法", "Kubernetes"), each with the
// spoken or misrecognised forms that must become it ("卢希输入法", "k8s").
//
// The terms travel to the service as hints; the replacements are applied here, as the last step before a result
// is saved and inserted, by one Aho–Corasick automaton over every form and term: leftmost-longest matches, whole
// words where a match begins or ends with a Latin letter or digit, exact matches elsewhere (Chinese). Full-width
// Latin letters and digits in the text match their ASCII forms.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"

class Box;

// An entry the dictionary does not take; the message is the user's wording.
class DictionaryEntryError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return message(); }
};

struct DictionaryEntry {
    QString term;
    QStringList forms;
    bool operator==(const DictionaryEntry&) const = default;
};

// The compiled replacement automaton. Immutable once built; cheap to share.
class DictionaryReplacer {
public:
    DictionaryReplacer() = default;
    explicit DictionaryReplacer(const QList<DictionaryEntry>& entries);

    bool isEmpty() const { return m_patterns.empty(); }
    QString apply(const QString& text) const;

private:
    struct Node {
        int32_t fail = 0;
        int32_t output = -1;  // pattern that ends here, or -1
        int32_t outLink = -1; // the next node on the failure chain that ends a pattern, or -1
    };
    struct Pattern {
        int32_t length = 0;       // UTF-16 units
        int32_t replacement = -1; // index into m_terms
        bool wordStart = false;   // begins with a Latin word character: needs a boundary before it
        bool wordEnd = false;
    };
    int32_t child(int32_t node, char16_t c) const;
    void addEdge(int32_t node, char16_t c, int32_t to);
    void growEdges();

    std::vector<Node> m_nodes;
    std::vector<Pattern> m_patterns;
    QStringList m_terms;
    // Edges in one open-addressing table keyed by (node, unit): a lookup is a hash and a probe or two.
    std::vector<uint64_t> m_edgeKeys;
    std::vector<int32_t> m_edgeTargets;
    size_t m_edgeCount = 0;
};

// One row of a CSV import that was not taken, by its line number in the file (the first line is 1).
struct DictionaryImportProblem {
    int line = 0;
    QString reason;
};

struct DictionaryImportReport {
    int added = 0;   // new terms
    int updated = 0; // existing terms that received forms
    QList<DictionaryImportProblem> problems;
};

// The entries of the box "dictionary_v1" (key: the term; value: {"term":…,"forms":[…]} as compact JSON), held in
// memory with their automaton. Every change is written through before it returns.
class PersonalDictionary : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 5000;
    static constexpr int kMaxTermLength = 64;
    static constexpr int kMaxForms = 20;

    // Without a box (before the store is ready, or in tests) the dictionary is empty and read-only.
    explicit PersonalDictionary(Box* box, QObject* parent = nullptr);

    // Entries sorted by term. Values in the box that do not decode are skipped (and logged).
    const QList<DictionaryEntry>& entries() const { return m_entries; }
    std::optional<DictionaryEntry> find(const QString& term) const;
    // Entries whose term or any form contains `query` (case-insensitive); all for an empty query.
    QList<DictionaryEntry> search(const QString& query) const;
    // The terms, for the service's hints; empty when the dictionary is.
    QStringList hotwords() const;
    std::shared_ptr<const DictionaryReplacer> replacer() const { return m_replacer; }
    QString apply(const QString& text) const { return m_replacer->apply(text); }

    // Checks an entry as it would be stored with `replacing` removed first (an edit); the user's wording of the
    // first problem, or nothing. Forms are trimmed, emptied and repeated ones dropped by normalize().
    std::optional<QString> validate(const DictionaryEntry& entry, const QString& replacing = QString()) const;
    static DictionaryEntry normalize(DictionaryEntry entry);

    // Add or replace (`replacing` is the term being edited, empty for a new entry). Throws DictionaryEntryError with the
    // wording of validate(), StorageError when the box cannot be written.
    void save(DictionaryEntry entry, const QString& replacing = QString());
    void remove(const QString& term);

    // UTF-8 CSV: one entry per row, the term first and then its forms; an optional header row "词条,…".
    DictionaryImportReport importCsv(const QByteArray& data);
    QByteArray exportCsv() const;

Q_SIGNALS:
    void changed();

private:
    void reload();
    void rebuild();
    void index(const DictionaryEntry& e, qsizetype at);
    void put(const DictionaryEntry& entry);
    QString conflictOf(const DictionaryEntry& entry, const QString& replacing) const;

    Box* m_box;
    QList<DictionaryEntry> m_entries;
    QHash<QString, qsizetype> m_index; // term → position in m_entries
    QHash<QString, QString> m_owner;   // folded term or form → the term it belongs to
    std::shared_ptr<const DictionaryReplacer> m_replacer;
};

// RFC 4180 reading: rows of fields with the line each row begins on. Quotes may hold commas and line breaks; a
// row whose quote is never closed is reported by its first line and ends the file.
struct CsvRow {
    int line = 0;
    QStringList fields;
    QString error;
};
QList<CsvRow> parseCsv(const QString& text);
QString csvField(const QString& value);
