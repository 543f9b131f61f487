#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vendor/device_interface.h"
#include "vendor/u2fhid_frame.h"

// Longer responses are cut to this length.
inline constexpr std::size_t hidMaxResponseLength = 4096;

// Negated CTAPHID error codes an exchange over HID reports.
inline constexpr int hidInvalidSequence = -0x04;
inline constexpr int hidMessageTimeout = exchangeTimeout;
// The key runs another program's transaction (a browser waiting for a touch,
// an agent polling) and did not carry the command out.
inline constexpr int hidChannelBusy = -0x06;

// Puts the response to a vendor command together from the frames a key sends,
// fed in the order they arrive. Frames of other channels and continuation
// frames before the response starts are skipped. Knows nothing of time: the
// caller stops feeding when its budget is spent.
class HidResponseAssembler {
public:
    explicit HidResponseAssembler(std::uint32_t channelId) noexcept;

    // Takes the next frame read from the key; ignored once complete.
    void addFrame(const U2FHID_FRAME& frame) noexcept;

    // Whether the response has arrived or has failed; no more frames needed.
    bool isComplete() const noexcept;

    // Once complete: the status word (0..65535) of a well-formed response, or
    // a negative error. The key's ERROR frame with code N gives -N.
    int result() const noexcept;

    // When result() is not negative: the response bytes before the status
    // word, and the status word. Valid while the assembler lives.
    std::string_view responseData() const noexcept;
    unsigned short statusWord() const noexcept;

private:
    enum class Stage { AwaitingStart, AwaitingContinuation, Complete };

    void startResponse(const U2FHID_FRAME& frame) noexcept;
    void continueResponse(const U2FHID_FRAME& frame) noexcept;
    void appendPayload(const unsigned char* payload, std::size_t available) noexcept;
    void finishResponse() noexcept;
    void fail(int error) noexcept;

    std::uint32_t channelId_;
    Stage stage_ = Stage::AwaitingStart;
    unsigned char responseCommand_ = 0;
    unsigned char nextSequence_ = 0;
    std::size_t expectedLength_ = 0;
    std::size_t receivedLength_ = 0;
    int result_ = 0;
    std::array<unsigned char, hidMaxResponseLength> buffer_;
};
