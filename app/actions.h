#pragma once

#include <ostream>
#include <utility>

#include "common/device_status_text.h"

// Transition actions. The printing ones write to the interactor's output.

struct SetDeviceList {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine& machine, Source&, Target&) const
    {
        machine.deviceList = std::move(event.devices);
    }
};

struct SetCredList {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine& machine, Source&, Target&) const
    {
        machine.credList = std::move(event.credentials);
    }
};

struct SetActiveDevice {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine& machine, Source&, Target&) const
    {
        machine.activeDevice = event.index;
    }
};

struct SetActiveCred {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine& machine, Source&, Target&) const
    {
        machine.activeCred = event.index;
    }
};

// The chosen key is ready: its serial number, then the PIN prompt follows.
template <class Interactor>
struct OnWellActiveDevice {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger&, Machine& machine, Source&, Target&) const
    {
        const auto& device = machine.deviceList.value().at(machine.activeDevice.value());
        Interactor::output() << "Selected Device: " << device.info.serial << "\n\n" << std::flush;
    }
};

// The chosen key is not ready: its serial number and why.
template <class Interactor>
struct OnIllActiveDevice {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine& machine, Source&, Target&) const
    {
        const auto& device = machine.deviceList.value().at(machine.activeDevice.value());
        Interactor::output() << "Selected Device: " << device.info.serial << "; " << Fido::statusText(event.status)
                             << "\n\n"
                             << std::flush;
    }
};

// The keys could not be enumerated: the dialogue ends after this line.
template <class Interactor>
struct PrintErrorMessage {
    template <class Trigger, class Machine, class Source, class Target>
    void operator()(const Trigger& event, Machine&, Source&, Target&) const
    {
        Interactor::output() << event.message << ": Programm will be closed." << std::endl;
    }
};
