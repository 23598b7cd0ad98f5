// One attempt of a request as a configured libcurl transfer, and the five callbacks through
// which body, headers, upload positions and progress flow between libcurl and the
// request's handler. Every option is set through CurlWrap.
//
// Ownership: the returned handle belongs to the caller (the queue keeps it in the record's
// easyHandle and the header list in headerList, and releases both). Threads: the queue's
// worker thread; the callbacks run there while the multi handle is driven.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "net/NetQueuePrivate.h"

namespace velmora::net {

// A new transfer handle for `record`'s request with every option applied; null (and
// nothing set) when libcurl cannot make a handle. caBundle non-empty: the server must
// present a certificate chain to one of that file's certificates. Certificate and host
// name verification are always on. offerHttp2: HTTPS transfers offer HTTP/2 besides
// HTTP/1.1 (the server chooses); otherwise, and over plain HTTP, they speak HTTP/1.1. A
// warm-up record's transfer is a HEAD request.
CURL* setupTransfer(NetRequestInternal& record, const std::string& defaultUserAgent, const std::string& caBundle,
                    bool offerHttp2 = false);

// Redirects a transfer follows at most; the next one fails it (CURLE_TOO_MANY_REDIRECTS).
constexpr long kMaxRedirects = 10;

// Whether `url` names the https scheme (in any letter case); such a request is only ever
// redirected to https.
bool isHttpsUrl(const std::string& url);
// The pin option's text: each key prefixed with "sha256//", joined by ";".
std::string pinnedKeysText(const std::vector<std::string>& keys);
// The cookie-list option's text: one Netscape cookie-file line per cookie (host, "TRUE",
// "/", "FALSE", "0", name, value, tab-separated), joined by line feeds.
std::string cookieListText(const NetRequest& request);

// Response body to the handler's write: the whole chunk size when it is accepted (or when
// there is no handler), 0 (write error) when the handler refuses it or there is no record.
size_t transferWriteCallback(char* data, size_t size, size_t count, void* record);
// 1 (abort) when the request's abortRequested is 1; otherwise the handler's progress with
// downloaded + uploaded and expected download + upload, and 0.
int transferProgressCallback(void* record, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                             curl_off_t uploadNow);
// Each "Name: value" line (ended by CR LF or a bare LF) into the response headers, name
// as received, later values winning; other lines are ignored. Returns the line size (0
// without data or record).
size_t transferHeaderCallback(char* data, size_t size, size_t count, void* record);
// Moves the upload position (origin SEEK_SET, SEEK_CUR, SEEK_END); 0 on success, 1 for a
// position outside the body or an unknown origin.
int transferSeekCallback(void* record, curl_off_t offset, int origin);
// The next part of the request's body into libcurl's buffer; 0 at its end.
size_t transferReadCallback(char* buffer, size_t size, size_t count, void* record);

// The outcome of a finished transfer from libcurl's result code, the last HTTP status and
// the error text, with the log line the queue writes for it.
struct TransferVerdict {
    enum class Line { None, DnsFailure, TimedOut, HandlerWrite, Aborted, Other };
    NetResult result;
    Line line;
};
TransferVerdict classifyTransfer(int code, long httpStatus, const std::string& errorText);

} // namespace velmora::net
