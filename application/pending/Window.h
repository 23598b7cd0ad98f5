// The progress and cancel interface of the update tasks.
//
// A concrete window implements the pure operations; the update engine reports progress
// (percent, 0 to 100, or a negative value for "busy") and status lines through callbacks
// bound to it, and polls isCancelled(). The window calls onCancel() itself when the user
// asks to cancel.
//
// Ownership: owned by the caller of commonMain; it outlives every task.
// Threads: a concrete window must accept calls from whichever thread the engine reports
// on (the network worker while transfers run); `cancelled` is a plain flag.
#pragma once

#include <functional>
#include <string>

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

    void setOnCancel(std::function<void()> callback) { onCancelCallback = std::move(callback); }
    void onCancel() { cancelled = confirmCancel(); }
    bool isCancelled() const { return cancelled; }

private:
    std::function<void()> onCancelCallback;
    bool cancelled = false;
};
