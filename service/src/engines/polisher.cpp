#include "engines/polisher.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <unordered_map>

namespace {

using Text = std::u32string;
using View = std::u32string_view;

// --- UTF-8 ----------------------------------------------------------------------------------------------------

Text decode(const std::string& s) {
    Text out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xfffd;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
            len = 2;
        } else if ((c & 0xf0) == 0xe0 && i + 2 < s.size()) {
            cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
            len = 3;
        } else if ((c & 0xf8) == 0xf0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3fu);
            len = 4;
        }
        out += cp;
        i += len;
    }
    return out;
}

std::string encode(View s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// --- Character classes ----------------------------------------------------------------------------------------

// Kept terms stand in the text as one private-use character each while the rules run (see KeptTerms below), in
// three blocks by how the term's edge behaves next to other text: like a Latin word, like Han, or like neither.
constexpr char32_t kKeptLatin = 0xF0000;
constexpr char32_t kKeptHan = 0xF4000;
constexpr char32_t kKeptOther = 0xF8000;
constexpr char32_t kKeptEnd = 0xFC000;
constexpr char32_t kKeptBlock = kKeptHan - kKeptLatin;

bool isHan(char32_t c) {
    return (c >= kKeptHan && c < kKeptOther) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0xf900 && c <= 0xfaff) ||
           (c >= 0x20000 && c <= 0x2ffff) || c == 0x3007; // 〇
}
bool isLatinAlnum(char32_t c) {
    return (c >= kKeptLatin && c < kKeptHan) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xa0;
}
// Full-width marks that end a clause.
bool isClauseMark(char32_t c) {
    return c == U'，' || c == U'。' || c == U'？' || c == U'！' || c == U'、' || c == U'；' || c == U'：';
}
bool isTerminalMark(char32_t c) {
    return c == U'。' || c == U'？' || c == U'！';
}
bool isFullWidthMark(char32_t c) {
    return isClauseMark(c) || c == U'“' || c == U'”' || c == U'‘' || c == U'’' || c == U'（' || c == U'）' ||
           c == U'《' || c == U'》' || c == U'…' || c == U'—' || c == U'「' || c == U'」';
}
char32_t fullWidthOf(char32_t c) {
    switch (c) {
    case ',': return U'，';
    case '.': return U'。';
    case '?': return U'？';
    case '!': return U'！';
    case ':': return U'：';
    case ';': return U'；';
    default: return 0;
    }
}

