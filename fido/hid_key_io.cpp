#include "fido/hid_key_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/debug_print.h"
#include "fido/key_io.h"
#include "vendor/other_transaction_watch.h"
#include "vendor/u2fhid_frame.h"

namespace Fido {

namespace {

// An output report carries the report ID, 0, before the 64-byte frame.
constexpr std::size_t outputReportLength = hidFrameSize + 1;
constexpr unsigned char errorChannelBusy = 0x06;

U2FHID_FRAME frameOf(const unsigned char* bytes) noexcept
{
    U2FHID_FRAME frame;
    std::copy_n(bytes, hidFrameSize, frame.bytes.begin());
    return frame;
}

// An opened hidraw node. Linux hands each file of a node every input report
// of the key, so the reports of other programs' channels come in as well:
// libfido2 skips them, and awaitOtherTransactionEnd reads them.
class OpenHidKey final : public KeyIo {
public:
    OpenHidKey(std::string path, int node) noexcept
        : KeyIo(std::move(path))
        , node_(node)
    {
    }
    ~OpenHidKey() override { ::close(node_); }

    int read(unsigned char* buffer, std::size_t length, int ms)
    {
        if (length != hidFrameSize || !awaitReport(boundedMilliseconds(ms)))
            return -1;
        const int got = readReport(buffer);
        if (got < 0)
            return -1;
        const U2FHID_FRAME frame = frameOf(buffer);
        if (frame.channelId() == channel_ && frame.isInitialisation() &&
            frame.commandOrSequence() == hidFrameError && frame.initPayload()[0] == errorChannelBusy)
            refusedAsBusy_ = true;
        return got;
    }

    int write(const unsigned char* report, std::size_t length)
    {
        if (length != outputReportLength)
            return -1;
        // The first frame of a request: the request before it is over.
        const U2FHID_FRAME frame = frameOf(report + 1);
        if (frame.isInitialisation()) {
            channel_ = frame.channelId();
            refusedAsBusy_ = false;
        }
        return whole("write", length, ::write, node_, report, length);
    }

    bool refusedLastRequestAsBusy() const noexcept override { return refusedAsBusy_; }

    void awaitOtherTransactionEnd(const Deadline& until) override
    {
        OtherTransactionWatch watch(channel_);
        U2FHID_FRAME frame;
        while (awaitReport(static_cast<int>(until.remaining().count())) && readReport(frame.bytes.data()) > 0) {
            if (watch.answerEnded(frame))
                return;
        }
    }

private:
    // Whether a report can be read within `ms` (-1: however long it takes).
    bool awaitReport(int ms)
    {
        const Deadline until{std::chrono::milliseconds(std::max(ms, 0))};
        pollfd node{node_, POLLIN, 0};
        for (;;) {
            const int timeout = ms < 0 ? -1 : static_cast<int>(until.remaining().count());
            const int ready = ::poll(&node, 1, timeout);
            if (ready > 0)
                return true;
            if (ready == 0)
                return false;
            if (errno != EINTR) {
                traceFailure("poll ", name(), ": ", std::strerror(errno));
                return false;
            }
        }
    }

    int readReport(unsigned char* buffer) { return whole("read", hidFrameSize, ::read, node_, buffer, hidFrameSize); }

    // Makes the read or write `call` (again when a signal interrupted it): the
    // number of bytes, or -1 when it failed or moved other than a whole report.
    template <class Call, class... Arguments>
    int whole(const char* what, std::size_t length, Call call, Arguments... arguments)
    {
        ssize_t moved;
        do
            moved = call(arguments...);
        while (moved < 0 && errno == EINTR);
        if (moved != static_cast<ssize_t>(length)) {
            traceFailure(what, " ", name(), ": ", moved < 0 ? std::strerror(errno) : "not a whole report");
            return -1;
        }
        return static_cast<int>(moved);
    }

    const int node_;
    // The channel of libfido2's last request, and whether the key refused it.
    std::uint32_t channel_ = hidBroadcastChannelId;
    bool refusedAsBusy_ = false;
};

OpenHidKey& keyOf(void* handle) noexcept
{
    return static_cast<OpenHidKey&>(*static_cast<KeyIo*>(handle));
}

void* openHidKey(const char* path)
{
    const int node = ::open(path, O_RDWR | O_CLOEXEC);
    if (node < 0) {
        traceFailure("open ", path, ": ", std::strerror(errno));
        return nullptr;
    }
    auto key = std::make_unique<OpenHidKey>(path, node);
    struct stat status;
    if (::fstat(node, &status) != 0 || !S_ISCHR(status.st_mode)) {
        traceFailure(path, ": not a device node");
        return nullptr;
    }
    // libfido2 programs hold this advisory lock while they have a key open,
    // and wait for one another. The tool takes it too, and does not wait when
    // another program has it: the key then keeps the two programs' requests
    // apart, refusing those of one while the other's run (CHANNEL_BUSY).
    if (::flock(node, LOCK_EX | LOCK_NB) != 0)
        traceLine(path, ": another program holds the node's lock (", std::strerror(errno), "); going on without it");
    return static_cast<KeyIo*>(key.release());
}

void closeHidKey(void* handle)
{
    const std::unique_ptr<KeyIo> key(static_cast<KeyIo*>(handle));
}

int readHidKey(void* handle, unsigned char* buffer, size_t length, int ms)
{
    return keyOf(handle).read(buffer, length, ms);
}

int writeHidKey(void* handle, const unsigned char* report, size_t length)
{
    return keyOf(handle).write(report, length);
}

} // namespace

const fido_dev_io_t hidKeyIo{openHidKey, closeHidKey, readHidKey, writeHidKey};

} // namespace Fido
