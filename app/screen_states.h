#pragma once

#include "app/debug_print.h"
#include "app/events.h"
#include "app/screen_state.h"

// The eleven screen states, each a template on the interactor that provides
// its interaction.

template <class Interactor>
struct EmptyDeviceList_ : ScreenState<EmptyDeviceList_<Interactor>> {
    static constexpr const char* name = "EmptyDeviceList";
    static constexpr const char* entryTrace = " --> EmptyDeviceList";
    static constexpr const char* exitTrace = " <-- EmptyDeviceList";
    template <class Machine>
    using Interaction = typename Interactor::template EmptyDeviceListInteraction<Machine>;
};

template <class Interactor>
struct DeviceSelection_ : ScreenState<DeviceSelection_<Interactor>> {
    static constexpr const char* name = "DeviceSelection";
    static constexpr const char* entryTrace = " --> DeviceSelection";
    static constexpr const char* exitTrace = " <-- DeviceSelection";
    template <class Machine>
    using Interaction = typename Interactor::template DeviceSelectionInteraction<Machine>;
};

template <class Interactor>
struct PinEnterForCredEnum_ : ScreenState<PinEnterForCredEnum_<Interactor>> {
    static constexpr const char* name = "PinEnterForCredEnum";
    static constexpr const char* entryTrace = " --> PinEnterForCredEnum";
    static constexpr const char* exitTrace = " <-- PinEnterForCredEnum";
    template <class Machine>
    using Interaction = typename Interactor::template EnumPinEnterInteraction<Machine>;
};

template <class Interactor>
struct WrongPinCredEnum_ : ScreenState<WrongPinCredEnum_<Interactor>> {
    static constexpr const char* name = "WrongPinCredEnum";
    static constexpr const char* entryTrace = " --> WrongPinCredEnum";
    static constexpr const char* exitTrace = " <-- WrongPinCredEnum";
    template <class Machine>
    using Interaction = typename Interactor::template RetryInteraction<Machine>;
};

// Shows the message of the failure that led here, so it needs the event.
template <class Interactor>
struct AuthFail_ : boost::msm::front::state<VisitableState_> {
    std::string getClassName() const override { return "AuthFail"; }

    template <class Machine>
    void on_entry(const Event::AuthentificationFailed& failure, Machine& machine)
    {
        debugPrint(" --> AuthFail");
        typename Interactor::template PinFailedInteraction<Machine> interaction(machine, failure);
        interaction.startInteraction();
    }

    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint(" <-- AuthFail");
    }
};

template <class Interactor>
struct EmptyCredentialList_ : ScreenState<EmptyCredentialList_<Interactor>> {
    static constexpr const char* name = "EmptyCredentialList";
    static constexpr const char* entryTrace = " --> EmptyCredentialList";
    static constexpr const char* exitTrace = " <-- EmptyCredentialList";
    template <class Machine>
    using Interaction = typename Interactor::template EmptyCredListInteraction<Machine>;
};

template <class Interactor>
struct CredentialSelection_ : ScreenState<CredentialSelection_<Interactor>> {
    static constexpr const char* name = "CredentialSelection";
    static constexpr const char* entryTrace = " --> CredentialSelection";
    static constexpr const char* exitTrace = " <-- CredentialSelection";
    template <class Machine>
    using Interaction = typename Interactor::template CredentialSelectionInteraction<Machine>;
};

template <class Interactor>
struct CredentialFullInformation_ : ScreenState<CredentialFullInformation_<Interactor>> {
    static constexpr const char* name = "CredentialFullInformation";
    static constexpr const char* entryTrace = " --> CredentialFullInformation";
    static constexpr const char* exitTrace = " <-- CredentialFullInformation";
    template <class Machine>
    using Interaction = typename Interactor::template CredentialFullInformationInteraction<Machine>;
};

template <class Interactor>
struct PinEnterForCredDelete_ : ScreenState<PinEnterForCredDelete_<Interactor>> {
    static constexpr const char* name = "PinEnterForCredDelete";
    static constexpr const char* entryTrace = " --> PinEnterForCredDelete";
    static constexpr const char* exitTrace = " <-- PinEnterForCredDelete";
    template <class Machine>
    using Interaction = typename Interactor::template DeletePinEnterInteraction<Machine>;
};

template <class Interactor>
struct WrongPinCredDelete_ : ScreenState<WrongPinCredDelete_<Interactor>> {
    static constexpr const char* name = "WrongPinCredDelete";
    static constexpr const char* entryTrace = " --> WrongPinCredDelete";
    static constexpr const char* exitTrace = " <-- WrongPinCredDelete";
    template <class Machine>
    using Interaction = typename Interactor::template RetryInteraction<Machine>;
};

template <class Interactor>
struct DeleteCredentialReport_ : ScreenState<DeleteCredentialReport_<Interactor>> {
    static constexpr const char* name = "DeleteCredentialReport";
    static constexpr const char* entryTrace = " --> DeleteCredentialReport";
    static constexpr const char* exitTrace = " <-- DeleteCredentialReport";
    template <class Machine>
    using Interaction = typename Interactor::template DeleteCredentialReportInteraction<Machine>;
};
