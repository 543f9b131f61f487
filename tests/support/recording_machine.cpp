/*
 * Answers device queries from the fields a test sets on FakeDevice, and turns events into text so
 * that they can be compared as strings. RecordingMachine::fired picks the describeEvent overload
 * by each event's type; those that carry data build their text with withText.
 */
#include "recording_machine.h"

#include <stdexcept>

Fido::Device::Status FakeDevice::getStatus() const
{
    ++statusQueries;
    if (queryLog != nullptr)
        queryLog->push_back("getStatus(" + std::to_string(info.serial) + ")");
    // Answers with status, not listedStatus, so a test can give the two different values.
    return status;
}

int FakeDevice::retryCount() const
{
    // Tests whether a value is present, not what it is: 0 attempts left is returned as 0, and only
    // an empty optional throws.
    if (!attemptsLeft)
        throw std::runtime_error("The key is gone.");
    return *attemptsLeft;
}

namespace {

std::string withText(const char* name, std::string_view text)
{
    return std::string(name) + "(" + std::string(text) + ")";
}

} // namespace

std::string describeEvent(const Event::Exit&) { return "Exit"; }
std::string describeEvent(const Event::Back&) { return "Back"; }
std::string describeEvent(const Event::ItemSelected& event)
{
    return withText("ItemSelected", std::to_string(event.index));
}
std::string describeEvent(const Event::ShowFullId&) { return "ShowFullId"; }
std::string describeEvent(const Event::TriedAgain&) { return "TriedAgain"; }
std::string describeEvent(const Event::CredentialDeleted&) { return "CredentialDeleted"; }
std::string describeEvent(const Event::PinEntered& event) { return withText("PinEntered", event.pin); }
std::string describeEvent(const Event::UnknownError& event) { return withText("UnknownError", event.message); }
std::string describeEvent(const Event::DeviceChecked&) { return "DeviceChecked"; }
std::string describeEvent(const Event::DeviceCheckFailed& event)
{
    // The status appears as its integer value, so expected texts must hold the number, not the
    // enumerator's name.
    return withText("DeviceCheckFailed", std::to_string(static_cast<int>(event.status)));
}
std::string describeEvent(const Event::WrongPinEntered&) { return "WrongPinEntered"; }
std::string describeEvent(const Event::AuthentificationFailed& event)
{
    return withText("AuthentificationFailed", event.message);
}
std::string describeEvent(const Event::SuccessfulCredDeletion&) { return "SuccessfulCredDeletion"; }
