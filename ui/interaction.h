#pragma once

// A console screen. It lives for one entry of its screen state: it prints the
// screen, reads the user's input, fires exactly one event into the machine
// (which handles it once the entry has returned) and is destroyed.
template <class Machine>
class Interaction {
public:
    explicit Interaction(Machine& machine)
        : machine(machine)
    {
    }

    virtual ~Interaction() = default;

    virtual void startInteraction() = 0;

    Interaction(const Interaction&) = delete;
    Interaction& operator=(const Interaction&) = delete;

protected:
    virtual void printMessage() const = 0;
    virtual void getEvent() = 0;

    Machine& machine;
};
