#include "net/NetRequest.h"

#include <regex>

namespace velmora::net {

namespace {
std::string hostOf(const std::string& url) {
    static const std::regex pattern("https?://([^/:]+@)?([^/:]+).*");
    std::smatch match;
    if (!std::regex_match(url, match, pattern)) return {};
    return match[2].str();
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
