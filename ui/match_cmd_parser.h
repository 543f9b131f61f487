#pragma once

#include <string>
#include <utility>

#include "ui/cmd_parser.h"
#include "ui/command_text.h"

// A command selected by its text (see inputMatchesCommand); it fires a fixed
// event, which for a numbered entry carries the entry's index.
template <class Machine, class FiredEvent>
class MatchCmdParser final : public CmdParser<Machine> {
public:
    MatchCmdParser(Machine& machine, FiredEvent event, std::string commandText, std::string description)
        : CmdParser<Machine>(machine, std::move(description))
        , commandText(std::move(commandText))
        , event(std::move(event))
    {
    }

    std::string getExpectedInput() const override { return commandLabel(commandText); }

    bool triggerEvent(const std::string& input) const override
    {
        if (!inputMatchesCommand(input, commandText))
            return false;
        this->machine.process_event(event);
        return true;
    }

private:
    std::string commandText;
    FiredEvent event;
};
