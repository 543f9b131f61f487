/*
 * Converts between slot paths, reader indexes and reader names, with one prefix shared by the
 * building and the parsing of paths.
 */
#include "vendor/pcsc_slot_path.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::string_view slotPathPrefix = "pcsc://slot";

} // namespace

int slotIndexOfPath(std::string_view path)
{
    // For a path shorter than the prefix, substr returns what there is, which compares unequal.
    if (path.substr(0, slotPathPrefix.size()) != slotPathPrefix)
        throw std::runtime_error("bad path");
    // After the prefix, "12" gives 12 and "-1" gives -1, for which readerNameAtSlot() returns the
    // empty name.
    return std::stoi(std::string(path.substr(slotPathPrefix.size())));
}

std::string pathOfSlot(std::size_t slot)
{
    return std::string(slotPathPrefix) + std::to_string(slot);
}

std::string readerNameAtSlot(const std::vector<std::string>& readers, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= readers.size())
        return {};
    return readers[static_cast<std::size_t>(index)];
}

std::optional<std::size_t> slotOfReader(const std::vector<std::string>& readers, std::string_view name)
{
    const auto found = std::find(readers.begin(), readers.end(), name);
    if (found == readers.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - readers.begin());
}
