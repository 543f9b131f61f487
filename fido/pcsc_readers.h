#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <fido.h>

namespace Fido {

// Adds to a device list the maker's tokens behind PC/SC readers, which this
// program reaches through its own card transport (Debian builds libfido2
// without a PC/SC backend): every reader among the first 8 of the service's
// list whose card's answer-to-reset is the maker's, as "pcsc://slotN" with N
// its position in the list, the manufacturer "PC/SC" and the reader's name as
// the product. Nothing is sent to any card: opening the entry selects the
// FIDO applet. Entries go after the `count` already listed, never beyond
// `size`; `count` grows by the number added. No service or no reader adds
// nothing.
void appendPcscReaders(fido_dev_info_t* list, std::size_t size, std::size_t& count);

// A handle for the token in the reader `readerName`, now at `path`, as if the
// enumeration had listed it there.
std::shared_ptr<fido_dev> makeTokenHandle(const std::string& path, const std::string& readerName);

} // namespace Fido
