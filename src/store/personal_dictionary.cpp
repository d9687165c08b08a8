/*
 * Holds the personal dictionary: entries of a term plus its spoken forms, stored as one JSON text
 * per term in a box. In memory the entries are kept sorted by term with two lookup tables, and
 * DictionaryReplacer uses them to rewrite any form found in a text into its term. The constructor
 * and reload() read the box. save(), remove() and importCsv() write the box first, then update
 * m_entries and call rebuild(), which re-sorts, reindexes and builds a fresh replacer. Matching is
 * an Aho–Corasick automaton over UTF-16 units with full-width ASCII folded to ASCII. parseCsv and
 * csvField handle the import and export format.
 */
#include "store/personal_dictionary.h"

#include "common/errors.h"
#include "common/json.h"
#include "common/log.h"
#include "store/box_store.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <algorithm>
#include <deque>

namespace {

// Full-width ASCII (U+FF01…U+FF5E) reads as the ASCII it stands for, so "ｋ８ｓ" matches "k8s".
inline char16_t fold(char16_t c) {
    // The offset 0xFEE0 maps U+FF01..U+FF5E onto U+0021..U+007E; for example U+FF4B becomes
    // U+006B, "k".
    return (c >= 0xFF01 && c <= 0xFF5E) ? char16_t(c - 0xFEE0) : c;
}

// Letters and digits that make up a Latin word: ASCII (also full-width), Latin-1 and Latin Extended letters.
inline bool isWordUnit(char16_t raw) {
    const char16_t c = fold(raw);
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')
        return true;
    // Covers U+00C0 up to U+024F, leaving out the multiplication and division signs at U+00D7 and
    // U+00F7.
    return c >= 0xC0 && c < 0x250 && c != 0xD7 && c != 0xF7;
}

QString folded(const QString& s) {
    QString out = s;
    for (QChar& ch : out)
        ch = QChar(fold(ch.unicode()));
    return out;
}

// Marks an empty slot in the edge table. No real key can equal it, because a key fits in 48 bits.
constexpr uint64_t kNoKey = ~uint64_t(0);

// Packs one trie edge into a single key: the node index in bits 16 to 47 and the UTF-16 unit in
// bits 0 to 15. growEdges unpacks them the same way.
inline uint64_t edgeKey(int32_t node, char16_t c) {
    return (uint64_t(uint32_t(node)) << 16) | c;
}

inline size_t edgeSlot(uint64_t key, size_t mask) {
    // A multiplicative hash: the multiply spreads the key's bits upward, the shift drops the low
    // 20 bits, and the mask picks a slot. The mask must be the table size minus one, with the size
    // a power of two.
    return size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The automaton

int32_t DictionaryReplacer::child(int32_t node, char16_t c) const {
    const uint64_t key = edgeKey(node, c);
    const size_t mask = m_edgeKeys.size() - 1;
    // Linear probing from the hashed slot until either the key or an empty slot turns up. The loop
    // always ends because addEdge keeps the table at most half full.
    for (size_t i = edgeSlot(key, mask);; i = (i + 1) & mask) {
        if (m_edgeKeys[i] == key)
            return m_edgeTargets[i];
        if (m_edgeKeys[i] == kNoKey)
            return -1;
    }
}

void DictionaryReplacer::growEdges() {
    std::vector<uint64_t> keys = std::move(m_edgeKeys);
    std::vector<int32_t> targets = std::move(m_edgeTargets);
    // The first call makes 64 slots and each later call doubles, so the size stays a power of two.
    // The old live edges fill at most a quarter of the new table, so reinserting them never grows
    // it again.
    const size_t size = std::max<size_t>(64, keys.size() * 2);
    m_edgeKeys.assign(size, kNoKey);
    m_edgeTargets.assign(size, -1);
    m_edgeCount = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != kNoKey)
            addEdge(int32_t(keys[i] >> 16), char16_t(keys[i] & 0xFFFF), targets[i]);
    }
}

void DictionaryReplacer::addEdge(int32_t node, char16_t c, int32_t to) {
    // Grows before an insert would pass half full. For example, the 33rd edge of a 64-slot table
    // gives (32+1)*2 = 66 > 64, so the table doubles to 128.
    if ((m_edgeCount + 1) * 2 > m_edgeKeys.size())
        growEdges();
    const uint64_t key = edgeKey(node, c);
    const size_t mask = m_edgeKeys.size() - 1;
    size_t i = edgeSlot(key, mask);
    // No duplicate check is made here: the constructor adds an edge only after child() reported it
    // missing, and growEdges reinserts distinct keys.
    while (m_edgeKeys[i] != kNoKey)
        i = (i + 1) & mask;
    m_edgeKeys[i] = key;
    m_edgeTargets[i] = to;
    ++m_edgeCount;
}

