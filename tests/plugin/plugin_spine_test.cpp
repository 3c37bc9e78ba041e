// The plug-in spine in process: the browser table copy, the plug-in table, the NPP_ functions,
// the instance with its window and events, and the scriptable object's conversions, driven
// directly with the test browser's function table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "conformance.h"
#include "report/error_report.h"
#include "operations/implement.h"
#include "plugin/browser_funcs.h"
#include "plugin/name_tables.h"
#include "plugin/plugin_funcs.h"
#include "plugin/plugin_instance.h"
#include "plugin/scriptable_object.h"
#include "plugin/variant_conversions.h"

#ifndef _WIN32
#include "quill_posix_drawing.h"
#endif

namespace browser = quill::browser;

namespace {

// A browser table whose version and size a case sets.
NPNetscapeFuncs Table(uint16_t version, uint16_t size) {
    // The table is copied, so a case can change version, size or single entries without touching
    // the test browser's own table. Entries beyond the given size still hold their functions.
    NPNetscapeFuncs f = browser::BrowserFuncs();
    f.version = version;
    f.size = size;
    return f;
}

// Every case starts with the test browser's table in place and nothing recorded.
class Spine : public ::testing::Test {
  protected:
    // Installing the table again for each case matters because the plug-in keeps its copy in
    // process-wide state. Some cases install a browser whose createobject or memalloc fails, and
    // without this step that copy would carry over into the next case.
    void SetUp() override {
        NPNetscapeFuncs f = browser::BrowserFuncs();
        ASSERT_EQ(InitializeBrowserFuncs(&f), NPERR_NO_ERROR);
        ASSERT_EQ(GetPluginEntryPoints(&plugin_), NPERR_NO_ERROR);
        browser::Recorded().Reset();
#ifndef _WIN32
        // The recorded drawing calls outlive a case. PaintAndKeyEvents compares the whole list, so
        // leftovers from an earlier case would make it fail.
        QuillClearDrawingCalls();
#endif
    }
    // This runs after the locals of the test body are gone. A case must therefore have destroyed
    // its instance and released each object reference it was handed, or these counts are not zero.
    void TearDown() override {
        EXPECT_EQ(browser::CurrentAccounts().liveObjects, 0u);
        EXPECT_EQ(browser::CurrentAccounts().liveBlocks, 0u);
    }

