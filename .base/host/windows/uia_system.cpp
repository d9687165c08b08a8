/*
 * Finds the focused UI Automation element of a given process and reads or edits its text through
 * its value and text patterns. UiaClient records each needed interface's IID and type description
 * from the library and creates the automation object. Every later call goes through call(), which
 * looks up the method's vtable offset by name and kind and invokes it. SystemUiaAccess opens one
 * client on first use and hands out SystemUiaField objects that hold a reference to it, so the
 * access object must outlive every field it returns.
 */
#include "uia_insert.h"

// The system's UI Automation client, called through the slots that its own type library names. The interfaces
// are not declared in our toolchain's headers, and a vtable written out by hand cannot be checked here; the type
// library gives each method's slot by name, and DispCallFunc calls it. The type library is read as data; the
// client's DLL is loaded only once its class is registered, and not at all where it is missing (wine).

#include <oleauto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winhost {

namespace {

// {944DE083-8FB8-45CF-BCB7-C477ACB2F897}, version 1.0: the UIAutomationClient type library.
const GUID kUiaTypeLib = {0x944de083, 0x8fb8, 0x45cf, {0xbc, 0xb7, 0xc4, 0x77, 0xac, 0xb2, 0xf8, 0x97}};
// Pattern identifiers passed to GetCurrentPattern in focusedField; the endpoint and unit constants
// are the integer arguments given to MoveEndpointByRange and Move.
constexpr int kValuePatternId = 10002;
constexpr int kTextPatternId = 10014;
constexpr int kEndpointStart = 0;
constexpr int kEndpointEnd = 1;
constexpr int kUnitCharacter = 0;

// An owned COM reference.
class Ref {
public:
    Ref() = default;
    // Adopts `p` without AddRef: the reference an out-parameter already carries becomes this
    // object's, and the destructor releases it once.
    explicit Ref(IUnknown* p) : m_p(p) {}
    Ref(const Ref& o) : m_p(o.m_p) {
        if (m_p)
            m_p->AddRef();
    }
    // Copy-and-swap: the by-value parameter holds the extra reference, and the old pointer is
    // released when `o` is destroyed, so self-assignment is harmless.
    Ref& operator=(Ref o) {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Ref() {
        if (m_p)
            m_p->Release();
    }
    IUnknown* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    IUnknown* m_p = nullptr;
};

// Owns a BSTR filled through `&b`; SysFreeString accepts null, so a Bstr that was never filled can
// be destroyed.
struct Bstr {
    BSTR b = nullptr;
    ~Bstr() { SysFreeString(b); }
    // Uses SysStringLen rather than a terminator, so embedded nulls are kept and a null BSTR reads
    // as an empty string.
    std::wstring str() const { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
};

// One argument for DispCallFunc as a VARIANT: pointers are carried as VT_I8 integers and ints as
// VT_I4. Arg never frees what its VARIANT holds.
class Arg {
public:
    static Arg ptr(void* p) {
        Arg a;
        a.v.vt = VT_I8;
        a.v.llVal = reinterpret_cast<LONGLONG>(p);
        return a;
    }
    static Arg i4(int i) {
        Arg a;
        a.v.vt = VT_I4;
        a.v.lVal = i;
        return a;
    }
    VARIANT v{};
};

// One interface of the type library: its IID and its methods' vtable offsets by name.
struct Iface {
    GUID iid{};
    // The type description that slotOf searches on every call, owned and released by ~UiaClient;
    // while it is null, every call through this interface returns E_NOTIMPL.
    ITypeInfo* info = nullptr;
};

class UiaClient {
public:
    // Releases the automation object first, while COM is still initialised. It then releases the
    // type descriptions and the library, and calls CoUninitialize only when this object's
    // CoInitializeEx succeeded.
    ~UiaClient() {
        m_automation = Ref();
        for (Iface* i : {&m_uia, &m_element, &m_value, &m_text, &m_range, &m_rangeArray})
            if (i->info)
                i->info->Release();
        if (m_lib)
            m_lib->Release();
        if (m_comInit)
            CoUninitialize();
    }