DictionaryReplacer::DictionaryReplacer(const QList<DictionaryEntry>& entries) {
    // Node 0 is the root; growEdges() gives the empty table its first 64 slots before any child()
    // lookup.
    m_nodes.push_back(Node{});
    growEdges();
    // Children of each node, kept only while building, for the breadth-first pass.
    std::vector<std::vector<std::pair<char16_t, int32_t>>> children(1);
    auto insert = [&](const QString& pattern, int32_t term) {
        if (pattern.isEmpty())
            return;
        int32_t node = 0;
        for (QChar ch : pattern) {
            // Patterns are stored folded, so a full-width spelling and its ASCII spelling share
            // one path. apply folds the text the same way.
            const char16_t c = fold(ch.unicode());
            int32_t next = child(node, c);
            if (next < 0) {
                next = int32_t(m_nodes.size());
                m_nodes.push_back(Node{});
                children.emplace_back();
                addEdge(node, c, next);
                children[size_t(node)].emplace_back(c, next);
            }
            node = next;
        }
        if (m_nodes[size_t(node)].output >= 0)
            return; // the same text twice: the first entry keeps it
        // Texts that fold to the same units reach the same node, so they also count as the same
        // text for the check above.
        Pattern p;
        // The length is in UTF-16 units; apply uses it to work back from the end of a match to its
        // start.
        p.length = int32_t(pattern.size());
        p.replacement = term;
        // A pattern that begins or ends with a Latin word unit must not sit inside a longer word.
        // For example, a form "ai" does not match inside "said".
        p.wordStart = isWordUnit(pattern.front().unicode());
        p.wordEnd = isWordUnit(pattern.back().unicode());
        m_nodes[size_t(node)].output = int32_t(m_patterns.size());
        m_patterns.push_back(p);
    };
    for (const DictionaryEntry& e : entries) {
        // Each entry's index into m_terms; every pattern of the entry points back to it through
        // replacement.
        const int32_t term = int32_t(m_terms.size());
        m_terms.append(e.term);
        // The term itself is a pattern too, replaced by itself: a longer term is then never cut into by another
        // entry's shorter form.
        insert(e.term, term);
        for (const QString& form : e.forms)
            insert(form, term);
    }
    std::deque<int32_t> queue;
    // Nodes at depth one fail to the root. Breadth-first order then settles each node's fail
    // before any deeper node needs it.
    for (const auto& [c, v] : children[0]) {
        m_nodes[size_t(v)].fail = 0;
        queue.push_back(v);
    }
    while (!queue.empty()) {
        const int32_t u = queue.front();
        queue.pop_front();
        for (const auto& [c, v] : children[size_t(u)]) {
            // Walks u's failure chain to the deepest node with an edge on c. That child becomes
            // v's fail; if none has one, even the root, fail is the root.
            int32_t f = m_nodes[size_t(u)].fail;
            int32_t to = child(f, c);
            while (to < 0 && f != 0) {
                f = m_nodes[size_t(f)].fail;
                to = child(f, c);
            }
            Node& node = m_nodes[size_t(v)];
            node.fail = to >= 0 ? to : 0;
            const Node& fn = m_nodes[size_t(node.fail)];
            // outLink is the nearest node on the failure chain that ends a pattern. Because fn is
            // shallower and already finished, its outLink can be copied.
            node.outLink = fn.output >= 0 ? node.fail : fn.outLink;
            queue.push_back(v);
        }
    }
}

