/*
 * Implements the fake key's answers and turns recorded events into text, so that tests can compare
 * what a screen fired as plain strings.
 */
#include "fake_machine.h"

#include <stdexcept>
#include <string_view>

namespace {

// Joins several lambdas into one overload set, from which std::visit picks by event type.
template <class... Describers>
struct Describe : Describers... {
    using Describers::operator()...;
};
template <class... Describers>
Describe(Describers...) -> Describe<Describers...>;

} // namespace

Fido::Device::Status FakeDevice::getStatus() const
{
    ++statusQueries;
    return status;
}

int FakeDevice::retryCount() const
{
    if (!attemptsLeft)
        throw std::runtime_error("The key is gone.");
    return *attemptsLeft;
}

std::vector<std::string> describeFired(const FakeMachine& machine)
{
    // An event type added to FiredEvent without a lambda here fails to compile. The explicit
    // return types are needed because std::visit wants the same type from every alternative, not
    // const char* from some.
    const Describe describe{
        [](const Event::Exit&) -> std::string { return "Exit"; },
        [](const Event::Back&) -> std::string { return "Back"; },
        [](const Event::ItemSelected& e) { return "ItemSelected(" + std::to_string(e.index) + ")"; },
        [](const Event::ShowFullId&) -> std::string { return "ShowFullId"; },
        [](const Event::TriedAgain&) -> std::string { return "TriedAgain"; },
        [](const Event::CredentialDeleted&) -> std::string { return "CredentialDeleted"; },
        [](const Event::PinEntered& e) { return "PinEntered(" + std::string(std::string_view(e.pin)) + ")"; },
    };
    std::vector<std::string> described;
    for (const FiredEvent& event : machine.fired)
        described.push_back(std::visit(describe, event));
    return described;
}