    // Everything needed, or false with nothing of the client's DLL loaded. With `create` false it only checks that
    // the type library and the class are registered.
    bool open(bool create = true) {
        // The library pointer is kept for findType, and the destructor releases it even when a
        // later step of open fails.
        if (FAILED(LoadRegTypeLib(kUiaTypeLib, 1, 0, LOCALE_NEUTRAL, &m_lib)) || !m_lib)
            return false;
        GUID clsid{};
        // The class id is taken from the library, and its InprocServer32 key must exist before
        // anything creates the class.
        if (!coclass(L"CUIAutomation", clsid) || !classRegistered(clsid))
            return false;
        // The probe path stops here, before any interface is looked up or COM is initialised.
        if (!create)
            return true;
        if (!iface(L"IUIAutomation", m_uia) || !iface(L"IUIAutomationElement", m_element) ||
            !iface(L"IUIAutomationValuePattern", m_value) || !iface(L"IUIAutomationTextPattern", m_text) ||
            !iface(L"IUIAutomationTextRange", m_range) || !iface(L"IUIAutomationTextRangeArray", m_rangeArray))
            return false;
        // COM is initialised only after all six interfaces are found. A mode-conflict failure
        // leaves m_comInit false, so the destructor does not uninitialise, and creation is still
        // attempted.
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_comInit = SUCCEEDED(init);
        IUnknown* unk = nullptr;
        // Asking for IUIAutomation's IID directly lets m_automation be called through m_uia
        // without a further QueryInterface.
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, m_uia.iid, reinterpret_cast<void**>(&unk))))
            return false;
        m_automation = Ref(unk);
        return true;
    }

    // Resolves `name` of `kind` to a vtable offset and calls it with `obj` as the interface
    // pointer. Each Arg's type and address go in parallel arrays. The return is read as VT_ERROR,
    // so the method's HRESULT arrives in ret.scode. A failure of DispCallFunc itself takes
    // precedence; an empty Ref or an unknown name gives E_NOTIMPL.
    HRESULT call(const Ref& obj, const Iface& in, const wchar_t* name, INVOKEKIND kind, std::vector<Arg> args) {
        ULONG_PTR slot = 0;
        if (!obj || !slotOf(in.info, name, kind, slot))
            return E_NOTIMPL;
        std::vector<VARTYPE> types;
        std::vector<VARIANTARG*> ptrs;
        // `args` is this function's own copy, so the VARIANT addresses collected in ptrs stay
        // valid until DispCallFunc returns.
        for (Arg& a : args) {
            types.push_back(a.v.vt);
            ptrs.push_back(&a.v);
        }
        VARIANT ret;
        VariantInit(&ret);
        const HRESULT hr = DispCallFunc(obj.get(), slot, CC_STDCALL, VT_ERROR, static_cast<UINT>(args.size()),
                                        types.data(), ptrs.data(), &ret);
        return FAILED(hr) ? hr : ret.scode;
    }
    HRESULT method(const Ref& obj, const Iface& in, const wchar_t* name, std::vector<Arg> args) {
        return call(obj, in, name, INVOKE_FUNC, std::move(args));
    }
    // Property getters take only the out pointer, which must point to storage of the type the
    // property writes (BOOL, int or BSTR in this file).
    HRESULT get(const Ref& obj, const Iface& in, const wchar_t* name, void* out) {
        return call(obj, in, name, INVOKE_PROPERTYGET, {Arg::ptr(out)});
    }
    // A method or property whose last argument receives an interface pointer, already queried to `as`.
    Ref getRef(const Ref& obj, const Iface& in, const wchar_t* name, INVOKEKIND kind, std::vector<Arg> args,
               const Iface* as = nullptr) {
        IUnknown* out = nullptr;
        // The out slot is appended after the caller's arguments, so it lands in the method's last
        // parameter.
        args.push_back(Arg::ptr(&out));
        if (FAILED(call(obj, in, name, kind, std::move(args))) || !out)
            return Ref();
        // Wrapping `out` at once means the original pointer is released on every path below,
        // including a failed query.
        Ref r(out);
        if (!as)
            return r;
        IUnknown* q = nullptr;
        // Querying to `as` gives a pointer of that exact interface, so later calls made through
        // that interface's type description use the matching vtable.
        if (FAILED(out->QueryInterface(as->iid, reinterpret_cast<void**>(&q))) || !q)
            return Ref();
        return Ref(q);
    }

