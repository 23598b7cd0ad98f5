// The progress and cancel interface of the update tasks.
//
// A concrete window implements the pure operations; the update tasks bind the engine's
// progress (percent, 0 to 100, or a negative value for "busy"), amount, status and cancel
// callbacks to it (windowCallbacks in application/tasks/UpdateTasks.h), and the engine
// polls isCancelled(). The window calls onCancel() itself when the user asks to cancel;
// nothing else in the bootstrap does. setAmount, the step the engine is in and how much of
// it is done (bytes, or operations), comes just before the percentage it goes with; a
// window that shows only the bar may ignore it.
//
// Ownership: owned by the caller of commonMain; it outlives every task.
// Threads: a concrete window must accept calls from whichever thread the engine reports on
// (the network worker while transfers run, the caller's thread otherwise). The cancelled
// flag is written by the window's thread and read by the engine's, so it is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "application/tasks/ProgressAmount.h"

class Window {
public:
    virtual ~Window() = default;
    virtual void setProgress(double percent) = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setStatus(const std::string& status) = 0;
    virtual void show() = 0;
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void hide() = 0;
    virtual bool confirmCancel() = 0;
    virtual void setAmount(const ProgressAmount&) {}

    // Stores the callback for the concrete window to use; the bootstrap never calls it.
    void setOnCancel(std::function<void()> callback) { onCancelCallback = std::move(callback); }
    // Asks the user (confirmCancel) and records the answer.
    void onCancel() { cancelled.store(confirmCancel()); }
    bool isCancelled() const { return cancelled.load(); }

protected:
    const std::function<void()>& cancelCallback() const { return onCancelCallback; }

private:
    std::function<void()> onCancelCallback;
    std::atomic<bool> cancelled{false};
};
