// Build settings: the values an operator fixes at configure time (CMake cache variables
// TESSELON_*, documented in the README). They live in one generated source so that two
// configurations differ in a single small object file.
//
// Ownership: static storage, valid for the whole life of the process.
// Threads: read-only after static initialisation; safe from any thread.
#pragma once

namespace velmora {

struct BuildSettings {
    const char* buildNumber;           // decimal digits
    const char* buildDate;             // ISO 8601 UTC, e.g. 2026-12-18T22:07:00Z
    const char* gitHash;               // 40 lowercase hex digits (zeros outside a checkout)
    const char* productManifestUrl;    // default product-manifest URL for Linux
    const char* helpUrl;
    const char* javaMainClass;
    const char* productId;
    const char* secondProductId;
    const char* appId;                 // reverse-DNS id: the desktop entry's and the icon's name
    const char* errorReportHost;       // empty: no error report leaves the machine
    const char* errorReportProjectId;
    const char* errorReportKey;
    const char* logSealingPublicKey;   // 64 hex digits; empty or malformed: sealing fails
    const char* caBundle;              // PEM file of the CAs every transfer trusts; empty: the TLS library's store
    bool selfUpdate;                   // the bootstrap updates its own bundle; false: a package manager does
    int maxStreams;                    // requests in flight to an HTTP/2 server; 6 or less: HTTP/1.1 only
    const char* releaseKeys;           // trusted public keys of signed releases, hex, comma separated; empty: not checked
};

// The settings of this build. Constant-initialised, so usable during static initialisation.
const BuildSettings& buildSettings();

}  // namespace velmora
