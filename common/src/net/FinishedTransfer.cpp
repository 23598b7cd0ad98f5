/*
 * Turns the figures of one transfer attempt into a single log line, leaving out the parts that do
 * not apply, such as sent bytes of zero or the error of a success.
 */
#include "net/FinishedTransfer.h"

#include <cstdio>

namespace velmora::net {

const char* resultName(NetResult result) {
    switch (result) {
    case NetResult::None: return "None";
    case NetResult::Success: return "Success";
    case NetResult::Failed: return "Failed";
    case NetResult::TimedOut: return "TimedOut";
    case NetResult::NoNetwork: return "NoNetwork";
    case NetResult::DnsFailure: return "DnsFailure";
    case NetResult::Aborted: return "Aborted";
    }
    // Reached by a value outside the enumeration, for example one made by a cast.
    return "unknown";
}

std::string describeFinishedTransfer(const FinishedTransfer& t) {
    std::string text = t.httpStatus > 0 ? "HTTP " + std::to_string(t.httpStatus) : std::string("no HTTP status");
    if (t.sent > 0) text += ", " + std::to_string(t.sent) + " bytes sent";
    text += ", " + std::to_string(t.received) + " bytes in ";
    char seconds[32];
    // Microseconds become seconds with three decimals: 1002000 gives "1.002 s".
    std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(t.durationUs) / 1e6);
    text += seconds;
    text += ", ";
    text += resultName(t.result);
    if (t.transferCode != 0)
        text += ": " + (t.error.empty() ? std::string("no error text") : t.error) + " (curl " +
                std::to_string(t.transferCode) + ")";
    return text;
}

} // namespace velmora::net
