// The credits document: the acknowledgements of the open-source libraries this build
// contains (name, version, home page, full license text), handed to the launcher core at
// start so that it can show them. The embedded documents are generated at configure time
// from the installed packages of those libraries (cmake/Credits.cmake); the text the core
// gets is written once more at build time (WriteCreditsText.cpp), so that a start reads
// and writes no JSON for it.
//
// Document form: {"libraries": [{"name": ..., "version": ..., "url": ..., "license": ...}]}
//
// Ownership: the process-wide credits are one function-local value, built on first use and
// destroyed at exit; they only grow (by merging).
// Threads: building is thread-safe; merging and serialising are not synchronised and belong
// to the main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reflection/Reflection.h"

struct LicenseInfo {
    std::string name;
    std::string version;  // a release number or a source revision
    std::string url;      // the library's home page
    std::string license;  // the full license text

    LicenseInfo() = default;
    LicenseInfo(std::string name, std::string version, std::string url, std::string license)
        : name(std::move(name)), version(std::move(version)), url(std::move(url)), license(std::move(license)) {}

    REFLECTED_FIELDS(name, version, url, license)
};

struct Credits {
    std::vector<LicenseInfo> libraries;

    REFLECTED_FIELDS(libraries)
};

// NUL-terminated JSON documents: every library of the build, and zlib and libcurl alone
// (with the same names and versions).
extern const char COMMON_LICENSES[];
extern const char CURL_LICENSES[];

// Registers Credits, LicenseInfo and std::vector<LicenseInfo> with the type registry.
// Called at the very start of main.
void registerLicenseTypes();

// The process-wide credits: COMMON_LICENSES merged with CURL_LICENSES on first use.
Credits& getCredits();

// Merges the document `json` into the process-wide credits (built first if needed).
void mergeCredits(const char* json);

// Merges the document `json` into `credits`: each entry whose (name, version) pair is not
// there yet is appended, in document order; the first occurrence of a pair wins, also
// within one document. What cannot be read is skipped: a text that is not JSON changes
// nothing, and reading errors are not reported.
void mergeCredits(Credits& credits, const char* json);

// The process-wide credits as JSON text, as handed to the launcher core. Until the
// process-wide credits are first used this is the text written at build time, which is the
// same text (see serializeCredits).
std::string getSerializedCredits();

// `credits` as JSON text, written by the JSON library's default stream output.
std::string serializeCredits(const Credits& credits);

// True once the process-wide credits have been built (by getCredits or mergeCredits).
bool creditsBuilt();

// getSerializedCredits() of a process that has not used the credits: the serialised
// COMMON_LICENSES merged with CURL_LICENSES, written at build time (NUL-terminated).
extern const char SERIALIZED_CREDITS[];
