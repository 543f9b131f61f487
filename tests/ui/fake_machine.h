#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/events.h"
#include "common/credential.h"
#include "common/device.h"
#include "common/device_info.h"

// Stand-ins for the state machine and the keys: the screens need only the
// machine's shared data and its process_event.

struct FakeDevice {
    Fido::DeviceInfo info;
    Fido::Device::Status status = Fido::Device::Status::Ok;
    std::optional<int> attemptsLeft = 8; // none: the key is gone and retryCount() throws
    mutable int statusQueries = 0;

    Fido::Device::Status getStatus() const;
    int retryCount() const;
};

struct FakeCredential {
    Fido::Credential::CredentialInfo info;
};

// Every event a screen can fire.
using FiredEvent = std::variant<Event::Exit, Event::Back, Event::ItemSelected, Event::ShowFullId, Event::TriedAgain,
                                Event::CredentialDeleted, Event::PinEntered>;

// Records the events fired into it instead of acting on them.
struct FakeMachine {
    std::optional<std::vector<FakeDevice>> deviceList;
    std::optional<std::size_t> activeDevice;
    std::optional<std::vector<FakeCredential>> credList;
    std::optional<std::size_t> activeCred;

    std::vector<FiredEvent> fired;

    template <class E>
    void process_event(const E& event)
    {
        fired.emplace_back(event);
    }
};

// The fired events as "Exit", "ItemSelected(2)", "PinEntered(1234)", ...
std::vector<std::string> describeFired(const FakeMachine& machine);
