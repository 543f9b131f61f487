#pragma once

#include <string>
#include <utility>

// One command of a screen: it knows its label and fires its event into the
// machine when the typed input selects it.
template <class Machine>
class CmdParser {
public:
    CmdParser(Machine& machine, std::string description)
        : machine(machine)
        , description(std::move(description))
    {
    }

    // The label shown for the command, e.g. "[U]" or "[3]".
    virtual std::string getExpectedInput() const = 0;

    virtual ~CmdParser() = default;

    // Fires the command's event and returns true when `input` selects the
    // command; returns false and fires nothing otherwise.
    virtual bool triggerEvent(const std::string& input) const = 0;

    // The help text shown after the label; may be empty.
    const std::string& getDescription() const { return description; }

    CmdParser(const CmdParser&) = delete;
    CmdParser& operator=(const CmdParser&) = delete;

protected:
    Machine& machine;

private:
    std::string description;
};
