// Arbitrary frames from a key, fed to the response assembly of the HID vendor
// channel. Input: the channel identifier (4 bytes, big-endian), then 64-byte
// frames; a last partial frame is dropped. The outcome must be that of the
// CTAPHID rules, followed here frame by frame, and frames that come after the
// response is complete must change nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "vendor/hid_response_assembler.h"
#include "vendor/u2fhid_frame.h"

namespace {

struct Outcome {
    int result = 0;
    std::string data;
    unsigned short statusWord = 0;

    bool operator==(const Outcome& other) const
    {
        return result == other.result && data == other.data && statusWord == other.statusWord;
    }
};

// The response a key's frames make on one channel, or nothing while it is
// still incomplete.
class ExpectedResponse {
public:
    explicit ExpectedResponse(std::uint32_t channelId)
        : channelId_(channelId)
    {
    }

    void add(const U2FHID_FRAME& frame)
    {
        // The first outcome is final: later frames are ignored, and so are frames of other
        // channels, at whatever point they arrive.
        if (outcome_ || frame.channelId() != channelId_)
            return;
        const unsigned char commandOrSequence = frame.bytes[4];
        if (!command_) {
            if ((commandOrSequence & 0x80) == 0)
                return; // a leftover continuation frame
            if (commandOrSequence == 0xBF) {
                const unsigned char errorCode = frame.bytes[7];
                // The error code is negated, so 0x06 gives -6. Code 0 would give 0, which is no
                // failure value, and becomes -127 instead.
                outcome_ = Outcome{errorCode == 0 ? -127 : -errorCode, {}, 0};
                return;
            }
            command_ = commandOrSequence;
            // The length is big-endian: bytes 0x01 0x02 declare 258. A larger claim is cut to
            // 4096, and the response then completes once that many bytes are in.
            declaredLength_ = std::min<std::size_t>((std::size_t{frame.bytes[5]} << 8) | frame.bytes[6], 4096);
            take(frame, 7);
        } else {
            // Continuation frames must count up from 0 without a gap. A repeated or skipped
            // number, or a second command frame in the middle of a response, ends it with -4.
            if (commandOrSequence != nextSequence_) {
                outcome_ = Outcome{-4, {}, 0};
                return;
            }
            ++nextSequence_;
            take(frame, 5);
        }
        // A declared length of 0 is reached with the first frame already; finish() then reports
        // -127, as there is no room for a status word.
        if (received_.size() == declaredLength_)
            finish();
    }

    const std::optional<Outcome>& outcome() const { return outcome_; }

private:
    void take(const U2FHID_FRAME& frame, std::size_t payloadStart)
    {
        // Cuts off the padding of the last frame. With 60 bytes declared, the first frame gives 57
        // and the next one only 3.
        const std::size_t count = std::min(declaredLength_ - received_.size(), frame.bytes.size() - payloadStart);
        received_.append(reinterpret_cast<const char*>(frame.bytes.data() + payloadStart), count);
    }

    void finish()
    {
        if (*command_ != 0xC1 || received_.size() < 2) {
            outcome_ = Outcome{-127, {}, 0};
            return;
        }
        // The casts keep a signed char from spreading its sign bit: a response ending in 0x90 0x00
        // gives 0x9000.
        const auto statusWord = static_cast<unsigned short>(
            (static_cast<unsigned char>(received_[received_.size() - 2]) << 8) |
            static_cast<unsigned char>(received_.back()));
        outcome_ = Outcome{statusWord, received_.substr(0, received_.size() - 2), statusWord};
    }

    std::uint32_t channelId_;
    std::optional<unsigned char> command_;
    std::size_t declaredLength_ = 0;
    unsigned char nextSequence_ = 0;
    std::string received_;
    std::optional<Outcome> outcome_;
};

// Copies the response data into a string of its own, so that an outcome taken early can still be
// compared after more frames.
Outcome outcomeOf(const HidResponseAssembler& assembler)
{
    return {assembler.result(), std::string(assembler.responseData()), assembler.statusWord()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    std::uint32_t channelId = 0;
    for (int i = 0; i < 4; ++i)
        channelId = (channelId << 8) | input.takeByte();

    HidResponseAssembler assembler(channelId);
    ExpectedResponse expected(channelId);
    std::optional<Outcome> outcomeWhenComplete;
    for (std::string_view bytes = input.takeBytes(hidFrameSize); bytes.size() == hidFrameSize;
         bytes = input.takeBytes(hidFrameSize)) {
        U2FHID_FRAME frame;
        std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
        assembler.addFrame(frame);
        expected.add(frame);
        // Checked after each frame, so that completing one frame too early or too late fails even
        // if the final outcome agrees.
        FUZZ_EXPECT(assembler.isComplete() == expected.outcome().has_value());
        if (assembler.isComplete() && !outcomeWhenComplete)
            outcomeWhenComplete = outcomeOf(assembler);
    }

    if (!expected.outcome())
        return 0;
    const Outcome actual = outcomeOf(assembler);
    FUZZ_EXPECT(actual == *expected.outcome());
    FUZZ_EXPECT(actual == *outcomeWhenComplete);
    // The lower bound comes from error code 0xFF, the upper one from the largest status word.
    FUZZ_EXPECT(actual.result >= -255 && actual.result <= 0xFFFF);
    return 0;
}
