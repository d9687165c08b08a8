/*
 * Cleans up a dictated transcript, mostly Chinese with some Latin words, and reports each kind of
 * change once as a Chinese note. run() fixes the order: the text is decoded to code points, spaces
 * are collapsed, and half-width punctuation in Chinese context becomes full-width. The text is
 * then cut into clauses at clause marks or at spaces between Han characters, and fillers, stutters
 * and spoken self-corrections are handled clause by clause. The clauses are joined again, doubled
 * marks and stray spaces are tidied, Han and Latin runs are spaced apart, and a final mark is
 * added where one is missing.
 */
#include "polisher.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

using Text = std::u32string;
using View = std::u32string_view;

// --- UTF-8 ----------------------------------------------------------------------------------------------------

Text decode(const std::string& s) {
    Text out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A byte that starts no sequence, or a sequence cut short by the end of the string,
        // becomes U+FFFD and advances by one byte.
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

// Writes one to four bytes by code point range; reserving three bytes per code point covers text
// that is all in the Basic Multilingual Plane.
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

bool isHan(char32_t c) {
    return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0xf900 && c <= 0xfaff) ||
           (c >= 0x20000 && c <= 0x2ffff) || c == 0x3007; // 〇
}
bool isLatinAlnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool isSpace(char32_t c) {
    // Includes the ideographic and no-break spaces, so normaliseSpaces folds them into single
    // ASCII spaces.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0xa0;
}
// Full-width marks that end a clause.
bool isClauseMark(char32_t c) {
    return c == U'，' || c == U'。' || c == U'？' || c == U'！' || c == U'、' || c == U'；' || c == U'：';
}
// Only these three end a sentence; eraseClause, applyCorrections and tidyPunctuation rank them
// above the other clause marks.
bool isTerminalMark(char32_t c) {
    return c == U'。' || c == U'？' || c == U'！';
}
bool isFullWidthMark(char32_t c) {
    return isClauseMark(c) || c == U'“' || c == U'”' || c == U'‘' || c == U'’' || c == U'（' || c == U'）' ||
           c == U'《' || c == U'》' || c == U'…' || c == U'—' || c == U'「' || c == U'」';
}
// Returns 0 for characters without a full-width form here, which fullWidthPunctuation takes as
// copying the character unchanged.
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
// applyCorrections takes the longest marker a clause starts with, so 不对不对 wins over 不对 and 哦不对
// over 哦不.
constexpr std::array<Marker, 12> kMarkers = {{{U"不对不对", true}, {U"哦不对", true}, {U"噢不对", true},
                                              {U"不对", true},     {U"哦不是", true}, {U"不是不是", true},
                                              {U"哦不", true},     {U"噢不", true},   {U"说错了", true},
                                              {U"我说错了", true}, {U"我是说", false}, {U"我的意思是", false}}};

// --- Clauses --------------------------------------------------------------------------------------------------

struct Clause {
    Text text;
    char32_t mark = 0; // the mark that ended it; 0 at the end of the text; ' ' for a pause written as a space
};

// Marks are removed from the text and stored on the clause they end. A trailing empty clause is
// not added, so "你好，" gives one clause ending in "，", while an empty input still gives one clause
// and callers never get an empty list.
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

// Pause marks are dropped, so two clauses split at a pause join with no space between them.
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

// Removes a clause; a terminal mark it carried moves to the clause before it.
void eraseClause(std::vector<Clause>& clauses, size_t i) {
    // Example: erasing {"啊", "。"} after {"好", "，"} leaves "好。". A mark of 0 is passed on the same
    // way, so the clause before loses its comma at the end of the text.
    const char32_t mark = clauses[i].mark;
    if (i > 0 && (isTerminalMark(mark) || mark == 0) && !isTerminalMark(clauses[i - 1].mark))
        clauses[i - 1].mark = mark;
    clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i));
}

class Polisher {
public:
    explicit Polisher(const std::string& input) : m_text(decode(input)) {}

    // The order matters: punctuation must be full-width before splitClauses can find clause marks,
    // and the last three steps work on the joined text.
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
    // Keeps each message once, in first-seen order, so a filler removed many times is reported
    // once.
    void note(const std::string& change) {
        if (std::find(m_changes.begin(), m_changes.end(), change) == m_changes.end())
            m_changes.push_back(change);
    }

