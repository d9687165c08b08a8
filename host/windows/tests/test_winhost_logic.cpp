// Rules that need no window: the Right Alt tap detector, insertion at the caret against a fake UI Automation
// field, the order and honesty of the insertion paths against a fake platform, and the session table.

#include "insertion_flow.h"
#include "key_tap.h"
#include "native_contract.h"
#include "target_capture.h"
#include "uia_insert.h"
#include "win_text.h"
#include "winhost_test.h"

#include <map>
#include <set>
#include <vector>

using namespace winhost;
namespace nc = native_contract;

namespace {

// Windows virtual-key codes for right and left Alt, left Ctrl and left Shift; letter keys use
// their uppercase character as the code.
constexpr std::uint32_t kRAlt = 0xA5, kLAlt = 0xA4, kLCtrl = 0xA2, kLShift = 0xA0, kA = 'A', kE = 'E';

// Builds one hook event. A nonzero scan code passed in is kept; zero picks a default that differs
// only for Right Alt. Only Right Alt is flagged extended. With own set, the event is both injected
// and tagged with kOwnInputTag, the pair the detector uses to recognise the host's own synthetic
// keys.
KeyEvent key(std::uint32_t vk, bool down, std::uint32_t scan = 0, bool own = false) {
    KeyEvent e;
    e.vk = vk;
    e.down = down;
    e.scanCode = scan ? scan : (vk == kRAlt ? 0x38U : 0x1EU);
    e.extended = vk == kRAlt;
    e.injected = own;
    e.extraInfo = own ? kOwnInputTag : 0;
    return e;
}

} // namespace

TEST_CASE(tap_rules) {
    // The left Ctrl that comes with AltGr, told apart from a real Ctrl only by its scan code
    // 0x21D, as the altgr rows use it.
    const KeyEvent fakeCtrlDown = key(kLCtrl, true, 0x21D), fakeCtrlUp = key(kLCtrl, false, 0x21D);
    // One row: the events fed in order to a fresh detector and how many of them must return
    // Action::tap.
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;
        int taps;
    };
    // Several rows expect a tap in spite of extra events. Held auto-repeat downs still give one
    // tap. The host's own injected V between press and release does not spoil it. The fake AltGr
    // Ctrl around a bare press does not spoil it either. Real Ctrl or Shift held at the press, or
    // any other key going up or down meanwhile, turns it into a chord with no tap.
    const Case cases[] = {
        {"bare tap", {key(kRAlt, true), key(kRAlt, false)}, 1},
        {"two taps", {key(kRAlt, true), key(kRAlt, false), key(kRAlt, true), key(kRAlt, false)}, 2},
        {"right alt + key", {key(kRAlt, true), key(kA, true), key(kA, false), key(kRAlt, false)}, 0},
        {"key released while held", {key(kA, true), key(kRAlt, true), key(kA, false), key(kRAlt, false)}, 0},
        {"ctrl held at press", {key(kLCtrl, true), key(kRAlt, true), key(kRAlt, false), key(kLCtrl, false)}, 0},
        {"shift held at press", {key(kLShift, true), key(kRAlt, true), key(kRAlt, false), key(kLShift, false)}, 0},
        {"tap after a chord", {key(kLCtrl, true), key(kLCtrl, false), key(kRAlt, true), key(kRAlt, false)}, 1},
        {"auto-repeat", {key(kRAlt, true), key(kRAlt, true), key(kRAlt, true), key(kRAlt, false)}, 1},
        {"altgr typing", {fakeCtrlDown, key(kRAlt, true), key(kE, true), key(kE, false), fakeCtrlUp, key(kRAlt, false)},
         0},
        {"altgr tap", {fakeCtrlDown, key(kRAlt, true), fakeCtrlUp, key(kRAlt, false)}, 1},
        {"own keys between", {key(kRAlt, true), key('V', true, 0, true), key('V', false, 0, true), key(kRAlt, false)},
         1},
        {"own right alt", {key(kRAlt, true, 0, true), key(kRAlt, false, 0, true)}, 0},
        {"left alt", {key(kLAlt, true), key(kLAlt, false)}, 0},
        {"release without press", {key(kRAlt, false)}, 0},
    };
    // A new detector per row so held-key state from one row cannot leak into the next.
    for (const Case& c : cases) {
        wintest::Row row(c.name);
        RightAltTapDetector d;
        int taps = 0;
        for (const KeyEvent& e : c.events)
            taps += d.onKey(e) == RightAltTapDetector::Action::tap ? 1 : 0;
        CHECK_MSG(taps == c.taps, std::to_string(taps) + " taps");
    }
}

