#pragma once

#include <optional>
#include <vector>

#include <PCSC/winscard.h>

// What every client of the PC/SC service here does alike: read the reader list
// and pick the protocol control block of a connection.

// The readers' names in the service's order, each ended by a zero byte, the
// list by an empty name, as SCardListReaders writes them; empty when the list
// cannot be read or holds no reader.
std::vector<char> listReaderNames(SCARDCONTEXT context);

// The protocol control block for a card connected with `activeProtocol`;
// nothing for a protocol other than T=0 and T=1.
std::optional<SCARD_IO_REQUEST> protocolControlFor(DWORD activeProtocol) noexcept;
