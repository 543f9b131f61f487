#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

// A thread of this program's own besides the main thread. It starts with
// every signal blocked, as signals are the main thread's business (the PIN
// prompt's handlers give the terminal back), and with a small stack: the
// process's data is capped, and thread stacks count against the cap. Joined
// when it goes, unless it was detached.
class BackgroundThread {
public:
    static constexpr std::size_t defaultStackSize = 256 * 1024;

    // Runs `work` on a new thread. Throws std::system_error when no thread
    // can be made.
    explicit BackgroundThread(std::function<void()> work, std::size_t stackSize = defaultStackSize);
    ~BackgroundThread();

    BackgroundThread(BackgroundThread&& other) noexcept;
    BackgroundThread& operator=(BackgroundThread&&) = delete;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // Lets the thread run on by itself; it then owns whatever `work` holds.
    void detach() noexcept;

private:
    pthread_t thread_{};
    bool joinable_ = false;
};