// The hook saw Ctrl go down and never up; the detector must trust the key probe over its own
// record.
TEST_CASE(tap_stale_modifier_is_dropped) {
    // The hook saw Ctrl go down but never up (it went to the secure desktop): the probe says it is up now.
    RightAltTapDetector d;
    // Keys the probe reports as physically held.
    std::set<std::uint32_t> down;
    d.setKeyProbe([&](std::uint32_t vk) { return down.count(vk) > 0; });
    d.onKey(key(kLCtrl, true));
    down.insert(kLCtrl);
    // With Ctrl both recorded and really held, the Right Alt release passes as a chord.
    d.onKey(key(kRAlt, true));
    CHECK(d.onKey(key(kRAlt, false)) == RightAltTapDetector::Action::pass); // really held: a chord
    // No Ctrl-up event arrives, but the probe now reports Ctrl up, so the recorded Ctrl is dropped
    // and the next press and release is a tap.
    down.clear();
    d.onKey(key(kRAlt, true));
    CHECK(d.onKey(key(kRAlt, false)) == RightAltTapDetector::Action::tap);
}

// Own injected keys and the AltGr fake Ctrl return ignore, while an ordinary Ctrl returns pass.
TEST_CASE(own_and_altgr_events_are_ignored) {
    RightAltTapDetector d;
    CHECK(d.onKey(key('V', true, 0, true)) == RightAltTapDetector::Action::ignore);
    CHECK(d.onKey(key(kLCtrl, true, 0x21D)) == RightAltTapDetector::Action::ignore);
    CHECK(d.onKey(key(kLCtrl, true)) == RightAltTapDetector::Action::pass);
}

// ---- insertion at the caret through a fake UI Automation field ------------------------------------------------

namespace {

struct FakeField : UiaField {
    bool password = false;
    bool readOnly = false;
    // An empty string means an empty field; nullopt means the field exposes no value at all.
    std::optional<std::wstring> val = L"";
    bool docMatches = true;       // the text pattern shows the same text as the value
    std::optional<TextSpan> sel = TextSpan{};
    bool acceptWrite = true;
    // For example val "x" plus an insertion of "你好😀" with writeTransform "!" leaves "x你好😀!".
    std::wstring writeTransform;  // appended by the field to whatever is written (a reformatting field)
    bool corruptWrite = false;    // the field ends up with something else entirely
    std::optional<std::wstring> changeBeforeWrite; // the user typed between our two reads
    int writes = 0;
    int reads = 0;
    // Stays nullopt unless placeCaret is called, so rows can tell that the caret was never moved.
    std::optional<std::size_t> caret;

    bool isPassword() override { return password; }
    bool isReadOnly() override { return readOnly; }
    // The second read sees changeBeforeWrite when it is set, so a value that differs from the
    // first read stands for typing that happened in between.
    std::optional<std::wstring> value() override {
        if (++reads == 2 && changeBeforeWrite)
            val = changeBeforeWrite;
        return val;
    }
    // With docMatches false the text pattern shows one extra newline, so it no longer equals the
    // value.
    std::optional<std::wstring> documentText() override {
        if (!val)
            return std::nullopt;
        return docMatches ? *val : *val + L"\n";
    }
    std::optional<TextSpan> selection() override { return sel; }
    // Counts every attempt, refused ones too, before deciding what the field now holds.
    bool setValue(const std::wstring& v) override {
        ++writes;
        if (!acceptWrite)
            return false;
        val = corruptWrite ? std::wstring(L"garbage") : v + writeTransform;
        return true;
    }
    void placeCaret(std::size_t offset) override { caret = offset; }
};

} // namespace

