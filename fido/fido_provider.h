#pragma once

#include <optional>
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
        std::optional<std::string> failure = runWithPin(machine, [&] {
            credentials = machine.deviceList.value().at(machine.activeDevice.value()).getCredentialList(pin);
        });
        if (!failure)
            return;
        if (!failure->empty())
            machine.process_event(Event::AuthentificationFailed{std::move(*failure)});
        else
            machine.process_event(Event::SuccessfulCredEnumeration_<Credential>{std::move(credentials)});
    }

    template <class Machine>
    static void deleteCredential(Machine& machine, std::string_view pin)
    {
        std::optional<std::string> failure = runWithPin(
            machine, [&] { machine.credList.value().at(machine.activeCred.value()).deleteCredential(pin); });
        if (!failure)
            return;
        if (!failure->empty())
            machine.process_event(Event::AuthentificationFailed{std::move(*failure)});
        else
            machine.process_event(Event::SuccessfulCredDeletion{});
    }

private:
    // Runs an operation that sends the PIN. A wrong PIN fires WrongPinEntered
    // at once, so that the user may try again, and gives nothing; otherwise
    // the result is the failure text, empty when the operation succeeded.
    template <class Machine, class Operation>
    static std::optional<std::string> runWithPin(Machine& machine, const Operation& operation)
    {
        try {
            operation();
        } catch (const Fido::PinInvalidException&) {
            machine.process_event(Event::WrongPinEntered{});
            return std::nullopt;
        } catch (const Fido::PinBlockedException&) {
            return pinBlockedText;
        } catch (const Fido::AuthBlockedException&) {
            return authBlockedText;
        } catch (const Fido::Exception&) {
            return unknownErrorText;
        }
        return std::string();
    }
};
