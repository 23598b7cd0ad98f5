// What the updater's progress windows say, worked out once for all of them: a smoothed
// transfer rate, and the line "Updating Java runtime: 42% 107.3/255.0 MiB 48 MiB/s 3 s left"
// built from what the window was told.
//
//   TransferRate   bytes per second from (time, bytes done) samples, smoothed so that the
//                  speed and the time left do not jump with every piece that arrives. The
//                  caller passes the time, so tests drive it with a scripted clock.
//   ProgressState  what a window was told (title, status, busy or percent, the engine's
//                  amount) and the text it shows for it.
//
// Ownership: plain values. Threads: none of their own; a window serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "application/tasks/ProgressAmount.h"

class TransferRate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Samples closer than `sampleSpan` to the last one counted wait for the next; the rate
    // follows a change with the time constant `smoothing`.
    explicit TransferRate(std::chrono::milliseconds sampleSpan = std::chrono::milliseconds(250),
                          std::chrono::milliseconds smoothing = std::chrono::seconds(3));

    // `done` bytes at `now`. Fewer bytes than before (a transfer that started again) start
    // the measurement afresh.
    void add(TimePoint now, std::uint64_t done);
    void reset();
    // Empty until the samples span `sampleSpan`.
    std::optional<double> bytesPerSecond() const;
    // The time until `total` at the current rate, rounded up to whole seconds; 0 once done;
    // empty without a rate of at least one byte a second.
    std::optional<std::chrono::seconds> timeLeft(std::uint64_t done, std::uint64_t total) const;

private:
    std::chrono::milliseconds sampleSpan_;
    std::chrono::milliseconds smoothing_;
    bool started_ = false;
    TimePoint lastTime_{};
    std::uint64_t lastDone_ = 0;
    std::optional<double> rate_;
};

// "107.3/255.0 MiB" (binary units, both in the unit of the total); "12.0 KiB" without a total.
std::string byteAmountText(std::uint64_t done, std::uint64_t total);
// "48 MiB/s", "4.8 MiB/s", "950 B/s".
std::string byteRateText(double bytesPerSecond);
// "3 s left", "2 min 5 s left", "1 h 3 min left".
std::string timeLeftText(std::chrono::seconds left);

class ProgressState {
public:
    using TimePoint = TransferRate::TimePoint;

    // A new title starts a new update: everything else is forgotten.
    void setTitle(const std::string& title);
    void setStatus(const std::string& status);
    void setBusy(bool busy);
    // Whole percent, 0 to 100 (clamped; NaN counts as 0).
    void setPercent(double percent);
    void setAmount(TimePoint now, const ProgressAmount& amount);

    const std::string& title() const { return title_; }
    const std::string& status() const { return status_; }
    bool busy() const { return busy_; }
    std::optional<int> percent() const { return percent_; }
    const std::optional<ProgressAmount>& amount() const { return amount_; }

    // The title without its trailing "...": "Updating Java runtime".
    std::string heading() const;
    // The percent with the amount: "42% 107.3/255.0 MiB 48 MiB/s 3 s left", "2% manifest
    // 12.0/40.0 KiB", "92% 12 of 30 changes applied"; empty before any percent.
    std::string amountDetail() const;
    // What is going on: the status while busy or before any percent ("working..." when busy
    // without one); the percent with a status newer than the last amount ("85% Updating..."),
    // unless the bar is full; else amountDetail().
    std::string detail() const;
    // heading() + ": " + `what` (either alone when the other is empty).
    std::string line(const std::string& what) const;
    std::string line() const { return line(detail()); }

private:
    std::string title_;
    std::string status_;
    bool busy_ = false;
    std::optional<int> percent_;
    std::optional<ProgressAmount> amount_;
    bool statusIsNewer_ = false;  // the status came after the last amount
    TransferRate rate_;
};
