// Stand-ins for the state machine and the keys, for the suites that run one
// screen, one provider operation or the machine itself without real keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/events.h"
#include "common/credential.h"
#include "common/device.h"
#include "common/device_info.h"

// A key as the screens and the machine see it: its identity, its status and
// its attempts left, with no library behind it.
struct FakeDevice {
    Fido::DeviceInfo info;
    Fido::Device::Status status = Fido::Device::Status::Ok; // what getStatus() answers now
    Fido::Device::Status listedStatus = Fido::Device::Status::Ok;
    std::optional<int> attemptsLeft = 8; // none: the key is gone and retryCount() throws
    mutable int statusQueries = 0;
    // When set, each status query is noted here as "getStatus(<serial>)", in
    // order with whatever else a test notes there.
    std::vector<std::string>* queryLog = nullptr;

    Fido::Device::Status getStatus() const;
    int retryCount() const;
};

struct FakeCredential {
    const FakeDevice* device = nullptr; // the key it was listed from
    Fido::Credential::CredentialInfo info;
};

// An event as the tests compare it: its name, and what it carries in
// brackets: "Exit", "ItemSelected(2)", "PinEntered(1234)",
// "AuthentificationFailed(Unknown error.)", "FinishedDeviceEnumeration(3)".
std::string describeEvent(const Event::Exit&);
std::string describeEvent(const Event::Back&);
std::string describeEvent(const Event::ItemSelected& event);
std::string describeEvent(const Event::ShowFullId&);
std::string describeEvent(const Event::TriedAgain&);
std::string describeEvent(const Event::CredentialDeleted&);
std::string describeEvent(const Event::PinEntered& event);
std::string describeEvent(const Event::UnknownError& event);
std::string describeEvent(const Event::DeviceChecked&);
std::string describeEvent(const Event::DeviceCheckFailed& event);
std::string describeEvent(const Event::WrongPinEntered&);
std::string describeEvent(const Event::AuthentificationFailed& event);
std::string describeEvent(const Event::SuccessfulCredDeletion&);

template <class Device>
std::string describeEvent(const Event::FinishedDeviceEnumeration_<Device>& event)
{
    return "FinishedDeviceEnumeration(" + std::to_string(event.devices.size()) + ")";
}

template <class Credential>
std::string describeEvent(const Event::SuccessfulCredEnumeration_<Credential>& event)
{
    return "SuccessfulCredEnumeration(" + std::to_string(event.credentials.size()) + ")";
}

// Every event of the dialogue, over the machine's device and credential types.
template <class Device, class Credential>
using AnyEvent = std::variant<Event::FinishedDeviceEnumeration_<Device>, Event::UnknownError, Event::Exit, Event::Back,
                              Event::ItemSelected, Event::DeviceCheckFailed, Event::DeviceChecked, Event::PinEntered,
                              Event::SuccessfulCredEnumeration_<Credential>, Event::WrongPinEntered,
                              Event::AuthentificationFailed, Event::TriedAgain, Event::ShowFullId,
                              Event::SuccessfulCredDeletion, Event::CredentialDeleted>;

// The machine's shared data, and a record of the events fired into it
// instead of the transitions they would start. The events are kept as they
// were fired (a PIN stays in its wiping string) and described on demand.
template <class Device = FakeDevice, class Credential = FakeCredential>
struct RecordingMachine {
    std::optional<std::vector<Device>> deviceList;
    std::optional<std::size_t> activeDevice;
    std::optional<std::vector<Credential>> credList;
    std::optional<std::size_t> activeCred;

    std::vector<AnyEvent<Device, Credential>> events;

    template <class Event>
    void process_event(const Event& event)
    {
        events.emplace_back(event);
    }

    // The events fired, as describeEvent writes them.
    std::vector<std::string> fired() const
    {
        std::vector<std::string> described;
        for (const auto& event : events)
            described.push_back(std::visit([](const auto& fired) { return describeEvent(fired); }, event));
        return described;
    }
};