    // Creates the instance through the plug-in's own table, which stores it in npp_.pdata. There
    // is one npp_ per case, so an instance has to be destroyed before another is made. The check
    // is an EXPECT because ASSERT macros cannot be used in a function that returns a value;
    // callers that need the pointer check it themselves.
    nsPluginInstance* NewInstance() {
        EXPECT_EQ(plugin_.newp(const_cast<char*>("application/x-vnd-velt-quillmark-orven"), &npp_,
                               NP_EMBED, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        return static_cast<nsPluginInstance*>(npp_.pdata);
    }
    // Returns the plug-in's own answer: 1 for an event it handled, 0 for one it did not.
    int16_t Event(uint16_t code, uintptr_t wParam, uintptr_t lParam) {
        NPEvent e{code, wParam, lParam};
        return plugin_.event(&npp_, &e);
    }

    NPPluginFuncs plugin_{};
    // GoogleTest builds a fresh fixture object for each case, so pdata is null until NewInstance
    // runs.
    NPP_t npp_{};
};

TEST_F(Spine, BrowserTableChecksComeInOrder) {
    struct Case {
        uint16_t version, size;
        NPError expected;
    } cases[] = {
        {27, 391, NPERR_INVALID_FUNCTABLE_ERROR},
        {27, 392, NPERR_NO_ERROR},
        {27, 500, NPERR_NO_ERROR},
        {0x0100, 392, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {0x0100, 391, NPERR_INCOMPATIBLE_VERSION_ERROR},  // the version is checked first
        {0x00FF, 392, NPERR_NO_ERROR},                    // only the high byte is the major
    };
    // The major version is the high byte: 27 and 0x00FF both give 0 and pass, while 0x0100 gives 1
    // and is refused. Rows that pass also replace the plug-in's kept copy, which the next SetUp
    // puts right.
    for (const Case& c : cases) {
        NPNetscapeFuncs f = Table(c.version, c.size);
        EXPECT_EQ(InitializeBrowserFuncs(&f), c.expected) << c.version << "/" << c.size;
    }
    // A null table gets the same error as one that is too short.
    EXPECT_EQ(InitializeBrowserFuncs(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(Spine, BrowserTableCopyKeepsTheEntriesThroughSetException) {
    NPNetscapeFuncs f = Table(27, 392);
    // These two entries must be present in the source table, otherwise finding them null in the
    // copy would prove nothing.
    ASSERT_NE(f.getJavaEnv, nullptr);
    ASSERT_NE(f.construct, nullptr);
    ASSERT_EQ(InitializeBrowserFuncs(&f), NPERR_NO_ERROR);
    // The unqualified BrowserFuncs is the plug-in's kept copy; browser::BrowserFuncs is the test
    // browser's table. This is a reference, so it would show later changes to the copy as well.
    const NPNetscapeFuncs& kept = BrowserFuncs();
    EXPECT_EQ(kept.size, 392);
    EXPECT_EQ(kept.version, 27);
    EXPECT_EQ(kept.geturl, f.geturl);
    EXPECT_EQ(kept.memalloc, f.memalloc);
    EXPECT_EQ(kept.getstringidentifiers, f.getstringidentifiers);
    EXPECT_EQ(kept.setexception, f.setexception);
    // The two Java entries are dropped although they stand before setexception in the table. The
    // three checked after them stand behind it and are dropped too.
    EXPECT_EQ(kept.getJavaEnv, nullptr);
    EXPECT_EQ(kept.getJavaPeer, nullptr);
    EXPECT_EQ(kept.pushpopupsenabledstate, nullptr);
    EXPECT_EQ(kept.construct, nullptr);
    EXPECT_EQ(kept.getauthenticationinfo, nullptr);

    // A refused table leaves the copy as it was.
    NPNetscapeFuncs old = Table(0x0100, 392);
    // Clearing memalloc makes a partial copy visible: if entries were copied before the version
    // check, the kept memalloc would now be null.
    old.memalloc = nullptr;
    EXPECT_EQ(InitializeBrowserFuncs(&old), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(BrowserFuncs().memalloc, f.memalloc);
}

TEST_F(Spine, EntryPointsFillTheTableAndLeaveSizeAndJavaAlone) {
    NPPluginFuncs funcs;
    // With everything zeroed first, a non-null entry below can only have come from the call.
    std::memset(&funcs, 0, sizeof funcs);
    // The value 12 is a marker. The call must succeed and leave it alone, so the size is neither
    // set by the plug-in nor used to refuse the table.
    funcs.size = 12;
    int javaMarker = 0;
    funcs.javaClass = &javaMarker;
    ASSERT_EQ(GetPluginEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.size, 12);
    EXPECT_EQ(funcs.version, 22);
    EXPECT_EQ(funcs.javaClass, &javaMarker);
    // Casting the differently typed function pointers to void* lets a single loop check them.
    void* entries[] = {
        reinterpret_cast<void*>(funcs.newp),          reinterpret_cast<void*>(funcs.destroy),
        reinterpret_cast<void*>(funcs.setwindow),     reinterpret_cast<void*>(funcs.newstream),
        reinterpret_cast<void*>(funcs.destroystream), reinterpret_cast<void*>(funcs.asfile),
        reinterpret_cast<void*>(funcs.writeready),    reinterpret_cast<void*>(funcs.write),
        reinterpret_cast<void*>(funcs.print),         reinterpret_cast<void*>(funcs.event),
        reinterpret_cast<void*>(funcs.urlnotify),     reinterpret_cast<void*>(funcs.getvalue),
        reinterpret_cast<void*>(funcs.setvalue)};
    for (void* entry : entries)
        EXPECT_NE(entry, nullptr);
    EXPECT_EQ(funcs.gotfocus, nullptr);
    EXPECT_EQ(GetPluginEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

// What each plug-in function answers for a missing NPP and for an NPP without an instance.
TEST_F(Spine, PluginFunctionsWithoutInstance) {
    NPP_t empty{};
    NPWindow window{};
    NPObject* object = nullptr;
    uint16_t stype = NP_NORMAL;
    NPEvent paint{15, 0, 0};
    // The first round passes no NPP at all, the second an NPP whose pdata is null. The cast gives
    // both list elements the type NPP, which the braced list needs to deduce its type.
    for (NPP npp : {static_cast<NPP>(nullptr), &empty}) {
        const bool missing = npp == nullptr;
        const NPError code = missing ? NPERR_INVALID_INSTANCE_ERROR : NPERR_GENERIC_ERROR;
        // destroy departs from the common pattern: an NPP without an instance is a success,
        // because there is nothing left to delete.
        EXPECT_EQ(plugin_.destroy(npp, nullptr),
                  missing ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR);
        EXPECT_EQ(plugin_.setwindow(npp, &window), code);
        EXPECT_EQ(plugin_.setwindow(npp, nullptr), code);  // no record: 1 unless the NPP is missing
        EXPECT_EQ(plugin_.newstream(npp, nullptr, nullptr, false, &stype), code);
        EXPECT_EQ(plugin_.destroystream(npp, nullptr, NPRES_DONE), code);
        // writeready and write do not depend on an instance. They answer here as they do for a
        // live one, and write reports the full length as taken, 1234 in and 1234 out, although no
        // buffer is passed.
        EXPECT_EQ(plugin_.writeready(npp, nullptr), 0x0FFFFFFF);
        EXPECT_EQ(plugin_.write(npp, nullptr, 0, 1234, nullptr), 1234);
        // The same event code is answered with 1 once an instance exists, even before it has a
        // window.
        EXPECT_EQ(plugin_.event(npp, &paint), 0);
        EXPECT_EQ(plugin_.getvalue(npp, NPPVpluginScriptableNPObject, &object), code);
        EXPECT_EQ(plugin_.setvalue(npp, NPNVprivateModeBool, nullptr), code);
        // These three return nothing, so the check is simply that they come back when given null
        // arguments.
        plugin_.asfile(npp, nullptr, "file");
        plugin_.print(npp, nullptr);
        plugin_.urlnotify(npp, "url", NPRES_DONE, nullptr);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(plugin_.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(Spine, InstanceLifeCycleAndStreams) {
    nsPluginInstance* instance = NewInstance();
    ASSERT_NE(instance, nullptr);
    // The instance keeps a pointer to the browser's NPP, so the NPP must outlive it.
    EXPECT_EQ(instance->m_npp, &npp_);
    EXPECT_FALSE(instance->m_bInitialized);
    EXPECT_EQ(instance->m_pWindow, nullptr);
    ASSERT_NE(instance->m_pScriptableObject, nullptr);
    // The scriptable object is created along with the instance, and this one reference belongs to
    // the instance.
    EXPECT_EQ(instance->m_pScriptableObject->referenceCount, 1u);

    // Windowless, whatever the browser answers.
    ASSERT_EQ(browser::Recorded().setValues.size(), 1u);
    EXPECT_EQ(browser::Recorded().setValues[0].variable, NPPVpluginWindowBool);
    // For this variable the boolean travels in the pointer itself, so null means false: not
    // windowed.
    EXPECT_EQ(browser::Recorded().setValues[0].value, nullptr);

    // stype is both input and output. Starting from NP_ASFILE and finding it again shows that
    // newstream accepts the stream without choosing another type.
    uint16_t stype = NP_ASFILE;
    EXPECT_EQ(plugin_.newstream(&npp_, nullptr, nullptr, true, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(stype, NP_ASFILE);
    EXPECT_EQ(plugin_.destroystream(&npp_, nullptr, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_EQ(plugin_.writeready(&npp_, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(plugin_.write(&npp_, nullptr, 0, 77, nullptr), 77);
    EXPECT_EQ(plugin_.setvalue(&npp_, NPNVprivateModeBool, nullptr), NPERR_NO_ERROR);

    // The address is only a recognisable non-null value and is not meant to be read. Finding it
    // unchanged after destroy shows that no saved data is handed back.
    NPSavedData* saved = reinterpret_cast<NPSavedData*>(&stype);
    EXPECT_EQ(plugin_.destroy(&npp_, &saved), NPERR_NO_ERROR);
    EXPECT_EQ(saved, reinterpret_cast<NPSavedData*>(&stype));
    // With pdata cleared, later calls on this NPP take the paths for an NPP without an instance.
    EXPECT_EQ(npp_.pdata, nullptr);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, 0u);  // its reference was the only one
}

TEST_F(Spine, SetWindowInitialisesOnlyWithANativeWindow) {
    nsPluginInstance* instance = NewInstance();
    NPWindow none{};
    EXPECT_EQ(plugin_.setwindow(&npp_, &none), NPERR_NO_ERROR);
    EXPECT_FALSE(instance->m_bInitialized);
    EXPECT_EQ(instance->m_pWindow, &none);  // kept by reference, not copied

    // Only the address of dc is used, as a window value that is not null.
    int dc = 0;
    NPWindow real{};
    real.window = &dc;
    EXPECT_EQ(plugin_.setwindow(&npp_, &real), NPERR_NO_ERROR);
    EXPECT_TRUE(instance->m_bInitialized);
    EXPECT_EQ(instance->m_pWindow, &real);
    // A later record without a native window replaces the stored pointer but does not undo the
    // initialisation.
    EXPECT_EQ(plugin_.setwindow(&npp_, &none), NPERR_NO_ERROR);
    EXPECT_TRUE(instance->m_bInitialized);
    EXPECT_EQ(instance->m_pWindow, &none);
    // A missing record is refused and the previous pointer stays in place.
    EXPECT_EQ(plugin_.setwindow(&npp_, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(instance->m_pWindow, &none);
    // The instance still points at none, so it is destroyed while that record is in scope.
    plugin_.destroy(&npp_, nullptr);
}

#ifndef _WIN32
// Gives the recorded calls as text, in call order. The text leaves out the device context, which
// is why PaintAndKeyEvents checks that separately.
std::vector<std::string> DrawingCalls() {
    std::vector<std::string> texts;
    for (const QuillDrawingCall& call : QuillRecordedDrawingCalls())
        texts.push_back(call.Text());
    return texts;
}
#endif

TEST_F(Spine, PaintAndKeyEvents) {
    NewInstance();
    char surface = 0;
    // The address of surface stands in for a device context; the recording compares it and draws
    // nothing on it.
    const uintptr_t dc = reinterpret_cast<uintptr_t>(&surface);

    // Before any window record: handled, nothing drawn.
    EXPECT_EQ(Event(15, dc, 0), 1);
#ifndef _WIN32
    EXPECT_TRUE(DrawingCalls().empty());
#endif

    // The fill rectangle expected below comes from this record: right is 10 + 300 = 310 and bottom
    // is 20 + 150 = 170.
    NPWindow window{};
    window.window = &surface;
    window.x = 10;
    window.y = 20;
    window.width = 300;
    window.height = 150;
    ASSERT_EQ(plugin_.setwindow(&npp_, &window), NPERR_NO_ERROR);
    EXPECT_EQ(Event(15, dc, 0), 1);
    // The dirty rectangle is passed as a pointer in lParam. A non-zero lParam suppresses the
    // background fill, while the three text settings are still made.
    RECT dirty{0, 0, 5, 5};
    EXPECT_EQ(Event(15, dc, reinterpret_cast<uintptr_t>(&dirty)), 1);
    // Code 256 is handled and produces the Beep. Codes 257 and 513 are answered with 0 and record
    // nothing.
    EXPECT_EQ(Event(256, 'A', 0), 1);
    EXPECT_EQ(Event(257, 'A', 0), 0);
    EXPECT_EQ(Event(513, 0, 0), 0);
    EXPECT_EQ(plugin_.event(&npp_, nullptr), 0);
#ifndef _WIN32
    // The list covers the whole case: four calls from the first paint with a window, three from
    // the second and one from the key, eight in all. The paint sent before the window record adds
    // none.
    const std::vector<std::string> expected = {
        // no dirty rectangle: the whole area in the active caption brush (value 3)
        "FillRect(10,20,310,170,3)", "SetTextColor(16777215)", "SetTextAlign(6)", "SetBkMode(1)",
        // a dirty rectangle: nothing filled
        "SetTextColor(16777215)", "SetTextAlign(6)", "SetBkMode(1)", "Beep(1000,100)"};
    EXPECT_EQ(DrawingCalls(), expected);
    for (const QuillDrawingCall& call : QuillRecordedDrawingCalls()) {
        // Beep takes no device context, so there is none to compare.
        if (call.function != "Beep") {
            EXPECT_EQ(call.hdc, reinterpret_cast<HDC>(dc));
        }
    }
#endif
    plugin_.destroy(&npp_, nullptr);
}

TEST_F(Spine, GetValueHandsOutTheSameObjectWithOneReferenceEach) {
    nsPluginInstance* instance = NewInstance();
    NPObject* first = nullptr;
    NPObject* second = nullptr;
    ASSERT_EQ(plugin_.getvalue(&npp_, NPPVpluginScriptableNPObject, &first), NPERR_NO_ERROR);
    ASSERT_EQ(plugin_.getvalue(&npp_, NPPVpluginScriptableNPObject, &second), NPERR_NO_ERROR);
    EXPECT_EQ(first, instance->m_pScriptableObject);
    EXPECT_EQ(second, first);
    // One reference belongs to the instance and one to each of the two getvalue calls, so 1 + 2 =
    // 3. The caller has to release what getvalue hands out.
    EXPECT_EQ(first->referenceCount, 3u);
    EXPECT_EQ(first->_class, ScriptablePluginObjectClass());

    // The value 42 shows that a refused variable leaves the caller's output as it was.
    int untouched = 42;
    for (NPPVariable variable : {NPPVpluginNameString, NPPVpluginDescriptionString,
                                 NPPVpluginWindowBool, NPPVpluginNeedsXEmbed}) {
        EXPECT_EQ(plugin_.getvalue(&npp_, variable, &untouched), NPERR_GENERIC_ERROR);
        EXPECT_EQ(untouched, 42);
    }

    // The instance drops its own reference; the object lives on until the browser drops its two.
    plugin_.destroy(&npp_, nullptr);
    // From here the instance is gone, but first is still valid because two references remain of
    // the three.
    EXPECT_EQ(first->referenceCount, 2u);
    browser::ReleaseObject(first);
    browser::ReleaseObject(second);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, 0u);
}

TEST_F(Spine, ScriptableObjectIsCreatedLaterWhenTheBrowserFailedAtFirst) {
    // A browser that cannot create objects: the instance keeps none and answers none.
    NPNetscapeFuncs failing = browser::BrowserFuncs();
    // A lambda without captures converts to the plain function pointer the table needs.
    failing.createobject = [](NPP, NPClass*) -> NPObject* { return nullptr; };
    ASSERT_EQ(InitializeBrowserFuncs(&failing), NPERR_NO_ERROR);
    nsPluginInstance* instance = NewInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->m_pScriptableObject, nullptr);
    // Starting from a non-null marker proves that getvalue writes the null itself. It reports
    // success even though there is no object, so a caller has to check the pointer too.
    NPObject* object = reinterpret_cast<NPObject*>(&failing);
    EXPECT_EQ(plugin_.getvalue(&npp_, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    EXPECT_EQ(object, nullptr);

    // Once the browser can, the next request creates it.
    NPNetscapeFuncs working = browser::BrowserFuncs();
    ASSERT_EQ(InitializeBrowserFuncs(&working), NPERR_NO_ERROR);
    ASSERT_EQ(plugin_.getvalue(&npp_, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object, instance->m_pScriptableObject);
    // The object made on request is stored in the instance, which holds one reference; the caller
    // holds the other.
    EXPECT_EQ(object->referenceCount, 2u);
    plugin_.destroy(&npp_, nullptr);
    browser::ReleaseObject(object);
}

// Index arguments: the 16-bit numbers of the USB-key and token methods.
TEST_F(Spine, IndexArguments) {
    browser::Variant strings[] = {
        browser::Variant::String("2"),
        browser::Variant::String("2abc"),
        browser::Variant::String("  -7x"),
        browser::Variant::String("abc"),
        browser::Variant::String(""),
        browser::Variant::String("65537"),
        browser::Variant::String("99999999999999999999"),
        browser::Variant::String(std::string("3\0"
                                             "9",
                                             3)),
    };
    // Digits are read until the first other character, and the result keeps its low 16 bits: 65537
    // - 65536 = 1. The twenty-digit text gives -1, which is what the low 16 bits of a largest
    // signed integer read as. The last string ends at its embedded null byte, so it gives 3 and
    // not 39.
    const short stringIndexes[] = {2, 2, -7, 0, 0, 1, -1, 3};
    for (size_t i = 0; i < std::size(strings); ++i) {
        // Starting at 99 shows that an expected 0 was really written. Text without a number still
        // returns true with index 0, so the return value does not reveal it.
        short index = 99;
        ASSERT_TRUE(IndexArgument(strings[i].get(), &index));
        EXPECT_EQ(index, stringIndexes[i]) << strings[i].str();
    }

    struct Case {
        browser::Variant value;
        short expected;
    };
    // Integers keep their low 16 bits, so 65535 becomes -1. Doubles first lose their fraction
    // towards zero: 65537.9 becomes 65537 and then 1, and -65537 becomes -1. NaN, infinity and
    // values as large as 1e300 give 0, as do booleans, null and void.
    Case cases[] = {
        {browser::Variant::Int32(2), 2},
        {browser::Variant::Int32(65537), 1},
        {browser::Variant::Int32(65535), -1},
        {browser::Variant::Int32(-1), -1},
        {browser::Variant::Double(2.7), 2},
        {browser::Variant::Double(-2.7), -2},
        {browser::Variant::Double(65537.9), 1},
        {browser::Variant::Double(-65537.0), -1},
        {browser::Variant::Double(1e300), 0},
        {browser::Variant::Double(std::numeric_limits<double>::quiet_NaN()), 0},
        {browser::Variant::Double(std::numeric_limits<double>::infinity()), 0},
        {browser::Variant::Bool(true), 0},
        {browser::Variant::Null(), 0},
        {browser::Variant::Void(), 0},
    };
    for (const Case& c : cases) {
        short index = 99;
        ASSERT_TRUE(IndexArgument(c.value.get(), &index));
        EXPECT_EQ(index, c.expected) << "type " << c.value.type();
    }
}

// Number arguments: key spec and key type of CreateX509ReqData; strings are not read.
TEST_F(Spine, NumberArguments) {
    struct Case {
        browser::Variant value;
        int expected;
    };
    // Unlike index arguments, doubles out of range are clamped to the limits of int instead of
    // wrapping. NaN and types that are not numbers give the fallback passed as the second
    // argument, here 7; even the string "2" does.
    Case cases[] = {
        {browser::Variant::Int32(2), 2},
        {browser::Variant::Int32(-5), -5},
        {browser::Variant::Double(2.9), 2},
        {browser::Variant::Double(-2.9), -2},
        {browser::Variant::Double(1e12), std::numeric_limits<int>::max()},
        {browser::Variant::Double(-1e12), std::numeric_limits<int>::min()},
        {browser::Variant::Double(std::nan("")), 7},
        {browser::Variant::String("2"), 7},
        {browser::Variant::Bool(true), 7},
        {browser::Variant::Null(), 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NumberArgument(c.value.get(), 7), c.expected);
}

TEST_F(Spine, TextArgumentsAndResults) {
    // The explicit length 5 keeps the bytes after the embedded null, which a plain C string would
    // lose.
    browser::Variant cut = browser::Variant::String(std::string("ab\0cd", 5));
    UniqueText text = TextArgument(cut.get());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "ab");
    EXPECT_EQ(std::memcmp(text.get(), "ab\0cd\0", 6), 0);  // length + 1 bytes, terminated
    // A null result means the argument was not a string. An empty string gives a non-null empty
    // text, so callers can tell the two apart.
    EXPECT_EQ(TextArgument(browser::Variant::Int32(5).get()), nullptr);
    EXPECT_EQ(TextArgument(browser::Variant::Null().get()), nullptr);
    ASSERT_NE(TextArgument(browser::Variant::String("").get()), nullptr);

    browser::Variant result;
    // Other browser blocks may be live at this point, so the size of the result is measured as a
    // difference.
    const size_t before = browser::CurrentAccounts().liveBytes;
    // TextResult takes over the malloc'ed text and hands the browser a copy made with the
    // browser's memalloc, since the browser releases result strings with its own allocator.
    ASSERT_TRUE(TextResult(strdup("E:1000"), result.out()));
    EXPECT_EQ(result.type(), NPVariantType_String);
    // The reported length excludes the terminator, although the block holds it: 6 characters in 7
    // bytes.
    EXPECT_EQ(result.get().value.stringValue.UTF8Length, 6u);
    EXPECT_EQ(result.str(), "E:1000");
    EXPECT_EQ(browser::CurrentAccounts().liveBytes - before, 7u);  // length + 1 in browser memory
    result.Clear();

    // No text: a void result, zeroed, and false.
    NPVariant raw;
    // The fill pattern makes it visible that the value is cleared along with the type.
    std::memset(&raw, 0xAB, sizeof raw);
    EXPECT_FALSE(TextResult(nullptr, &raw));
    EXPECT_EQ(raw.type, NPVariantType_Void);
    EXPECT_EQ(raw.value.objectValue, nullptr);

    // No browser memory: the operation's text is still freed (the leak checker sees it).
    NPNetscapeFuncs noMemory = browser::BrowserFuncs();
    noMemory.memalloc = [](uint32_t) -> void* { return nullptr; };
    ASSERT_EQ(InitializeBrowserFuncs(&noMemory), NPERR_NO_ERROR);
    // A failed allocation looks to the caller just like having no text: false, with a void result
    // that owns nothing.
    EXPECT_FALSE(TextResult(strdup("lost"), &raw));
    EXPECT_EQ(raw.type, NPVariantType_Void);

    // This succeeds while memalloc still returns null, so an integer result needs no browser
    // memory.
    EXPECT_TRUE(Int32Result(-1, &raw));
    EXPECT_EQ(raw.type, NPVariantType_Int32);
    EXPECT_EQ(raw.value.intValue, -1);
}

TEST_F(Spine, NameTablesAreFilledAtEveryConstruction) {
    // The identifier tables are global and may be filled from an earlier case. Emptying them first
    // means that the entries checked below come from this construction.
    std::fill(std::begin(g_propertyIdentifiers), std::end(g_propertyIdentifiers), nullptr);
    std::fill_n(g_methodIdentifiers, kMethodCount, nullptr);
    // Creating the object through the browser runs the class's own allocation, as in real use, and
    // works without an NPP.
    NPObject* object = BrowserFuncs().createobject(nullptr, ScriptablePluginObjectClass());
    ASSERT_NE(object, nullptr);
    for (int i = 0; i < kPropertyCount; ++i)
        EXPECT_EQ(g_propertyIdentifiers[i], browser::StringIdentifier(kPropertyNames[i]));
    for (int i = 0; i < kMethodCount; ++i)
        EXPECT_EQ(g_methodIdentifiers[i], browser::StringIdentifier(kMethodNames[i]));
    // These two tie indexes to names. The tables are read by position, so moving a name without
    // its constant would make a lookup reach the wrong member.
    EXPECT_STREQ(kPropertyNames[kPropSM2Store], "SM2Store");
    EXPECT_STREQ(kMethodNames[0], "PKCS7Data");
    EXPECT_GE(FindMethod(browser::StringIdentifier("getSignData")), 0);
    EXPECT_GE(FindMethod(browser::StringIdentifier("GetUKeySNByCertSN")), 0);
    EXPECT_EQ(FindMethod(nullptr), -1);
    // The lookups return an index from 0 upwards, or -1 for an unknown identifier.
    EXPECT_EQ(FindProperty(browser::StringIdentifier("cn")), -1);

    // The class: version 3, every hook there; the three it does not support fail.
    NPClass* c = ScriptablePluginObjectClass();
    EXPECT_EQ(c->structVersion, 3u);
    EXPECT_NE(c->invalidate, nullptr);
    // invalidate does not free the object: it is used again below and still needs its release at
    // the end.
    c->invalidate(object);
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    browser::Variant result;
    EXPECT_FALSE(c->removeProperty(object, g_propertyIdentifiers[kPropCN]));
    EXPECT_FALSE(c->enumerate(object, &ids, &count));
    EXPECT_FALSE(c->construct(object, nullptr, 0, result.out()));
    EXPECT_EQ(ids, nullptr);
    browser::ReleaseObject(object);
}

// The defaults of the operation interface, on an implementation that overrides nothing.
TEST_F(Spine, BareOperationInterfaceDefaults) {
    // An empty subclass compiles only while CImplement has no pure virtual functions, so adding
    // one would break this case.
    struct Bare : CImplement {};
    Bare bare;
    // Sets a known message first, so that the checks below can tell which defaults replace the
    // last error and which leave it.
    ReportError("earlier", nullptr);
    // This default returns its own qualified name as text and does not touch the last error. The
    // caller owns the returned text, hence UniqueText.
    UniqueText cn(bare.GetCN());
    EXPECT_STREQ(cn.get(), "CImplement::GetCN");
    UniqueText last(GetLastErrorText());
    EXPECT_STREQ(last.get(), "earlier");
    // This default returns an error code as text and also sets the last error to the method name
    // followed by a fixed phrase.
    UniqueText signature(bare.GetSignature());
    EXPECT_STREQ(signature.get(), "E:1000");
    // GetLastErrorText hands out a text the caller must free. It has to be fetched again after
    // each operation, because the earlier text does not change; reset frees that one.
    last.reset(GetLastErrorText());
    EXPECT_STREQ(last.get(), "GetSignature, Not Implement");
    // The message must now name PKCS7Data, which shows that each call replaces the message left by
    // the one before.
    UniqueText pkcs7(bare.PKCS7Data());
    last.reset(GetLastErrorText());
    EXPECT_STREQ(last.get(), "PKCS7Data, Not Implement");
}

}  // namespace
