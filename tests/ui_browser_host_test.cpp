// The news page container: its decisions, its COM answers and its creation
// under Wine, where the HTML engine is switched off.
#include "ui/browser_host.h"

#include <gtest/gtest.h>
#include <wininet.h>

#include <array>
#include <cwchar>
#include <string>
#include <vector>

namespace kiv {
namespace {

// ---- The reload parameter, the page's host and the link rules -----------------------

TEST(ReloadParameter, StartsOrJoinsTheQueryWithTheTicksInDecimal) {
    // A question mark anywhere counts as a query.
    for (auto [address, ticks, expected] :
         {std::tuple{L"https://a.example/launcher#why?", 7ull, L"https://a.example/launcher#why?&launcherReload=7"},
          std::tuple{L"u", 18446744073709551615ull, L"u?launcherReload=18446744073709551615"}})
        EXPECT_EQ(appendReloadParameter(address, ticks), expected);
    ULONGLONG before = GetTickCount64();
    std::wstring address = appendReloadParameter(L"u");
    ULONGLONG ticks = std::wcstoull(address.c_str() + 17, nullptr, 10);
    EXPECT_TRUE(before <= ticks && ticks <= GetTickCount64()) << address;
}

TEST(PageHost, IsTheHostAloneOfAnAbsoluteAddress) {
    for (auto [address, host] : {std::pair{L"https://www.kiv.example:8443/launcher?x=1", L"www.kiv.example"},
                                 std::pair{L"https://user:secret@www.kiv.example/launcher", L"www.kiv.example"},
                                 std::pair{L"https://www.kiv.example?x=/y", L"www.kiv.example"},
                                 std::pair{L"http://[::1]:8080/launcher", L"[::1]"},
                                 std::pair{L"http://[::1]/launcher", L"[::1]"},
                                 std::pair{L"www.kiv.example/launcher", L""}})
        EXPECT_EQ(urlHost(address), host) << address;
}

TEST(LinkRules, EachAddressStaysInThePageOpensInTheDefaultBrowserOrGoesNowhere) {
    using enum LinkTarget;
    for (auto [url, target] : {
             std::pair{L"#news", page}, {L"javascript:void(0)", page}, {L"about:blank", page},
             // The marker may stand anywhere in the address.
             {L"https://mirror.example/?from=www.kiv.example/launcher#x", page},
             {L"HTTPS://forum.kiv.example/thread/1", defaultBrowser}, {L"mailto:support@kiv.example", defaultBrowser},
             // The launcher page itself without a section.
             {L"https://www.kiv.example/launcher", defaultBrowser},
             // Prefixes and the marker are case-sensitive.
             {L"JavaScript:alert(1)", nowhere}, {L"https://WWW.KIV.EXAMPLE/launcher#events", defaultBrowser},
             // Addresses that would start programs are neither kept nor opened.
             {L"file:///C:/Windows/system32/calc.exe", nowhere}, {L"http:", nowhere}})
        EXPECT_EQ(linkTarget(url, L"www.kiv.example/launcher#"), target) << url;
    EXPECT_TRUE(isAnchorTag(L"A") && isAnchorTag(L"a"));
    EXPECT_FALSE(isAnchorTag(L"ABBR") || isAnchorTag(L""));
}

// ---- COM answers ----------------------------------------------------------------------

// A host holding its owner's reference, given up at the end of the test: no
// test may leave one of its own behind.
class HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OleInitialize(nullptr); }
    static void TearDownTestSuite() { OleUninitialize(); }
    void TearDown() override {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        host_->close();
        EXPECT_FALSE(page_ != nullptr && IsWindow(page_)) << "closing left the page's window";
        EXPECT_EQ(host_->Release(), 0u);
        if (parent_ != nullptr) DestroyWindow(parent_);
    }
    // The control in a child of a new top-level window, over the news area. It
    // holds the container as its site and its event sink, and is placed in
    // the area with the container as its frame.
    void startControl(DWORD style = WS_OVERLAPPEDWINDOW) {
        parent_ = CreateWindowExW(0, L"STATIC", L"launcher", style, 0, 0, 800, 660, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(host_->createControl(parent_, kArea, L"http://127.0.0.1:9/launcher"));
        page_ = GetWindow(parent_, GW_CHILD);
        EXPECT_EQ(GetAncestor(page_, GA_PARENT), parent_);  // a child window, not an owned popup
        host_->AddRef();
        EXPECT_GT(host_->Release(), 1u);
        HWND window = nullptr;
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(host_);
        RECT position{}, clip{};
        OLEINPLACEFRAMEINFO info{0, TRUE, nullptr, nullptr, 9};
        ASSERT_EQ(host_->GetWindow(&window), S_OK);
        ASSERT_EQ(host_->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
        EXPECT_TRUE(EqualRect(&position, &kArea) && EqualRect(&clip, &kArea));
        EXPECT_EQ(std::tuple(frame, document, window), std::tuple(static_cast<IOleInPlaceFrame*>(host_), nullptr, page_));
        frame->Release();
    }

    static constexpr RECT kArea{0, 0, 786, 440};
    BrowserHost* host_ = new BrowserHost();
    HWND parent_ = nullptr;
    HWND page_ = nullptr;
};

TEST_F(HostTest, EachFaceIsGivenForItsIdsAndOutPointersAreCheckedAndCleared) {
    for (auto [id, face] : {std::pair{&IID_IUnknown, static_cast<void*>(static_cast<IOleClientSite*>(host_))},
                            {&IID_IOleClientSite, static_cast<IOleClientSite*>(host_)},
                            {&IID_IOleInPlaceSite, static_cast<IOleInPlaceSite*>(host_)},
                            {&IID_IOleWindow, static_cast<IOleInPlaceSite*>(host_)},
                            {&IID_IOleInPlaceFrame, static_cast<IOleInPlaceFrame*>(host_)},
                            {&IID_IDispatch, static_cast<IDispatch*>(host_)},
                            {&DIID_DWebBrowserEvents2, static_cast<IDispatch*>(host_)},
                            {&IID_IOleInPlaceUIWindow, nullptr}}) {
        void* object = host_;
        EXPECT_EQ(static_cast<IDispatch*>(host_)->QueryInterface(*id, &object), face ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(object, face);
        if (object != nullptr) static_cast<IUnknown*>(object)->Release();
    }
    // Out pointers are refused when null and cleared on failure.
    EXPECT_EQ(host_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    RECT rect{};
    OLEINPLACEFRAMEINFO info{};
    EXPECT_EQ(host_->GetWindowContext(nullptr, &document, &rect, &rect, &info), E_POINTER);
    EXPECT_EQ(host_->GetWindowContext(&frame, nullptr, &rect, &rect, &info), E_POINTER);
    EXPECT_EQ(host_->GetWindowContext(&frame, &document, nullptr, &rect, &info), E_POINTER);
    EXPECT_EQ(host_->GetWindowContext(&frame, &document, &rect, nullptr, &info), E_POINTER);
    EXPECT_EQ(host_->GetWindowContext(&frame, &document, &rect, &rect, nullptr), E_POINTER);
    EXPECT_EQ(host_->GetWindow(nullptr), E_POINTER);
    IOleContainer* container = reinterpret_cast<IOleContainer*>(host_);
    EXPECT_EQ(host_->GetContainer(&container), E_NOINTERFACE);
    EXPECT_TRUE(frame == nullptr && container == nullptr);
}

// ---- Events ------------------------------------------------------------------------------

HRESULT sendEvent(IDispatch* sink, DISPID id, DISPPARAMS* parameters = nullptr) {
    return sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, parameters, nullptr, nullptr, nullptr);
}

// Sends BeforeNavigate2 for `url`, its arguments last first as they arrive
// (the address at index 5, the cancel flag at index 0) and then handed to
// `change`; gives the cancel flag afterwards.
VARIANT_BOOL beforeNavigate(IDispatch* sink, const wchar_t* url, void (*change)(DISPPARAMS&) = nullptr) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    std::array<VARIANT, 7> arguments{};
    BSTR address = url != nullptr ? SysAllocString(url) : nullptr;
    arguments[5].vt = VT_BSTR;
    arguments[5].bstrVal = address;
    arguments[0].vt = VT_BYREF | VT_BOOL;
    arguments[0].pboolVal = &cancel;
    DISPPARAMS parameters{arguments.data(), nullptr, 7, 0};
    if (change != nullptr) change(parameters);
    EXPECT_EQ(sendEvent(sink, 250, &parameters), S_OK);
    SysFreeString(address);
    return cancel;
}

TEST_F(HostTest, NavigationsAwayAreCancelledOnlyOnceTheFirstLoadHasCompleted) {
    // Neither a click nor an error without a control ends the first load.
    EXPECT_EQ(sendEvent(host_, 271), S_OK);  // NavigateError
    EXPECT_EQ(sendEvent(host_, -600), S_OK);  // a click in the document
    host_->handleDocumentClick(nullptr);
    EXPECT_EQ(beforeNavigate(host_, L"file:///C:/Windows/system32/calc.exe"), VARIANT_FALSE);

    EXPECT_EQ(sendEvent(host_, 259), S_OK);  // DocumentComplete
    const std::wstring section = L"https://" + launcherPageHost() + L"/launcher#events";
    // An absent address counts as empty.
    for (auto [url, cancel] : {std::pair{L"file:///C:/Windows/system32/calc.exe", VARIANT_TRUE},
                               {nullptr, VARIANT_TRUE}, {section.c_str(), VARIANT_FALSE}})
        EXPECT_EQ(beforeNavigate(host_, url), cancel) << (url != nullptr ? url : L"(null)");
    // The filter writes only through a boolean reference in a full argument list.
    using Change = void (*)(DISPPARAMS&);
    for (auto [name, change] : {
             std::pair<const char*, Change>{"an address that is not a string",
                                            [](DISPPARAMS& p) { p.rgvarg[5].vt = VT_I4; }},
             {"a flag by value", [](DISPPARAMS& p) { p.rgvarg[0].vt = VT_BOOL; }},
             {"a flag of another type", [](DISPPARAMS& p) { p.rgvarg[0].vt = VT_BYREF | VT_I2; }},
             {"no flag to write to", [](DISPPARAMS& p) { p.rgvarg[0].pboolVal = nullptr; }},
             {"too few arguments", [](DISPPARAMS& p) { p.cArgs = 6; }},
         })
        EXPECT_EQ(beforeNavigate(host_, L"file:///C:/x.exe", change), VARIANT_FALSE) << name;
    EXPECT_EQ(sendEvent(host_, 250), S_OK);
}

// ---- Creation under Wine -------------------------------------------------------------

// (A launcher window without the HTML engine shows its placeholder: the window tests see it.)
TEST_F(HostTest, CreationThatCannotCompleteLeavesNothingBehind) {
    // Without a window to put the control in.
    HWND parent = CreateWindowExW(0, L"STATIC", L"launcher", 0, 0, 0, 800, 660, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(parent);
    EXPECT_FALSE(host_->createControl(parent, kArea, L"http://127.0.0.1:9/launcher"));
    HWND window = parent;
    EXPECT_TRUE(host_->GetWindow(&window) == S_OK && window == nullptr);
}

// An in-place active object that records the keys it is offered and
// consumes all but key-ups.
class KeyRecorder final : public IOleInPlaceActiveObject {
public:
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP GetWindow(HWND*) override { return E_NOTIMPL; }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(LPMSG message) override {
        offered.push_back(message->message);
        return message->message == WM_KEYUP ? S_FALSE : S_OK;
    }
    STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    ULONG references = 1;
    std::vector<UINT> offered;
};

TEST_F(HostTest, KeysForThePageAreOfferedToTheControlBeforeTheyAreDispatched) {
    startControl();
    HWND inside = CreateWindowExW(0, L"EDIT", L"", WS_CHILD, 0, 0, 50, 20, page_, nullptr, nullptr, nullptr);
    KeyRecorder recorder;
    EXPECT_EQ(host_->SetActiveObject(&recorder, nullptr), S_OK);
    for (auto [name, target, key, offered, consumed] :
         {std::tuple{"Tab to the page", page_, WM_KEYDOWN, true, true},
          {"a letter inside the page", inside, WM_CHAR, true, true},
          {"a key the control leaves alone", inside, WM_KEYUP, true, false},
          {"a key for the rest of the window", parent_, WM_KEYDOWN, false, false},
          {"the mouse", page_, WM_LBUTTONDOWN, false, false}}) {
        recorder.offered.clear();
        MSG message{target, static_cast<UINT>(key), VK_TAB, 0, 0, {}};
        EXPECT_EQ(host_->translateAccelerator(message), consumed) << name;
        EXPECT_EQ(recorder.offered, offered ? std::vector<UINT>{message.message} : std::vector<UINT>{}) << name;
    }
    EXPECT_EQ(recorder.references, 2u);
    host_->close();
    EXPECT_EQ(recorder.references, 1u) << "the active object was not given back";
}

TEST_F(HostTest, ANavigationErrorOfThePageHidesItSoThatThePlaceholderShows) {
    startControl(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    // The arguments of NavigateError, last first: the failing browser or frame at index 4.
    std::array<VARIANT, 5> arguments{};
    arguments[4].vt = VT_DISPATCH;
    DISPPARAMS parameters{arguments.data(), nullptr, 5, 0};
    // An error inside a frame of the page (another browser object) leaves it.
    IDispatch* frame = new BrowserHost();
    arguments[4].pdispVal = frame;
    EXPECT_EQ(sendEvent(host_, 271, &parameters), S_OK);
    frame->Release();
    EXPECT_TRUE(host_->showsPage() && IsWindowVisible(page_));

    ValidateRect(parent_, nullptr);
    arguments[4].pdispVal = host_->browser();
    EXPECT_EQ(sendEvent(host_, 271, &parameters), S_OK);
    EXPECT_FALSE(host_->showsPage() || IsWindowVisible(page_));
    RECT update{};
    EXPECT_TRUE(GetUpdateRect(parent_, &update, FALSE));
    EXPECT_TRUE(update.left <= 0 && update.top <= 0 && update.right >= 786 && update.bottom >= 440)
        << update.left << "," << update.top << "," << update.right << "," << update.bottom;
}

// ---- The URL cache -----------------------------------------------------------------------

bool cacheHolds(const std::wstring& url) {
    DWORD size = 0;
    GetUrlCacheEntryInfoW(url.c_str(), nullptr, &size);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

bool addCacheEntry(const std::wstring& url) {
    wchar_t file[MAX_PATH + 1] = {};
    if (!CreateUrlCacheEntryW(url.c_str(), 0, L"html", file, 0)) return false;
    CloseHandle(CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    FILETIME never{};
    return CommitUrlCacheEntryW(url.c_str(), file, never, never, NORMAL_CACHE_ENTRY, nullptr, 0, nullptr, nullptr);
}

TEST(UrlCache, PurgeDeletesOnlyTheEntriesThatContainTheText) {
    // Addresses of this run alone: the cache may be someone's own, and the
    // test touches nothing it did not make.
    const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    const std::wstring purged = L"purge-" + run + L".kiv.example";
    const std::wstring page = L"http://" + purged + L"/launcher?launcherReload=1";
    const std::wstring picture = L"http://" + purged + L"/banner.png";
    const std::wstring other = L"http://keep-" + run + L".kiv.example/launcher";
    for (const std::wstring& url : {page, picture, other}) ASSERT_TRUE(addCacheEntry(url));

    purgeUrlCache(L"");  // every address contains it: nothing may go
    purgeUrlCache(L"PURGE-" + run);  // case-sensitive: nothing matches
    EXPECT_TRUE(cacheHolds(page) && cacheHolds(picture) && cacheHolds(other));
    purgeUrlCache(purged);
    EXPECT_EQ(std::vector({cacheHolds(page), cacheHolds(picture), cacheHolds(other)}),
              std::vector({false, false, true}));
    DeleteUrlCacheEntryW(other.c_str());
}

}  // namespace
}  // namespace kiv