    Ref m_automation;
    Iface m_uia, m_element, m_value, m_text, m_range, m_rangeArray;

private:
    // The type description called `name` in the library, with its kind and GUID.
    ITypeInfo* findType(const wchar_t* name, TYPEKIND kind, GUID& guid) {
        // Compares each type's documentation name. The first type with that name decides the
        // result, so a kind mismatch returns null rather than searching further.
        const UINT count = m_lib->GetTypeInfoCount();
        for (UINT i = 0; i < count; ++i) {
            Bstr n;
            if (FAILED(m_lib->GetDocumentation(static_cast<INT>(i), &n.b, nullptr, nullptr, nullptr)) ||
                n.str() != name)
                continue;
            ITypeInfo* info = nullptr;
            if (FAILED(m_lib->GetTypeInfo(i, &info)) || !info)
                return nullptr;
            TYPEATTR* attr = nullptr;
            bool ok = false;
            if (SUCCEEDED(info->GetTypeAttr(&attr))) {
                ok = attr->typekind == kind;
                // `guid` is written even when the kind does not match; coclass uses it only when a
                // type description comes back.
                guid = attr->guid;
                info->ReleaseTypeAttr(attr);
            }
            if (ok)
                return info;
            info->Release();
            return nullptr;
        }
        return nullptr;
    }

    // Only the GUID is wanted, so the type description is released at once.
    bool coclass(const wchar_t* name, GUID& clsid) {
        ITypeInfo* info = findType(name, TKIND_COCLASS, clsid);
        if (info)
            info->Release();
        return info != nullptr;
    }

    // Checks that CLSID\{guid}\InprocServer32 exists under HKEY_CLASSES_ROOT; 64 characters hold
    // the 38-character braced GUID and its terminator.
    static bool classRegistered(const GUID& clsid) {
        wchar_t text[64];
        if (!StringFromGUID2(clsid, text, 64))
            return false;
        const std::wstring key = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return false;
        RegCloseKey(h);
        return true;
    }

    bool iface(const wchar_t* name, Iface& out) {
        out.info = findType(name, TKIND_INTERFACE, out.iid);
        return out.info != nullptr;
    }

    // Searches the interface and then its bases (the offsets are those of the whole vtable).
    static bool slotOf(ITypeInfo* info, const wchar_t* name, INVOKEKIND kind, ULONG_PTR& slot) {
        if (!info)
            return false;
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr)))
            return false;
        // The counts are copied before ReleaseTypeAttr, since the attribute block must not be read
        // after it is released.
        const WORD funcs = attr->cFuncs;
        const WORD bases = attr->cImplTypes;
        info->ReleaseTypeAttr(attr);
        for (WORD i = 0; i < funcs; ++i) {
            FUNCDESC* fd = nullptr;
            if (FAILED(info->GetFuncDesc(i, &fd)))
                continue;
            Bstr fname;
            // The invoke kind is part of the match, because a property's getter and setter share
            // one name but occupy different slots.
            const bool match = SUCCEEDED(info->GetDocumentation(fd->memid, &fname.b, nullptr, nullptr, nullptr)) &&
                               fname.str() == name && fd->invkind == kind;
            if (match)
                slot = static_cast<ULONG_PTR>(fd->oVft);
            info->ReleaseFuncDesc(fd);
            if (match)
                return true;
        }
        // Follows only the first implemented type, the interface's base, and recurses until a type
        // with no base.
        if (bases > 0) {
            HREFTYPE ref = 0;
            ITypeInfo* base = nullptr;
            if (SUCCEEDED(info->GetRefTypeOfImplType(0, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &base))) {
                const bool found = slotOf(base, name, kind, slot);
                base->Release();
                return found;
            }
        }
        return false;
    }

    ITypeLib* m_lib = nullptr;
    bool m_comInit = false;
};

