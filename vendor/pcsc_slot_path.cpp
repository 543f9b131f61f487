#include "vendor/pcsc_slot_path.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr std::string_view slotPathPrefix = "pcsc://slot";

} // namespace

int slotIndexOfPath(std::string_view path)
{
    if (path.substr(0, slotPathPrefix.size()) != slotPathPrefix)
        throw std::runtime_error("bad path");
    return std::stoi(std::string(path.substr(slotPathPrefix.size())));
}

const char* readerNameAtSlot(const std::vector<char>& readerList, int index) noexcept
{
    if (index < 0)
        return "";
    const char* const end = readerList.data() + readerList.size();
    const char* name = readerList.data();
    for (int step = 0; step < index && name < end && *name != '\0'; ++step)
        name += ::strnlen(name, static_cast<std::size_t>(end - name)) + 1;
    // A list that lacks its closing zero bytes ends here as well.
    if (name >= end || std::memchr(name, '\0', static_cast<std::size_t>(end - name)) == nullptr)
        return "";
    return name;
}
