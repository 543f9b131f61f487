#pragma once

#include <memory>
#include <string_view>

#include "common/deadline.h"
#include "vendor/device_interface.h"

// Opens vendor channels to tokens behind PC/SC readers and recognises the
// maker's tokens among them. Nothing here waits for a reader or a card beyond
// the deadline it is given.
class PcscInterface {
public:
    PcscInterface() = delete;

    // The channel to the token at `path` ("pcsc://slotN"), or an empty
    // pointer when it cannot be reached. A path whose index is not a number
    // throws std::invalid_argument or std::out_of_range.
    static std::unique_ptr<DeviceInterface> openDevice(std::string_view path, const Deadline& deadline);

    // The channel to the token in the reader called `readerName`, wherever
    // the reader is in the list now; an empty pointer when it cannot be
    // reached.
    static std::unique_ptr<DeviceInterface> openReader(std::string_view readerName, const Deadline& deadline);

    // Whether the token at `path` is one of the maker's, by its ATR; false
    // when it cannot be reached or its ATR is malformed. Throws as openDevice
    // for a path whose index is not a number.
    static bool isPcscZelvaDevice(std::string_view path, const Deadline& deadline);
};