// Holds the focused element and its value and text patterns, each already queried to its own
// interface, and makes every call through the borrowed client.
class SystemUiaField : public UiaField {
public:
    SystemUiaField(UiaClient& c, Ref element, Ref value, Ref text)
        : m_c(c), m_element(std::move(element)), m_valuePattern(std::move(value)), m_textPattern(std::move(text)) {}

    bool isPassword() override {
        BOOL b = FALSE;
        // A failed read counts as a password field, so a field whose kind cannot be read is
        // reported as one.
        return FAILED(m_c.get(m_element, m_c.m_element, L"CurrentIsPassword", &b)) || b;
    }
    bool isReadOnly() override {
        // Both defaults block writing, and a failure of either read also answers true.
        BOOL readOnly = TRUE;
        BOOL enabled = FALSE;
        if (FAILED(m_c.get(m_valuePattern, m_c.m_value, L"CurrentIsReadOnly", &readOnly)) ||
            FAILED(m_c.get(m_element, m_c.m_element, L"CurrentIsEnabled", &enabled)))
            return true;
        return readOnly || !enabled;
    }
    std::optional<std::wstring> value() override {
        Bstr v;
        // A failed read gives nullopt; a readable empty value gives an empty string.
        if (FAILED(m_c.get(m_valuePattern, m_c.m_value, L"CurrentValue", &v.b)))
            return std::nullopt;
        return v.str();
    }
    std::optional<std::wstring> documentText() override {
        const Ref doc = documentRange();
        return doc ? textOf(doc) : std::nullopt;
    }
    std::optional<TextSpan> selection() override {
        // The caret is the selection's first range; an empty range where nothing is selected.
        const Ref ranges = m_c.getRef(m_textPattern, m_c.m_text, L"GetSelection", INVOKE_FUNC, {}, &m_c.m_rangeArray);
        // No range at all means there is no caret to report, so the result is nullopt rather than
        // an empty span.
        int count = 0;
        if (!ranges || FAILED(m_c.get(ranges, m_c.m_rangeArray, L"Length", &count)) || count < 1)
            return std::nullopt;
        const Ref sel = m_c.getRef(ranges, m_c.m_rangeArray, L"GetElement", INVOKE_FUNC, {Arg::i4(0)}, &m_c.m_range);
        const Ref doc = documentRange();
        if (!sel || !doc)
            return std::nullopt;
        // The text from the start of the field to the start of the selection gives the offset.
        const Ref head = m_c.getRef(doc, m_c.m_range, L"Clone", INVOKE_FUNC, {}, &m_c.m_range);
        // Moves the clone's end to the selection's start, leaving a range from the field's start
        // up to the selection.
        if (!head || FAILED(m_c.method(head, m_c.m_range, L"MoveEndpointByRange",
                                       {Arg::i4(kEndpointEnd), Arg::ptr(sel.get()), Arg::i4(kEndpointStart)})))
            return std::nullopt;
        const auto before = textOf(head);
        const auto selected = textOf(sel);
        if (!before || !selected)
            return std::nullopt;
        // Offsets count the UTF-16 units GetText returns: with "hello world" and "world" selected,
        // head reads "hello " (6) and the span is {6, 11}.
        return TextSpan{before->size(), before->size() + selected->size()};
    }
    bool setValue(const std::wstring& v) override {
        // Built with an explicit length so embedded nulls are kept; it is freed after the call,
        // whatever SetValue returns.
        BSTR b = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
        Arg a;
        a.v.vt = VT_BSTR;
        a.v.bstrVal = b;
        // The VARIANT copied into the argument vector holds only the pointer, so the single
        // SysFreeString below is the only release.
        const HRESULT hr = m_c.method(m_valuePattern, m_c.m_value, L"SetValue", {a});
        SysFreeString(b);
        return SUCCEEDED(hr);
    }
    void placeCaret(std::size_t offset) override {
        const Ref doc = documentRange();
        // Collapses a clone of the document range onto its own start, giving an empty range at the
        // field's beginning.
        const Ref r = doc ? m_c.getRef(doc, m_c.m_range, L"Clone", INVOKE_FUNC, {}, &m_c.m_range) : Ref();
        if (!r || FAILED(m_c.method(r, m_c.m_range, L"MoveEndpointByRange",
                                    {Arg::i4(kEndpointEnd), Arg::ptr(r.get()), Arg::i4(kEndpointStart)})))
            return;
        int moved = 0;
        // The empty range moves forward by `offset` characters; Move's result is not checked, so
        // Select runs wherever the move stopped.
        m_c.method(r, m_c.m_range, L"Move",
                   {Arg::i4(kUnitCharacter), Arg::i4(static_cast<int>(offset)), Arg::ptr(&moved)});
        m_c.method(r, m_c.m_range, L"Select", {});
    }

private:
    // Returns a fresh range on every call, so clones and endpoint moves never alter a range held
    // elsewhere.
    Ref documentRange() {
        return m_c.getRef(m_textPattern, m_c.m_text, L"DocumentRange", INVOKE_PROPERTYGET, {}, &m_c.m_range);
    }
    std::optional<std::wstring> textOf(const Ref& range) {
        Bstr t;
        // A maximum length of -1 asks for the whole range without a limit.
        if (FAILED(m_c.method(range, m_c.m_range, L"GetText", {Arg::i4(-1), Arg::ptr(&t.b)})))
            return std::nullopt;
        return t.str();
    }

