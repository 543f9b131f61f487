#include "vendor/pcsc_service.h"

std::vector<char> listReaderNames(SCARDCONTEXT context)
{
    DWORD length = 0;
    if (SCardListReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0)
        return {};
    std::vector<char> names(length, '\0');
    if (SCardListReaders(context, nullptr, names.data(), &length) != SCARD_S_SUCCESS)
        return {};
    // Readers may have gone between the two calls. Whatever the service
    // wrote, the list ends with an empty name.
    names.resize(length);
    names.push_back('\0');
    names.push_back('\0');
    return names;
}

std::optional<SCARD_IO_REQUEST> protocolControlFor(DWORD activeProtocol) noexcept
{
    switch (activeProtocol) {
    case SCARD_PROTOCOL_T0:
        return *SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1:
        return *SCARD_PCI_T1;
    default:
        return std::nullopt;
    }
}