    // Any run of spaces becomes one ASCII space, no space is added at the start, and trimmed drops
    // a trailing one.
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
            // Spaces on both sides of the mark are looked through to find its neighbours, and they
            // are dropped when the mark is converted.
            size_t p = out.size();
            while (p > 0 && out[p - 1] == ' ')
                --p;
            const char32_t prev = p ? out[p - 1] : 0;
            size_t n = i + 1;
            while (n < m_text.size() && m_text[n] == ' ')
                ++n;
            const char32_t next = n < m_text.size() ? m_text[n] : 0;
            const bool betweenDigits = isDigit(prev) && isDigit(next);
            // A "." right after a Latin letter or digit stays half-width even before Han text, as
            // in "Mr.张".
            const bool chinese = isHan(prev) || (isHan(next) && !(c == '.' && isLatinAlnum(prev)));
            // A "." directly followed by another "." is kept half-width.
            if (!betweenDigits && chinese && !(c == '.' && i + 1 < m_text.size() && m_text[i + 1] == '.')) {
                out.resize(p);
                out += fw;
                // Skips the spaces after the mark as well, so "你好 , 世界" becomes "你好，世界".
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

    // Works on a trimmed copy that is written back at the end. Removal goes through eraseClause,
    // so a terminal mark of a removed clause survives on the clause before it.
    void removeFillers(std::vector<Clause>& clauses) {
        for (size_t i = 0; i < clauses.size();) {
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
                // Only ASCII is lower-cased, which is enough to match Latin fillers such as "Um".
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
            // A sole clause that trimming left unchanged is kept, so "啊" alone survives; "嗯" alone
            // is emptied by the step above, differs from its trimmed text, and is erased, leaving
            // no clauses.
            if (alone && (clauses.size() > 1 || clause.text != t)) {
                eraseClause(clauses, i);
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
            // The length check requires something after 就是说; a bare 就是说 is handled above as a
            // standalone filler.
            if (startsWith(t, U"就是说") && t.size() > 3) {
                note("去掉语气词「就是说」");
                t = trimmed(View(t).substr(3));
            }
            clause.text = t;
            ++i;
        }
    }

    // A single character is a stutter only when it is a function character, so 我我 collapses and 看看
    // does not. A longer unit of one repeated character never counts, nor does any non-Han unit.
    // Other units count when they start with a function character or are listed connectives.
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

    Text collapseWithin(View t) {
        Text out(t);
        bool again = true;
        while (again) {
            again = false;
            // Tries units from 4 characters down to 1 and restarts after each collapse until
            // nothing changes: "我我我想" keeps one 我 and becomes "我想".
            for (size_t len = 4; len >= 1 && !again; --len) {
                for (size_t i = 0; i + 2 * len <= out.size(); ++i) {
                    const View unit = View(out).substr(i, len);
                    if (View(out).substr(i + len, len) != unit || !stutterUnit(unit))
                        continue;
                    size_t end = i + 2 * len;
                    while (end + len <= out.size() && View(out).substr(end, len) == unit)
                        end += len;
                    note("合并重复的「" + encode(unit) + "」");
                    // Keeps the first copy and erases all the copies after it in one step.
                    out.erase(i + len, end - (i + len));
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
            // Any non-letter other than a space ends the run, so "the, the" keeps both words; a
            // space keeps lastWord, so the next word is compared with it.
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
            // The repeat is dropped along with the space before it: "the the cat" becomes "the
            // cat".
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
        for (size_t i = 0; i + 1 < clauses.size();) {
            const View t = clauses[i].text;
            // Example: {"我想", "，"} followed by {"我想去北京"}: the next clause starts with 我想, which
            // starts with a function character, so the first clause and its comma are erased.
            if (!t.empty() && t.size() <= 4 && (clauses[i].mark == U'，' || clauses[i].mark == ' ') &&
                startsWith(clauses[i + 1].text, t) && stutterUnit(t)) {
                note("合并重复的「" + encode(t) + "」");
                clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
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
            // 周 and the like count only with a day character after them, so 周三 and 周末 are tokens
            // but 周围 is not.
            if (startsWith(s.substr(i), w) && i + w.size() < s.size() &&
                contains(U"一二三四五六日天末", s[i + w.size()]))
                return w.size() + 1;
        }
        size_t j = i;
        // A "." belongs to the number only after its first character and before a digit, as in
        // "3.5".
        while (j < s.size() && (isNumberChar(s[j]) || (s[j] == '.' && j > i && j + 1 < s.size() && isDigit(s[j + 1]))))
            ++j;
        if (j == i)
            return 0;
        // One unit character, then an optional 半 or 钟: "三点半" and "12号" are 3 long, "两个" is 2.
        if (j < s.size() && isUnitChar(s[j])) {
            ++j;
            if (j < s.size() && (s[j] == U'半' || s[j] == U'钟'))
                ++j;
        } else if (j - i == 1 && !isDigit(s[i])) {
            return 0; // a lone 一 or 十 inside a word is no number
        }
        return j - i;
    }
    // Returns 1 for weekdays, 2 for the listed day words, 3 for numbers and 0 for an empty token;
    // correct() swaps only tokens of the same kind.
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
        // A leading 是 is dropped, as in "不对，是四点"; a lone 是 is kept.
        if (startsWith(after, U"是") && after.size() > 1)
            after.erase(0, 1);
        if (after.empty())
            return false;
        // 1. A number, time or day replaces the last one of its kind.
        if (const size_t tl = typedTokenAt(after, 0)) {
            const int kind = tokenKind(View(after).substr(0, tl));
            // Scans from the end, so the last token of the same kind is the one replaced: "三点开会"
            // corrected by "四点" becomes "四点开会".
            for (size_t p = before.size(); p-- > 0;) {
                const size_t bl = typedTokenAt(before, p);
                if (!bl || tokenKind(View(before).substr(p, bl)) != kind)
                    continue;
                // In "12号" the backward scan meets "2号" first and skips it, because a digit
                // precedes it; it then matches the whole "12号".
                if (p > 0 && isNumberChar(before[p - 1]) && kind == 3)
                    continue; // inside a longer number
                if (tl == after.size()) { // only the token: the rest of the clause stays ("三点开会" → "四点开会")
                    replaced = before.substr(p, bl);
                    result = before.substr(0, p) + after + before.substr(p + bl);
                } else {
                    // A correction with more words after its token replaces the rest of the clause
                    // from the token on.
                    replaced = before.substr(p);
                    result = before.substr(0, p) + after;
                }
                return true;
            }
        }
        // 2. The correction repeats the words it starts from ("发给张三，哦不，发给李四").
        for (size_t k = std::min(after.size(), before.size()); k >= 2; --k) {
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

    void applyCorrections(std::vector<Clause>& clauses) {
        for (size_t i = 1; i < clauses.size(); ++i) {
            const Text& t = clauses[i].text;
            const Marker* marker = nullptr;
            for (const auto& m : kMarkers) {
                if (startsWith(t, m.text) && (!marker || m.text.size() > marker->text.size()))
                    marker = &m;
            }
            // A correction is never applied across a sentence end or onto an empty clause; the
            // first clause cannot be a marker clause.
            if (!marker || clauses[i - 1].text.empty() || isTerminalMark(clauses[i - 1].mark))
                continue;
            Text rest = trimmed(View(t).substr(marker->text.size()));
            size_t afterIndex = i; // the clause that holds the correction
            // A marker standing as its own clause takes the next clause as the correction. A
            // strong marker glued to more words, other than one with 是 or a 说错了 form, needs a
            // number or day right after it: "不对称" stays, "不对三点" corrects.
            if (rest.empty()) {
                if (i + 1 >= clauses.size() || clauses[i + 1].text.empty())
                    continue;
                afterIndex = i + 1;
                rest = clauses[i + 1].text;
            } else if (marker->strong && marker->text.find(U'是') == View::npos && !startsWith(rest, U"是") &&
                       marker->text != U"说错了" && marker->text != U"我说错了") {
                // "不对" glued to more words is a statement ("不对称"), unless a number or day follows.
                if (!typedTokenAt(rest, 0))
                    continue;
            }
            Text result, replaced;
            if (!correct(clauses[i - 1].text, rest, marker->strong, result, replaced))
                continue;
            // The note drops a leading 是, so it shows what correct() actually put in.
            std::string after = encode(rest);
            if (startsWith(rest, U"是") && rest.size() > 1)
                after = encode(View(rest).substr(1));
            note("按口误更正：「" + encode(replaced) + "」→「" + after + "」");
            clauses[i - 1].text = result;
            // The merged clause takes the mark of the clause that held the correction, and the
            // marker clause is erased along with that clause when they are separate.
            clauses[i - 1].mark = clauses[afterIndex].mark;
            clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i),
                          clauses.begin() + static_cast<std::ptrdiff_t>(afterIndex + 1));
            // After the erase, index i holds the next clause, so the merged clause is checked
            // again against a marker that follows.
            --i; // a correction may itself be corrected
        }
    }

    // --- Final form -------------------------------------------------------------------------------------------

    void tidyPunctuation() {
        Text out;
        for (char32_t c : m_text) {
            if (isClauseMark(c)) {
                while (!out.empty() && out.back() == ' ')
                    out.pop_back();
                // A mark with nothing before it is dropped, so a leading comma disappears.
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
            // Puts one space at each boundary between Han and Latin characters: "用Python写" becomes
            // "用 Python 写". An existing space is copied, and a space is neither Han nor Latin, so
            // no second space is added.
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
        // A trailing weak mark becomes "。" even in text without Han characters.
        if (last == U'，' || last == U'、' || last == U'；' || last == U'：') {
            last = U'。';
            note("句末补「。」");
            return;
        }
        // Only text ending in a letter, a digit, a Han character or a closing quote or bracket
        // gets a mark; an existing "。" or "?" is left as it is.
        if (!(isHan(last) || isLatinAlnum(last) || last == U'”' || last == U'）' || last == U'」'))
            return;
        if (chinese) {
            // The ending is a question after 吗, 么 or a tag such as 是不是: "你去吗" becomes "你去吗？".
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
};

} // namespace

// Each call builds a fresh Polisher, so no text or notes carry over between calls.
PolishOutcome polishDictation(const std::string& text) {
    return Polisher(text).run();
}
