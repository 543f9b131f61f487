/*
 * Turns PC/SC readers into libfido2 device entries and handles. Listing judges each card by its
 * answer-to-reset alone and records its slot; making a handle builds a temporary entry whose path
 * also names the reader. Both attach the same I/O and transport functions, through which libfido2
 * later reaches the token.
 */
#include "fido/pcsc_readers.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "common/debug_print.h"
#include "fido/exception.h"
#include "fido/library_objects.h"
#include "fido/pcsc_transport.h"
#include "vendor/atr_parser.h"
#include "vendor/pcsc_slot_path.h"
#include "vendor/smart_card.h"

namespace Fido {

namespace {

// libfido2's own backend looks no further.
constexpr std::size_t maxReaders = 8;
constexpr char tokenManufacturer[] = "PC/SC";

// Another maker's card (a bank card, an identity card) is never sent
// anything: its answer-to-reset, which the service reports without asking
// the card, tells the maker's tokens apart.
bool holdsMakersToken(const PcscReaderCard& reader)
{
    if (reader.atr.empty())
        return false;
    try {
        if (isPlovrinAtr(reader.atr.data(), reader.atr.size()))
            return true;
        traceLine(reader.readerName, ": holds another maker's card");
    } catch (const std::runtime_error& error) {
        // Caught here so that one malformed card does not end the listing of the remaining
        // readers.
        traceFailure(reader.readerName, ": its card's answer-to-reset is malformed (", error.what(), ")");
    }
    return false;
}

} // namespace

void appendPcscReaders(fido_dev_info_t* list, std::size_t size, std::size_t& count)
{
    const std::vector<PcscReaderCard> readers = listPcscReaderCards();
    // `slot` also counts the readers passed over: with `count` 1 and tokens in slots 0 and 2,
    // entries 1 and 2 get the paths of slots 0 and 2.
    for (std::size_t slot = 0; slot < readers.size() && slot < maxReaders && count < size; ++slot) {
        if (!holdsMakersToken(readers[slot]))
            continue;
        // When setting an entry fails, `count` stays, and the next token takes the same place.
        if (fido_dev_info_set(list, count, pathOfSlot(slot).c_str(), tokenManufacturer,
                              readers[slot].readerName.c_str(), &pcscIo, &pcscTransport) == FIDO_OK)
            ++count;
    }
}

std::shared_ptr<fido_dev> makeTokenHandle(const std::string& path, const std::string& readerName)
{
    const DeviceInfoList entry = makeDeviceInfoList(1);
    // The reader's name must be in the path: openToken compares it with the reader now at the slot
    // and refuses a path without one.
    if (entry == nullptr ||
        fido_dev_info_set(entry.get(), 0, tokenOpenPath(path, readerName).c_str(), tokenManufacturer,
                          readerName.c_str(), &pcscIo, &pcscTransport) != FIDO_OK)
        throw Exception("fido_dev_info_set", "unable to allocate memory");
    std::shared_ptr<fido_dev> handle(fido_dev_new_with_info(fido_dev_info_ptr(entry.get(), 0)), FreeDeviceHandle());
    if (handle == nullptr)
        throw Exception("fido_dev_new_with_info", "unable to allocate memory");
    return handle;
}

} // namespace Fido
