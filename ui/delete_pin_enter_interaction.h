#pragma once

#include <ostream>

#include "ui/pin_enter_interaction.h"

// Asks for the PIN once more to confirm the deletion of the chosen credential.
template <class Machine, class Interactor>
class DeletePinEnterInteraction final : public PinEnterInteraction<Machine, Interactor> {
public:
    using PinEnterInteraction<Machine, Interactor>::PinEnterInteraction;

private:
    void printMessage() const override
    {
        Interactor::output() << "Enter device PIN to confirm credential deletion: " << std::flush;
    }
};
