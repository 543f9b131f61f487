#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/events.h"
#include "common/credential.h"
#include "common/device.h"
#include "fido/device_list.h"
#include "fido/exception.h"

// The state machine's device operations. Each calls the FIDO layer and reports
// its outcome by firing exactly one event; the failure texts are the ones the
// user sees. A failure outside the Fido::Exception family passes through
// without an event.
struct FidoProvider {
    using Device = Fido::Device;
    using Credential = Fido::Credential;

    static constexpr char enumerationFailedText[] = "UnknownError";
    static constexpr char pinBlockedText[] = "The PIN is blocked.";
    static constexpr char authBlockedText[] =
        "An incorrect PIN was entered 3 times in a row. To continue, reconnect your device and start from the "
        "beginning.";
    static constexpr char unknownErrorText[] = "Unknown error.";

    FidoProvider() = delete;

    template <class Machine>
    static void enumDevices(Machine& machine)
    {
        try {
            machine.process_event(Event::FinishedDeviceEnumeration_<Device>{Fido::getDeviceList()});
        } catch (const Fido::Exception&) {
            machine.process_event(Event::UnknownError{enumerationFailedText});
        }
    }

    template <class Machine>
    static void enumCredentials(Machine& machine, std::string_view pin)
    {
        std::vector<Credential> credentials;
        if (runWithPin(machine, [&] {
                credentials = machine.deviceList.value().at(machine.activeDevice.value()).getCredentialList(pin);
            }))
            machine.process_event(Event::SuccessfulCredEnumeration_<Credential>{std::move(credentials)});
    }

    template <class Machine>
    static void deleteCredential(Machine& machine, std::string_view pin)
    {
        if (runWithPin(machine,
                       [&] { machine.credList.value().at(machine.activeCred.value()).deleteCredential(pin); }))
            machine.process_event(Event::SuccessfulCredDeletion{});
    }

private:
    // Runs an operation that sends the PIN and returns whether it succeeded.
    // A failure fires its event here: WrongPinEntered, so that the user may
    // try again, or AuthentificationFailed with the text the user sees.
    template <class Machine, class Operation>
    static bool runWithPin(Machine& machine, const Operation& operation)
    {
        const char* failure = nullptr;
        try {
            operation();
            return true;
        } catch (const Fido::PinInvalidException&) {
            machine.process_event(Event::WrongPinEntered{});
            return false;
        } catch (const Fido::PinBlockedException&) {
            failure = pinBlockedText;
        } catch (const Fido::AuthBlockedException&) {
            failure = authBlockedText;
        } catch (const Fido::Exception&) {
            failure = unknownErrorText;
        }
        machine.process_event(Event::AuthentificationFailed{failure});
        return false;
    }
};
