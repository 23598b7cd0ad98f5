/*
 * Turns one queued request into a configured libcurl easy handle and moves its data while that
 * handle is driven. setupTransfer gives libcurl the record's address as callback context, and the
 * callbacks find the request, its handler and the upload position through it, so the record must
 * stay at that address for as long as the handle can call back. Reading and seeking share the
 * record's uploadOffset. When the transfer has ended, classifyTransfer turns its code, HTTP status
 * and error text into the request's result.
 */
#include "net/Transfer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "net/CurlWrap.h"
#include "sentry/SentryAPI.h"

namespace velmora::net {

namespace {
// The cast holds only because setupTransfer passes a plain NetRequestInternal pointer as context;
// registering a pointer of another type there would break every callback.
NetRequestInternal* recordOf(void* context) { return static_cast<NetRequestInternal*>(context); }
} // namespace

bool isHttpsUrl(const std::string& url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// Keys A and B give "sha256//A;sha256//B", and libcurl accepts a server whose key matches one of
// them. An empty list gives an empty text, which setupTransfer never passes on.
std::string pinnedKeysText(const std::vector<std::string>& keys) {
    std::string pins;
    for (const std::string& key : keys) {
        if (!pins.empty()) pins += ';';
        pins += "sha256//" + key;
    }
    return pins;
}

// For host example.com and a cookie a=1 the line ends in "a", tab, "1". The fixed fields say that
// subdomains match too, that the path is the whole site, that plain HTTP may carry the cookie, and
// that it expires with the session.
std::string cookieListText(const NetRequest& request) {
    std::string lines;
    for (const auto& cookie : request.cookies) {
        if (!lines.empty()) lines += '\n';
        lines += request.host + "\tTRUE\t/\tFALSE\t0\t" + cookie.first + "\t" + cookie.second;
    }
    return lines;
}

// libcurl copies the string options, so locals such as the pin text may go out of scope after the
// call. It keeps only the address of the error buffer, the header list and the record, which have
// to outlive the transfer.
CURL* setupTransfer(NetRequestInternal& record, const std::string& defaultUserAgent, const std::string& caBundle,
                    bool offerHttp2) {
    CURL* handle = CurlWrap::easy_init();
    if (handle == nullptr) return nullptr;
    NetRequest& request = *record.request;
    void* context = &record;

    // HTTP/2 only where TLS negotiates it (ALPN): a server that does not speak it is asked
    // nothing it does not understand.
    CurlWrap::easy_setopt(handle, CURLOPT_HTTP_VERSION,
                          static_cast<long>(offerHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // With no body requested, a warm-up opens its connection and reads response headers, but
    // brings nothing to the handler's write.
    if (record.warmUp) CurlWrap::easy_setopt(handle, CURLOPT_NOBODY, 1L);
    // The small lane's connections are kept apart from the others by a TLS setting, which
    // libcurl matches before it reuses a connection: the TLS library's own TLS 1.3 suites
    // in its own order, written out, so that the handshake is the same.
    if (record.smallLane)
        CurlWrap::easy_setopt(handle, CURLOPT_TLS13_CIPHERS,
                              "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    // libcurl writes its message here while the transfer runs; this is the kind of text
    // classifyTransfer searches when the result code alone is not specific enough.
    CurlWrap::easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<void*>(record.errorBuffer));
    const std::string& agent = request.userAgent.empty() ? defaultUserAgent : request.userAgent;
    CurlWrap::easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    // Slower than 60 bytes per second for 30 seconds: ended as timed out.
    CurlWrap::easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 60L);
    CurlWrap::easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    CurlWrap::easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect loop ends as a failure instead of running until the headers overflow.
    CurlWrap::easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    CurlWrap::easy_setopt(handle, CURLOPT_WRITEFUNCTION, &transferWriteCallback);
    CurlWrap::easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &transferProgressCallback);
    // libcurl leaves progress reporting off by default. Without this line transferProgressCallback
    // would not run, and abortRequested would go unnoticed during a transfer.
    CurlWrap::easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    CurlWrap::easy_setopt(handle, CURLOPT_HEADERFUNCTION, &transferHeaderCallback);
    CurlWrap::easy_setopt(handle, CURLOPT_HEADERDATA, context);
    CurlWrap::easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Neither the request nor a redirect may reach anything but HTTP(S), and a request made
    // over HTTPS is never redirected to plain HTTP, where its reply could be replaced.
    CurlWrap::easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    CurlWrap::easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, isHttpsUrl(request.url) ? "https" : "http,https");
    CurlWrap::easy_setopt(handle, CURLOPT_WRITEDATA, context);
    CurlWrap::easy_setopt(handle, CURLOPT_XFERINFODATA, context);
    CurlWrap::easy_setopt(handle, CURLOPT_PRIVATE, context);
    CurlWrap::easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    // Every encoding libcurl can decode is offered; handlers only ever see decoded bodies.
    CurlWrap::easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    CurlWrap::easy_setopt(handle, CURLOPT_COOKIEFILE, "");

    if (!request.pinnedPublicKeys.empty()) {
        const std::string pins = pinnedKeysText(request.pinnedPublicKeys);
        if (CurlWrap::easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, pins.c_str()) != CURLE_OK) {
            REPORT(Error) << "NetQueue: failed to pin certificates... we are slightly less safe.";
        }
    }
    if (!request.cookies.empty()) {
        const std::string lines = cookieListText(request);
        CurlWrap::easy_setopt(handle, CURLOPT_COOKIELIST, lines.c_str());
    }
    if (request.timeoutMs != 0) CurlWrap::easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    if (request.shareConnection) CurlWrap::easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);

    curl_slist* list = nullptr;
    for (const auto& header : request.headers) {
        // To libcurl, a line with a name and nothing after the colon means "remove this built-in
        // header". Skipping empty values keeps such an entry from dropping a header libcurl would
        // send by itself.
        if (header.first.empty() || header.second.empty()) continue;
        std::string line = header.first + ":" + header.second;
        curl_slist* longer = CurlWrap::slist_append(list, line.c_str());
        if (longer == nullptr) continue;  // out of memory: the line is left out, the list kept
        list = longer;
    }
    CurlWrap::easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<void*>(list));
    // The list is not copied by libcurl, so the record keeps it until the transfer is over and it
    // can be freed.
    record.headerList = list;

    if (request.resumeFrom > 0)
        CurlWrap::easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<long>(request.resumeFrom));

    // Upload mode makes libcurl pull the body through transferReadCallback, but by itself it sends
    // PUT, so the method name is set explicitly for both. Delete changes only the name and sends
    // no body; Get needs nothing beyond the defaults.
    switch (request.method) {
    case NetMethod::Post:
    case NetMethod::Put:
        CurlWrap::easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        CurlWrap::easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method == NetMethod::Post ? "POST" : "PUT");
        // libcurl has to rewind the body when it sends it again, for example after a redirect or
        // when a reused connection turns out to be dead.
        CurlWrap::easy_setopt(handle, CURLOPT_SEEKDATA, context);
        CurlWrap::easy_setopt(handle, CURLOPT_SEEKFUNCTION, &transferSeekCallback);
        break;
    case NetMethod::Delete:
        CurlWrap::easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case NetMethod::Get:
        break;
    }
    CurlWrap::easy_setopt(handle, CURLOPT_READDATA, context);
    CurlWrap::easy_setopt(handle, CURLOPT_READFUNCTION, &transferReadCallback);
    // Knowing the size beforehand lets libcurl announce a content length. It must match what
    // transferReadCallback delivers, so the body may not change while the transfer runs.
    CurlWrap::easy_setopt(handle, CURLOPT_INFILESIZE, static_cast<long>(request.body.size()));

    // Trust: an operator's CA bundle replaces the library's store; verification stays on.
    if (!caBundle.empty()) {
        CurlWrap::easy_setopt(handle, CURLOPT_CAINFO, caBundle.c_str());
        // Instead of the system's store, not beside it: no default certificate folder.
        CurlWrap::easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    CurlWrap::easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    CurlWrap::easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);

    // Which TLS library libcurl uses is known only at run time, so it is asked here. Only Schannel
    // gets the option, which turns off certificate revocation checks; the chain and host name
    // checks set above stay in force.
    curl_tlssessioninfo* tls = nullptr;
    if (CurlWrap::easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_SCHANNEL) {
        CurlWrap::easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    }
    return handle;
}

