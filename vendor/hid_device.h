#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <hidapi/hidapi.h>

#include "common/deadline.h"
#include "vendor/device_interface.h"
#include "vendor/hid_channel_init.h"

class HidResponseAssembler;

// The vendor channel over USB HID: the command APDU travels as the payload of
// the CTAPHID vendor command 0x41 on a channel allocated by INIT.
class HidDevice : public DeviceInterface {
public:
    // Opens the hidraw node; throws std::runtime_error "Cant open path" with
    // hidapi's reason. No exchange on it waits beyond `deadline`.
    HidDevice(std::string_view devicePath, const Deadline& deadline);
    ~HidDevice() override = default;

    // Returns the status word on success; on failure -127, -5 (time-out or a
    // short report, or a key still busy with another program's request at
    // the deadline), -4 (frames out of sequence) or the key's negated error.
    int ExchangeBufferVendorSys(const unsigned char* command, unsigned long commandLength, std::string* response,
                                unsigned short* statusWord) override;

private:
    struct HidDeviceCloser {
        void operator()(hid_device* device) const noexcept { hid_close(device); }
    };

    bool refreshNonce() noexcept;
    void initialiseChannel();
    bool writeMessage(unsigned char frameCommand, const unsigned char* message, unsigned long length);
    int receiveResponse(HidResponseAssembler& assembler);
    void awaitOtherTransactionEnd(const Deadline& until);

    std::unique_ptr<hid_device, HidDeviceCloser> handle;
    std::string path;
    Deadline deadline;
    // Host order; kept between exchanges, so later INITs go to the channel
    // the first one allocated.
    std::uint32_t channelId = hidBroadcastChannelId;
    HidNonce nonce{};
};
