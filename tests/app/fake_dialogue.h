#pragma once

#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/events.h"
#include "recording_machine.h"

// The real machine over a scripted console and the fake keys of
// recording_machine.h. Every screen and every provider operation logs what
// ran and then plays the next scripted step, which usually fires one event;
// with no step left it fires nothing, so the machine stops where it is and a
// test can drive it from outside.

struct ScriptedInteractor;
struct FakeProvider;
using ScriptedMachine = Application<ScriptedInteractor, FakeProvider>;

using Step = std::function<void(ScriptedMachine&)>;

// What a test sets up and what it observes. One per test, reached through
// `dialogue()`.
struct Dialogue {
    std::deque<Step> script;           // played in order by screens and operations
    std::vector<std::string> log;      // "<what ran>@<state current meanwhile>"
    std::ostringstream output;         // what the machine's actions printed

    void play(ScriptedMachine& machine, const std::string& what);
};

Dialogue& dialogue();

std::string currentState(ScriptedMachine& machine);

// Screen names as the log shows them.
namespace screen {
inline constexpr char emptyDeviceList[] = "EmptyDeviceListScreen";
inline constexpr char deviceSelection[] = "DeviceSelectionScreen";
inline constexpr char enumPin[] = "EnumPinScreen";
inline constexpr char retry[] = "RetryScreen";
inline constexpr char emptyCredList[] = "EmptyCredListScreen";
inline constexpr char credentialSelection[] = "CredentialSelectionScreen";
inline constexpr char credentialFullInformation[] = "CredentialFullInformationScreen";
inline constexpr char deletePin[] = "DeletePinScreen";
inline constexpr char deleteCredentialReport[] = "DeleteCredentialReportScreen";
} // namespace screen

template <class Machine, const char* Name>
struct ScriptedInteraction {
    explicit ScriptedInteraction(Machine& machine)
        : machine(machine)
    {
    }
    void startInteraction() { dialogue().play(machine, Name); }

    Machine& machine;
};

struct ScriptedInteractor {
    static std::ostream& output() { return dialogue().output; }

    template <class Machine>
    using EmptyDeviceListInteraction = ScriptedInteraction<Machine, screen::emptyDeviceList>;
    template <class Machine>
    using DeviceSelectionInteraction = ScriptedInteraction<Machine, screen::deviceSelection>;
    template <class Machine>
    using EnumPinEnterInteraction = ScriptedInteraction<Machine, screen::enumPin>;
    template <class Machine>
    using RetryInteraction = ScriptedInteraction<Machine, screen::retry>;
    template <class Machine>
    using EmptyCredListInteraction = ScriptedInteraction<Machine, screen::emptyCredList>;
    template <class Machine>
    using CredentialSelectionInteraction = ScriptedInteraction<Machine, screen::credentialSelection>;
    template <class Machine>
    using CredentialFullInformationInteraction = ScriptedInteraction<Machine, screen::credentialFullInformation>;
    template <class Machine>
    using DeletePinEnterInteraction = ScriptedInteraction<Machine, screen::deletePin>;
    template <class Machine>
    using DeleteCredentialReportInteraction = ScriptedInteraction<Machine, screen::deleteCredentialReport>;

    template <class Machine>
    struct PinFailedInteraction {
        PinFailedInteraction(Machine& machine, const Event::AuthentificationFailed& failure)
            : machine(machine)
            , message(failure.message)
        {
        }
        void startInteraction() { dialogue().play(machine, "PinFailedScreen(" + message + ")"); }

        Machine& machine;
        const std::string& message;
    };
};

struct FakeProvider {
    using Device = FakeDevice;
    using Credential = FakeCredential;

    template <class Machine>
    static void enumDevices(Machine& machine)
    {
        dialogue().play(machine, "enumDevices");
    }
    template <class Machine>
    static void enumCredentials(Machine& machine, std::string_view pin)
    {
        dialogue().play(machine, "enumCredentials(" + std::string(pin) + ")");
    }
    template <class Machine>
    static void deleteCredential(Machine& machine, std::string_view pin)
    {
        dialogue().play(machine, "deleteCredential(" + std::string(pin) + ")");
    }
};