bool contains(View set, char32_t c) {
    return set.find(c) != View::npos;
}
bool startsWith(View s, View prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
bool endsWith(View s, View suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Interjections that are never words of their own in dictation.
constexpr View kPureFillerChars = U"嗯呃唔呣";
// Interjections that are fillers only when they stand alone between pauses.
constexpr std::array<View, 18> kStandaloneFillers = {U"啊", U"额", U"哎", U"诶", U"欸", U"那个", U"这个", U"就是",
                                                     U"就是说", U"然后呢", U"那个那个", U"这个这个", U"啊啊",
                                                     U"额额", U"emm", U"em", U"um", U"uh"};
// Pronouns after which a clause-initial 那个/这个 is a pause, not a determiner ("那个我们明天…").
constexpr std::array<View, 9> kPronouns = {U"我", U"你", U"他", U"她", U"它", U"咱", U"大家", U"您", U"各位"};
// Characters whose doubling is a stutter, not Chinese reduplication (unlike 看看, 谢谢, 慢慢).
constexpr View kFunctionChars = U"我你他她它这那就在是的了要会能把被给和跟也都还又让从到对去";
// Words that are stutters when repeated ("然后然后"), beside units that start with a function character.
constexpr std::array<View, 20> kConnectives = {U"然后", U"就是", U"因为", U"所以", U"但是", U"可是", U"如果",
                                               U"还有", U"其实", U"那么", U"这样", U"那样", U"什么", U"怎么",
                                               U"一个", U"大家", U"咱们", U"应该", U"可能", U"现在"};
// Spoken self-corrections. Strong ones replace the previous clause even without an anchor in it.
struct Marker {
    View text;
    bool strong;
};
constexpr std::array<Marker, 12> kMarkers = {{{U"不对不对", true}, {U"哦不对", true}, {U"噢不对", true},
                                              {U"不对", true},     {U"哦不是", true}, {U"不是不是", true},
                                              {U"哦不", true},     {U"噢不", true},   {U"说错了", true},
                                              {U"我说错了", true}, {U"我是说", false}, {U"我的意思是", false}}};

// --- Clauses --------------------------------------------------------------------------------------------------

struct Clause {
    Text text;
    char32_t mark = 0; // the mark that ended it; 0 at the end of the text; ' ' for a pause written as a space
};

std::vector<Clause> splitClauses(View s) {
    std::vector<Clause> out;
    Clause current;
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (isClauseMark(c)) {
            current.mark = c;
            out.push_back(std::move(current));
            current = {};
        } else if (c == ' ' && i > 0 && i + 1 < s.size() && isHan(s[i - 1]) && isHan(s[i + 1])) {
            // A space between Chinese characters is a pause in the recogniser's output.
            current.mark = ' ';
            out.push_back(std::move(current));
            current = {};
        } else {
            current.text += c;
        }
    }
    if (!current.text.empty() || out.empty())
        out.push_back(std::move(current));
    return out;
}

Text joinClauses(const std::vector<Clause>& clauses) {
    Text out;
    for (const auto& c : clauses) {
        out += c.text;
        if (c.mark && c.mark != ' ')
            out += c.mark;
    }
    return out;
}

Text trimmed(View s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return Text(s.substr(b, e - b));
}

class Polisher {
public:
    explicit Polisher(const std::string& input) : m_text(decode(input)) {}

    PolishOutcome run() {
        normaliseSpaces();
        fullWidthPunctuation();
        auto clauses = splitClauses(m_text);
        removeFillers(clauses);
        collapseRepeats(clauses);
        applyCorrections(clauses);
        m_text = joinClauses(clauses);
        tidyPunctuation();
        spaceLatin();
        endSentence();
        PolishOutcome out;
        out.polished = encode(m_text);
        out.changes = std::move(m_changes);
        return out;
    }

private:
    // Each change once, and only as many as a reader takes in under the text.
    void note(const std::string& change) {
        constexpr size_t kMostChanges = 30;
        if (m_changes.size() < kMostChanges && m_noted.insert(change).second)
            m_changes.push_back(change);
    }

    void normaliseSpaces() {
        Text out;
        for (char32_t c : m_text) {
            if (isSpace(c)) {
                if (!out.empty() && out.back() != ' ')
                    out += ' ';
            } else {
                out += c;
            }
        }
        m_text = trimmed(out);
    }

    // Half-width , . ? ! : ; in Chinese text become full-width; decimals, times and Latin text keep theirs.
    void fullWidthPunctuation() {
        Text out;
        bool changed = false;
        for (size_t i = 0; i < m_text.size(); ++i) {
            const char32_t c = m_text[i];
            const char32_t fw = fullWidthOf(c);
            if (!fw) {
                out += c;
                continue;
            }
            size_t p = out.size();
            while (p > 0 && out[p - 1] == ' ')
                --p;
            const char32_t prev = p ? out[p - 1] : 0;
            size_t n = i + 1;
            while (n < m_text.size() && m_text[n] == ' ')
                ++n;
            const char32_t next = n < m_text.size() ? m_text[n] : 0;
            const bool betweenDigits = isDigit(prev) && isDigit(next);
            const bool chinese = isHan(prev) || (isHan(next) && !(c == '.' && isLatinAlnum(prev)));
            if (!betweenDigits && chinese && !(c == '.' && i + 1 < m_text.size() && m_text[i + 1] == '.')) {
                out.resize(p);
                out += fw;
                i = n - 1;
                changed = true;
            } else {
                out += c;
            }
        }
        if (changed)
            note("标点改为全角");
        m_text = std::move(out);
    }

    void removeFillers(std::vector<Clause>& clauses) {
        std::vector<Clause> survivors;
        survivors.reserve(clauses.size());
        for (size_t i = 0; i < clauses.size(); ++i) {
            Clause& clause = clauses[i];
            Text t = trimmed(clause.text);
            // Pure interjections anywhere.
            Text kept;
            for (char32_t c : t) {
                if (contains(kPureFillerChars, c))
                    note(std::string("去掉语气词「") + encode(View(&c, 1)) + "」");
                else
                    kept += c;
            }
            t = trimmed(kept);
            // A clause that is only a filler.
            bool alone = t.empty();
            for (View f : kStandaloneFillers) {
                Text lower = t;
                for (auto& ch : lower)
                    if (ch >= 'A' && ch <= 'Z')
                        ch = ch - 'A' + 'a';
                if (lower == f) {
                    note("去掉语气词「" + encode(t) + "」");
                    alone = true;
                    break;
                }
            }
            if (alone && (survivors.size() + (clauses.size() - i) > 1 || clause.text != t)) {
                // Dropped; a terminal mark it carried moves to the clause before it.
                const char32_t mark = clause.mark;
                if (!survivors.empty() && (isTerminalMark(mark) || mark == 0) && !isTerminalMark(survivors.back().mark))
                    survivors.back().mark = mark;
                continue;
            }
            // A clause-initial pause word before a pronoun, or 就是说 before anything.
            for (View f : {View(U"那个"), View(U"这个")}) {
                if (startsWith(t, f)) {
                    const View rest = View(t).substr(f.size());
                    const bool pronoun = std::any_of(kPronouns.begin(), kPronouns.end(),
                                                     [&](View p) { return startsWith(rest, p); });
                    if (pronoun) {
                        note("去掉语气词「" + encode(f) + "」");
                        t = trimmed(rest);
                    }
                }
            }
            if (startsWith(t, U"就是说") && t.size() > 3) {
                note("去掉语气词「就是说」");
                t = trimmed(View(t).substr(3));
            }
            clause.text = t;
            survivors.push_back(std::move(clause));
        }
        clauses = std::move(survivors);
    }

    static bool stutterUnit(View unit) {
        if (unit.size() == 1)
            return contains(kFunctionChars, unit[0]);
        if (std::all_of(unit.begin(), unit.end(), [&](char32_t c) { return c == unit[0]; }))
            return false;
        if (!std::all_of(unit.begin(), unit.end(), isHan))
            return false;
        return contains(kFunctionChars, unit[0]) ||
               std::any_of(kConnectives.begin(), kConnectives.end(), [&](View w) { return w == unit; });
    }

    // One pass: each character is appended, then a stutter that now ends the output ("我我", "然后然后") loses
    // its last unit, again until none is left. A repeat that a collapse brings together ("就是就就是") is seen
    // as well, and every character is appended and removed at most once.
    Text collapseWithin(View t) {
        Text out;
        out.reserve(t.size());
        for (const char32_t c : t) {
            out += c;
            for (bool again = true; again;) {
                again = false;
                for (size_t len = 4; len >= 1; --len) {
                    if (out.size() < 2 * len)
                        continue;
                    const View unit = View(out).substr(out.size() - len);
                    if (View(out).substr(out.size() - 2 * len, len) != unit || !stutterUnit(unit))
                        continue;
                    note("合并重复的「" + encode(unit) + "」");
                    out.resize(out.size() - len);
                    again = true;
                    break;
                }
            }
        }
        return out;
    }

    // Repeated Latin words ("the the"), only for short function words where a repeat is never meant.
    Text collapseLatinRepeats(View t) {
        static constexpr std::array<View, 16> words = {U"the", U"a", U"an", U"i", U"to", U"and", U"of", U"is",
                                                       U"in", U"it", U"we", U"you", U"that", U"this", U"on", U"for"};
        Text out;
        Text lastWord;
        size_t i = 0;
        while (i < t.size()) {
            if (!((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) {
                if (t[i] != ' ')
                    lastWord.clear();
                out += t[i++];
                continue;
            }
            size_t j = i;
            while (j < t.size() && ((t[j] >= 'a' && t[j] <= 'z') || (t[j] >= 'A' && t[j] <= 'Z')))
                ++j;
            Text word(t.substr(i, j - i));
            Text lower = word;
            for (auto& ch : lower)
                if (ch >= 'A' && ch <= 'Z')
                    ch = ch - 'A' + 'a';
            const bool function = std::find(words.begin(), words.end(), View(lower)) != words.end();
            if (function && lower == lastWord && !out.empty() && out.back() == ' ') {
                out.pop_back();
                note("合并重复的「" + encode(word) + "」");
            } else {
                out += word;
            }
            lastWord = lower;
            i = j;
        }
        return out;
    }

    void collapseRepeats(std::vector<Clause>& clauses) {
        for (auto& c : clauses)
            c.text = collapseLatinRepeats(collapseWithin(c.text));
        // "我想，我想去北京": a short clause that the next one repeats.
        std::vector<Clause> kept;
        kept.reserve(clauses.size());
        for (size_t i = 0; i < clauses.size(); ++i) {
            const View t = clauses[i].text;
            if (i + 1 < clauses.size() && !t.empty() && t.size() <= 4 &&
                (clauses[i].mark == U'，' || clauses[i].mark == ' ') && startsWith(clauses[i + 1].text, t) &&
                stutterUnit(t)) {
                note("合并重复的「" + encode(t) + "」");
                continue;
            }
            kept.push_back(std::move(clauses[i]));
        }
        clauses = std::move(kept);
    }

    // --- Self-corrections -------------------------------------------------------------------------------------

    static bool isNumberChar(char32_t c) {
        return isDigit(c) || contains(U"零一二两三四五六七八九十百千万半", c);
    }
    static bool isUnitChar(char32_t c) {
        return contains(U"点号日月年个位块元岁次分秒楼层人天周张本件台只条", c);
    }
    // A number with its unit ("三点半", "12号", "两个"), or a day word ("周三", "明天", "下午"), at `i`; its length.
    static size_t typedTokenAt(View s, size_t i) {
        static constexpr std::array<View, 14> days = {U"今天", U"明天", U"后天", U"昨天", U"前天", U"上午", U"下午",
                                                      U"中午", U"晚上", U"早上", U"今晚", U"明早", U"凌晨", U"傍晚"};
        for (View d : days)
            if (startsWith(s.substr(i), d))
                return d.size();
        for (View w : {View(U"星期"), View(U"礼拜"), View(U"周")}) {
            if (startsWith(s.substr(i), w) && i + w.size() < s.size() &&
                contains(U"一二三四五六日天末", s[i + w.size()]))
                return w.size() + 1;
        }
        // A number longer than this is no amount anyone says; stopping there keeps a scan from every position of
        // a long run of digits linear.
        constexpr size_t kLongestNumber = 24;
        size_t j = i;
        while (j < s.size() && (isNumberChar(s[j]) || (s[j] == '.' && j > i && j + 1 < s.size() && isDigit(s[j + 1]))))
            if (++j - i > kLongestNumber)
                return 0;
        if (j == i)
            return 0;
        if (j < s.size() && isUnitChar(s[j])) {
            ++j;
            if (j < s.size() && (s[j] == U'半' || s[j] == U'钟'))
                ++j;
        } else if (j - i == 1 && !isDigit(s[i])) {
            return 0; // a lone 一 or 十 inside a word is no number
        }
        return j - i;
    }
    static int tokenKind(View token) {
        if (token.empty())
            return 0;
        if (startsWith(token, U"周") || startsWith(token, U"星期") || startsWith(token, U"礼拜"))
            return 1;
        if (!isNumberChar(token[0]))
            return 2; // day word
        return 3;
    }

    // The clause `before` corrected by `after`; false when no anchor is found and the marker is weak.
    bool correct(const Text& before, Text after, bool strong, Text& result, Text& replaced) {
        if (startsWith(after, U"是") && after.size() > 1)
            after.erase(0, 1);
        if (after.empty())
            return false;
        // 1. A number, time or day replaces the last one of its kind.
        if (const size_t tl = typedTokenAt(after, 0)) {
            const int kind = tokenKind(View(after).substr(0, tl));
            for (size_t p = before.size(); p-- > 0;) {
                const size_t bl = typedTokenAt(before, p);
                if (!bl || tokenKind(View(before).substr(p, bl)) != kind)
                    continue;
                if (p > 0 && isNumberChar(before[p - 1]) && kind == 3)
                    continue; // inside a longer number
                if (tl == after.size()) { // only the token: the rest of the clause stays ("三点开会" → "四点开会")
                    replaced = before.substr(p, bl);
                    result = before.substr(0, p) + after + before.substr(p + bl);
                } else {
                    replaced = before.substr(p);
                    result = before.substr(0, p) + after;
                }
                return true;
            }
        }
        // 2. The correction repeats the words it starts from ("发给张三，哦不，发给李四"): a few words, so the
        //    search is bounded by a short prefix.
        constexpr size_t kLongestRepeat = 12;
        for (size_t k = std::min({after.size(), before.size(), kLongestRepeat}); k >= 2; --k) {
            const size_t p = View(before).rfind(View(after).substr(0, k));
            if (p != View::npos) {
                replaced = before.substr(p);
                result = before.substr(0, p) + after;
                return true;
            }
        }
        // 3. Otherwise the whole clause was the slip.
        if (!strong)
            return false;
        replaced = before;
        result = after;
        return true;
    }

    // Clauses are moved into a new list; a correction rewrites the last clause kept (which may then be corrected
    // again by the next one) and drops the clauses that held it.
    void applyCorrections(std::vector<Clause>& clauses) {
        std::vector<Clause> kept;
        kept.reserve(clauses.size());
        for (size_t i = 0; i < clauses.size(); ++i) {
            const Text& t = clauses[i].text;
            const Marker* marker = nullptr;
            for (const auto& m : kMarkers) {
                if (startsWith(t, m.text) && (!marker || m.text.size() > marker->text.size()))
                    marker = &m;
            }
            if (!marker || kept.empty() || kept.back().text.empty() || isTerminalMark(kept.back().mark)) {
                kept.push_back(std::move(clauses[i]));
                continue;
            }
            Text rest = trimmed(View(t).substr(marker->text.size()));
            size_t afterIndex = i; // the clause that holds the correction
            if (rest.empty()) {
                if (i + 1 >= clauses.size() || clauses[i + 1].text.empty()) {
                    kept.push_back(std::move(clauses[i]));
                    continue;
                }
                afterIndex = i + 1;
                rest = clauses[i + 1].text;
            } else if (marker->strong && marker->text.find(U'是') == View::npos && !startsWith(rest, U"是") &&
                       marker->text != U"说错了" && marker->text != U"我说错了") {
                // "不对" glued to more words is a statement ("不对称"), unless a number or day follows.
                if (!typedTokenAt(rest, 0)) {
                    kept.push_back(std::move(clauses[i]));
                    continue;
                }
            }
            Text result, replaced;
            if (!correct(kept.back().text, rest, marker->strong, result, replaced)) {
                kept.push_back(std::move(clauses[i]));
                continue;
            }
            std::string after = encode(rest);
            if (startsWith(rest, U"是") && rest.size() > 1)
                after = encode(View(rest).substr(1));
            note("按口误更正：「" + encode(replaced) + "」→「" + after + "」");
            kept.back().text = std::move(result);
            kept.back().mark = clauses[afterIndex].mark;
            i = afterIndex; // a correction may itself be corrected by the next clause
        }
        clauses = std::move(kept);
    }

    // --- Final form -------------------------------------------------------------------------------------------

    void tidyPunctuation() {
        Text out;
        for (char32_t c : m_text) {
            if (isClauseMark(c)) {
                while (!out.empty() && out.back() == ' ')
                    out.pop_back();
                if (out.empty())
                    continue; // nothing before it any more
                if (isClauseMark(out.back())) {
                    // Keep the stronger of two marks in a row: 。 ？ ！ over ， 、 ； ：.
                    if (isTerminalMark(c) || !isTerminalMark(out.back()))
                        out.back() = isTerminalMark(out.back()) && !isTerminalMark(c) ? out.back() : c;
                    continue;
                }
                out += c;
            } else if (c == ' ' && !out.empty() && isFullWidthMark(out.back())) {
                continue;
            } else {
                out += c;
            }
        }
        m_text = trimmed(out);
    }

    void spaceLatin() {
        Text out;
        bool changed = false;
        for (size_t i = 0; i < m_text.size(); ++i) {
            const char32_t c = m_text[i];
            if (c == ' ' && !out.empty() && i + 1 < m_text.size() && isHan(out.back()) && isHan(m_text[i + 1]))
                continue; // no spaces inside Chinese
            if (!out.empty() && ((isHan(out.back()) && isLatinAlnum(c)) || (isLatinAlnum(out.back()) && isHan(c)))) {
                out += ' ';
                changed = true;
            }
            out += c;
        }
        if (changed)
            note("中英文之间加空格");
        m_text = std::move(out);
    }

    void endSentence() {
        if (m_text.empty())
            return;
        const bool chinese = std::any_of(m_text.begin(), m_text.end(), isHan);
        char32_t& last = m_text.back();
        if (last == U'，' || last == U'、' || last == U'；' || last == U'：') {
            last = U'。';
            note("句末补「。」");
            return;
        }
        if (!(isHan(last) || isLatinAlnum(last) || last == U'”' || last == U'）' || last == U'」'))
            return;
        if (chinese) {
            const bool question = last == U'吗' || last == U'么' || endsWith(m_text, U"是不是") ||
                                  endsWith(m_text, U"对不对") || endsWith(m_text, U"好不好");
            m_text += question ? U'？' : U'。';
            note(question ? "句末补「？」" : "句末补「。」");
        } else if (isLatinAlnum(last)) {
            m_text += U'.';
            note("句末补「.」");
        }
    }

    Text m_text;
    std::vector<std::string> m_changes;
    std::unordered_set<std::string> m_noted;
};

// Terms the user wants kept: every occurrence (longest first, whole words where a term begins or ends with a Latin
// letter or digit) becomes placeholders before the rules run and the term again afterwards, so no rule can cut into
// it, space it, change its punctuation or drop it as a filler or a repeat. A term whose two edges behave differently
// ("K8s集群") takes two placeholders, one per edge, and whatever the rules put between them is dropped.
class KeptTerms {
public:
    explicit KeptTerms(const std::vector<std::string>& terms) {
        for (const std::string& t : terms) {
            Text term = decode(t);
            if (!term.empty() && term.size() <= 64)
                m_terms.push_back(std::move(term));
        }
        std::stable_sort(m_terms.begin(), m_terms.end(), [](const Text& a, const Text& b) { return a.size() > b.size(); });
        for (size_t t = 0; t < m_terms.size(); ++t)
            m_byFirst[m_terms[t].front()].push_back(t); // longest first within each list, as sorted above
    }

    std::string protect(const std::string& input) {
        if (m_terms.empty())
            return input;
        const Text text = decode(input);
        // Placeholders must not meet the same characters in the text itself (never typed, but never trusted).
        if (std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= kKeptLatin && c < kKeptEnd; }))
            return input;
        Text out;
        for (size_t i = 0; i < text.size();) {
            const Text* hit = nullptr;
            static const std::vector<size_t> kNone;
            const auto found = m_byFirst.find(text[i]);
            for (size_t t : found == m_byFirst.end() ? kNone : found->second) {
                const Text& term = m_terms[t];
                if (text.compare(i, term.size(), term) != 0)
                    continue;
                if (isLatinAlnum(term.front()) && i > 0 && isLatinAlnum(text[i - 1]))
                    continue;
                const size_t end = i + term.size();
                if (isLatinAlnum(term.back()) && end < text.size() && isLatinAlnum(text[end]))
                    continue;
                hit = &term;
                break;
            }
            if (!hit || 2 * m_kept.size() + 2 >= kKeptBlock) {
                out += text[i++];
                continue;
            }
            const char32_t open = blockOf(hit->front()) + char32_t(2 * m_kept.size());
            const char32_t close = blockOf(hit->back()) + char32_t(2 * m_kept.size() + 1);
            out += open;
            if (blockOf(hit->front()) != blockOf(hit->back()))
                out += close;
            m_kept.push_back(*hit);
            i += hit->size();
        }
        return encode(out);
    }

    std::string restore(const std::string& polished) const {
        if (m_kept.empty())
            return polished;
        const Text text = decode(polished);
        Text out;
        for (size_t i = 0; i < text.size(); ++i) {
            const char32_t c = text[i];
            if (c < kKeptLatin || c >= kKeptEnd) {
                out += c;
                continue;
            }
            const size_t n = (c - kKeptLatin) % kKeptBlock;
            if (n % 2 == 1 || n / 2 >= m_kept.size())
                continue; // the closing placeholder of a two-edged term: the term was written at the opening one
            out += m_kept[n / 2];
            // Drop what the rules put between the two placeholders of a two-edged term (a space, typically).
            for (size_t j = i + 1; j < text.size() && j <= i + 3; ++j) {
                const char32_t d = text[j];
                if (d >= kKeptLatin && d < kKeptEnd && (d - kKeptLatin) % kKeptBlock == n + 1) {
                    i = j;
                    break;
                }
            }
        }
        return encode(out);
    }

private:
    static char32_t blockOf(char32_t edge) {
        if (isLatinAlnum(edge))
            return kKeptLatin;
        if (isHan(edge))
            return kKeptHan;
        return kKeptOther;
    }

    std::vector<Text> m_terms;
    std::unordered_map<char32_t, std::vector<size_t>> m_byFirst;
    // The occurrences in order: occurrence k is placeholder number 2k, and 2k + 1 closes a two-edged one.
    std::vector<Text> m_kept;
};

} // namespace

PolishOutcome polishDictation(const std::string& text) {
    return Polisher(text).run();
}

PolishOutcome polishDictation(const std::string& text, const std::vector<std::string>& keptTerms) {
    if (keptTerms.empty())
        return polishDictation(text);
    KeptTerms kept(keptTerms);
    PolishOutcome out = Polisher(kept.protect(text)).run();
    out.polished = kept.restore(out.polished);
    return out;
}
