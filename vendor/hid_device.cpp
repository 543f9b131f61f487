#include "vendor/hid_device.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/backoff.h"
#include "common/debug_print.h"

#include "vendor/hid_message_framer.h"
#include "vendor/hid_response_assembler.h"
#include "vendor/other_transaction_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A key answers INIT within milliseconds. The 2 seconds are for the whole
// channel allocation, not for each frame read, so that a key that sends frame
// after frame without ever answering the INIT cannot hold the exchange.
constexpr double initBudgetSeconds = 2.0;
constexpr double responseBudgetSeconds = 5.0;

// Seconds left of a budget that started at `start`, and never more than is
// left before `deadline`.
double remainingSeconds(double budgetSeconds, Clock::time_point start, const Deadline& deadline)
{
    const double ofBudget = budgetSeconds - std::chrono::duration<double>(Clock::now() - start).count();
    return std::min(ofBudget, std::chrono::duration<double>(deadline.end() - Clock::now()).count());
}

// hidapi keeps the reason of a failed open in one variable of its own, which
// every hid_open_path replaces and hid_error(nullptr) reads: the keys of the
// first screen are opened side by side, so the two go together, one thread
// at a time.
std::mutex& hidapiOpenMutex()
{
    static std::mutex mutex;
    return mutex;
}

// hidapi's text of a failure: its own, or nothing when it keeps none.
std::string hidapiText(const wchar_t* text)
{
    std::string narrow;
    for (const wchar_t* character = text; character != nullptr && *character != L'\0'; ++character)
        narrow += *character >= 0x20 && *character < 0x7F ? static_cast<char>(*character) : '?';
    return narrow;
}

// Why hid_open_path failed, as hidapi and the system tell it.
std::string openFailureReason(int error)
{
    std::string reason = std::strerror(error);
    if (const std::string hidapiReason = hidapiText(hid_error(nullptr)); !hidapiReason.empty())
        reason += " (" + hidapiReason + ")";
    return reason;
}

// Reads one input report into `frame`, waiting at most `seconds`. Returns 0
// for a whole frame, -5 when the time is up or the report is short, -127 when
// the read fails.
int receiveHidFrame(hid_device* device, const std::string& path, U2FHID_FRAME& frame, double seconds)
{
    if (seconds <= 0)
        return hidMessageTimeout;
    frame.bytes.fill(hidFrameFiller);
    const int milliseconds = static_cast<int>(seconds * 1000);
    const int received = hid_read_timeout(device, frame.bytes.data(), frame.bytes.size(), milliseconds);
    if (received == static_cast<int>(hidFrameSize))
        return 0;
    if (received < 0) {
        traceFailure("hid_read_timeout ", path, ": ", hidapiText(hid_error(device)));
        return exchangeTransmitFailure;
    }
    if (received > 0)
        traceFailure("hid_read_timeout ", path, ": a report of ", received, " bytes, not ", hidFrameSize);
    return hidMessageTimeout;
}

// Writes one frame as an output report with report ID 0.
bool writeHidFrame(hid_device* device, const std::string& path, const U2FHID_FRAME& frame)
{
    std::array<unsigned char, hidFrameSize + 1> report;
    report[0] = 0;
    std::copy(frame.bytes.begin(), frame.bytes.end(), report.begin() + 1);
    const int written = hid_write(device, report.data(), report.size());
    if (written == static_cast<int>(report.size()))
        return true;
    if (written < 0)
        traceFailure("hid_write ", path, ": ", hidapiText(hid_error(device)));
    else
        traceFailure("hid_write ", path, ": ", written, " of ", report.size(), " bytes written");
    return false;
}

} // namespace

HidDevice::HidDevice(std::string_view devicePath, const Deadline& deadline)
    : path(devicePath)
    , deadline(deadline)
{
    const std::lock_guard<std::mutex> lock(hidapiOpenMutex());
    errno = 0;
    handle.reset(hid_open_path(path.c_str()));
    if (!handle) {
        traceFailure("hid_open_path ", path, ": ", openFailureReason(errno));
        throw std::runtime_error("Cant open path");
    }
}