TEST_CASE(uia_insert_at_caret) {
    struct Case {
        const char* name;
        std::function<void(FakeField&)> setup;
        UiaOutcome outcome;
        std::optional<std::wstring> after; // the field's value afterwards
        int writes;
    };
    // 你 and 好 take one UTF-16 unit each and 😀 a surrogate pair, which makes the 4 units the caret
    // check adds.
    const std::wstring text = L"你好😀";
    // Only the two rows that reach a write record one: "write refused" leaves "ab" and is
    // unsupported. "field rewrites what it is given" counts as inserted because setValue returned
    // true. "user typed meanwhile" writes nothing because the second read no longer matches the
    // first. "caret outside" has a span ending at 5 in a 2-unit value.
    const Case cases[] = {
        {"caret at end", [](FakeField& f) { f.val = L"abc"; f.sel = TextSpan{3, 3}; }, UiaOutcome::inserted,
         L"abc你好😀", 1},
        {"caret in the middle", [](FakeField& f) { f.val = L"abcd"; f.sel = TextSpan{2, 2}; }, UiaOutcome::inserted,
         L"ab你好😀cd", 1},
        {"selection replaced", [](FakeField& f) { f.val = L"abcd"; f.sel = TextSpan{1, 3}; }, UiaOutcome::inserted,
         L"a你好😀d", 1},
        {"empty field", [](FakeField&) {}, UiaOutcome::inserted, L"你好😀", 1},
        {"reformatting field", [](FakeField& f) { f.val = L"x"; f.sel = TextSpan{1, 1}; f.writeTransform = L"!"; },
         UiaOutcome::inserted, L"x你好😀!", 1},
        {"password", [](FakeField& f) { f.password = true; f.val = L"secret"; }, UiaOutcome::unsupported, L"secret", 0},
        {"read-only", [](FakeField& f) { f.readOnly = true; f.val = L"ro"; }, UiaOutcome::unsupported, L"ro", 0},
        {"no caret", [](FakeField& f) { f.val = L"abc"; f.sel.reset(); }, UiaOutcome::unsupported, L"abc", 0},
        {"no value", [](FakeField& f) { f.val.reset(); }, UiaOutcome::unsupported, std::nullopt, 0},
        {"rich text differs", [](FakeField& f) { f.val = L"abc"; f.docMatches = false; }, UiaOutcome::unsupported,
         L"abc", 0},
        {"caret outside", [](FakeField& f) { f.val = L"ab"; f.sel = TextSpan{1, 5}; }, UiaOutcome::unsupported, L"ab",
         0},
        {"user typed meanwhile", [](FakeField& f) { f.val = L"ab"; f.sel = TextSpan{2, 2}; f.changeBeforeWrite = L"abc"; },
         UiaOutcome::unsupported, L"abc", 0},
        {"write refused", [](FakeField& f) { f.val = L"ab"; f.sel = TextSpan{2, 2}; f.acceptWrite = false; },
         UiaOutcome::unsupported, L"ab", 1},
        {"field rewrites what it is given", [](FakeField& f) { f.val = L"ab"; f.sel = TextSpan{2, 2}; f.corruptWrite = true; },
         UiaOutcome::inserted, L"garbage", 1},
    };
    // Each row starts from a default FakeField changed only by its setup.
    for (const Case& c : cases) {
        wintest::Row row(c.name);
        FakeField f;
        c.setup(f);
        const UiaResult r = insertAtCaret(f, text);
        CHECK_MSG(r.outcome == c.outcome, r.reason);
        CHECK(f.val == c.after);
        CHECK(f.writes == c.writes);
        // After an insertion the caret sits behind the inserted text (4 UTF-16 units), else it was not moved.
        CHECK(f.caret == (r.outcome == UiaOutcome::inserted ? std::optional<std::size_t>(f.sel->start + 4)
                                                             : std::nullopt));
    }
    // A field far larger than anything typed by hand is pasted into instead of rewritten.
    FakeField big;
    // The third argument caps field length, so 100 units against a cap of 50 is refused without
    // any write.
    big.val = std::wstring(100, L'x');
    CHECK(insertAtCaret(big, L"y", 50).outcome == UiaOutcome::unsupported);
    CHECK(big.writes == 0);
}