QString DictionaryReplacer::apply(const QString& text) const {
    if (m_patterns.empty() || text.isEmpty())
        return text;
    const qsizetype n = text.size();
    const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
    // For each start position, the longest acceptable pattern that begins there.
    std::vector<int32_t> best(size_t(n), -1);
    bool any = false;
    int32_t state = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = fold(units[i]);
        int32_t next = child(state, c);
        while (next < 0 && state != 0) {
            state = m_nodes[size_t(state)].fail;
            next = child(state, c);
        }
        // With no edge even from the root, the walk restarts at the root for the next unit.
        state = next >= 0 ? next : 0;
        const Node& here = m_nodes[size_t(state)];
        // Starts at this state if it ends a pattern, then follows outLink. Each node visited is a
        // pattern ending at i, each of a different length.
        for (int32_t o = here.output >= 0 ? state : here.outLink; o >= 0; o = m_nodes[size_t(o)].outLink) {
            const int32_t pi = m_nodes[size_t(o)].output;
            const Pattern& p = m_patterns[size_t(pi)];
            // For example, a 3-unit pattern ending at i = 5 starts at 3. The word tests read raw
            // units, and isWordUnit folds them itself.
            const qsizetype start = i + 1 - p.length;
            if (p.wordStart && start > 0 && isWordUnit(units[start - 1]))
                continue;
            if (p.wordEnd && i + 1 < n && isWordUnit(units[i + 1]))
                continue;
            int32_t& b = best[size_t(start)];
            // The longest pattern that passes the word tests wins at each start.
            if (b < 0 || m_patterns[size_t(b)].length < p.length) {
                b = pi;
                any = true;
            }
        }
    }
    // With no match, the input is returned as it came.
    if (!any)
        return text;
    QString out;
    out.reserve(n + n / 4);
    // Greedy left to right: take the best match at i and jump past it. A match starting inside one
    // already taken is never used. With patterns "ab" and "bcd" in "abcd", "ab" is replaced and
    // "c" and "d" are copied. Uncovered units are copied raw, not folded.
    for (qsizetype i = 0; i < n;) {
        const int32_t b = best[size_t(i)];
        if (b >= 0) {
            const Pattern& p = m_patterns[size_t(b)];
            out += m_terms[p.replacement];
            i += p.length;
        } else {
            out += QChar(units[i]);
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// CSV

QList<CsvRow> parseCsv(const QString& text) {
    // Each row records the physical line it starts on. An unclosed quote adds that row with an
    // error and stops parsing, so no later rows follow.
    QList<CsvRow> rows;
    const qsizetype n = text.size();
    qsizetype i = 0;
    int line = 1;
    // Skips a leading byte-order mark, such as the one exportCsv writes.
    if (n > 0 && text[0] == QChar(0xFEFF))
        i = 1;
    while (i < n) {
        CsvRow row;
        row.line = line;
        QString field;
        bool rowDone = false;
        while (!rowDone) {
            field.clear();
            if (i < n && text[i] == u'"') {
                // A quoted field: "" is one quote; line breaks inside belong to the field.
                ++i;
                bool closed = false;
                while (i < n) {
                    const QChar c = text[i];
                    if (c == u'"') {
                        if (i + 1 < n && text[i + 1] == u'"') {
                            field += u'"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    // Counts a line break inside quotes once: a \r\n at its \n, and a lone \r by
                    // itself.
                    if (c == u'\n' || (c == u'\r' && !(i + 1 < n && text[i + 1] == u'\n')))
                        ++line;
                    field += c;
                    ++i;
                }
                if (!closed) {
                    row.error = QStringLiteral("引号没有闭合");
                    rows.append(row);
                    return rows;
                }
                // For example, "ab"c,d gives a row with the one field ab and this error; the rest
                // of the line, including ,d, is skipped.
                if (i < n && text[i] != u',' && text[i] != u'\r' && text[i] != u'\n') {
                    row.error = QStringLiteral("引号后面有多余的字符");
                    while (i < n && text[i] != u'\r' && text[i] != u'\n')
                        ++i;
                }
            } else {
                // Unquoted fields are taken verbatim: quotes are literal and surrounding spaces
                // are kept.
                while (i < n && text[i] != u',' && text[i] != u'\r' && text[i] != u'\n')
                    field += text[i++];
            }
            row.fields.append(field);
            // Text ending in a line break makes no extra empty row. A trailing comma makes an
            // empty last field: "a," gives ["a", ""].
            if (i >= n) {
                rowDone = true;
            } else if (text[i] == u',') {
                ++i;
            } else {
                // \r\n, \n or \r ends the row.
                if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                    ++i;
                ++i;
                ++line;
                rowDone = true;
            }
        }
        rows.append(row);
    }
    return rows;
}

QString csvField(const QString& value) {
    // Quotes values with a comma, quote or line break, and values with leading or trailing
    // whitespace. For example, say "hi" becomes "say ""hi""".
    if (!value.contains(u',') && !value.contains(u'"') && !value.contains(u'\n') && !value.contains(u'\r') &&
        value.trimmed() == value)
        return value;
    QString quoted = value;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// ---------------------------------------------------------------------------------------------------------------
// The dictionary

namespace {

const QString kHeaderTerm = QStringLiteral("词条");

std::string encodeEntry(const DictionaryEntry& e) {
    Json forms = Json::array();
    for (const QString& f : e.forms)
        forms.push_back(f.toStdString());
    Json j = Json::object();
    j["term"] = e.term.toStdString();
    j["forms"] = std::move(forms);
    // Compact output without ASCII escaping; invalid UTF-8 is replaced instead of making dump
    // throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<DictionaryEntry> decodeEntry(std::string_view value) {
    const Json j = Json::parse(value.begin(), value.end(), nullptr, false);
    // A term string is required. forms may be missing, but when present, anything other than an
    // array of strings rejects the whole entry.
    if (!j.is_object() || !j.contains("term") || !j["term"].is_string())
        return std::nullopt;
    DictionaryEntry e;
    e.term = QString::fromStdString(j["term"].get<std::string>());
    if (j.contains("forms")) {
        if (!j["forms"].is_array())
            return std::nullopt;
        for (const Json& f : j["forms"]) {
            if (!f.is_string())
                return std::nullopt;
            e.forms.append(QString::fromStdString(f.get<std::string>()));
        }
    }
    return e;
}

} // namespace

PersonalDictionary::PersonalDictionary(Box* box, QObject* parent) : QObject(parent), m_box(box) {
    // A null box gives an empty dictionary; reload() skips the read in that case.
    reload();
}

void PersonalDictionary::reload() {
    m_entries.clear();
    if (m_box) {
        m_box->forEach([&](std::string_view key, std::string_view value) {
            auto e = decodeEntry(value);
            // Entries that do not decode, or whose term is empty, are logged with their key and
            // left out of memory.
            if (!e || e->term.isEmpty()) {
                debugLog(QStringLiteral("PersonalDictionary: skipped an unreadable entry under ") +
                         QString::fromUtf8(key.data(), qsizetype(key.size())));
                return;
            }
            m_entries.append(normalize(*e));
        });
    }
    rebuild();
}

void PersonalDictionary::rebuild() {
    // Sorted by QString comparison of terms. Because the replacer keeps the first entry for a
    // duplicated text, the term that sorts first wins.
    std::sort(m_entries.begin(), m_entries.end(),
              [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.term < b.term; });
    // m_index maps each term to its position in the sorted list. m_owner maps each folded term or
    // form to its owning term.
    m_index.clear();
    m_owner.clear();
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        index(m_entries[i], i);
    m_replacer = std::make_shared<const DictionaryReplacer>(m_entries);
}

void PersonalDictionary::index(const DictionaryEntry& e, qsizetype at) {
    m_index.insert(e.term, at);
    m_owner.insert(folded(e.term), e.term);
    for (const QString& f : e.forms)
        m_owner.insert(folded(f), e.term);
}

void PersonalDictionary::put(const DictionaryEntry& entry) {
    // In memory only: the caller writes the box and calls rebuild() when done.
    const auto it = m_index.constFind(entry.term);
    // Replacing keeps the entry's position. Its old forms leave m_owner first, so forms it drops
    // stop counting as taken.
    if (it != m_index.constEnd()) {
        const DictionaryEntry& old = m_entries[it.value()];
        for (const QString& f : old.forms)
            m_owner.remove(folded(f));
        m_entries[it.value()] = entry;
        index(entry, it.value());
    } else {
        // Appending breaks the sort until rebuild(), but existing positions in m_index stay valid.
        m_entries.append(entry);
        index(entry, m_entries.size() - 1);
    }
}

std::optional<DictionaryEntry> PersonalDictionary::find(const QString& term) const {
    const auto it = m_index.constFind(term);
    if (it == m_index.constEnd())
        return std::nullopt;
    return m_entries[it.value()];
}

QList<DictionaryEntry> PersonalDictionary::search(const QString& query) const {
    // An empty query returns everything. Otherwise a case-insensitive substring match on the term
    // or any form, in term order.
    const QString q = query.trimmed();
    if (q.isEmpty())
        return m_entries;
    QList<DictionaryEntry> out;
    for (const DictionaryEntry& e : m_entries) {
        bool hit = e.term.contains(q, Qt::CaseInsensitive);
        for (qsizetype i = 0; !hit && i < e.forms.size(); ++i)
            hit = e.forms[i].contains(q, Qt::CaseInsensitive);
        if (hit)
            out.append(e);
    }
    return out;
}

QStringList PersonalDictionary::hotwords() const {
    QStringList out;
    out.reserve(m_entries.size());
    for (const DictionaryEntry& e : m_entries)
        out.append(e.term);
    return out;
}

// Trims the term and forms, then drops empty forms and forms that fold to the term or to an
// earlier form. For example, term k8s with forms ["ｋ８ｓ", " kates ", "kates"] keeps only ["kates"].
DictionaryEntry PersonalDictionary::normalize(DictionaryEntry entry) {
    entry.term = entry.term.trimmed();
    QStringList forms;
    QSet<QString> seen{folded(entry.term)};
    for (const QString& f : entry.forms) {
        const QString t = f.trimmed();
        if (t.isEmpty() || seen.contains(folded(t)))
            continue;
        seen.insert(folded(t));
        forms.append(t);
    }
    entry.forms = forms;
    return entry;
}

QString PersonalDictionary::conflictOf(const DictionaryEntry& entry, const QString& replacing) const {
    QStringList texts{entry.term};
    texts += entry.forms;
    for (const QString& t : texts) {
        const auto it = m_owner.constFind(folded(t));
        // A text owned by the entry being replaced, or by the entry's own term, is not a conflict.
        if (it != m_owner.constEnd() && it.value() != replacing && it.value() != entry.term)
            return QStringLiteral("「%1」已属于词条「%2」").arg(t, it.value());
    }
    return QString();
}

std::optional<QString> PersonalDictionary::validate(const DictionaryEntry& raw, const QString& replacing) const {
    // Checks run in order and the first failure is returned as a message; nullopt means the entry
    // is acceptable.
    const DictionaryEntry entry = normalize(raw);
    if (entry.term.isEmpty())
        return QStringLiteral("词条不能为空");
    if (entry.term.size() > kMaxTermLength)
        return QStringLiteral("词条太长（最多 %1 个字）").arg(kMaxTermLength);
    auto broken = [](const QString& s) {
        return s.contains(u'\n') || s.contains(u'\r') || s.contains(u'\t');
    };
    if (broken(entry.term) || std::any_of(entry.forms.begin(), entry.forms.end(), broken))
        return QStringLiteral("词条和读法不能包含换行或制表符");
    // A NUL or another control character is nothing a recogniser can say, and it cuts the term short wherever it
    // reaches a C string (a UTF-16 file read as UTF-8 puts one after every letter).
    auto control = [](const QString& s) {
        return std::any_of(s.begin(), s.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    if (control(entry.term) || std::any_of(entry.forms.begin(), entry.forms.end(), control))
        return QStringLiteral("词条和读法不能包含控制字符");
    if (entry.forms.size() > kMaxForms)
        return QStringLiteral("读法太多（最多 %1 个）").arg(kMaxForms);
    for (const QString& f : entry.forms) {
        if (f.size() > kMaxTermLength)
            return QStringLiteral("读法「%1…」太长（最多 %2 个字）").arg(f.left(10)).arg(kMaxTermLength);
    }
    const bool exists = find(entry.term).has_value();
    if (exists && entry.term != replacing)
        return QStringLiteral("「%1」已在词典里").arg(entry.term);
    // The capacity check applies only to a brand-new term added without replacing another.
    if (!exists && replacing.isEmpty() && m_entries.size() >= kMaxEntries)
        return QStringLiteral("词典已满（最多 %1 条）").arg(kMaxEntries);
    const QString conflict = conflictOf(entry, replacing);
    if (!conflict.isEmpty())
        return conflict;
    return std::nullopt;
}

void PersonalDictionary::save(DictionaryEntry entry, const QString& replacing) {
    if (!m_box)
        throw StateError(QStringLiteral("个人词典未打开"));
    entry = normalize(std::move(entry));
    if (auto problem = validate(entry, replacing))
        throw DictionaryEntryError(*problem);
    // Writing under a new term while renaming removes the old key in the same transaction, so the
    // box never holds both.
    m_box->transaction([&] {
        if (!replacing.isEmpty() && replacing != entry.term)
            m_box->remove(replacing.toStdString());
        m_box->put(entry.term.toStdString(), encodeEntry(entry));
    });
    // Drops both the renamed entry and any entry with the same term, so the appended entry is the
    // only one.
    m_entries.removeIf([&](const DictionaryEntry& e) { return e.term == replacing || e.term == entry.term; });
    m_entries.append(entry);
    rebuild();
    Q_EMIT changed();
}

void PersonalDictionary::remove(const QString& term) {
    if (!m_box)
        throw StateError(QStringLiteral("个人词典未打开"));
    m_box->remove(term.toStdString());
    // Rebuilds and emits changed even when no entry had this term.
    m_entries.removeIf([&](const DictionaryEntry& e) { return e.term == term; });
    rebuild();
    Q_EMIT changed();
}

DictionaryImportReport PersonalDictionary::importCsv(const QByteArray& data) {
    if (!m_box)
        throw StateError(QStringLiteral("个人词典未打开"));
    // UTF-16 (what some spreadsheet programs call "Unicode text") would read as one NUL after every letter.
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF") || data.contains('\0'))
        throw DictionaryEntryError(QStringLiteral("文件不是 UTF-8 文本（可能是 UTF-16），请另存为 UTF-8 编码的 CSV"));
    DictionaryImportReport report;
    const QList<CsvRow> rows = parseCsv(QString::fromUtf8(data));
    // put() changes m_entries row by row, so this snapshot restores memory if the transaction
    // throws.
    const QList<DictionaryEntry> before = m_entries;
    try {
        // One transaction: thousands of rows are one durable write, and a failing disk leaves the box as it was.
        m_box->transaction([&] {
            bool first = true;
            for (const CsvRow& row : rows) {
                // Only the first row can be a header, compared after trimming.
                const bool header = first && !row.fields.isEmpty() && row.fields[0].trimmed() == kHeaderTerm;
                first = false;
                if (header)
                    continue;
                if (!row.error.isEmpty()) {
                    report.problems.append({row.line, row.error});
                    continue;
                }
                if (std::all_of(row.fields.begin(), row.fields.end(), [](const QString& f) { return f.trimmed().isEmpty(); }))
                    continue; // a blank line
                if (std::any_of(row.fields.begin(), row.fields.end(),
                                [](const QString& f) { return f.contains(QChar::ReplacementCharacter); })) {
                    report.problems.append({row.line, QStringLiteral("不是有效的 UTF-8 文本")});
                    continue;
                }
                // The first field is the term and the rest are forms, for example k8s,kates.
                DictionaryEntry entry{row.fields[0], row.fields.mid(1)};
                entry = normalize(entry);
                QString replacing;
                int* counter = &report.added;
                // An existing term is merged: the forms are joined, and replacing is set so that
                // validate treats it as an update and skips the duplicate and capacity checks.
                if (auto existing = find(entry.term)) {
                    DictionaryEntry merged = *existing;
                    merged.forms += entry.forms;
                    merged = normalize(merged);
                    // An unchanged count after normalize means every form in the row was already
                    // there.
                    if (merged.forms.size() == existing->forms.size())
                        continue; // nothing new
                    entry = merged;
                    replacing = entry.term;
                    counter = &report.updated;
                }
                if (auto problem = validate(entry, replacing)) {
                    report.problems.append({row.line, *problem});
                    continue;
                }
                m_box->put(entry.term.toStdString(), encodeEntry(entry));
                // Keeps memory in step inside the transaction, so later rows see earlier ones in
                // find, validate and the capacity count.
                put(entry);
                ++*counter;
            }
        });
    } catch (...) {
        m_entries = before;
        rebuild();
        throw;
    }
    // Restores the sort by term and builds a replacer that includes the imported entries.
    rebuild();
    if (report.added || report.updated)
        Q_EMIT changed();
    return report;
}

QByteArray PersonalDictionary::exportCsv() const {
    // A byte-order mark, so that spreadsheet programs on Windows read the file as UTF-8.
    QString out = QStringLiteral("\uFEFF") + kHeaderTerm + QStringLiteral(",读法\r\n");
    // Entries come out in term order, one CRLF-ended row each. importCsv strips the mark and skips
    // the header row, so the output reads back.
    for (const DictionaryEntry& e : m_entries) {
        QStringList fields{csvField(e.term)};
        for (const QString& f : e.forms)
            fields.append(csvField(f));
        out += fields.join(u',') + QStringLiteral("\r\n");
    }
    return out.toUtf8();
}
