#pragma once

// Switch the echo of the terminal open on `terminal` off or on, leaving its
// other settings as they are. On a descriptor that is not a terminal they do
// nothing, and failures are not reported: the input is then read as it comes.
void switchEchoOff(int terminal) noexcept;
void switchEchoOn(int terminal) noexcept;
