/*
 * Ties states, events, actions and guards together in one table that decides what follows what.
 * Enumeration finds the keys, the chosen one is checked, a PIN is read, its credentials are
 * enumerated, and a chosen credential is deleted after a second PIN entry. Actions store lists and
 * indexes in the machine object before the target state's entry runs, and later entries depend on
 * that: ActiveDevice_ reads both deviceList and activeDevice. A wrong PIN can lead back to the
 * prompt it came from, every Back row restarts at enumeration, and every Exit row goes to Finish.
 */
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/msm/back/state_machine.hpp>
#include <boost/msm/front/euml/operator.hpp>
#include <boost/msm/front/functor_row.hpp>
#include <boost/msm/front/state_machine_def.hpp>

#include "app/action_states.h"
#include "app/actions.h"
#include "app/application_data_storage.h"
#include "common/debug_print.h"
#include "app/events.h"
#include "app/finish.h"
#include "app/guards.h"
#include "app/screen_states.h"

// The whole dialogue as one flat state machine. Every state does its work in
// its entry and ends by firing one event; events fired during a transition are
// queued, so the machine drives itself from start() until a transition leaves
// nothing queued (normally on entering Finish).
//
// Screen states are templates on the interactor (the console), action states
// on the provider (the keys).
template <class Interactor, class Provider>
struct Application_
    : boost::msm::front::state_machine_def<Application_<Interactor, Provider>, ApplicationDataStorage<Provider>> {
    using Device = typename Provider::Device;
    using Credential = typename Provider::Credential;

    using initial_state = EnumDevices_<Provider>;

    // The machine inherits the pure virtual getClassName() through ApplicationDataStorage, so
    // without this override it would be an abstract class and no machine object could be created.
    std::string getClassName() const override { return "Application"; }

    // Runs once per start(), before the entry of EnumDevices. The trigger is then the back-end's
    // own start event and not one from the Event namespace, so the parameter has to stay a
    // template. No work belongs here that needs a key list, as none has been stored yet.
    template <class Trigger, class Machine>
    void on_entry(const Trigger&, Machine&)
    {
        debugPrint("Enter state machine");
    }

    // Runs on stop(), after the exit of whichever state is current, so this line closes the trace.
    // Reaching Finish does not call it: the machine merely comes to rest there until stop() is
    // called.
    template <class Trigger, class Machine>
    void on_exit(const Trigger&, Machine&)
    {
        debugPrint("Exit state machine");
    }

    // An event without a row for the current state is dropped without a word
    // on the screen; the trace names it.
    template <class Machine, class Trigger>
    void no_transition(const Trigger&, Machine& machine, int)
    {
        // Leaves early because the rest only builds text for the trace: visiting the current state
        // and demangling a type name both create strings that nothing else would use.
        if (!isTraceOn())
            return;
        // The visitor argument is taken by value, so std::ref is needed for accept() to write into
        // this string and not into a copy. The machine has a single region, hence one current
        // state and one name. With more regions each accept() would overwrite the name before it.
        std::string current;
        machine.visit_current_states(std::ref(current));
        // Trigger is known only as a type here, so its name comes from typeid, which some
        // compilers return in mangled form; demangle makes it readable. For example, ShowFullId
        // fired in CredentialFullInformation has no row and would be named here together with that
        // state.
        traceFailure("no row takes the event ", boost::core::demangle(typeid(Trigger).name()), " in state ",
                     current, "; dropped");
    }

    // A std::exception inside a transition is discarded without a word on
    // the screen (only the trace tells it); with nothing queued afterwards the
    // dialogue ends.
    template <class Machine, class Trigger>
    void exception_caught(const Trigger&, Machine&, std::exception& error)
    {
        // The back-end makes the target state current only after its entry has returned. If an
        // entry throws, the source state therefore stays current, although its exit and the row's
        // action have already run. Data stored by that action is kept: a key index set by
        // SetActiveDevice survives a throw in ActiveDevice's entry.
        traceFailure("in a transition: ", error.what());
    }

    using none = boost::msm::front::none;
    // Turns a guard into its opposite. The two rows for DevicesFound, and likewise those for
    // CredentialsFound, use a guard and its negation, so exactly one of them accepts the event
    // whatever their order. An empty list is never stored: the row taken for it has no action, and
    // an older list stays in the machine.
    template <class Guard>
    using Not_ = boost::msm::front::euml::Not_<Guard>;
    // Gives the rows a fixed set of five columns, with none where a row has no action or no guard.
    // A row runs in this order: guard, exit of the source, action, entry of the target.
    // OnIllActiveDevice can thus still print the serial number from the current list before
    // EnumDevices looks for keys again.
    template <class Source, class Trigger, class Target, class Action, class Guard>
    using Row = boost::msm::front::Row<Source, Trigger, Target, Action, Guard>;

    using EnumDevices = EnumDevices_<Provider>;
    using EmptyDeviceList = EmptyDeviceList_<Interactor>;
    using DeviceSelection = DeviceSelection_<Interactor>;
    using ActiveDevice = ActiveDevice_<Provider>;
    using PinEnterForCredEnum = PinEnterForCredEnum_<Interactor>;
    using GetCredentials = GetCredentials_<Provider>;
    using WrongPinCredEnum = WrongPinCredEnum_<Interactor>;
    using AuthFail = AuthFail_<Interactor>;
    using EmptyCredentialList = EmptyCredentialList_<Interactor>;
    using CredentialSelection = CredentialSelection_<Interactor>;
    using CredentialFullInformation = CredentialFullInformation_<Interactor>;
    using PinEnterForCredDelete = PinEnterForCredDelete_<Interactor>;
    using DeleteCredential = DeleteCredential_<Provider>;
    using WrongPinCredDelete = WrongPinCredDelete_<Interactor>;
    using DeleteCredentialReport = DeleteCredentialReport_<Interactor>;

    using DevicesFound = Event::FinishedDeviceEnumeration_<Device>;
    using CredentialsFound = Event::SuccessfulCredEnumeration_<Credential>;

    // clang-format off
    struct transition_table : boost::mpl::vector<
        //  Source                     Event                            Target                      Action                          Guard
        Row<EnumDevices,               DevicesFound,                    EmptyDeviceList,            none,                           DeviceListEmpty>,
        Row<EnumDevices,               DevicesFound,                    DeviceSelection,            SetDeviceList,                  Not_<DeviceListEmpty>>,
        Row<EnumDevices,               Event::UnknownError,             Finish,                     PrintErrorMessage<Interactor>,  none>,
        Row<EmptyDeviceList,           Event::Exit,                     Finish,                     none,                           none>,
        Row<EmptyDeviceList,           Event::Back,                     EnumDevices,                none,                           none>,
        Row<DeviceSelection,           Event::Back,                     EnumDevices,                none,                           none>,
        Row<DeviceSelection,           Event::ItemSelected,             ActiveDevice,               SetActiveDevice,                none>,
        Row<DeviceSelection,           Event::Exit,                     Finish,                     none,                           none>,
        Row<ActiveDevice,              Event::Back,                     EnumDevices,                none,                           none>,
        Row<ActiveDevice,              Event::DeviceCheckFailed,        EnumDevices,                OnIllActiveDevice<Interactor>,  none>,
        Row<ActiveDevice,              Event::DeviceChecked,            PinEnterForCredEnum,        OnWellActiveDevice<Interactor>, none>,
        Row<PinEnterForCredEnum,       Event::PinEntered,               GetCredentials,             none,                           none>,
        Row<GetCredentials,            CredentialsFound,                EmptyCredentialList,        none,                           CredentialListEmpty>,
        Row<GetCredentials,            CredentialsFound,                CredentialSelection,        SetCredList,                    Not_<CredentialListEmpty>>,
        Row<GetCredentials,            Event::WrongPinEntered,          WrongPinCredEnum,           none,                           none>,
        Row<GetCredentials,            Event::AuthentificationFailed,   AuthFail,                   none,                           none>,
        Row<WrongPinCredEnum,          Event::TriedAgain,               PinEnterForCredEnum,        none,                           none>,
        Row<WrongPinCredEnum,          Event::Back,                     EnumDevices,                none,                           none>,
        Row<WrongPinCredEnum,          Event::Exit,                     Finish,                     none,                           none>,
        Row<AuthFail,                  Event::Back,                     EnumDevices,                none,                           none>,
        Row<AuthFail,                  Event::Exit,                     Finish,                     none,                           none>,
        Row<EmptyCredentialList,       Event::Back,                     EnumDevices,                none,                           none>,
        Row<EmptyCredentialList,       Event::Exit,                     Finish,                     none,                           none>,
        Row<CredentialSelection,       Event::Back,                     EnumDevices,                none,                           none>,
        Row<CredentialSelection,       Event::ShowFullId,               CredentialFullInformation,  none,                           none>,
        Row<CredentialSelection,       Event::ItemSelected,             PinEnterForCredDelete,      SetActiveCred,                  none>,
        Row<CredentialSelection,       Event::Exit,                     Finish,                     none,                           none>,
        Row<CredentialFullInformation, Event::Back,                     EnumDevices,                none,                           none>,
        Row<CredentialFullInformation, Event::ItemSelected,             PinEnterForCredDelete,      SetActiveCred,                  none>,
        Row<CredentialFullInformation, Event::Exit,                     Finish,                     none,                           none>,
        Row<PinEnterForCredDelete,     Event::PinEntered,               DeleteCredential,           none,                           none>,
        Row<DeleteCredential,          Event::SuccessfulCredDeletion,   DeleteCredentialReport,     none,                           none>,
        Row<DeleteCredential,          Event::WrongPinEntered,          WrongPinCredDelete,         none,                           none>,
        Row<DeleteCredential,          Event::AuthentificationFailed,   AuthFail,                   none,                           none>,
        Row<WrongPinCredDelete,        Event::TriedAgain,               PinEnterForCredDelete,      none,                           none>,
        Row<WrongPinCredDelete,        Event::Back,                     EnumDevices,                none,                           none>,
        Row<WrongPinCredDelete,        Event::Exit,                     Finish,                     none,                           none>,
        Row<DeleteCredentialReport,    Event::CredentialDeleted,        ActiveDevice,               none,                           none>,
        Row<DeleteCredentialReport,    Event::Back,                     EnumDevices,                none,                           none>,
        Row<DeleteCredentialReport,    Event::Exit,                     Finish,                     none,                           none>
    > {};
    // clang-format on
};

// Application_ only describes the dialogue; the back-end class derives from it and adds start(),
// stop(), process_event() and the event queue. Because of that inheritance, actions and states
// reach the shared data directly as members of the machine, as in machine.deviceList.
template <class Interactor, class Provider>
using Application = boost::msm::back::state_machine<Application_<Interactor, Provider>>;
