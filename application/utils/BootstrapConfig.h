// The build configuration record of the bootstrap and its one instance.
//
// BootstrapBuildConfig holds the values an operator fixed at configure time (the TESSELON_*
// CMake cache variables, see velmora::buildSettings()): the build number, date and revision,
// the default product-manifest URL, the help URL, the Java launcher's main class, the product
// ids, the error-report service's host, project id and public key (empty by default: no
// report leaves a machine until an operator configures them), and the public keys that sign
// releases (empty by default: releases are not checked, see LauncherConfiguration.h).
//
// Ownership: a global, filled during static initialisation and never changed; destroyed at
// exit. Threads: read-only, any thread.
#pragma once

#include <string>

struct BootstrapConfig {
    std::string version;               // build number, decimal digits
    std::string buildDate;             // ISO 8601 UTC
    std::string gitHash;               // 40 lowercase hex digits
    std::string productManifestUrl;    // .../v1/products/launcher/<40 hex>/linux.json
    std::string helpUrl;
    std::string javaMainClass;         // "net.tesselon.launcher.Main"
    std::string productId;             // "tesselon": the application-data folder
    std::string secondProductId;       // "tesselon_dravosk"
    std::string errorReportHost;
    std::string errorReportProjectId;
    std::string errorReportKey;
    std::string releaseKeys;           // trusted public keys of signed releases (hex, comma separated); empty: none
};

extern const BootstrapConfig BootstrapBuildConfig;

namespace util {
// The bootstrap's user agent: "TesselonLauncherBootstrap/" + build number + "(" + OS name +
// "; " + OS version + "; " + architecture + ")".
std::string getUserAgent();
} // namespace util
