#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fido.h>

#include "common/backoff.h"
#include "common/deadline.h"

namespace Fido {

// What this program keeps as libfido2's I/O handle of an opened key. Every key
// is opened through the program's own I/O functions: a hidraw node through
// hidKeyIo (fido/hid_key_io.h), a token through pcscIo and pcscTransport
// (fido/pcsc_transport.h). So no wait on a key outlasts the operation's
// deadline, however much time libfido2 believes it has left (it counts only
// the time its reads and writes take, not its own work between them), and a
// request that the key refused because another program was using it can be
// told from one that failed.
class KeyIo {
public:
    explicit KeyIo(std::string name)
        : name_(std::move(name))
    {
    }
    KeyIo(const KeyIo&) = delete;
    KeyIo& operator=(const KeyIo&) = delete;
    virtual ~KeyIo() = default;

    // The node or reader, for the trace.
    const std::string& name() const noexcept { return name_; }

    // The deadline of the operation under way on the key.
    const std::optional<Deadline>& deadline() const noexcept { return deadline_; }
    void setDeadline(const Deadline& deadline) noexcept { deadline_ = deadline; }

    // Whether the key refused the last request because it was running
    // another program's transaction (CTAPHID's CHANNEL_BUSY): the key did not
    // carry the request out, and it may be sent again.
    virtual bool refusedLastRequestAsBusy() const noexcept { return false; }

    // Waits until the key has finished the transaction that made it refuse
    // the last request, or until `until`, whichever comes first; a key that
    // shows nothing of others' transactions is waited for until `until`.
    virtual void awaitOtherTransactionEnd(const Deadline& until);

    // The milliseconds libfido2 gives a read, `ms` (-1: no limit), cut to
    // what is left of the operation's deadline.
    int boundedMilliseconds(int ms) const noexcept;

private:
    const std::string name_;
    std::optional<Deadline> deadline_;
};

// The I/O handle of `device`, which must be open.
KeyIo& keyIoOf(fido_dev_t* device) noexcept;

// The waits of one operation for a key that refused requests because another
// program's transaction was under way, each traced with its cause.
class BusyKeyWait {
public:
    explicit BusyKeyWait(const Deadline& deadline) noexcept
        : deadline_(deadline)
    {
    }

    // Whether the request `key` refused as busy may go again: when there is
    // time left, waits first until the key has answered the other program
    // (or the pause before the next try is over). False, at once, when the
    // key did not refuse its last request or the deadline leaves no time.
    bool waitToTryAgain(KeyIo& key);

private:
    const Deadline deadline_;
    std::optional<Backoff> backoff_;
};

} // namespace Fido