// The local shared_ptr keeps the handler alive during the call even if setHandler replaces it
// meanwhile. Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR,
// which classifyTransfer reports as HandlerWrite.
size_t transferWriteCallback(char* data, size_t size, size_t count, void* context) {
    NetRequestInternal* record = recordOf(context);
    if (record == nullptr) return 0;
    size_t length = size * count;
    std::shared_ptr<NetHandler> handler = record->request->getHandler();
    if (!handler) return length;
    return handler->write(record->request.get(), data, length) == 0 ? length : 0;
}

int transferProgressCallback(void* context, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                             curl_off_t uploadNow) {
    NetRequestInternal* record = recordOf(context);
    if (record == nullptr) return 0;
    NetRequest* request = record->request.get();
    // Tested before the handler is called, so an aborted request gets no further progress. The
    // nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which becomes
    // NetResult::Aborted.
    if (request->abortRequested.load() == 1) return 1;
    if (std::shared_ptr<NetHandler> handler = request->getHandler())
        handler->progress(request, downloadNow + uploadNow, downloadTotal + uploadTotal);
    return 0;
}

size_t transferHeaderCallback(char* data, size_t size, size_t count, void* context) {
    NetRequestInternal* record = recordOf(context);
    if (data == nullptr || record == nullptr) return 0;
    size_t length = size * count;
    // The data is not NUL-terminated, so the length has to be given.
    std::string line(data, length);
    // A status line such as "HTTP/1.1 200 OK" has no ": " and is passed over, but its size is
    // still returned, since any other value would end the transfer.
    size_t separator = line.find(": ");
    if (separator != std::string::npos) {
        // The value ends before the line's CR LF, or its bare LF: libcurl hands a line on as
        // it was received.
        size_t end = length;
        if (end > 0 && line[end - 1] == '\n') --end;
        if (end > 0 && line[end - 1] == '\r') --end;
        // "ETag: abc" with CR LF has 11 bytes: the separator is at 4, end drops to 9, and the
        // value is the 3 bytes from 6. With nothing after the separator, end equals separator + 2
        // and the value is empty.
        std::string value = end > separator + 2 ? line.substr(separator + 2, end - separator - 2) : std::string();
        // Redirects are followed within one transfer, so headers of earlier hops land in this map
        // too and remain unless a later response repeats the name.
        record->request->response.headers[line.substr(0, separator)] = value;
    }
    return length;
}

