// dlopen-based plug-in loading and the launcher core's interface bindings.
#include "application/platform/LauncherPlugin.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace velmora::platform {

namespace {

// Opens a shared library, looks up its C functions by name and keeps them as callable members.
// PluginLibrary owns the dlopen handle; the LauncherPlugin constructor opens one and binds the
// functions in a fixed order, ending either as Loaded or with the library closed and no binding
// left that points into it. The other members then just forward to what was bound. An optional
// observer, guarded by observerLock, sees the names passed to getSymbol.
std::mutex observerLock;
std::function<void(const char*)>& observer() {
    static std::function<void(const char*)> instance;
    return instance;
}

} // namespace

namespace testhooks {
void observeSymbolLookups(std::function<void(const char*)> lookupObserver) {
    std::lock_guard<std::mutex> lock(observerLock);
    observer() = std::move(lookupObserver);
}
} // namespace testhooks

PluginLibrary::PluginLibrary(const filesystem::path& library) {
    const std::string file = library.toUnixyPath();
    // A name without a slash would be searched for on the loader's path: only ever open
    // the file that was asked for.
    const std::string name = file.find('/') == std::string::npos ? "./" + file : file;
    handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its state when read and its text belongs to the loader, so it is fetched
        // once, right after the failure, and copied.
        const char* text = ::dlerror();
        error = text != nullptr ? text : "unknown error";
    }
}

PluginLibrary::~PluginLibrary() {
    if (handle != nullptr) ::dlclose(handle);
}

PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), error(std::move(other.error)) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
    // Without this check a self-assignment would close the library and then keep the closed
    // handle.
    if (this != &other) {
        if (handle != nullptr) ::dlclose(handle);
        handle = std::exchange(other.handle, nullptr);
        error = std::move(other.error);
    }
    return *this;
}

void* PluginLibrary::getSymbol(const char* name) const {
    {
        // The lock is held while the observer runs, so an observer must not call getSymbol or
        // observeSymbolLookups itself: it would lock the same mutex twice. Names are reported even
        // when no library is loaded.
        std::lock_guard<std::mutex> lock(observerLock);
        if (observer()) observer()(name);
    }
    if (handle == nullptr) return nullptr;
    return ::dlsym(handle, name);
}

std::string_view loadStatusText(LoadStatus status) {
    switch (status) {
    case LoadStatus::NotLoaded: return "NotLoaded";
    case LoadStatus::LoadErrorNotPresent: return "LoadErrorNotPresent";
    case LoadStatus::LoadErrorABIMismatch: return "LoadErrorABIMismatch";
    case LoadStatus::LoadErrorBadType: return "LoadErrorBadType";
    case LoadStatus::Loaded: return "Loaded";
    }
    return "INVALID";
}

namespace {

// The exported function `name` of `library` as a pointer of type F, or null.
template <class F>
F* lookup(const PluginLibrary& library, const char* name) {
    // dlsym gives a bare address and nothing checks F against it; a signature that differs from
    // the core's makes the later call undefined.
    return reinterpret_cast<F*>(library.getSymbol(name));
}

// The bindings of a plug-in that is not (or no longer) loaded.
int notLoadedRunLauncher(const char*, const char*, const char*, int, char**) { return 1; }
int notLoadedAbiVersion() { return -1; }

} // namespace