TEST_CASE(uia_field_that_lies_about_writes_is_reported_failed) {
    // setValue says no, yet the field changed to something else: a paste on top could double the text.
    struct Liar : FakeField {
        // Changes the value yet reports failure. This must be failed, not unsupported: unlike
        // "write refused", the field no longer holds its old "ab".
        bool setValue(const std::wstring&) override {
            ++writes;
            val = L"half";
            return false;
        }
    } f;
    f.val = L"ab";
    f.sel = TextSpan{2, 2};
    CHECK(insertAtCaret(f, L"cd").outcome == UiaOutcome::failed);
}

// ---- the order of the insertion paths --------------------------------------------------------------------------

namespace {

// UI Automation double: avail switches the whole path on, field builds the focused element on
// demand, and asked counts lookups.
struct FakeUia : UiaAccess {
    bool avail = false;
    std::function<std::unique_ptr<UiaField>()> field;
    int asked = 0;
    bool available() override { return avail; }
    // Without a factory no element is found, which the flow answers with a paste.
    std::unique_ptr<UiaField> focusedField(DWORD) override {
        ++asked;
        return field ? field() : nullptr;
    }
};

// Defaults describe the easy case: a live, non-elevated window whose paste succeeds and whose
// clipboard is restored.
struct FakePlatform : InsertPlatform {
    FakeUia fakeUia;
    bool alive = true;
    std::optional<bool> elevated = false;
    ClipboardPaster::Outcome pasteOutcome = ClipboardPaster::Outcome::pasted;
    bool restored = true;
    bool newerKept = false;
    bool copyWorks = true;
    int pastes = 0;
    std::optional<std::wstring> clipboard;

    bool windowAlive(const Target&) override { return alive; }
    std::optional<bool> runsAboveUs(const Target&) override { return elevated; }
    UiaAccess& uia() override { return fakeUia; }
    // Only notRead leaves the text on the fake clipboard; every other outcome leaves it untouched,
    // as a restored paste would.
    ClipboardPaster::Result paste(const Target&, std::wstring_view text) override {
        ++pastes;
        ClipboardPaster::Result r;
        r.outcome = pasteOutcome;
        r.restored = restored;
        r.newerKept = newerKept;
        if (pasteOutcome == ClipboardPaster::Outcome::notRead)
            clipboard = std::wstring(text);
        return r;
    }
    bool copy(std::wstring_view text) override {
        if (copyWorks)
            clipboard = std::wstring(text);
        return copyWorks;
    }
    // A clipboard never written holds nothing, not even the empty text.
    bool holds(std::wstring_view text) override { return clipboard == text; }
};

std::string messageOr(const InsertOutcome& r) {
    return r.message.empty() ? "<none>" : r.message;
}

} // namespace

