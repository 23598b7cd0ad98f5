// The thin adapter through which every libcurl call of the system passes.
//
// Each operation calls the libcurl function of the same name once the library has been
// initialised (initialize), and otherwise returns a fixed failure without touching the
// library: null for the creating calls and multi_info_read (message count 0), 1
// (CURLM_BAD_HANDLE) for the multi calls (perform: running count 0; wait/fdset: descriptor
// count -1), 2 (CURLE_FAILED_INIT) for easy_perform, easy_setopt and easy_getinfo; the
// releasing calls then do nothing. The URL calls (url, url_set, url_get, url_cleanup, free)
// need no global initialisation and always reach the library.
//
// Ownership: the handles belong to the callers. Threads: initialize is serialised by its
// own mutex and may run on any thread; it must have returned before any other operation is
// used (they read the initialised flag without locking).
#pragma once

#include <curl/curl.h>

namespace velmora::net {

class CurlWrap {
public:
    // Global initialisation with CURL_GLOBAL_ALL, once; teardown is registered for process
    // exit. True when the library is ready (also on every later call).
    static bool initialize();
    // Global clean-up when initialised; the adapter is uninitialised afterwards.
    static void teardown();
    static bool initialized();

    static CURLM* multi_init();
    static CURLMcode multi_cleanup(CURLM* multi);
    static CURLMcode multi_perform(CURLM* multi, int* runningHandles);
    static CURLMcode multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount, int timeoutMs, int* numFds);
    // Like multi_wait, but also waits when there is no socket, and ends early on multi_wakeup.
    static CURLMcode multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount, int timeoutMs, int* numFds);
    // Ends a multi_poll in progress on another thread (safe from any thread).
    static CURLMcode multi_wakeup(CURLM* multi);
    static CURLMsg* multi_info_read(CURLM* multi, int* messagesInQueue);
    static CURLMcode multi_add_handle(CURLM* multi, CURL* easy);
    static CURLMcode multi_remove_handle(CURLM* multi, CURL* easy);
    static CURLMcode multi_timeout(CURLM* multi, long* timeoutMs);
    static CURLMcode multi_setopt(CURLM* multi, CURLMoption option, long value);
    static CURLMcode multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds, int* maxFd);

    static CURL* easy_init();
    static void easy_reset(CURL* easy);
    static void easy_cleanup(CURL* easy);
    static CURLcode easy_perform(CURL* easy);

    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);
    using XferInfoCallback = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    using SeekCallback = int (*)(void*, curl_off_t, int);

    static CURLcode easy_setopt(CURL* easy, CURLoption option, const char* value);
    // Numbers, 64-bit ones included: curl_off_t is long on this platform (LP64).
    static CURLcode easy_setopt(CURL* easy, CURLoption option, long value);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, void* value);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, WriteCallback value); // write, read, header
    static CURLcode easy_setopt(CURL* easy, CURLoption option, XferInfoCallback value);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, SeekCallback value);

    // info must match what libcurl writes for `what` (char**, long*, curl_off_t*, ...).
    template <class T>
    static CURLcode easy_getinfo(CURL* easy, CURLINFO what, T* value) {
        if (!initialized()) return CURLE_FAILED_INIT;
        return curl_easy_getinfo(easy, what, value);
    }

    static curl_slist* slist_append(curl_slist* list, const char* text);
    static void slist_free_all(curl_slist* list);

    static CURLU* url();
    static void url_cleanup(CURLU* handle);
    static CURLUcode url_set(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    // *content is the library's copy: release it with free.
    static CURLUcode url_get(CURLU* handle, CURLUPart part, char** content, unsigned int flags);
    static void free(void* pointer);
};

} // namespace velmora::net
