// The news page container: its decisions, its COM answers and its creation
// under Wine, where the HTML engine is switched off.
#include "ui/browser_host.h"

#include <gtest/gtest.h>
#include <wininet.h>

#include <array>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace kiv {
namespace {

// ---- The reload parameter, the page's host and the link rules -----------------------

TEST(ReloadParameter, StartsOrJoinsTheQueryWithTheTicksInDecimal) {
    struct Case {
        const wchar_t* address;
        ULONGLONG ticks;
        const wchar_t* expected;
    };
    for (const Case& c : {Case{L"https://www.kiv.example/launcher", 123456,
                               L"https://www.kiv.example/launcher?launcherReload=123456"},
                          Case{L"https://www.kiv.example/launcher?lang=en", 7,
                               L"https://www.kiv.example/launcher?lang=en&launcherReload=7"},
                          // A question mark anywhere counts as a query.
                          Case{L"https://www.kiv.example/launcher#why?", 1,
                               L"https://www.kiv.example/launcher#why?&launcherReload=1"},
                          Case{L"u", 18446744073709551615ull, L"u?launcherReload=18446744073709551615"}}) {
        EXPECT_EQ(appendReloadParameter(c.address, c.ticks), c.expected);
    }
}

TEST(ReloadParameter, UsesTheCurrentTickCount) {
    ULONGLONG before = GetTickCount64();
    std::wstring address = appendReloadParameter(L"https://www.kiv.example/launcher");
    ULONGLONG after = GetTickCount64();
    ULONGLONG ticks = std::wcstoull(address.c_str() + address.find(L'=') + 1, nullptr, 10);
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
}

TEST(PageHost, IsTheHostAloneOfAnAddressAndMarksTheLauncherFragment) {
    EXPECT_EQ(urlHost(L"https://www.kiv.example:8443/launcher?x=1"), L"www.kiv.example");
    EXPECT_EQ(urlHost(L"https://user:secret@www.kiv.example/launcher"), L"www.kiv.example");
    EXPECT_EQ(urlHost(L"https://www.kiv.example?x=/y"), L"www.kiv.example");
    EXPECT_EQ(urlHost(L"http://[::1]:8080/launcher"), L"[::1]");
    EXPECT_EQ(urlHost(L"www.kiv.example/launcher"), L"");
    EXPECT_EQ(inPageMarker(L"www.kiv.example"), L"www.kiv.example/launcher#");
}

TEST(LinkRules, EachAddressStaysInThePageOpensInTheDefaultBrowserOrGoesNowhere) {
    const std::wstring marker = L"www.kiv.example/launcher#";
    struct Case {
        const wchar_t* url;
        LinkTarget target;
    };
    const Case cases[] = {
        {L"#news", LinkTarget::page},
        {L"javascript:void(0)", LinkTarget::page},
        {L"about:blank", LinkTarget::page},
        {L"https://www.kiv.example/launcher#events", LinkTarget::page},
        // The marker may stand anywhere in the address.
        {L"https://mirror.example/?from=www.kiv.example/launcher#x", LinkTarget::page},
        {L"https://forum.kiv.example/thread/1", LinkTarget::defaultBrowser},
        {L"HTTPS://other.example/", LinkTarget::defaultBrowser},
        {L"mailto:support@kiv.example", LinkTarget::defaultBrowser},
        // The launcher page itself without a section, and other pages of its host.
        {L"https://www.kiv.example/launcher", LinkTarget::defaultBrowser},
        {L"https://www.kiv.example/shop#item", LinkTarget::defaultBrowser},
        // Prefixes and the marker are case-sensitive.
        {L"JavaScript:alert(1)", LinkTarget::nowhere},
        {L"https://WWW.KIV.EXAMPLE/launcher#events", LinkTarget::defaultBrowser},
        // Addresses that would start programs are neither kept nor opened.
        {L"file:///C:/Windows/system32/calc.exe", LinkTarget::nowhere},
        {L"\\\\server\\share\\setup.exe", LinkTarget::nowhere},
        {L"ms-settings:privacy", LinkTarget::nowhere},
        {L"http:", LinkTarget::nowhere},
        {L"", LinkTarget::nowhere},
    };
    for (const Case& c : cases) EXPECT_EQ(linkTarget(c.url, marker), c.target) << c.url;
    // The tag name comparison ignores case.
    EXPECT_TRUE(isAnchorTag(L"A") && isAnchorTag(L"a"));
    for (const wchar_t* tag : {L"ABBR", L""}) EXPECT_FALSE(isAnchorTag(tag)) << tag;
}

// ---- COM answers ----------------------------------------------------------------------

// A host holding its owner's reference, given up at the end of the test.
class HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oleResult = OleInitialize(nullptr); }
    static void TearDownTestSuite() {
        if (SUCCEEDED(oleResult)) OleUninitialize();
    }
    void TearDown() override {
        if (host_ != nullptr) {
            host_->close();
            EXPECT_EQ(host_->Release(), 0u);
        }
    }
    // The current count, read without changing it.
    ULONG references() {
        host_->AddRef();
        return host_->Release();
    }

    static inline HRESULT oleResult = E_FAIL;
    BrowserHost* host_ = new BrowserHost();
};

