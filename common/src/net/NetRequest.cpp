#include "net/NetRequest.h"

#include <string_view>

#include "net/CurlWrap.h"

namespace velmora::net {

namespace {
// libcurl's own URL parser, which reads any length of text in one pass: the host is then
// the one the transfer will reach (also behind "user:password@"). A URL it cannot parse,
// or that holds a NUL byte (the transfer would see only the text before it), has none.
std::string hostOf(const std::string& url) {
    const std::string_view text(url);
    if (!text.starts_with("http://") && !text.starts_with("https://")) return {};
    if (text.find('\0') != std::string_view::npos) return {};
    CURLU* parsed = CurlWrap::url();
    if (parsed == nullptr) return {};
    std::string host;
    char* part = nullptr;
    if (CurlWrap::url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        CurlWrap::url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr)
        host = part;
    CurlWrap::free(part);
    CurlWrap::url_cleanup(parsed);
    return host;
}
} // namespace

FinishResult NetHandler::finish(NetRequest* request) {
    return request->response.result == NetResult::Success ? FinishResult::Done : FinishResult::Failed;
}

int NetHandler::write(NetRequest*, const char*, unsigned long) { return 0; }

void NetHandler::progress(NetRequest*, long long, long long) {}

NetRequest::NetRequest(const std::string& url) : url(url), host(hostOf(url)) {}

void NetRequest::setHandler(std::shared_ptr<NetHandler> newHandler) {
    std::lock_guard<std::mutex> lock(handlerLock);
    handler = std::move(newHandler);
}

std::shared_ptr<NetHandler> NetRequest::getHandler() const {
    std::lock_guard<std::mutex> lock(handlerLock);
    return handler;
}

std::string NetRequest::getHost() const { return host; }

std::string NetRequest::getDescription() const { return hideUrlInLogs ? host : url; }

void NetRequest::setContentType(const std::string& type) { headers["Content-Type"] = type; }

std::string NetRequest::debugGetRequestString() const {
    std::string text;
    for (const auto& entry : headers) {
        if (entry.first.empty() || entry.second.empty()) continue;
        text += entry.first;
        text += ':';
        text += entry.second;
        text += '\n';
    }
    text += '\n';
    text += body;
    return text;
}

FinishResult RetryHandler::finish(NetRequest* request) {
    if (request->response.result != NetResult::Success && retryCount < maxRetries) {
        ++retryCount;
        reset();
        return FinishResult::Retry;
    }
    return NetHandler::finish(request);
}

int SaveToString::write(NetRequest*, const char* data, unsigned long length) {
    output->append(data, length);
    return 0;
}

void SaveToString::reset() { output->clear(); }

} // namespace velmora::net
