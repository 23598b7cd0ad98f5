/*
 * Puts one process-wide flag in front of libcurl: guarded calls reach the library between a
 * successful initialize() and teardown(), and are answered here at any other time. Set-up runs
 * under a mutex, while the calls themselves just read the atomic flag. Handles pass straight
 * through and nothing is remembered about them, so their order of use stays the caller's matter.
 * The URL calls at the end skip the flag.
 */
#include "net/CurlWrap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace velmora::net {

// curl_easy_setopt is variadic and reads a curl_off_t for its 64-bit options. Were that type not
// long, the long overload would pass the wrong type unnoticed, so the build stops here instead.
static_assert(std::is_same_v<curl_off_t, long>, "64-bit options are passed through the long overload");

namespace {
// The mutex is made on first use, so initialize() also works when it is called while other static
// objects are still being constructed.
std::mutex& adapterLock() {
    static std::mutex lock;
    return lock;
}
std::atomic<int> initializedFlag{0};
} // namespace

bool CurlWrap::initialize() {
    std::lock_guard<std::mutex> guard(adapterLock());
    // Callers that waited for the lock find the flag set and leave. libcurl counts its global
    // initialisations, so a second one would need a second clean-up.
    if (initializedFlag.load() != 0) return true;
    // The flag stays 0 on failure, so a later call tries again.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    initializedFlag.store(1);
    std::atexit([] { CurlWrap::teardown(); });
    return true;
}

void CurlWrap::teardown() {
    // Makes a repeated call harmless, for example an explicit teardown() followed by the one
    // registered for process exit.
    if (initializedFlag.load() == 0) return;
    curl_global_cleanup();
    initializedFlag.store(0);
}

bool CurlWrap::initialized() { return initializedFlag.load(std::memory_order_relaxed) != 0; }

CURLM* CurlWrap::multi_init() { return initialized() ? curl_multi_init() : nullptr; }

CURLMcode CurlWrap::multi_cleanup(CURLM* multi) {
    return initialized() ? curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_perform(CURLM* multi, int* runningHandles) {
    if (!initialized()) {
        *runningHandles = 0;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_perform(multi, runningHandles);
}

CURLMcode CurlWrap::multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount, int timeoutMs,
                               int* numFds) {
    if (!initialized()) {
        // Callers may pass null here, as the network queue does. The -1 differs from 0, which
        // libcurl reports when no descriptor had activity.
        if (numFds != nullptr) *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_wait(multi, extraFds, extraCount, timeoutMs, numFds);
}

CURLMcode CurlWrap::multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount, int timeoutMs,
                               int* numFds) {
    if (!initialized()) {
        if (numFds != nullptr) *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_poll(multi, extraFds, extraCount, timeoutMs, numFds);
}

CURLMcode CurlWrap::multi_wakeup(CURLM* multi) { return initialized() ? curl_multi_wakeup(multi) : CURLM_BAD_HANDLE; }

CURLMsg* CurlWrap::multi_info_read(CURLM* multi, int* messagesInQueue) {
    if (!initialized()) {
        *messagesInQueue = 0;
        // Null also ends a caller's loop that reads messages until none is left.
        return nullptr;
    }
    return curl_multi_info_read(multi, messagesInQueue);
}

CURLMcode CurlWrap::multi_add_handle(CURLM* multi, CURL* easy) {
    return initialized() ? curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_remove_handle(CURLM* multi, CURL* easy) {
    return initialized() ? curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_timeout(CURLM* multi, long* timeoutMs) {
    return initialized() ? curl_multi_timeout(multi, timeoutMs) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_setopt(CURLM* multi, CURLMoption option, long value) {
    return initialized() ? curl_multi_setopt(multi, option, value) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds, int* maxFd) {
    if (!initialized()) {
        *maxFd = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_fdset(multi, readFds, writeFds, excFds, maxFd);
}

CURL* CurlWrap::easy_init() { return initialized() ? curl_easy_init() : nullptr; }

void CurlWrap::easy_reset(CURL* easy) {
    if (initialized()) curl_easy_reset(easy);
}

void CurlWrap::easy_cleanup(CURL* easy) {
    if (initialized()) curl_easy_cleanup(easy);
}

CURLcode CurlWrap::easy_perform(CURL* easy) { return initialized() ? curl_easy_perform(easy) : CURLE_FAILED_INIT; }

// The overloads fix the argument's type at compile time. The variadic C function would accept a
// wrong one, such as an int where it reads a long.
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, const char* value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, long value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, void* value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, WriteCallback value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, XferInfoCallback value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, SeekCallback value) {
    return initialized() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}

// Null can also mean that libcurl ran out of memory. The list passed in is then unchanged and
// still the caller's to free, so the result must not overwrite the only pointer to it.
curl_slist* CurlWrap::slist_append(curl_slist* list, const char* text) {
    return initialized() ? curl_slist_append(list, text) : nullptr;
}

void CurlWrap::slist_free_all(curl_slist* list) {
    if (initialized()) curl_slist_free_all(list);
}

CURLU* CurlWrap::url() { return curl_url(); }

void CurlWrap::url_cleanup(CURLU* handle) { curl_url_cleanup(handle); }

CURLUcode CurlWrap::url_set(CURLU* handle, CURLUPart part, const char* content, unsigned int flags) {
    return curl_url_set(handle, part, content, flags);
}

CURLUcode CurlWrap::url_get(CURLU* handle, CURLUPart part, char** content, unsigned int flags) {
    return curl_url_get(handle, part, content, flags);
}

void CurlWrap::free(void* pointer) { curl_free(pointer); }

} // namespace velmora::net
