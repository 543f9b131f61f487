/*
 * Runs each ScreenCase with its typed input, then compares the printed text and the fired commands
 * with the expected ones.
 */
#include "screen_test.h"

void PrintTo(const ScreenCase& screenCase, std::ostream* out) { *out << screenCase.name; }

std::string screenCaseName(const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name; }

TEST_P(ScreenTest, PrintsItsTextsAndFiresTheCommandTyped)
{
    const ScreenCase& screenCase = GetParam();
    // A copy, because the parameter is const and showScreen needs a modifiable machine.
    RecordingMachine<> machine = screenCase.machine;
    resetConsole(screenCase.typed);

    screenCase.showScreen(machine);

    EXPECT_EQ(printedText(), screenCase.printed);
    EXPECT_EQ(machine.fired(), screenCase.fired);
}
