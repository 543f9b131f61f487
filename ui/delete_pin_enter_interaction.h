#pragma once

#include <string_view>

#include "ui/pin_enter_interaction.h"

// Asks for the PIN once more to confirm the deletion of the chosen credential.
template <class Machine, class Interactor>
class DeletePinEnterInteraction final : public PinEnterInteraction<Machine, Interactor> {
public:
    using PinEnterInteraction<Machine, Interactor>::PinEnterInteraction;

private:
    std::string_view promptText() const override { return "Enter device PIN to confirm credential deletion: "; }
};