LauncherPlugin::LauncherPlugin(const filesystem::path& libraryPath, LauncherType type) {
    runLauncherFn = notLoadedRunLauncher;
    setBootstrapVersionInfoFn = [](const char*, const char*, const char*) {};
    setBootstrapLicenseInfoFn = [](const char*) {};
    // Stays empty until the constructor's last binding step. Calling an empty std::function throws
    // std::bad_function_call, so SetUpdateManifestURL depends on status() being Loaded.
    setUpdateManifestUrlFn = nullptr;
    getAbiVersionFn = notLoadedAbiVersion;
    setLoggerFn = [](logging::LogHandle*) {};

    library.emplace(libraryPath);
    if (!library->loaded()) {
        loadStatus = LoadStatus::LoadErrorNotPresent;
        library.reset();
        return;
    }
    // Nothing bound so far may point into the library once it is closed.
    auto mismatch = [this] {
        // Only these two bindings can point into the library when a check fails, because the
        // others are assigned after the last call of mismatch(). A required function that is bound
        // before a later check needs its reset here too.
        loadStatus = LoadStatus::LoadErrorABIMismatch;
        getAbiVersionFn = notLoadedAbiVersion;
        runLauncherFn = notLoadedRunLauncher;
        library.reset();
    };

    auto* getAbiVersion = lookup<int()>(*library, "GetABIVersion");
    if (getAbiVersion == nullptr) {
        mismatch();
        return;
    }
    getAbiVersionFn = getAbiVersion;
    // The signatures used below belong to this ABI version, so it is checked before another
    // function is looked up.
    if (getAbiVersionFn() != kLauncherAbiVersion) {
        mismatch();
        return;
    }

    auto* runLauncher = lookup<int(const char*, const char*, const char*, int, char**)>(*library, "RunLauncher");
    if (runLauncher == nullptr) {
        mismatch();
        return;
    }
    runLauncherFn = runLauncher;

    auto* setVersionInfo = lookup<void(const char*, const char*, const char*)>(*library, "SetBootstrapVersionInfo");
    if (setVersionInfo == nullptr) {
        mismatch();
        return;
    }
    setBootstrapVersionInfoFn = setVersionInfo;

    // A missing optional function leaves the empty lambda from above in place, so its member can
    // still be called.
    if (auto* setLicenseInfo = lookup<void(const char*)>(*library, "SetBootstrapLicenseInfo"))
        setBootstrapLicenseInfoFn = setLicenseInfo;
    if (auto* setLogger = lookup<void(logging::LogHandle*)>(*library, "SetLogger")) setLoggerFn = setLogger;

    // SetLauncherType runs during construction, so before the core can be handed a log through
    // SetLogger.
    if (type == LauncherType::Tesselon) {
        // The core's own result type; the value is not used.
        if (auto* setLauncherType = lookup<int(const char*)>(*library, "SetLauncherType")) setLauncherType("tesselon");
        launcherType = LauncherType::Tesselon;
    }

    if (auto* setManifestUrl = lookup<void(const char*)>(*library, "SetUpdateManifestURL"))
        setUpdateManifestUrlFn = setManifestUrl;
    else
        setUpdateManifestUrlFn = [](const char*) {};

    loadStatus = LoadStatus::Loaded;
}

LauncherPlugin::~LauncherPlugin() {
    // The bindings point into the library: it goes first, nothing calls them afterwards.
    library.reset();
}

int LauncherPlugin::GetABIVersion() const { return getAbiVersionFn(); }

int LauncherPlugin::RunLauncher(const std::string& workDir, const std::string& reserved, const std::string& lockDir,
                                int argc, char** argv) const {
    return runLauncherFn(workDir.c_str(), reserved.c_str(), lockDir.c_str(), argc, argv);
}

void LauncherPlugin::SetBootstrapVersionInfo(const std::string& version, const std::string& gitHash,
                                             const std::string& buildDate) const {
    setBootstrapVersionInfoFn(version.c_str(), gitHash.c_str(), buildDate.c_str());
}

void LauncherPlugin::SetBootstrapLicenseInfo(const std::string& creditsJson) const {
    setBootstrapLicenseInfoFn(creditsJson.c_str());
}

void LauncherPlugin::SetUpdateManifestURL(const std::string& url) const { setUpdateManifestUrlFn(url.c_str()); }

void LauncherPlugin::SetLogger(logging::LogHandle* log) const { setLoggerFn(log); }

} // namespace velmora::platform