int transferSeekCallback(void* context, curl_off_t offset, int origin) {
    NetRequestInternal* record = recordOf(context);
    if (record == nullptr) return CURL_SEEKFUNC_FAIL;
    const auto size = static_cast<std::int64_t>(record->request->body.size());
    std::int64_t target = 0;
    switch (origin) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = record->uploadOffset + offset; break;
    case SEEK_END: target = size + offset; break;
    default:
        CRUMB(Error, network) << "NetQueue: CURL seek callback got invalid origin value: " << origin;
        REPORT(Error) << "NetQueue: CURL seek callback got invalid origin value.";
        return CURL_SEEKFUNC_FAIL;
    }
    // For a body of 100 bytes at position 40, SEEK_CUR with -10 gives 30 and SEEK_END with 0 gives
    // 100. The end itself is a valid position, where the next read returns 0. A refused seek
    // leaves uploadOffset as it was.
    if (target >= 0 && target <= size) {
        record->uploadOffset = target;
        return CURL_SEEKFUNC_OK;
    }
    CRUMB(Error, network) << "NetQueue: CURL seek callback out of bounds: " << target << " size: " << size;
    REPORT(Error) << "NetQueue: CURL seek callback out of bounds.";
    return CURL_SEEKFUNC_FAIL;
}

size_t transferReadCallback(char* buffer, size_t size, size_t count, void* context) {
    NetRequestInternal* record = recordOf(context);
    if (record == nullptr) return CURL_READFUNC_ABORT;
    const std::string& body = record->request->body;
    // Clamping keeps the subtraction below from wrapping around. With 100 bytes, offset 90 and
    // room for 64, 10 bytes are copied and the offset becomes 100; the next call returns 0, which
    // libcurl takes as the end of the body.
    const auto offset = static_cast<size_t>(std::clamp<std::int64_t>(record->uploadOffset, 0,
                                                                     static_cast<std::int64_t>(body.size())));
    size_t length = std::min(body.size() - offset, size * count);
    if (length > 0) std::memcpy(buffer, body.data() + offset, length);
    record->uploadOffset = static_cast<std::int64_t>(offset + length);
    return length;
}

// The tests run from specific to general, and the first match wins, so their order decides the
// result when a code and a text both apply.
TransferVerdict classifyTransfer(int code, long httpStatus, const std::string& errorText) {
    using Line = TransferVerdict::Line;
    if (code == CURLE_OK) return {httpStatus < 400 ? NetResult::Success : NetResult::Failed, Line::None};
    if (code == CURLE_COULDNT_RESOLVE_HOST) return {NetResult::DnsFailure, Line::DnsFailure};
    // A connect attempt that the operating system gave up on arrives under the general connect
    // code, and only the text tells it from a refused connection.
    if (code == CURLE_COULDNT_CONNECT && errorText.find("Connection timed out") != std::string::npos)
        return {NetResult::TimedOut, Line::TimedOut};
    if (code == CURLE_OPERATION_TIMEDOUT) return {NetResult::TimedOut, Line::TimedOut};
    // Applies to whatever code is left at this point, so this text outranks the write and abort
    // codes below.
    if (errorText.find("Could not contact DNS servers") != std::string::npos)
        return {NetResult::DnsFailure, Line::DnsFailure};
    if (code == CURLE_WRITE_ERROR) return {NetResult::Failed, Line::HandlerWrite};
    if (code == CURLE_ABORTED_BY_CALLBACK) return {NetResult::Aborted, Line::Aborted};
    return {NetResult::Failed, Line::Other};
}

} // namespace velmora::net
