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
// PIN is for the key to judge; a line that no key could hold as a PIN, or
// that a key would take only in part, is not sent, and the prompt asks again.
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
            PinEntry entry = Interactor::readPin(promptText());
            // The terminal did not echo the user's Enter.
            Interactor::output() << "\n" << std::flush;
            switch (entry.kind) {
            case PinEntry::Kind::EndOfInput:
                // Sent to the key, an empty PIN would cost a PIN attempt the
                // user never made; with no event fired instead, the dialogue
                // ends here.
                return;
            case PinEntry::Kind::Pin:
                // Moved, so that the PIN lives on only in the event.
                this->machine.process_event(Event::PinEntered{std::move(entry.pin)});
                return;
            case PinEntry::Kind::WrongLength:
                Interactor::output() << pinRulesText << std::flush;
                break;
            case PinEntry::Kind::ZeroByte:
                // libfido2 takes the PIN as a C string: it would send the
                // bytes before the zero, a PIN the user did not type.
                Interactor::output() << zeroByteText << std::flush;
                break;
            }
            this->printMessage();
        }
    }

    static constexpr char pinRulesText[] =
        "A PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.\n\n";
    static constexpr char zeroByteText[] = "A PIN cannot hold a zero byte (Ctrl-@). Nothing was sent to the key.\n\n";
};
