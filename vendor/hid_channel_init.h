#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vendor/u2fhid_frame.h"

// Channel allocation by CTAPHID INIT: the host sends an 8-byte nonce on its
// current channel; the key answers on that channel with 17 bytes, the nonce
// followed by the channel identifier to use from then on.

inline constexpr std::size_t hidNonceSize = 8;
using HidNonce = std::array<unsigned char, hidNonceSize>;

// The channel identifier an INIT answer allocates, or nothing when `frame`
// does not answer the INIT sent on `channelId` with `nonce`.
std::optional<std::uint32_t> allocatedChannelId(const U2FHID_FRAME& frame, std::uint32_t channelId,
                                                const HidNonce& nonce) noexcept;