TEST_F(HostTest, QueryInterfaceGivesEachFaceForItsIds) {
    struct Case {
        const IID* id;
        void* face;
    };
    const std::array<Case, 7> cases{{
        {&IID_IUnknown, static_cast<IOleClientSite*>(host_)},
        {&IID_IOleClientSite, static_cast<IOleClientSite*>(host_)},
        {&IID_IOleInPlaceSite, static_cast<IOleInPlaceSite*>(host_)},
        {&IID_IOleWindow, static_cast<IOleInPlaceSite*>(host_)},
        {&IID_IOleInPlaceFrame, static_cast<IOleInPlaceFrame*>(host_)},
        {&IID_IDispatch, static_cast<IDispatch*>(host_)},
        {&DIID_DWebBrowserEvents2, static_cast<IDispatch*>(host_)},
    }};
    for (const Case& c : cases) {
        void* object = nullptr;
        ASSERT_EQ(static_cast<IDispatch*>(host_)->QueryInterface(*c.id, &object), S_OK);
        EXPECT_EQ(object, c.face);
        EXPECT_EQ(references(), 2u);
        static_cast<IUnknown*>(object)->Release();
    }
    EXPECT_EQ(references(), 1u);
}

TEST_F(HostTest, QueryInterfaceRefusesOtherIdsAndClearsTheResult) {
    const std::array<const IID*, 3> refused{&IID_IOleInPlaceUIWindow, &IID_IOleObject, &IID_IOleContainer};
    for (const IID* id : refused) {
        void* object = host_;
        EXPECT_EQ(host_->QueryInterface(*id, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(host_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(references(), 1u);
}

TEST_F(HostTest, GetWindowContextRefusesNullsAndGivesTheFrameFaceAndNoDocument) {
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(host_);
    RECT position{1, 2, 3, 4}, clip{5, 6, 7, 8};
    OLEINPLACEFRAMEINFO info{};
    info.fMDIApp = TRUE;
    info.cAccelEntries = 9;
    IOleInPlaceSite* site = host_;
    EXPECT_EQ(site->GetWindowContext(nullptr, &document, &position, &clip, &info), E_POINTER);
    EXPECT_EQ(site->GetWindowContext(&frame, nullptr, &position, &clip, &info), E_POINTER);
    EXPECT_EQ(site->GetWindowContext(&frame, &document, nullptr, &clip, &info), E_POINTER);
    EXPECT_EQ(site->GetWindowContext(&frame, &document, &position, nullptr, &info), E_POINTER);
    EXPECT_EQ(site->GetWindowContext(&frame, &document, &position, &clip, nullptr), E_POINTER);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(references(), 1u);

    ASSERT_EQ(host_->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    EXPECT_EQ(frame, static_cast<IOleInPlaceFrame*>(host_));
    EXPECT_EQ(references(), 2u);
    EXPECT_EQ(document, nullptr);
    // No window yet: the client rectangle is empty.
    EXPECT_TRUE(IsRectEmpty(&position) && IsRectEmpty(&clip));
    EXPECT_EQ(info.cb, 20u);
    EXPECT_FALSE(info.fMDIApp);
    EXPECT_EQ(info.hwndFrame, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    frame->Release();
}

TEST_F(HostTest, SlotsWithOutPointersClearOrFillThem) {
    IOleContainer* container = reinterpret_cast<IOleContainer*>(host_);
    EXPECT_EQ(host_->GetContainer(&container), E_NOINTERFACE);
    EXPECT_EQ(container, nullptr);
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(host_->GetWindow(&window), S_OK);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(host_->GetWindow(nullptr), E_POINTER);
    UINT count = 5;
    EXPECT_EQ(host_->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(references(), 1u);
}

// ---- Events ------------------------------------------------------------------------------

// The arguments of BeforeNavigate2, last first as they arrive.
struct BeforeNavigateCall {
    explicit BeforeNavigateCall(const wchar_t* url) {
        for (VARIANT& argument : arguments) VariantInit(&argument);
        arguments[5].vt = VT_BSTR;
        arguments[5].bstrVal = url != nullptr ? SysAllocString(url) : nullptr;
        arguments[0].vt = VT_BYREF | VT_BOOL;
        arguments[0].pboolVal = &cancel;
        parameters.rgvarg = arguments.data();
        parameters.cArgs = static_cast<UINT>(arguments.size());
    }
    BeforeNavigateCall(const BeforeNavigateCall&) = delete;
    BeforeNavigateCall& operator=(const BeforeNavigateCall&) = delete;
    ~BeforeNavigateCall() {
        if (arguments[5].vt == VT_BSTR) SysFreeString(arguments[5].bstrVal);
    }
    HRESULT send(IDispatch* sink) {
        return sink->Invoke(250, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
    }

    std::array<VARIANT, 7> arguments;
    VARIANT_BOOL cancel = VARIANT_FALSE;
    DISPPARAMS parameters{};
};

HRESULT sendEvent(IDispatch* sink, DISPID id) {
    DISPPARAMS none{};
    return sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
}

TEST_F(HostTest, NavigationsAwayAreCancelledOnlyOnceTheFirstLoadHasCompleted) {
    BeforeNavigateCall early(L"file:///C:/Windows/system32/calc.exe");
    EXPECT_EQ(early.send(host_), S_OK);
    EXPECT_EQ(early.cancel, VARIANT_FALSE);

    EXPECT_EQ(sendEvent(host_, 259), S_OK);  // DocumentComplete
    EXPECT_FALSE(host_->firstLoadPending());
    EXPECT_EQ(references(), 1u);
    const std::wstring section = L"https://" + launcherPageHost() + L"/launcher#events";
    struct Case {
        const wchar_t* url;
        VARIANT_BOOL cancel;
    };
    // An absent address counts as empty.
    for (const Case& c : {Case{L"file:///C:/Windows/system32/calc.exe", VARIANT_TRUE}, Case{nullptr, VARIANT_TRUE},
                          Case{L"about:blank", VARIANT_FALSE}, Case{L"javascript:void(0)", VARIANT_FALSE},
                          Case{section.c_str(), VARIANT_FALSE}}) {
        BeforeNavigateCall call(c.url);
        EXPECT_EQ(call.send(host_), S_OK);
        EXPECT_EQ(call.cancel, c.cancel) << (c.url != nullptr ? c.url : L"(null)");
    }
}

TEST_F(HostTest, TheNavigationFilterNeedsTheAddressAsAString) {
    sendEvent(host_, 259);
    BeforeNavigateCall call(L"file:///C:/x.exe");
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BSTR;
    inner.bstrVal = call.arguments[5].bstrVal;
    call.arguments[5].vt = VT_BYREF | VT_VARIANT;
    call.arguments[5].pvarVal = &inner;
    EXPECT_EQ(call.send(host_), S_OK);
    EXPECT_EQ(call.cancel, VARIANT_FALSE);
    call.arguments[5] = inner;
}

TEST_F(HostTest, TheNavigationFilterWritesOnlyThroughABooleanReferenceInAFullArgumentList) {
    sendEvent(host_, 259);
    BeforeNavigateCall call(L"file:///C:/x.exe");
    call.arguments[0].vt = VT_BOOL;
    call.arguments[0].boolVal = VARIANT_FALSE;
    EXPECT_EQ(call.send(host_), S_OK);
    EXPECT_EQ(call.arguments[0].boolVal, VARIANT_FALSE);

    call.arguments[0].vt = VT_BYREF | VT_BOOL;
    call.arguments[0].pboolVal = nullptr;
    EXPECT_EQ(call.send(host_), S_OK);

    call.arguments[0].vt = VT_BYREF | VT_I4;
    LONG wide = 0;
    call.arguments[0].plVal = &wide;
    EXPECT_EQ(call.send(host_), S_OK);
    EXPECT_EQ(wide, 0);

    // Too few arguments, or none at all.
    call.arguments[0].vt = VT_BYREF | VT_BOOL;
    call.arguments[0].pboolVal = &call.cancel;
    call.parameters.cArgs = 6;
    EXPECT_EQ(call.send(host_), S_OK);
    EXPECT_EQ(call.cancel, VARIANT_FALSE);
    EXPECT_EQ(host_->Invoke(250, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(HostTest, ClicksAndNavigationErrorsWithoutAControlDoNothing) {
    EXPECT_EQ(sendEvent(host_, 271), S_OK);  // NavigateError
    EXPECT_EQ(host_->Invoke(-600, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
    host_->handleDocumentClick(nullptr);
    EXPECT_TRUE(host_->firstLoadPending());
    EXPECT_EQ(references(), 1u);
}

// ---- Creation under Wine -------------------------------------------------------------

HWND makeParent(DWORD style = WS_OVERLAPPEDWINDOW) {
    return CreateWindowExW(0, L"STATIC", L"launcher", style, 0, 0, 800, 660, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

TEST_F(HostTest, WithoutTheHtmlEngineCreationFailsAndLeavesNothingBehind) {
    if (htmlEngineAvailable()) GTEST_SKIP() << "the HTML engine is installed here";
    HWND parent = makeParent();
    ASSERT_NE(parent, nullptr);

    // Loopback, port 9: nothing would be fetched even if the control started.
    EXPECT_FALSE(host_->create(parent, RECT{0, 0, 786, 440}, L"http://127.0.0.1:9/launcher"));
    EXPECT_EQ(host_->hostWindow(), nullptr);
    EXPECT_EQ(GetWindow(parent, GW_CHILD), nullptr);
    EXPECT_EQ(references(), 1u);
    EXPECT_TRUE(host_->firstLoadPending());
    // Closing is harmless.
    host_->close();
    host_->close();
    EXPECT_EQ(references(), 1u);
    DestroyWindow(parent);
}

TEST_F(HostTest, AStartedControlGivesBackEveryReferenceWhenClosed) {
    HWND parent = makeParent();
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(host_->createControl(parent, RECT{0, 0, 786, 440}, L"http://127.0.0.1:9/launcher"));
    HWND window = host_->hostWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetParent(window), parent);
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & (WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN),
              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN);
    // The control holds the container as its site and its event sink.
    EXPECT_GT(references(), 1u);

    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    RECT position{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    ASSERT_EQ(host_->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    const RECT area{0, 0, 786, 440};
    EXPECT_TRUE(EqualRect(&position, &area) && EqualRect(&clip, &area));
    EXPECT_EQ(info.hwndFrame, window);
    frame->Release();

    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);

    host_->close();
    EXPECT_EQ(host_->hostWindow(), nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(GetWindow(parent, GW_CHILD), nullptr);
    EXPECT_EQ(references(), 1u);
    host_->close();
    DestroyWindow(parent);
}

// An in-place active object that records the keys it is offered.
class KeyRecorder final : public IOleInPlaceActiveObject {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOleInPlaceActiveObject)) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP GetWindow(HWND*) override { return E_NOTIMPL; }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(LPMSG message) override {
        offered.push_back(message->message);
        return answer;
    }
    STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    ULONG references = 1;
    HRESULT answer = S_OK;
    std::vector<UINT> offered;
};

TEST_F(HostTest, KeysForThePageAreOfferedToTheControlBeforeTheyAreDispatched) {
    HWND parent = makeParent();
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(host_->createControl(parent, RECT{0, 0, 786, 440}, L"http://127.0.0.1:9/launcher"));
    HWND page = host_->hostWindow();
    HWND inside = CreateWindowExW(0, L"EDIT", L"", WS_CHILD, 0, 0, 50, 20, page, nullptr, GetModuleHandleW(nullptr),
                                  nullptr);
    KeyRecorder recorder;
    EXPECT_EQ(host_->SetActiveObject(&recorder, nullptr), S_OK);

    struct Case {
        const char* name;
        HWND target;
        UINT message;
        HRESULT answer;
        bool offered, consumed;
    };
    for (const Case& c : {Case{"Tab to the page", page, WM_KEYDOWN, S_OK, true, true},
                          Case{"a letter inside the page", inside, WM_CHAR, S_OK, true, true},
                          Case{"a key the control leaves alone", inside, WM_KEYUP, S_FALSE, true, false},
                          Case{"a key for the rest of the window", parent, WM_KEYDOWN, S_OK, false, false},
                          Case{"the mouse", page, WM_LBUTTONDOWN, S_OK, false, false}}) {
        SCOPED_TRACE(c.name);
        recorder.offered.clear();
        recorder.answer = c.answer;
        MSG message{c.target, c.message, VK_TAB, 0, 0, {}};
        EXPECT_EQ(host_->translateAccelerator(message), c.consumed);
        EXPECT_EQ(recorder.offered, c.offered ? std::vector<UINT>{c.message} : std::vector<UINT>{});
    }
    EXPECT_EQ(recorder.references, 2u);
    host_->close();
    EXPECT_EQ(recorder.references, 1u) << "the active object was not given back";
    DestroyWindow(parent);
}

// The arguments of NavigateError, last first: the failing browser or frame
// at index 4.
HRESULT sendNavigateError(IDispatch* sink, IDispatch* source) {
    std::array<VARIANT, 5> arguments;
    for (VARIANT& argument : arguments) VariantInit(&argument);
    arguments[4].vt = VT_DISPATCH;
    arguments[4].pdispVal = source;
    DISPPARAMS parameters{arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
    return sink->Invoke(271, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
}

TEST_F(HostTest, ANavigationErrorOfThePageHidesItSoThatThePlaceholderShows) {
    HWND parent = makeParent(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_NE(parent, nullptr);
    EXPECT_FALSE(host_->showsPage());
    ASSERT_TRUE(host_->createControl(parent, RECT{0, 0, 786, 440}, L"http://127.0.0.1:9/launcher"));
    HWND page = host_->hostWindow();
    EXPECT_TRUE(host_->showsPage());

    // An error inside a frame of the page (another browser object) leaves it.
    IDispatch* frame = static_cast<IDispatch*>(new BrowserHost());
    EXPECT_EQ(sendNavigateError(host_, frame), S_OK);
    frame->Release();
    EXPECT_TRUE(host_->showsPage());
    EXPECT_TRUE(IsWindowVisible(page));

    ValidateRect(parent, nullptr);
    EXPECT_EQ(sendNavigateError(host_, host_->browser()), S_OK);
    EXPECT_FALSE(host_->showsPage());
    EXPECT_FALSE(IsWindowVisible(page));
    RECT update{};
    EXPECT_TRUE(GetUpdateRect(parent, &update, FALSE));
    EXPECT_TRUE(update.left <= 0 && update.top <= 0 && update.right >= 786 && update.bottom >= 440)
        << update.left << "," << update.top << "," << update.right << "," << update.bottom;
    host_->close();
    DestroyWindow(parent);
}

TEST_F(HostTest, AChildWindowThatCannotBeMadeFailsTheCreation) {
    EXPECT_FALSE(host_->createControl(reinterpret_cast<HWND>(0x7ffffff0), RECT{0, 0, 786, 440},
                                      L"http://127.0.0.1:9/launcher"));
    EXPECT_EQ(host_->hostWindow(), nullptr);
    EXPECT_EQ(references(), 1u);
}

// ---- The URL cache -----------------------------------------------------------------------

bool cacheHolds(const wchar_t* url) {
    DWORD size = 0;
    GetUrlCacheEntryInfoW(url, nullptr, &size);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

bool addCacheEntry(const wchar_t* url) {
    wchar_t file[MAX_PATH + 1] = {};
    if (!CreateUrlCacheEntryW(url, 0, L"html", file, 0)) return false;
    HANDLE handle = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(handle, "<p>news</p>", 11, &written, nullptr);
    CloseHandle(handle);
    FILETIME never{};
    return CommitUrlCacheEntryW(url, file, never, never, NORMAL_CACHE_ENTRY, nullptr, 0, nullptr, nullptr);
}

TEST(UrlCache, PurgeDeletesOnlyTheEntriesThatContainTheText) {
    // Addresses of this run alone: the cache may be someone's own, and the
    // test touches nothing it did not make.
    const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    const std::wstring purged = L"purge-" + run + L".kiv.example";
    const std::wstring page = L"http://" + purged + L"/launcher?launcherReload=1";
    const std::wstring picture = L"http://" + purged + L"/banner.png";
    const std::wstring other = L"http://keep-" + run + L".kiv.example/launcher";
    ASSERT_TRUE(addCacheEntry(page.c_str()));
    ASSERT_TRUE(addCacheEntry(picture.c_str()));
    ASSERT_TRUE(addCacheEntry(other.c_str()));
    ASSERT_TRUE(cacheHolds(page.c_str()));

    purgeUrlCache(L"");  // every address contains it: nothing may go
    std::wstring shouted = purged;
    for (wchar_t& c : shouted) c = static_cast<wchar_t>(std::towupper(c));
    purgeUrlCache(shouted);  // case-sensitive: nothing matches
    EXPECT_TRUE(cacheHolds(page.c_str()));
    EXPECT_TRUE(cacheHolds(other.c_str()));
    purgeUrlCache(purged);
    EXPECT_FALSE(cacheHolds(page.c_str()));
    EXPECT_FALSE(cacheHolds(picture.c_str()));
    EXPECT_TRUE(cacheHolds(other.c_str()));
    for (const std::wstring& made : {page, picture, other}) DeleteUrlCacheEntryW(made.c_str());
}

}  // namespace
}  // namespace kiv