int HidDevice::ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength,
                                       std::string* response, unsigned short* statusWord)
{
    // Beyond this the continuation sequence numbers would run into the high
    // bit and the key would read them as new messages.
    if (commandLength > hidMaxMessageLength)
        return exchangeTransmitFailure;

    if (!refreshNonce())
        return exchangeTransmitFailure;
    initialiseChannel();

    // A key busy with another program's request has not carried the command
    // out: it goes again once that request is answered, until the deadline.
    Backoff backoff(path, deadline);
    for (;;) {
        if (!writeMessage(hidFrameVendor, command, commandLength))
            return exchangeTransmitFailure;
        HidResponseAssembler assembler(channelId);
        const int result = receiveResponse(assembler);
        if (result == hidChannelBusy) {
            const std::optional<Deadline> nextTry = backoff.nextTry("busy with another program's request");
            if (!nextTry)
                return exchangeTimeout;
            awaitOtherTransactionEnd(*nextTry);
            continue;
        }
        if (result < 0)
            return result;
        response->assign(assembler.responseData());
        *statusWord = assembler.statusWord();
        traceLine(path, ": vendor command of ", commandLength, " bytes answered with ", response->size(),
                  " bytes and status word ", std::hex, *statusWord);
        return result;
    }
}

// From the system's random source: two programs that open one key at once
// each see the other's INIT answer too, and a nonce shared by both would let
// either take the other's channel.
bool HidDevice::refreshNonce() noexcept
{
    std::size_t filled = 0;
    while (filled < nonce.size()) {
        const ssize_t got = getrandom(nonce.data() + filled, nonce.size() - filled, 0);
        if (got < 0 && errno != EINTR) {
            traceFailure("getrandom: ", std::strerror(errno));
            return false;
        }
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Best effort: when the key gives no answer in time, the exchange goes on with
// the channel already held (the broadcast channel for a fresh device).
void HidDevice::initialiseChannel()
{
    if (!writeMessage(hidFrameInit, nonce.data(), nonce.size())) {
        traceFailure("CTAPHID INIT on ", path, ": not sent; going on with channel ", std::hex, channelId);
        return;
    }
    const Clock::time_point start = Clock::now();
    U2FHID_FRAME frame;
    while (receiveHidFrame(handle.get(), path, frame, remainingSeconds(initBudgetSeconds, start, deadline)) == 0) {
        if (const auto allocated = allocatedChannelId(frame, channelId, nonce)) {
            channelId = *allocated;
            return;
        }
    }
    traceFailure("CTAPHID INIT on ", path, ": no answer in time; going on with channel ", std::hex, channelId);
}

bool HidDevice::writeMessage(unsigned char frameCommand, const unsigned char* message, unsigned long length)
{
    HidMessageFramer framer(channelId, frameCommand, message, length);
    while (framer.hasNextFrame()) {
        if (!writeHidFrame(handle.get(), path, framer.nextFrame()))
            return false;
    }
    return true;
}

// Reads the key's reports until it has answered the other program's request
// or `until` has come.
void HidDevice::awaitOtherTransactionEnd(const Deadline& until)
{
    OtherTransactionWatch watch(channelId);
    U2FHID_FRAME frame;
    for (;;) {
        const double seconds = remainingSeconds(responseBudgetSeconds, Clock::now(), until);
        if (receiveHidFrame(handle.get(), path, frame, seconds) != 0 || watch.answerEnded(frame))
            return;
    }
}

// Feeds frames to the assembler until the response is complete, within one
// budget for the whole response measured on the monotonic clock. Frames of
// other channels use up the budget as well.
int HidDevice::receiveResponse(HidResponseAssembler& assembler)
{
    double secondsLeft = remainingSeconds(responseBudgetSeconds, Clock::now(), deadline);
    Clock::time_point lastReading = Clock::now();
    U2FHID_FRAME frame;
    while (!assembler.isComplete()) {
        const int received = receiveHidFrame(handle.get(), path, frame, secondsLeft);
        const Clock::time_point reading = Clock::now();
        secondsLeft -= std::chrono::duration<double>(reading - lastReading).count();
        lastReading = reading;
        if (received != 0)
            return received;
        assembler.addFrame(frame);
    }
    return assembler.result();
}
