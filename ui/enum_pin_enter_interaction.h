#pragma once

#include <string_view>

#include "ui/pin_enter_interaction.h"

// Asks for the PIN that opens the key's credential list.
template <class Machine, class Interactor>
class EnumPinEnterInteraction final : public PinEnterInteraction<Machine, Interactor> {
public:
    using PinEnterInteraction<Machine, Interactor>::PinEnterInteraction;

private:
    std::string_view promptText() const override { return "Enter device pin: "; }
};
