/*
 * Copies the build settings once, during static initialisation, into the constant record the
 * bootstrap reads, and makes the user agent from its build number.
 */
#include "application/utils/BootstrapConfig.h"

#include "application/platform/Platform.h"
#include "buildsettings/BuildSettings.h"

namespace {
BootstrapConfig fromBuildSettings() {
    // buildSettings() is constant-initialised, so it is ready whatever the order of
    // dynamic initialisation.
    const velmora::BuildSettings& s = velmora::buildSettings();
    // Filled by position: the members are all strings, so two swapped values would still compile.
    // Keep the struct's order.
    return BootstrapConfig{s.buildNumber,     s.buildDate,       s.gitHash,         s.productManifestUrl,
                           s.helpUrl,         s.javaMainClass,   s.productId,       s.secondProductId,
                           s.errorReportHost, s.errorReportProjectId, s.errorReportKey,
                           s.releaseKeys};
}
} // namespace

const BootstrapConfig BootstrapBuildConfig = fromBuildSettings();

namespace util {
std::string getUserAgent() {
    return velmora::platform::getUserAgent("TesselonLauncherBootstrap", BootstrapBuildConfig.version);
}
} // namespace util
