#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "recording_machine.h"
#include "test_console.h"

// One run of one screen: what the machine holds, what the user types, and
// exactly what the screen prints and fires.
struct ScreenCase {
    std::string name;
    std::function<void(RecordingMachine<>&)> showScreen; // builds the screen on the machine and runs it
    RecordingMachine<> machine;
    std::string typed;
    std::string printed;
    std::vector<std::string> fired;
};

void PrintTo(const ScreenCase& screenCase, std::ostream* out);

std::string screenCaseName(const ::testing::TestParamInfo<ScreenCase>& info);

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {};

// What every command screen prints at its prompt: the prompt alone (an empty
// line, or a line it ignores), the prompt ended by a line that chose a command,
// and the prompt followed by the answer to an unknown command.
inline const std::string prompt = "Enter: ";
inline const std::string matched = "Enter: \n";
inline const std::string wrongCommand = "Enter: A wrong command entered.\n\n";

// Runs the screen `Screen` (one of TestInteractor's) on the machine; `extra`
// are the arguments a screen takes after the machine.
template <template <class> class Screen, class... Extra>
std::function<void(RecordingMachine<>&)> showScreen(Extra... extra)
{
    return [extra...](RecordingMachine<>& machine) {
        Screen<RecordingMachine<>> screen(machine, extra...);
        screen.startInteraction();
    };
}
