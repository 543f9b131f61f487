#pragma once

#include <ostream>
#include <string>

#include "app/events.h"
#include "ui/cmd.h"
#include "ui/cmd_processor.h"
#include "ui/command_line.h"
#include "ui/interaction.h"
#include "ui/is_number.h"

// A screen that takes a typed command. Each screen registers its numbered
// entries and commands, prints its header and the help text once, then reads
// lines at the "Enter: " prompt until one selects a command.
//
// `Interactor` provides the console: input(), output().
template <class Machine, class Interactor>
class CmdEnterInteraction : public Interaction<Machine> {
public:
    explicit CmdEnterInteraction(Machine& machine)
        : Interaction<Machine>(machine)
        , processor(machine)
    {
    }

    void startInteraction() override
    {
        setCommands();
        this->printMessage();
        getEvent();
    }

protected:
    // Registers the screen's entries and commands with `processor`.
    virtual void setCommands() = 0;

    // What a number that selects no entry prints: nothing, unless the screen
    // lists entries.
    virtual void printInvalidNumberEntered() const {}

    void getEvent() override
    {
        std::ostream& output = Interactor::output();
        for (;;) {
            output << "Enter: " << std::flush;
            const CommandLine line = readCommandLine(Interactor::input());
            switch (line.kind) {
            case CommandLine::Kind::EndOfInput:
                // No command can come any more: end the dialogue as "E" does,
                // leaving the shell's prompt on a line of its own.
                output << "\n" << std::flush;
                this->machine.process_event(Event::Exit{});
                return;
            case CommandLine::Kind::TooLong:
                output << "A wrong command entered.\n" << std::flush;
                continue;
            case CommandLine::Kind::Text:
                break;
            }
            if (line.text.empty())
                continue;
            if (processor.triggerEvent(line.text)) {
                output << "\n" << std::flush;
                return;
            }
            if (isNumber(line.text))
                printInvalidNumberEntered();
            else
                output << "A wrong command entered.\n\n" << std::flush;
        }
    }

    // The whole screen: `header` (ending in a blank line), then the help text.
    void printScreen(const std::string& header) const
    {
        std::ostream& output = Interactor::output();
        output << header << std::flush;
        output << processor.getAvailableCommandsString() << std::flush;
    }

    CmdProcessor<Machine> processor;

    const Cmd<Event::ShowFullId> showFullIdCmd{"F", "to display full credential ID values"};
    const Cmd<Event::Back> updateListCmd{"U", "to update PlovrinMFA list"};
    const Cmd<Event::Back> backCmd{"B", "to get back to PlovrinMFA list"};
    const Cmd<Event::Exit> exitCmd{"E", "to exit"};
};
