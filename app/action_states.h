#pragma once

#include <string_view>

#include "app/events.h"
#include "app/traced_state.h"

// The four states that run a device operation on entry, each a template on the
// provider. Each entry fires exactly one event, which the machine processes
// once the entry has returned.

template <class Provider>
struct EnumDevices_ : TracedState<EnumDevices_<Provider>> {
    static constexpr char name[] = "EnumDevices";

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        this->traceEntry();
        Provider::enumDevices(machine);
    }
};

// Checks the status of the key the user chose: a key that is not ready is
// reported and the keys are enumerated afresh.
template <class Provider>
struct ActiveDevice_ : TracedState<ActiveDevice_<Provider>> {
    static constexpr char name[] = "ActiveDevice";

    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine& machine)
    {
        this->traceEntry();
        const auto& device = machine.deviceList.value().at(machine.activeDevice.value());
        const auto status = device.getStatus();
        if (status != Fido::Device::Status::Ok)
            machine.process_event(Event::DeviceCheckFailed{status});
        else
            machine.process_event(Event::DeviceChecked{});
    }
};

template <class Provider>
struct GetCredentials_ : TracedState<GetCredentials_<Provider>> {
    static constexpr char name[] = "GetCredentials";

    template <class Machine>
    void on_entry(const Event::PinEntered& entered, Machine& machine)
    {
        this->traceEntry();
        Provider::enumCredentials(machine, std::string_view(entered.pin));
    }
};

template <class Provider>
struct DeleteCredential_ : TracedState<DeleteCredential_<Provider>> {
    static constexpr char name[] = "DeleteCredential";

    template <class Machine>
    void on_entry(const Event::PinEntered& entered, Machine& machine)
    {
        this->traceEntry();
        Provider::deleteCredential(machine, std::string_view(entered.pin));
    }
};
