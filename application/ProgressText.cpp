/*
 * Turns progress reports into the short texts a progress display shows. ProgressState gathers
 * title, status, percentage and amount as they arrive, and feeds byte counts to a TransferRate,
 * which smooths them into a speed and a remaining time. Nothing is formatted until detail() or
 * line() is asked for; detail() then picks between the status and the figures, depending on which
 * came last.
 */
#include "application/ProgressText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

// --- TransferRate -------------------------------------------------------------------------

TransferRate::TransferRate(std::chrono::milliseconds sampleSpan, std::chrono::milliseconds smoothing)
    : sampleSpan_(sampleSpan), smoothing_(smoothing) {}

void TransferRate::reset() {
    started_ = false;
    rate_.reset();
}

void TransferRate::add(TimePoint now, std::uint64_t done) {
    // The first sample only sets the baseline. A count or clock that runs backwards starts over
    // too, since the unsigned difference below would wrap to a huge rate.
    if (!started_ || done < lastDone_ || now < lastTime_) {
        reset();
        started_ = true;
        lastTime_ = now;
        lastDone_ = done;
        return;
    }
    const auto elapsed = now - lastTime_;
    // The baseline stays put here, so the bytes of a skipped sample count in the next one.
    if (elapsed < sampleSpan_) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double current = static_cast<double>(done - lastDone_) / seconds;
    // The first full span gives the rate as it is; later ones are blended in. After a gap as long
    // as `smoothing_` the new value weighs 1 - 1/e, about 0.63.
    if (!rate_) {
        rate_ = current;
    } else {
        // An exponential average over time: samples far apart weigh more.
        const double weight = 1 - std::exp(-seconds / std::chrono::duration<double>(smoothing_).count());
        *rate_ += weight * (current - *rate_);
    }
    lastTime_ = now;
    lastDone_ = done;
}

std::optional<double> TransferRate::bytesPerSecond() const { return rate_; }

std::optional<std::chrono::seconds> TransferRate::timeLeft(std::uint64_t done, std::uint64_t total) const {
    if (done >= total) return std::chrono::seconds(0);
    // Also keeps the division below away from zero.
    if (!rate_ || *rate_ < 1) return std::nullopt;
    const double seconds = std::ceil(static_cast<double>(total - done) / *rate_);
    // Beyond a few days the figure tells nothing (a stalled transfer).
    if (seconds > 99 * 3600.0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// --- texts --------------------------------------------------------------------------------

namespace {

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// The unit index for `bytes`: the largest whose value is at least 1.
std::size_t unitFor(double bytes) {
    std::size_t unit = 0;
    // Stops at the last unit, so the index stays inside kUnits however large the value.
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit;
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string inUnit(std::uint64_t bytes, std::size_t unit) {
    if (unit == 0) return std::to_string(bytes);
    return format("%.1f", static_cast<double>(bytes) / std::pow(1024.0, static_cast<double>(unit)));
}

} // namespace

std::string byteAmountText(std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        const std::size_t unit = unitFor(static_cast<double>(done));
        return inUnit(done, unit) + " " + kUnits[unit];
    }
    // Both figures take the total's unit: 524288 of 2097152 bytes reads "0.5/2.0 MiB".
    const std::size_t unit = unitFor(static_cast<double>(total));
    return inUnit(done, unit) + "/" + inUnit(total, unit) + " " + kUnits[unit];
}

std::string byteRateText(double bytesPerSecond) {
    const std::size_t unit = unitFor(std::max(0.0, bytesPerSecond));
    const double value = std::max(0.0, bytesPerSecond) / std::pow(1024.0, static_cast<double>(unit));
    // One decimal below 10 (but never for whole bytes); a value that rounds up to 10 shows none.
    const bool decimal = unit > 0 && value < 9.95;
    return format(decimal ? "%.1f" : "%.0f", value) + " " + kUnits[unit] + "/s";
}

// Seconds are dropped from an hour on, and zero parts are left out: 120 gives "2 min left", 3725
// gives "1 h 2 min left".
std::string timeLeftText(std::chrono::seconds left) {
    const std::int64_t s = std::max<std::int64_t>(0, left.count());
    if (s < 60) return std::to_string(s) + " s left";
    if (s < 3600) {
        std::string text = std::to_string(s / 60) + " min";
        if (s % 60) text += " " + std::to_string(s % 60) + " s";
        return text + " left";
    }
    std::string text = std::to_string(s / 3600) + " h";
    if (s % 3600 / 60) text += " " + std::to_string(s % 3600 / 60) + " min";
    return text + " left";
}

// --- ProgressState ------------------------------------------------------------------------

void ProgressState::setTitle(const std::string& title) {
    // A repeated title keeps the state; a new one clears it all, so no figures of the previous
    // operation appear under it.
    if (title == title_) return;
    *this = ProgressState();
    title_ = title;
}

void ProgressState::setStatus(const std::string& status) {
    // A repeated status does not count as news, so it cannot push the amount off the display.
    if (status == status_) return;
    status_ = status;
    statusIsNewer_ = true;
}

void ProgressState::setBusy(bool busy) { busy_ = busy; }

void ProgressState::setPercent(double percent) {
    // Rounded down, so 99.9 shows as 99 and 100 appears only once it is reached. NaN is caught
    // first, as converting it to int is undefined.
    percent_ = std::isnan(percent) ? 0 : static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0)));
}

void ProgressState::setAmount(TimePoint now, const ProgressAmount& amount) {
    // Counts of different phases do not continue each other, so the speed is measured afresh.
    if (!amount_ || amount_->phase != amount.phase) rate_.reset();
    amount_ = amount;
    statusIsNewer_ = false;
    // While applying, the counts are changes and not bytes, so they must stay out of the byte
    // rate.
    if (amount.phase != ProgressPhase::Applying) rate_.add(now, amount.done);
}

std::string ProgressState::heading() const {
    std::string text = title_;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string ProgressState::detail() const {
    if (busy_) return status_.empty() ? "working..." : status_;
    if (!percent_) return status_;
    // A newer status stands beside the percentage until the next setAmount(); at 100 the final
    // figures win over it.
    if (statusIsNewer_ && !status_.empty() && *percent_ < 100) return std::to_string(*percent_) + "% " + status_;
    return amountDetail();
}

std::string ProgressState::amountDetail() const {
    if (!percent_) return "";
    std::string text = std::to_string(*percent_) + "%";
    if (!amount_) return text;
    const ProgressAmount& a = *amount_;
    if (a.phase == ProgressPhase::Applying) {
        if (a.total > 0)
            text += " " + std::to_string(a.done) + " of " + std::to_string(a.total) +
                    (a.total == 1 ? " change applied" : " changes applied");
        return text;
    }
    text += a.phase == ProgressPhase::Manifests ? " manifest " : " ";
    text += byteAmountText(a.done, a.total);
    // A finished transfer shows no speed or time left.
    if (a.total > 0 && a.done >= a.total) return text;
    if (std::optional<double> rate = rate_.bytesPerSecond()) {
        text += " " + byteRateText(*rate);
        // For a total of 0 timeLeft() returns zero seconds, which would read "0 s left" in the
        // middle of a transfer.
        if (a.total > 0)
            if (std::optional<std::chrono::seconds> left = rate_.timeLeft(a.done, a.total))
                text += " " + timeLeftText(*left);
    }
    return text;
}

std::string ProgressState::line(const std::string& what) const {
    const std::string head = heading();
    if (head.empty()) return what;
    if (what.empty()) return head;
    return head + ": " + what;
}
