#pragma once

// Guards of the transition table. They look at the event, not at the stored
// lists.

struct DeviceListEmpty {
    template <class Trigger, class Machine, class Source, class Target>
    bool operator()(const Trigger& event, Machine&, Source&, Target&) const
    {
        return event.devices.empty();
    }
};

struct CredentialListEmpty {
    template <class Trigger, class Machine, class Source, class Target>
    bool operator()(const Trigger& event, Machine&, Source&, Target&) const
    {
        return event.credentials.empty();
    }
};
