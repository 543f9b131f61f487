#include "fido/pcsc_readers.h"

#include <cstring>
#include <string>
#include <vector>

#include "fido/ctap_card_link.h"
#include "fido/pcsc_card.h"
#include "fido/pcsc_transport.h"

namespace Fido {

namespace {

// libfido2's own backend looks no further.
constexpr std::size_t maxReaders = 8;

std::string slotPath(std::size_t slot)
{
    return "pcsc://slot" + std::to_string(slot);
}

bool isListed(const fido_dev_info_t* list, std::size_t count, const std::string& path)
{
    for (std::size_t i = 0; i < count; ++i) {
        const char* const listedPath = fido_dev_info_path(fido_dev_info_ptr(list, i));
        if (listedPath != nullptr && path == listedPath)
            return true;
    }
    return false;
}

bool answersFidoSelection(const char* readerName)
{
    // Held, so that no other client's command comes between the selection and
    // a GET RESPONSE for its answer.
    const std::unique_ptr<PcscCard> card = PcscCard::connect(readerName);
    if (card == nullptr || !card->hold())
        return false;
    const FidoApplet applet = selectFidoApplet(*card);
    card->release();
    return applet != FidoApplet::Absent;
}

} // namespace

void appendPcscReaders(fido_dev_info_t* list, std::size_t size, std::size_t& count)
{
    if (count >= size)
        return;
    const std::vector<char> readers = listPcscReaders();
    if (readers.empty())
        return;
    std::size_t slot = 0;
    for (const char* name = readers.data(); *name != '\0' && slot < maxReaders && count < size;
         name += std::strlen(name) + 1, ++slot) {
        const std::string path = slotPath(slot);
        if (isListed(list, count, path) || !answersFidoSelection(name))
            continue;
        if (fido_dev_info_set(list, count, path.c_str(), "PC/SC", name, &pcscIo, &pcscTransport) == FIDO_OK)
            ++count;
    }
}

} // namespace Fido
