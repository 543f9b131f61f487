/*
 * Starts a POSIX thread on a heap copy of the work and joins it on destruction unless detach()
 * came first.
 */
#include "common/background_thread.h"

#include <signal.h>

#include <memory>
#include <system_error>
#include <utility>

namespace {

void* runWork(void* argument)
{
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
    (*work)();
    return nullptr;
}

} // namespace

BackgroundThread::BackgroundThread(std::function<void()> work, std::size_t stackSize)
{
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    pthread_attr_setstacksize(&attributes, stackSize);
    sigset_t allSignals;
    sigset_t callersSignals;
    sigfillset(&allSignals);
    // A new thread inherits its creator's signal mask, so blocking before pthread_create leaves no
    // moment in which it could take a signal.
    pthread_sigmask(SIG_SETMASK, &allSignals, &callersSignals);
    // The thread owns the work from here on.
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    const int error = pthread_create(&thread_, &attributes, &runWork, owned.get());
    // Once started, runWork deletes the work; after a failure, owned still does.
    if (error == 0)
        static_cast<void>(owned.release());
    pthread_sigmask(SIG_SETMASK, &callersSignals, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_create");
    joinable_ = true;
}

BackgroundThread::~BackgroundThread()
{
    if (joinable_)
        pthread_join(thread_, nullptr);
}

// Clears the source's flag, so that only the new object joins the thread.
BackgroundThread::BackgroundThread(BackgroundThread&& other) noexcept
    : thread_(other.thread_)
    , joinable_(std::exchange(other.joinable_, false))
{
}

void BackgroundThread::detach() noexcept
{
    if (std::exchange(joinable_, false))
        pthread_detach(thread_);
}