    UiaClient& m_c;
    Ref m_element;
    Ref m_valuePattern;
    Ref m_textPattern;
};

class SystemUiaAccess : public UiaAccess {
public:
    bool available() override {
        // Opening is tried once. A failed open is not retried, and a partly opened client is
        // destroyed here rather than kept.
        if (!m_tried) {
            m_tried = true;
            auto client = std::make_unique<UiaClient>();
            if (client->open())
                m_client = std::move(client);
        }
        return m_client != nullptr;
    }

    std::unique_ptr<UiaField> focusedField(DWORD pid) override {
        if (!available())
            return nullptr;
        UiaClient& c = *m_client;
        const Ref element =
            c.getRef(c.m_automation, c.m_uia, L"GetFocusedElement", INVOKE_FUNC, {}, &c.m_element);
        int owner = 0;
        // The element is used only when it belongs to `pid`; focus in any other process gives
        // null.
        if (!element || FAILED(c.get(element, c.m_element, L"CurrentProcessId", &owner)) ||
            static_cast<DWORD>(owner) != pid)
            return nullptr;
        const Ref value =
            c.getRef(element, c.m_element, L"GetCurrentPattern", INVOKE_FUNC, {Arg::i4(kValuePatternId)}, &c.m_value);
        const Ref text =
            c.getRef(element, c.m_element, L"GetCurrentPattern", INVOKE_FUNC, {Arg::i4(kTextPatternId)}, &c.m_text);
        // Both patterns are required, so an element offering only one of them gives no field.
        if (!value || !text)
            return nullptr;
        return std::make_unique<SystemUiaField>(c, element, value, text);
    }

private:
    bool m_tried = false;
    std::unique_ptr<UiaClient> m_client;
};

} // namespace

bool uiaClientRegistered() {
    // Reading the type library and the registry runs no code of the client.
    UiaClient probe;
    // open(false) returns after the registration check, so the probe neither initialises COM nor
    // creates the class; its destructor releases only the library.
    return probe.open(false);
}

// The returned access opens its client lazily, on whichever thread first calls available() or
// focusedField.
std::unique_ptr<UiaAccess> makeSystemUiaAccess() {
    return std::make_unique<SystemUiaAccess>();
}

} // namespace winhost
