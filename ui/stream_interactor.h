#pragma once

#include <iostream>
#include <istream>
#include <ostream>
#include <string_view>

#include <unistd.h>

#include "ui/credential_list_interaction.h"
#include "ui/delete_credential_report_interaction.h"
#include "ui/delete_pin_enter_interaction.h"
#include "ui/device_pin_helper.h"
#include "ui/device_selection_interaction.h"
#include "ui/empty_cred_list_interaction.h"
#include "ui/empty_device_list_interaction.h"
#include "ui/enum_pin_enter_interaction.h"
#include "ui/pin_failed_interaction.h"
#include "ui/retry_interaction.h"

// The console of the dialogue: every screen reads from *In and writes to *Out,
// and the PIN is read from *In while the terminal on standard input does not
// echo. The program uses StreamInteractor<&std::cin, &std::cout>. The state
// machine builds its screens as Interactor::XInteraction<Machine>.
template <std::istream* In, std::ostream* Out>
struct StreamInteractor {
    static std::istream& input() { return *In; }
    static std::ostream& output() { return *Out; }
    // The prompt is shown again after a stop, and its line ended by a signal
    // that ends the program, when the console writes to standard output.
    static PinEntry readPin(std::string_view prompt)
    {
        const int promptDescriptor = Out == &std::cout ? STDOUT_FILENO : -1;
        return DevicePinHelper::getDevicePinFromUserInput(*In, STDIN_FILENO, {promptDescriptor, prompt});
    }

    template <class Machine>
    using EmptyDeviceListInteraction = ::EmptyDeviceListInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using DeviceSelectionInteraction = ::DeviceSelectionInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using EmptyCredListInteraction = ::EmptyCredListInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using CredentialSelectionInteraction = ::CredentialSelectionInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using CredentialFullInformationInteraction = ::CredentialFullInformationInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using DeleteCredentialReportInteraction = ::DeleteCredentialReportInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using RetryInteraction = ::RetryInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using PinFailedInteraction = ::PinFailedInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using EnumPinEnterInteraction = ::EnumPinEnterInteraction<Machine, StreamInteractor>;
    template <class Machine>
    using DeletePinEnterInteraction = ::DeletePinEnterInteraction<Machine, StreamInteractor>;
};
