#pragma once

// Fills `length` bytes at `buffer` from the calling thread's Mersenne Twister
// engine. Not a cryptographic source: it only has to leave released PIN memory
// without the PIN in it.
void getRandomBytes(unsigned char* buffer, unsigned long length);
