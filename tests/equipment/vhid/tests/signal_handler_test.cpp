// The hooks inside a signal handler of the program. The PIN prompt's
// handlers write (the end of the prompt's line) and change the terminal
// (ioctl), both through the hooks, at whatever point the signal interrupts
// the program, which may be inside a hook of its own: a hook must never wait
// there for what the interrupted code holds.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "unique_fd.h"
#include "virtual_bus_test.h"

namespace {

using namespace std::chrono_literals;

using SignalHandlerTest = VirtualBusTest;

int handlerOutput = -1;
std::atomic<unsigned> handled{0};

void writeFromHandler(int)
{
    const int savedErrno = errno;
    if (::write(handlerOutput, "\n", 1) == 1)
        handled.fetch_add(1, std::memory_order_relaxed);
    errno = savedErrno;
}

TEST_F(SignalHandlerTest, AHandlerWritesWhileTheProgramIsInAHook)
{
    plug(0);
    const UniqueFd node(::open(nodePath(0).c_str(), O_RDWR)); // an entry in the table
    ASSERT_TRUE(node);
    const UniqueFd input(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    const UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(input && output);
    handlerOutput = output.get();
    struct sigaction action {};
    action.sa_handler = writeFromHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Signals at the main thread while it reads through the hooks; a hook
    // that waits in a handler hangs it, which the watch turns into a failure.
    const pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<unsigned long> reads{0};
    std::thread signaller([&] {
        auto lastReads = reads.load();
        auto lastProgress = std::chrono::steady_clock::now();
        while (!done.load()) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(20us);
            if (reads.load() != lastReads) {
                lastReads = reads.load();
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > 20s) {
                std::fputs("the reader hangs in a hook called from its signal handler\n", stderr);
                std::_Exit(1);
            }
        }
    });
    char byte = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(::read(input.get(), &byte, 1), 1);
        reads.fetch_add(1);
    }
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(handled.load(), 100u);
}

} // namespace
