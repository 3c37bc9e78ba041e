// The browser side on its own: the table it hands a module, identifiers, objects, memory, and an
// instance's life with the probe plug-in. The module tests and quillhost rely on all of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "quillhost/text.h"

namespace browser = quill::browser;

namespace {

// A class that counts its deallocations, for reference counting without a module.
int g_deallocated = 0;
// The header is zeroed and the class and count stay unset here. The test below finds both filled
// in after createobject, so that is the browser's part.
NPObject* CountedAllocate(NPP, NPClass*) {
    return static_cast<NPObject*>(std::calloc(1, sizeof(NPObject)));
}
// Counts before freeing, so that a test can tell when the last reference went. std::free matches
// the calloc in CountedAllocate.
void CountedDeallocate(NPObject* object) {
    ++g_deallocated;
    std::free(object);
}
// Only the allocate and deallocate hooks are set. The null ones mean that the class offers no
// methods or properties.
NPClass g_counted = {NP_CLASS_STRUCT_VERSION,
                     CountedAllocate,
                     CountedDeallocate,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};

TEST(BrowserTable, IsCompleteThroughGetAuthenticationInfo) {
    NPNetscapeFuncs f = browser::BrowserFuncs();
    EXPECT_EQ(f.size, sizeof(NPNetscapeFuncs));
    // The high byte of the version is the major number and the low byte the minor.
    EXPECT_EQ(f.version >> 8, 0);
    EXPECT_GE(f.version & 0xFF, 27);
    // Every pointer-sized slot after the two 16-bit fields is filled.
    const auto* slots =
        reinterpret_cast<const unsigned char*>(&f) + offsetof(NPNetscapeFuncs, geturl);
    // Everything from geturl to the end of the table is counted as pointers, so a slot added to
    // the structure is checked without a change here.
    size_t count = (sizeof f - offsetof(NPNetscapeFuncs, geturl)) / sizeof(void*);
    for (size_t i = 0; i < count; ++i) {
        void* slot = nullptr;
        // The slots have many different function types, so each is copied out as raw bytes instead
        // of being read through a pointer of the wrong type.
        std::memcpy(&slot, slots + i * sizeof(void*), sizeof slot);
        EXPECT_NE(slot, nullptr) << "entry " << i;
    }
}

TEST(BrowserTable, UnsupportedServicesAnswerAsABrowserWithoutThem) {
    NPNetscapeFuncs f = browser::BrowserFuncs();
    EXPECT_EQ(f.geturl(nullptr, "http://x", nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.getJavaEnv(), nullptr);
    // Deliberately left without a value: evaluate has to set it to void even though it answers
    // false, so that a caller can release it without harm.
    NPVariant result;
    EXPECT_FALSE(f.evaluate(nullptr, nullptr, nullptr, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    // The outputs start with values that are neither null nor zero, which proves that the failing
    // call cleared them.
    char* user = reinterpret_cast<char*>(1);
    uint32_t len = 9;
    EXPECT_EQ(f.getauthenticationinfo(nullptr, "https", "h", 443, "basic", "r", &user, &len,
                                      nullptr, nullptr),
              NPERR_GENERIC_ERROR);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(len, 0u);
}

// Equal names give the same identifier, so a plugin can compare identifiers as pointers. "CN"
// stands twice in one batch, and "getVersion" is asked for again by the single-name function.
TEST(BrowserIdentifiers, AreInterned) {
    NPNetscapeFuncs f = browser::BrowserFuncs();
    const NPUTF8* names[] = {"CN", "getVersion", "CN"};
    NPIdentifier ids[3];
    f.getstringidentifiers(names, 3, ids);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(f.getstringidentifier("getVersion"), ids[1]);
    EXPECT_NE(f.getstringidentifier("cn"), ids[0]) << "identifiers are case-sensitive";
    EXPECT_TRUE(f.identifierisstring(ids[0]));

    // Integer identifiers are interned too, but have no name: asking for one gives null, not "7".
    NPIdentifier seven = f.getintidentifier(7);
    EXPECT_EQ(f.getintidentifier(7), seven);
    EXPECT_FALSE(f.identifierisstring(seven));
    EXPECT_EQ(f.intfromidentifier(seven), 7);
    EXPECT_EQ(f.utf8fromidentifier(seven), nullptr);

    // The name comes back as a new block that the caller must give to memfree. The live block
    // count goes up by one and then returns to where it was.
    size_t blocks = browser::CurrentAccounts().liveBlocks;
    NPUTF8* name = f.utf8fromidentifier(ids[1]);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "getVersion");
    EXPECT_EQ(browser::CurrentAccounts().liveBlocks, blocks + 1) << "the name is browser memory";
    f.memfree(name);
    EXPECT_EQ(browser::CurrentAccounts().liveBlocks, blocks);
}

TEST(BrowserMemory, IsAccounted) {
    NPNetscapeFuncs f = browser::BrowserFuncs();
    browser::Accounts before = browser::CurrentAccounts();
    void* a = f.memalloc(10);
    // A request for 0 bytes still gives a distinct block that has to be freed. It adds one to the
    // block count and nothing to the byte count, hence 2 blocks and 10 bytes below.
    void* b = f.memalloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(browser::CurrentAccounts().liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(browser::CurrentAccounts().liveBytes, before.liveBytes + 10);
    f.memfree(a);
    f.memfree(b);
    // Freeing null is allowed and leaves the counts of blocks and bytes alone.
    f.memfree(nullptr);
    EXPECT_EQ(browser::CurrentAccounts().liveBlocks, before.liveBlocks);
    EXPECT_EQ(browser::CurrentAccounts().liveBytes, before.liveBytes);

    // An address that memalloc never returned is counted as a bad free, and the live counts are
    // left out of it.
    static char notOurs[8];
    f.memfree(notOurs);
    EXPECT_EQ(browser::CurrentAccounts().badFrees, before.badFrees + 1);
}

TEST(BrowserObjects, LiveUntilTheLastReference) {
    NPNetscapeFuncs f = browser::BrowserFuncs();
    // The counter is shared by the whole program, so it is reset here. The browser's accounts are
    // shared as well, and are therefore compared with values read at the start.
    g_deallocated = 0;
    size_t live = browser::CurrentAccounts().liveObjects;
    // A new object starts with one reference, which belongs to the caller. Retaining makes it 2,
    // so the first release below must not deallocate and the second must.
    NPObject* object = f.createobject(nullptr, &g_counted);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->_class, &g_counted);
    EXPECT_EQ(object->referenceCount, 1u);
    EXPECT_EQ(f.retainobject(object), object);
    EXPECT_EQ(object->referenceCount, 2u);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, live + 1);
    f.releaseobject(object);
    EXPECT_EQ(g_deallocated, 0);
    f.releaseobject(object);
    EXPECT_EQ(g_deallocated, 1);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, live);

    // Released once too often: counted, not freed again.
    size_t bad = browser::CurrentAccounts().badReleases;
    // The object's memory has already been freed, so the browser cannot rely on the count in its
    // header to notice the extra release.
    f.releaseobject(object);
    EXPECT_EQ(g_deallocated, 1);
    EXPECT_EQ(browser::CurrentAccounts().badReleases, bad + 1);

    // A class without hooks: the browser allocates the header; calls answer false.
    NPClass bare = {NP_CLASS_STRUCT_VERSION,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr};
    // With no deallocate hook either, the browser also has to free what it allocated, which the
    // live object count confirms at the end.
    NPObject* plain = f.createobject(nullptr, &bare);
    ASSERT_NE(plain, nullptr);
    NPVariant result;
    EXPECT_FALSE(f.invoke(nullptr, plain, f.getstringidentifier("x"), nullptr, 0, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    EXPECT_FALSE(f.hasproperty(nullptr, plain, f.getstringidentifier("x")));
    f.releaseobject(plain);
    EXPECT_EQ(browser::CurrentAccounts().liveObjects, live);
}

TEST(BrowserVariants, StringsAreBrowserMemoryWithTheirZeroBytes) {
    size_t blocks = browser::CurrentAccounts().liveBlocks;
    {
        // The length is given explicitly because a string built from the bare literal would stop
        // at the zero byte.
        browser::Variant v = browser::Variant::String(std::string("a\0b", 3));
        ASSERT_EQ(v.type(), NPVariantType_String);
        EXPECT_EQ(v.get().value.stringValue.UTF8Length, 3u);
        EXPECT_EQ(v.str(), std::string("a\0b", 3));
        EXPECT_EQ(browser::CurrentAccounts().liveBlocks, blocks + 1);
        // Moving hands over the memory block and leaves the source void, so that the two
        // destructors free it once between them.
        browser::Variant moved = std::move(v);
        EXPECT_EQ(v.type(), NPVariantType_Void);
        EXPECT_EQ(moved.str(), std::string("a\0b", 3));
    }
    EXPECT_EQ(browser::CurrentAccounts().liveBlocks, blocks) << "released with the variant";
}

TEST(EngineText, ConvertsBetweenEngineBytesAndUtf8) {
    using quill::host::EngineToUtf8;
    using quill::host::Utf8ToEngine;
    // Engine text encodes each surrogate as three bytes of its own. U+1F600 is the pair D83D DE00,
    // which gives ED A0 BD and ED B8 80. A byte that is not valid UTF-8 becomes U+DC00 plus its
    // value, so FF turns into U+DCFF, or ED B3 BF.
    struct Case {
        std::string utf8;
        std::string engine;
    } cases[] = {
        {"abc", "abc"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xc3\xa9\xe4\xb8\xad", "\xc3\xa9\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xed\xa0\xbd\xed\xb8\x80"},          // U+1F600 as a surrogate pair
        {"\xff", "\xed\xb3\xbf"},                                  // a stray byte as U+DCFF
        {"\xc3", "\xed\xb3\x83"},                                  // a cut sequence
        {"\xed\xa0\x80", "\xed\xb3\xad\xed\xb2\xa0\xed\xb2\x80"},  // an encoded surrogate
    };
    // Each row runs in both directions, because malformed bytes have to come back unchanged after
    // a trip through the engine.
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToEngine(c.utf8), c.engine);
        EXPECT_EQ(EngineToUtf8(c.engine), c.utf8);
    }
    // A lone surrogate from script that stands for no byte has no UTF-8 form.
    EXPECT_EQ(EngineToUtf8("\xed\xa0\xbd"), "\xef\xbf\xbd");
}

// The probe plug-in through a Browser: start, instance, events, destroy, shutdown.
TEST(BrowserInstance, LivesAsAnEmbedDoes) {
    // The path of the probe comes from the environment, and the test fails when it is not set.
    const char* module = std::getenv("QUILL_PROBE_MODULE");
    ASSERT_NE(module, nullptr);
    // Taken before the browser exists and compared after its destructor has run, so a leak
    // anywhere in the life cycle shows up.
    browser::Accounts before = browser::CurrentAccounts();
    {
        browser::Browser b;
        ASSERT_TRUE(b.Load(module)) << b.error();
        ASSERT_EQ(b.Start(), NPERR_NO_ERROR);
        // Starts as an error, so that success below must have been written by New.
        NPError err = NPERR_GENERIC_ERROR;
        browser::Instance* instance = b.New("application/x-quill-probe", &err);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(err, NPERR_NO_ERROR);
        EXPECT_EQ(instance->SetWindow(), NPERR_NO_ERROR);
        EXPECT_EQ(instance->window().width, 300u);

        // The returned object carries a reference owned by the test, which ReleaseObject gives
        // back further down.
        NPObject* object = instance->GetScriptableObject();
        ASSERT_NE(object, nullptr);
        browser::Variant result;
        // The raw copy outlives the temporary Variant. That works for an integer, but a string
        // would already have been released with the temporary by the time of the call.
        std::vector<NPVariant> args = {browser::Variant::Int32(1).get()};
        EXPECT_TRUE(b.Invoke(instance, object, "typeOf", args, &result));
        EXPECT_EQ(result.str(), "Int32");
        // The same result is reused from call to call and takes on the new value each time.
        EXPECT_TRUE(b.InvokeDefault(instance, object, {}, &result));
        EXPECT_EQ(result.str(), "probe called with 0");
        EXPECT_TRUE(b.HasMethod(instance, object, "echo"));
        EXPECT_FALSE(b.HasProperty(instance, object, "echo"));
        // Gives back the string from the last call before the instance is destroyed.
        result.Clear();

        EXPECT_EQ(instance->Paint(), 1);
        EXPECT_EQ(instance->KeyDown(65), 0);
        // Destroying the instance ends the plugin's side, yet the scriptable object stays alive
        // for as long as the test holds its reference.
        EXPECT_EQ(b.Destroy(instance), NPERR_NO_ERROR);
        EXPECT_EQ(b.instanceCount(), 0u);
        EXPECT_EQ(browser::CurrentAccounts().liveObjects, before.liveObjects + 1)
            << "our reference keeps the object";
        // The last reference has to go before the browser does, while the module that owns the
        // object's class is still loaded.
        browser::ReleaseObject(object);

        b.New("application/x-quill-probe");  // left for the destructor to end
    }
    browser::Accounts after = browser::CurrentAccounts();
    EXPECT_EQ(after.liveObjects, before.liveObjects);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.badReleases, before.badReleases);
}

TEST(BrowserInstance, ReportsAModuleThatCannotLoad) {
    browser::Browser b;
    EXPECT_FALSE(b.Load("/no/such/module"));
    EXPECT_NE(b.error().find("/no/such/module"), std::string::npos);
    // Start may be called after a failed Load and reports the missing module as an error code.
    EXPECT_EQ(b.Start(), NPERR_MODULE_LOAD_FAILED_ERROR);
}

}  // namespace
