/*
 * Builds the frame sequences that tests feed to a reader. A message becomes one initialisation
 * frame plus the continuation frames its payload needs, and joined puts several sequences in a
 * row, in the order given.
 */
#pragma once

// CTAPHID frames as a key sends them, for the tests of what reads them.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "byte_strings.h"
#include "vendor/u2fhid_frame.h"

inline constexpr std::uint32_t channel = 0x00000042;
inline constexpr std::uint32_t otherChannel = 0x00000043;

using Frames = std::vector<U2FHID_FRAME>;

// The frames a key sends for one message; `declaredLength` stands in for bcnt.
inline Frames messageFrames(const Bytes& payload, std::size_t declaredLength, unsigned char command = hidFrameVendor,
                     std::uint32_t channelId = channel)
{
    // The declared length is independent of the payload, so a test can announce more or less than
    // it sends. Only its low 16 bits are kept.
    Frames frames{makeInitialisationFrame(channelId, command, static_cast<std::uint16_t>(declaredLength),
                                          payload.data(), payload.size())};
    unsigned char sequence = 0;
    // With 57 bytes in the first frame, a payload of 100 leaves 43 for one continuation frame,
    // number 0. A payload that fits the first frame skips the loop.
    for (std::size_t offset = hidInitPayloadSize; offset < payload.size(); offset += hidContinuationPayloadSize)
        frames.push_back(makeContinuationFrame(channelId, sequence++, payload.data() + offset,
                                               payload.size() - offset));
    return frames;
}

inline Frames messageFrames(const Bytes& payload)
{
    return messageFrames(payload, payload.size());
}

inline U2FHID_FRAME errorFrame(unsigned char code, std::uint32_t channelId = channel)
{
    return makeInitialisationFrame(channelId, hidFrameError, 1, &code, 1);
}

inline Frames joined(std::initializer_list<Frames> parts)
{
    Frames frames;
    for (const Frames& part : parts)
        frames.insert(frames.end(), part.begin(), part.end());
    return frames;
}

