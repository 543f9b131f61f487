#include "bus_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {
constexpr const char* busVariable = "VHID_DIR";
}

BusDirectory::BusDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vhid-bus.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    setVariable();
}

BusDirectory::~BusDirectory()
{
    unsetVariable();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void BusDirectory::unsetVariable() const
{
    ::unsetenv(busVariable);
}

void BusDirectory::setVariable() const
{
    ::setenv(busVariable, path_.c_str(), 1);
}
