// What the log says about a finished transfer attempt: one line for support to read, with
// the HTTP status, the bytes, the time it took and how it ended (with libcurl's error text
// when it failed), after the "NetQueue: Action finished: " line's request description.
//
// Ownership: plain values. Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "net/NetRequest.h"

namespace velmora::net {

struct FinishedTransfer {
    long httpStatus = 0;         // 0: no HTTP answer
    std::int64_t received = 0;   // body bytes received
    std::int64_t sent = 0;       // body bytes sent
    std::int64_t durationUs = 0; // the whole attempt
    NetResult result = NetResult::None;
    int transferCode = 0;        // libcurl's result code; 0: it succeeded
    std::string error;           // libcurl's error text; empty when it succeeded
};

// "Success", "Failed", "TimedOut", ...
const char* resultName(NetResult result);

// "HTTP 200, 16384 bytes in 0.012 s, Success";
// "HTTP 200, 512 bytes sent, 40 bytes in 0.100 s, Success";
// "no HTTP status, 0 bytes in 1.002 s, TimedOut: Operation timed out after 1000 milliseconds (curl 28)".
std::string describeFinishedTransfer(const FinishedTransfer& transfer);

} // namespace velmora::net
