#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/cmd.h"
#include "ui/cmd_parser.h"
#include "ui/is_number.h"
#include "ui/match_cmd_parser.h"

// The commands of one screen: numbered entries (selections) and lettered
// commands, each list in the order added, which is both the order shown and
// the order tried.
template <class Machine>
class CmdProcessor {
public:
    explicit CmdProcessor(Machine& machine)
        : machine(machine)
    {
    }

    template <class FiredEvent>
    void addCmd(const Cmd<FiredEvent>& cmd)
    {
        commands.push_back(
            std::make_unique<MatchCmdParser<Machine, FiredEvent>>(machine, FiredEvent{}, cmd.commandText, cmd.description));
    }

    // A numbered entry: `commandText` is its number in decimal.
    template <class FiredEvent>
    void addSelectionCmd(FiredEvent event, std::string commandText, std::string description)
    {
        selections.push_back(std::make_unique<MatchCmdParser<Machine, FiredEvent>>(
            machine, std::move(event), std::move(commandText), std::move(description)));
    }

    // The help text: one line per entry, a blank line after the entries (when
    // there are any), one "Enter: " line per command, then two blank lines.
    std::string getAvailableCommandsString() const
    {
        std::string help;
        for (const auto& selection : selections)
            help += describe(*selection) + "\n";
        if (!selections.empty())
            help += "\n";
        for (const auto& command : commands)
            help += "Enter: " + describe(*command) + "\n";
        return help + "\n\n";
    }

    // Offers a number to the entries and anything else to the commands, in
    // order; returns true when one of them matched and fired its event.
    bool triggerEvent(const std::string& input) const
    {
        for (const auto& parser : isNumber(input) ? selections : commands) {
            if (parser->triggerEvent(input))
                return true;
        }
        return false;
    }

private:
    using Parsers = std::vector<std::unique_ptr<CmdParser<Machine>>>;

    static std::string describe(const CmdParser<Machine>& parser)
    {
        const std::string& description = parser.getDescription();
        return description.empty() ? parser.getExpectedInput() : parser.getExpectedInput() + " " + description;
    }

    Machine& machine;
    // Declared in this order so that the entries go first when the processor goes.
    Parsers commands;
    Parsers selections;
};
