#pragma once

#include <ostream>
#include <string_view>
#include <utility>

#include "app/events.h"
#include "common/secure_string.h"
#include "ui/device_pin_helper.h"
#include "ui/interaction.h"

// A screen that asks for the key's PIN: the prompt, then the PIN read without
// echo, which goes on to the key in Event::PinEntered. Whether it is the right
// PIN is for the key to judge; a text that no key could hold as a PIN is not
// sent, and the prompt asks again.
//
// `Interactor` provides the console: output() and readPin(prompt).
template <class Machine, class Interactor>
class PinEnterInteraction : public Interaction<Machine> {
public:
    using Interaction<Machine>::Interaction;

    void startInteraction() override
    {
        this->printMessage();
        getEvent();
    }

protected:
    // The prompt, a literal: the reader shows it again after a stop.
    virtual std::string_view promptText() const = 0;

    void printMessage() const override { Interactor::output() << promptText() << std::flush; }

    void getEvent() override
    {
        for (;;) {
            SecureString pin = Interactor::readPin(promptText());
            // The terminal did not echo the user's Enter.
            Interactor::output() << "\n" << std::flush;
            // The reader returns an empty PIN only when the input has ended.
            // Sent to the key, it would cost a PIN attempt the user never
            // made; with no event fired instead, the dialogue ends here.
            if (pin.empty())
                return;
            if (fitsPinRules(pin)) {
                // Moved, so that the PIN lives on only in the event.
                this->machine.process_event(Event::PinEntered{std::move(pin)});
                return;
            }
            Interactor::output() << pinRulesText << std::flush;
            this->printMessage();
        }
    }

    static constexpr char pinRulesText[] =
        "A PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.\n\n";
};
