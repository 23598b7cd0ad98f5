// The launcher core loader: load outcomes, which functions are looked up, the order of the
// calls made while binding, and that a refused library is closed again.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "application/platform/LauncherPlugin.h"
#include "test_support/temp_dir.h"

using velmora::filesystem::path;
using velmora::platform::LauncherPlugin;
using velmora::platform::LoadStatus;
using velmora::platform::PluginLibrary;
namespace testhooks = velmora::platform::testhooks;

namespace {

path P(const std::string& text) { return path::fromUnixyPath(text); }

// The names looked up while it lives.
struct LookupRecord {
    // Kept in lookup order, repeats included, because the tests compare the whole vector element
    // by element.
    std::vector<std::string> names;
    LookupRecord() {
        // The observer captures this, so the record must stay where it was built while the hook is
        // installed; a copy or a move would leave the hook pointing at the old object.
        testhooks::observeSymbolLookups([this](const char* name) { names.emplace_back(name); });
    }
    // An empty function takes the observer's place before names is destroyed; otherwise the next
    // lookup would append to a dead vector.
    ~LookupRecord() { testhooks::observeSymbolLookups({}); }
};

// What the stand-in core at `file` has recorded so far (it must be loaded).
std::string recordedCalls(const std::string& file) {
    // Opening the path again yields the instance already in the process, so the record read is the
    // one the plugin under test filled. If nothing else held the library, this would load it anew
    // with an empty record.
    PluginLibrary reader(P(file));
    auto* calls = reinterpret_cast<const char* (*)()>(reader.getSymbol("FixtureCalls"));
    // The text is copied into the returned string before reader is destroyed, so the result
    // outlives the library's own buffer.
    return calls != nullptr ? calls() : "(not loaded)";
}

bool stillLoaded(const std::string& file) {
    // RTLD_NOLOAD gives a handle only for a library already in the process, but that handle still
    // counts as a reference. It is closed again so that the probe does not keep the library loaded
    // itself.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

const std::vector<std::string> kRequired{"GetABIVersion", "RunLauncher", "SetBootstrapVersionInfo"};
const std::vector<std::string> kAll{"GetABIVersion", "RunLauncher",     "SetBootstrapVersionInfo", "SetBootstrapLicenseInfo",
                                    "SetLogger",     "SetLauncherType", "SetUpdateManifestURL"};

TEST(LauncherPluginTest, LoadOutcomesAndTheLookupsMadeForThem) {
    velmora::test_support::temp_dir tmp;
    tmp.write("not-a-library.so", "plain text\n");
    struct Case {
        std::string library;
        LoadStatus status;
        std::vector<std::string> lookups;
    };
    // Order matters in the third column. A text file and a folder count as not present, just like
    // a missing file, and cause no lookup. A missing required function is refused after the three
    // required names, before an optional one is tried; missing optional functions still leave the
    // core loaded.
    const std::vector<Case> cases{
        {tmp.str("missing.so"), LoadStatus::LoadErrorNotPresent, {}},
        {tmp.str("not-a-library.so"), LoadStatus::LoadErrorNotPresent, {}},
        {tmp.str(), LoadStatus::LoadErrorNotPresent, {}},
        // A wrong ABI stops at once: nothing else is looked up, RunLauncher included.
        {FIXTURE_ABI2, LoadStatus::LoadErrorABIMismatch, {"GetABIVersion"}},
        {FIXTURE_WITHOUT_VERSION_INFO, LoadStatus::LoadErrorABIMismatch, kRequired},
        {FIXTURE_WITHOUT_OPTIONAL, LoadStatus::Loaded, kAll},
        {FIXTURE_RECORDER, LoadStatus::Loaded, kAll},
    };
    for (const Case& c : cases) {
        // Built before the plugin, because the lookups happen in the plugin's constructor.
        LookupRecord lookups;
        {
            // The inner scope ends the plugin's life before the last check of the loop.
            LauncherPlugin plugin(P(c.library), LauncherPlugin::LauncherType::Tesselon);
            EXPECT_EQ(plugin.status(), c.status) << c.library;
            EXPECT_EQ(lookups.names, c.lookups) << c.library;
            // Checked while the plugin object still exists, so the closing cannot be the work of
            // its destructor.
            if (c.status == LoadStatus::LoadErrorABIMismatch) {
                EXPECT_FALSE(stillLoaded(c.library)) << c.library << ": a refused core is closed at once";
            }
        }
        EXPECT_FALSE(stillLoaded(c.library)) << c.library << ": closed with the plugin";
    }
}

TEST(LauncherPluginTest, LauncherTypeIsSetOnceWhileBindingAndCallsPassTheirStrings) {
    LauncherPlugin plugin(P(FIXTURE_RECORDER), LauncherPlugin::LauncherType::Tesselon);
    ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
    // The test has made no call yet, so both lines come from the constructor: first the ABI check,
    // then the launcher type.
    EXPECT_EQ(recordedCalls(FIXTURE_RECORDER), "GetABIVersion()\nSetLauncherType(tesselon)\n");
    EXPECT_EQ(plugin.GetLauncherType(), LauncherPlugin::LauncherType::Tesselon);

    plugin.SetBootstrapVersionInfo("1097", "abc", "2022-01-10T19:59:27Z");
    plugin.SetBootstrapLicenseInfo("{}");
    plugin.SetUpdateManifestURL("https://example.com/linux.json");
    plugin.SetLogger(nullptr);
    char arg0[] = "tesselon-launcher";
    char* argv[] = {arg0, nullptr};
    // The two empty strings still leave their separators in the record: "/work dir", "", "" and 1
    // are written as "/work dir|||1".
    EXPECT_EQ(plugin.RunLauncher("/work dir", "", "", 1, argv), 7);
    // Asks the core again instead of returning a remembered number, which is why the record ends
    // with a second GetABIVersion line.
    EXPECT_EQ(plugin.GetABIVersion(), 1);
    EXPECT_EQ(recordedCalls(FIXTURE_RECORDER),
              "GetABIVersion()\nSetLauncherType(tesselon)\n"
              "SetBootstrapVersionInfo(1097|abc|2022-01-10T19:59:27Z)\nSetBootstrapLicenseInfo(2 bytes)\n"
              "SetUpdateManifestURL(https://example.com/linux.json)\nSetLogger(null)\nRunLauncher(/work dir|||1)\n"
              "GetABIVersion()\n");
}

TEST(LauncherPluginTest, MissingOptionalFunctionsMakeTheirCallsDoNothing) {
    LauncherPlugin plugin(P(FIXTURE_WITHOUT_OPTIONAL), LauncherPlugin::LauncherType::Tesselon);
    ASSERT_EQ(plugin.status(), LoadStatus::Loaded);
    // This core exports none of the three functions called here, so each call has to return
    // without touching a null function pointer.
    plugin.SetBootstrapLicenseInfo("{}");
    plugin.SetLogger(nullptr);
    plugin.SetUpdateManifestURL("https://example.com/");
    EXPECT_EQ(recordedCalls(FIXTURE_WITHOUT_OPTIONAL), "GetABIVersion()\n") << "no launcher type without the export";
}

TEST(LauncherPluginTest, StatusTexts) {
    const std::vector<std::pair<LoadStatus, std::string>> texts{
        {LoadStatus::NotLoaded, "NotLoaded"},
        {LoadStatus::LoadErrorNotPresent, "LoadErrorNotPresent"},
        {LoadStatus::LoadErrorABIMismatch, "LoadErrorABIMismatch"},
        {LoadStatus::LoadErrorBadType, "LoadErrorBadType"},
        {LoadStatus::Loaded, "Loaded"},
        {static_cast<LoadStatus>(5), "INVALID"},
        {static_cast<LoadStatus>(-1), "INVALID"},
    };
    for (const auto& [status, text] : texts) EXPECT_EQ(velmora::platform::loadStatusText(status), text);
}

TEST(PluginLibraryTest, OwnershipMovesAndTheLastOwnerCloses) {
    PluginLibrary first(P(FIXTURE_WITHOUT_OPTIONAL));
    ASSERT_TRUE(first.loaded()) << first.loadError();
    EXPECT_NE(first.getSymbol("GetABIVersion"), nullptr);
    // This library lacks the optional functions, so a null result here means an absent name in a
    // library that is loaded.
    EXPECT_EQ(first.getSymbol("SetLogger"), nullptr);

    PluginLibrary second(std::move(first));
    EXPECT_FALSE(first.loaded());
    // A moved-from library must answer null rather than look the name up through the handle it
    // gave away.
    EXPECT_EQ(first.getSymbol("GetABIVersion"), nullptr);
    PluginLibrary third(P("/nonexistent/liblauncher.so"));
    EXPECT_FALSE(third.loaded());
    EXPECT_FALSE(third.loadError().empty());
    // The target holds a failed load, so the assignment has to replace its state with the loaded
    // library.
    third = std::move(second);
    EXPECT_TRUE(third.loaded());
    EXPECT_TRUE(stillLoaded(FIXTURE_WITHOUT_OPTIONAL));
    // The assigned temporary holds no library, so only the release of the old handle can make the
    // next check pass.
    third = PluginLibrary(P("/nonexistent/liblauncher.so"));
    EXPECT_FALSE(stillLoaded(FIXTURE_WITHOUT_OPTIONAL)) << "replacing the owner closes the library";
}

} // namespace
