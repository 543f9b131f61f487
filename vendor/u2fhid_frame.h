#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The 64-byte CTAPHID report exchanged with a key. Multi-byte fields are
// big-endian on the wire.
//
//   bytes  initialisation frame         continuation frame
//   0-3    channel identifier           channel identifier
//   4      command, high bit set        sequence number 0..127
//   5-6    message length (bcnt)        payload (59 bytes)
//   7-63   payload (57 bytes)

inline constexpr std::size_t hidFrameSize = 64;
inline constexpr std::size_t hidInitPayloadSize = hidFrameSize - 7;
inline constexpr std::size_t hidContinuationPayloadSize = hidFrameSize - 5;
// Outgoing frames carry this after their payload.
inline constexpr unsigned char hidFrameFiller = 0xEE;
inline constexpr std::uint32_t hidBroadcastChannelId = 0xFFFFFFFF;

// Frame command bytes: the CTAPHID command with the high bit set.
inline constexpr unsigned char hidFrameInit = 0x86;
inline constexpr unsigned char hidFrameVendor = 0xC1;
inline constexpr unsigned char hidFrameError = 0xBF;

struct U2FHID_FRAME {
    std::array<unsigned char, hidFrameSize> bytes;

    std::uint32_t channelId() const noexcept;
    // The command of an initialisation frame, the sequence number of a
    // continuation frame.
    unsigned char commandOrSequence() const noexcept { return bytes[4]; }
    bool isInitialisation() const noexcept { return (bytes[4] & 0x80) != 0; }
    // bcnt of an initialisation frame.
    std::size_t messageLength() const noexcept;
    const unsigned char* initPayload() const noexcept { return bytes.data() + 7; }
    const unsigned char* continuationPayload() const noexcept { return bytes.data() + 5; }
};

// Frames of an outgoing message; `payload` holds `count` bytes, at most the
// frame's payload size, and the rest of the frame is filler.
U2FHID_FRAME makeInitialisationFrame(std::uint32_t channelId, unsigned char command, std::uint16_t messageLength,
                                     const unsigned char* payload, std::size_t count) noexcept;
U2FHID_FRAME makeContinuationFrame(std::uint32_t channelId, unsigned char sequence, const unsigned char* payload,
                                   std::size_t count) noexcept;
