#include "vendor/hid_device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "vendor/hid_message_framer.h"
#include "vendor/hid_response_assembler.h"

namespace {

using Clock = std::chrono::steady_clock;

// A key answers INIT within milliseconds. The 2 seconds are for the whole
// channel allocation, not for each frame read, so that a key that sends frame
// after frame without ever answering the INIT cannot hold the exchange.
constexpr double initBudgetSeconds = 2.0;
constexpr double responseBudgetSeconds = 5.0;

// Seconds left of a budget that started at `start`.
double remainingSeconds(double budgetSeconds, Clock::time_point start)
{
    return budgetSeconds - std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads one input report into `frame`, waiting at most `seconds`. Returns 0
// for a whole frame, -5 when the time is up or the report is short, -127 when
// the read fails.
int receiveHidFrame(hid_device* device, U2FHID_FRAME& frame, double seconds)
{
    if (seconds <= 0)
        return hidMessageTimeout;
    frame.bytes.fill(hidFrameFiller);
    const int milliseconds = static_cast<int>(seconds * 1000);
    const int received = hid_read_timeout(device, frame.bytes.data(), frame.bytes.size(), milliseconds);
    if (received == static_cast<int>(hidFrameSize))
        return 0;
    if (received == -1)
        return exchangeTransmitFailure;
    return hidMessageTimeout;
}

// Writes one frame as an output report with report ID 0.
bool writeHidFrame(hid_device* device, const U2FHID_FRAME& frame)
{
    std::array<unsigned char, hidFrameSize + 1> report;
    report[0] = 0;
    std::copy(frame.bytes.begin(), frame.bytes.end(), report.begin() + 1);
    return hid_write(device, report.data(), report.size()) == static_cast<int>(report.size());
}

} // namespace

HidDevice::HidDevice(std::string_view devicePath)
    : path(devicePath)
{
    handle.reset(hid_open_path(path.c_str()));
    if (!handle)
        throw std::runtime_error("Cant open path");
}

int HidDevice::ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength,
                                       std::string* response, unsigned short* statusWord)
{
    // Beyond this the continuation sequence numbers would run into the high
    // bit and the key would read them as new messages.
    if (commandLength > hidMaxMessageLength)
        return exchangeTransmitFailure;

    refreshNonce();
    initialiseChannel();
    if (!writeMessage(hidFrameVendor, command, commandLength))
        return exchangeTransmitFailure;

    HidResponseAssembler assembler(channelId);
    const int result = receiveResponse(assembler);
    if (result < 0)
        return result;
    response->assign(assembler.responseData());
    *statusWord = assembler.statusWord();
    return result;
}

void HidDevice::refreshNonce() noexcept
{
    for (unsigned char& byte : nonce)
        byte ^= static_cast<unsigned char>(std::rand() >> 3);
}

// Best effort: when the key gives no answer in time, the exchange goes on with
// the channel already held (the broadcast channel for a fresh device).
void HidDevice::initialiseChannel()
{
    if (!writeMessage(hidFrameInit, nonce.data(), nonce.size()))
        return;
    const Clock::time_point start = Clock::now();
    U2FHID_FRAME frame;
    while (receiveHidFrame(handle.get(), frame, remainingSeconds(initBudgetSeconds, start)) == 0) {
        if (const auto allocated = allocatedChannelId(frame, channelId, nonce)) {
            channelId = *allocated;
            return;
        }
    }
}

bool HidDevice::writeMessage(unsigned char frameCommand, const unsigned char* message, unsigned long length)
{
    HidMessageFramer framer(channelId, frameCommand, message, length);
    while (framer.hasNextFrame()) {
        if (!writeHidFrame(handle.get(), framer.nextFrame()))
            return false;
    }
    return true;
}

// Feeds frames to the assembler until the response is complete, within one
// budget for the whole response measured on the monotonic clock. Frames of
// other channels use up the budget as well.
int HidDevice::receiveResponse(HidResponseAssembler& assembler)
{
    double secondsLeft = responseBudgetSeconds;
    Clock::time_point lastReading = Clock::now();
    U2FHID_FRAME frame;
    while (!assembler.isComplete()) {
        const int received = receiveHidFrame(handle.get(), frame, secondsLeft);
        const Clock::time_point reading = Clock::now();
        secondsLeft -= std::chrono::duration<double>(reading - lastReading).count();
        lastReading = reading;
        if (received != 0)
            return received;
        assembler.addFrame(frame);
    }
    return assembler.result();
}
