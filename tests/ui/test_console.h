#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "ui/stream_interactor.h"

// The console the screens under test use: what the user types comes from a
// string, what the screens print goes to another.
extern std::istream testInput;
extern std::ostream testOutput;

using TestInteractor = StreamInteractor<&testInput, &testOutput>;

// Starts afresh: the user will type `typed`, nothing has been printed.
void resetConsole(const std::string& typed);

std::string printedText();

// What the screens left unread.
std::string unreadInput();
