#pragma once

#include <string>
#include <string_view>

#include <boost/msm/front/states.hpp>

#include "app/debug_print.h"
#include "app/events.h"
#include "app/visitable_state.h"

// The four states that run a device operation on entry, each a template on the
// provider. Each entry fires exactly one event, which the machine processes
// once the entry has returned.

template <class Provider>
struct EnumDevices_ : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "EnumDevices"; }

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        debugPrint(" --> EnumDevices");
        Provider::enumDevices(machine);
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- EnumDevices");
    }
};

// Checks the status of the key the user chose: a key that is not ready is
// reported and the keys are enumerated afresh.
template <class Provider>
struct ActiveDevice_ : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "ActiveDevice"; }

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        debugPrint(" --> ActiveDevice");
        const auto& device = machine.deviceList.value().at(machine.activeDevice.value());
        const auto status = device.getStatus();
        if (status != Fido::Device::Status::Ok)
            machine.process_event(Event::DeviceCheckFailed{status});
        else
            machine.process_event(Event::DeviceChecked{});
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- ActiveDevice");
    }
};

template <class Provider>
struct GetCredentials_ : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "GetCredentials"; }

    template <class Machine>
    void on_entry(const Event::PinEntered& entered, Machine& machine)
    {
        debugPrint(" --> GetCredentials");
        Provider::enumCredentials(machine, std::string_view(entered.pin));
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- GetCredentials");
    }
};

template <class Provider>
struct DeleteCredential_ : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "DeleteCredential"; }

    template <class Machine>
    void on_entry(const Event::PinEntered& entered, Machine& machine)
    {
        debugPrint(" --> DeleteCredential");
        Provider::deleteCredential(machine, std::string_view(entered.pin));
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- DeleteCredential");
    }
};