TEST_CASE(insertion_order_and_replies) {
    struct Case {
        const char* name;
        std::function<void(FakePlatform&, Target&)> setup;
        bool withTarget;
        std::string text;
        std::string method;
        bool ok;
        std::string message; // "<none>" when absent
        int pastes;
        bool onClipboard; // the text is on the clipboard afterwards
    };
    // An empty writable field, the same set-up the "empty field" caret row inserts into.
    const auto writableField = [] {
        auto f = std::make_unique<FakeField>();
        f->val = L"";
        return f;
    };
    // A paste is tried only once the target qualifies. Unknown elevation still tries it and lets
    // the paste decide. A field left in an unknown state skips the paste so the text cannot appear
    // twice. A busy clipboard with a failing copy is the only row with ok false besides empty
    // text.
    const Case cases[] = {
        {"empty text", [](FakePlatform&, Target&) {}, true, "", "clipboardOnly", false, "empty text", 0, false},
        {"no session", [](FakePlatform&, Target&) {}, false, "hi", "clipboardOnly", true, "<none>", 0, true},
        {"own window", [](FakePlatform&, Target& t) { t.ownProcess = true; }, true, "hi", "clipboardOnly", true,
         "<none>", 0, true},
        {"window gone", [](FakePlatform& p, Target&) { p.alive = false; }, true, "hi", "clipboardOnly", true,
         "target window is gone", 0, true},
        {"elevated target", [](FakePlatform& p, Target&) { p.elevated = true; }, true, "hi", "clipboardOnly", true,
         "target runs as administrator; text copied to the clipboard", 0, true},
        {"elevation unknown: paste decides", [](FakePlatform& p, Target&) { p.elevated.reset(); }, true, "hi",
         "clipboardPaste", true, "<none>", 1, false},
        {"uia missing: paste", [](FakePlatform&, Target&) {}, true, "hi", "clipboardPaste", true, "<none>", 1, false},
        {"uia inserts",
         [&](FakePlatform& p, Target&) {
             p.fakeUia.avail = true;
             p.fakeUia.field = writableField;
         },
         true, "hi", "uia", true, "<none>", 0, false},
        {"uia without a field: paste", [](FakePlatform& p, Target&) { p.fakeUia.avail = true; }, true, "hi",
         "clipboardPaste", true, "<none>", 1, false},
        {"uia password field: paste",
         [](FakePlatform& p, Target&) {
             p.fakeUia.avail = true;
             p.fakeUia.field = [] {
                 auto f = std::make_unique<FakeField>();
                 f->password = true;
                 return f;
             };
         },
         true, "hi", "clipboardPaste", true, "<none>", 1, false},
        {"uia corrupts: no paste on top",
         [](FakePlatform& p, Target&) {
             p.fakeUia.avail = true;
             p.fakeUia.field = [] {
                 struct Liar : FakeField {
                     bool setValue(const std::wstring&) override {
                         val = L"half";
                         return false;
                     }
                 };
                 return std::make_unique<Liar>();
             };
         },
         true, "hi", "clipboardOnly", true, "UI Automation: field left in an unknown state", 0, true},
        {"target never read", [](FakePlatform& p, Target&) { p.pasteOutcome = ClipboardPaster::Outcome::notRead; },
         true, "hi", "clipboardOnly", true, "target did not read the clipboard", 1, true},
        {"not in front", [](FakePlatform& p, Target&) { p.pasteOutcome = ClipboardPaster::Outcome::notForeground; },
         true, "hi", "clipboardOnly", true, "target window could not be brought to the front", 1, true},
        {"clipboard busy everywhere",
         [](FakePlatform& p, Target&) {
             p.pasteOutcome = ClipboardPaster::Outcome::clipboardBusy;
             p.copyWorks = false;
         },
         true, "hi", "clipboardOnly", false, "clipboard unavailable", 1, false},
        {"newer copy kept", [](FakePlatform& p, Target&) { p.newerKept = true; p.restored = false; }, true, "hi",
         "clipboardPaste", true, "a newer copy stays on the clipboard", 1, false},
    };
    // Each row uses a fresh platform and a target with pid 1234, passed as null when the row has
    // no session.
    for (const Case& c : cases) {
        wintest::Row row(c.name);
        FakePlatform p;
        Target t;
        t.pid = 1234;
        c.setup(p, t);
        const InsertOutcome reply = insertInto(p, c.withTarget ? &t : nullptr, c.text);
        CHECK_MSG(reply.method == c.method, reply.method);
        CHECK(reply.ok == c.ok);
        CHECK_MSG(messageOr(reply) == c.message, messageOr(reply));
        CHECK(p.pastes == c.pastes);
        // Checks whether the reply's text ended up on the fake clipboard, whichever path left it
        // there.
        CHECK(p.holds(winhost::widen(c.text)) == c.onClipboard);
        // A UI Automation insertion must look up the focused field once, not again for a retry.
        if (c.method == "uia")
            CHECK(p.fakeUia.asked == 1);
    }
}

// Adds 17 sessions to a table capped at kMaxSessions, so only the first one added should be
// dropped.
TEST_CASE(session_table_keeps_the_last_16) {
    SessionTable table;
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) {
        Target t;
        t.pid = static_cast<DWORD>(100 + i);
        ids.push_back(table.add(t));
    }
    CHECK(table.size() == SessionTable::kMaxSessions);
    CHECK(table.find(ids[0]) == nullptr);
    // Lookups return the stored Target, checked by pid 100 plus its index.
    CHECK(table.find(ids[1]) && table.find(ids[1])->pid == 101);
    CHECK(table.find(ids[16]) && table.find(ids[16])->pid == 116);
    // Every generated id is distinct.
    CHECK(std::set<std::string>(ids.begin(), ids.end()).size() == ids.size());
    // Ids are 36 characters with a hyphen at index 8 and none at index 14.
    CHECK(ids[0].size() == 36 && ids[0][8] == '-' && ids[0][14] != '-');
}

TEST_MAIN
