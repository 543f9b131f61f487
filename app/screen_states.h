/*
 * Binds each screen of the dialogue to the interaction that runs it. Ten of the states supply just
 * a name and an Interaction alias; ScreenState receives the state as its template argument and
 * looks both up when the machine enters it. AuthFail_ has an entry of its own instead. Where an
 * answer leads is not decided here: the interaction fires an event, and the transition table picks
 * the next state.
 */
#pragma once

#include "app/events.h"
#include "app/screen_state.h"
#include "app/traced_state.h"

// The eleven screen states, each a template on the interactor that provides
// its interaction.

template <class Interactor>
struct EmptyDeviceList_ : ScreenState<EmptyDeviceList_<Interactor>> {
    static constexpr char name[] = "EmptyDeviceList";
    template <class Machine>
    using Interaction = typename Interactor::template EmptyDeviceListInteraction<Machine>;
};

template <class Interactor>
struct DeviceSelection_ : ScreenState<DeviceSelection_<Interactor>> {
    static constexpr char name[] = "DeviceSelection";
    template <class Machine>
    using Interaction = typename Interactor::template DeviceSelectionInteraction<Machine>;
};

template <class Interactor>
struct PinEnterForCredEnum_ : ScreenState<PinEnterForCredEnum_<Interactor>> {
    static constexpr char name[] = "PinEnterForCredEnum";
    template <class Machine>
    using Interaction = typename Interactor::template EnumPinEnterInteraction<Machine>;
};

// Uses the same RetryInteraction as WrongPinCredDelete_ but must remain a separate type: the table
// sends TriedAgain from here to the PIN prompt for enumeration, and from the other state to the
// one for deletion.
template <class Interactor>
struct WrongPinCredEnum_ : ScreenState<WrongPinCredEnum_<Interactor>> {
    static constexpr char name[] = "WrongPinCredEnum";
    template <class Machine>
    using Interaction = typename Interactor::template RetryInteraction<Machine>;
};

// Shows the message of the failure that led here, so it needs the event.
template <class Interactor>
struct AuthFail_ : TracedState<AuthFail_<Interactor>> {
    static constexpr char name[] = "AuthFail";

    // Accepts no other event, so a table row entering this state on a different one would not
    // compile.
    template <class Machine>
    void on_entry(const Event::AuthentificationFailed& failure, Machine& machine)
    {
        this->traceEntry();
        // PinFailedInteraction takes the event besides the machine, whereas ScreenState passes the
        // machine alone.
        typename Interactor::template PinFailedInteraction<Machine> interaction(machine, failure);
        interaction.startInteraction();
    }
};

template <class Interactor>
struct EmptyCredentialList_ : ScreenState<EmptyCredentialList_<Interactor>> {
    static constexpr char name[] = "EmptyCredentialList";
    template <class Machine>
    using Interaction = typename Interactor::template EmptyCredListInteraction<Machine>;
};

// Entered only with a non-empty result, which SetCredList has stored before this entry runs.
template <class Interactor>
struct CredentialSelection_ : ScreenState<CredentialSelection_<Interactor>> {
    static constexpr char name[] = "CredentialSelection";
    template <class Machine>
    using Interaction = typename Interactor::template CredentialSelectionInteraction<Machine>;
};

template <class Interactor>
struct CredentialFullInformation_ : ScreenState<CredentialFullInformation_<Interactor>> {
    static constexpr char name[] = "CredentialFullInformation";
    template <class Machine>
    using Interaction = typename Interactor::template CredentialFullInformationInteraction<Machine>;
};

template <class Interactor>
struct PinEnterForCredDelete_ : ScreenState<PinEnterForCredDelete_<Interactor>> {
    static constexpr char name[] = "PinEnterForCredDelete";
    template <class Machine>
    using Interaction = typename Interactor::template DeletePinEnterInteraction<Machine>;
};

template <class Interactor>
struct WrongPinCredDelete_ : ScreenState<WrongPinCredDelete_<Interactor>> {
    static constexpr char name[] = "WrongPinCredDelete";
    template <class Machine>
    using Interaction = typename Interactor::template RetryInteraction<Machine>;
};

template <class Interactor>
struct DeleteCredentialReport_ : ScreenState<DeleteCredentialReport_<Interactor>> {
    static constexpr char name[] = "DeleteCredentialReport";
    template <class Machine>
    using Interaction = typename Interactor::template DeleteCredentialReportInteraction<Machine>;
};
