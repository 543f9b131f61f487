/*
 * Keeps the waits on an opened key within its operation's deadline, and paces the repeats of a
 * request that the key refused as busy.
 */
#include "fido/key_io.h"

#include <algorithm>
#include <climits>
#include <thread>

namespace Fido {

int KeyIo::boundedMilliseconds(int ms) const noexcept
{
    if (!deadline_)
        return ms;
    const long long left = deadline_->remaining().count();
    // With 300 ms left, an `ms` of -1 or 500 gives 300, and 100 stays 100.
    const long long limit = ms < 0 ? left : std::min<long long>(ms, left);
    return static_cast<int>(std::min<long long>(limit, INT_MAX));
}

void KeyIo::awaitOtherTransactionEnd(const Deadline& until)
{
    std::this_thread::sleep_until(until.end());
}

KeyIo& keyIoOf(fido_dev_t* device) noexcept
{
    return *static_cast<KeyIo*>(fido_dev_io_handle(device));
}

bool BusyKeyWait::waitToTryAgain(KeyIo& key)
{
    if (!key.refusedLastRequestAsBusy())
        return false;
    // Made at the first refusal and kept, so that further refusals continue one backoff under the
    // same deadline.
    if (!backoff_)
        backoff_.emplace(key.name(), deadline_);
    const std::optional<Deadline> nextTry =
        backoff_->nextTry("busy with another program's request (CTAPHID channel busy)");
    if (!nextTry)
        return false;
    key.awaitOtherTransactionEnd(*nextTry);
    return true;
}

} // namespace Fido
