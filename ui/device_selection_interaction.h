#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "app/events.h"
#include "ui/cmd_enter_interaction.h"
#include "ui/device_line.h"

// The key list: the keys of the last enumeration by number, each with the
// status it was listed with (the screen follows every enumeration at once).
template <class Machine, class Interactor>
class DeviceSelectionInteraction final : public CmdEnterInteraction<Machine, Interactor> {
public:
    using CmdEnterInteraction<Machine, Interactor>::CmdEnterInteraction;

private:
    void setCommands() override
    {
        const auto& devices = this->machine.deviceList.value();
        for (std::size_t index = 0; index < devices.size(); ++index) {
            const auto& device = devices[index];
            this->processor.addSelectionCmd(Event::ItemSelected{index}, std::to_string(index + 1),
                                            deviceLine(device.info, device.listedStatus));
        }
        this->processor.addCmd(this->updateListCmd);
        this->processor.addCmd(this->exitCmd);
    }

    void printMessage() const override
    {
        this->printScreen("Enter a number to select device from connected PlovrinMFA list:\n\n");
    }

    void printInvalidNumberEntered() const override
    {
        Interactor::output() << "Invalid device number entered.\n\n" << std::flush;
    }
};
