// Without VHID_DIR the library is invisible: every call is libc's or
// libudev's own. The variable is read at each call.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "device_lists.h"
#include "open_variants.h"
#include "unique_fd.h"
#include "virtual_bus_test.h"

namespace {

using namespace std::chrono_literals;

using InvisibilityTest = VirtualBusTest;

bool lists(const std::vector<std::string>& paths, const std::string& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST_F(InvisibilityTest, RegularFileIsUntouched)
{
    const std::string path = bus_.path() + "/regular-file";
    std::ofstream(path) << "plain content";
    bus_.unsetVariable();

    for (const OpenVariant& variant : openVariants) {
        SCOPED_TRACE(variant.name);
        const UniqueFd fd(variant.open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << std::strerror(errno);

        struct stat hooked {};
        struct stat kernel {};
        ASSERT_EQ(::fstat(fd.get(), &hooked), 0);
        ASSERT_EQ(::syscall(SYS_fstat, fd.get(), &kernel), 0);
        EXPECT_EQ(0, std::memcmp(&hooked, &kernel, sizeof(hooked)));

        std::array<char, 32> content{};
        ASSERT_EQ(::read(fd.get(), content.data(), content.size()), 13);
        EXPECT_STREQ(content.data(), "plain content");
    }
}

TEST_F(InvisibilityTest, BusComesAndGoesWithTheVariable)
{
    const ScriptedHidKey& key = plug(0);
    bus_.unsetVariable();

    // The node is a plain socket file now: the kernel refuses to open it.
    errno = 0;
    EXPECT_EQ(::open(key.nodePath().c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_FALSE(lists(pathsOf(listWithHidapi()), key.nodePath()));
    EXPECT_FALSE(lists(pathsOf(listWithFido2()), key.nodePath()));

    bus_.setVariable();
    const UniqueFd fd(::open(key.nodePath().c_str(), O_RDWR));
    ASSERT_TRUE(fd) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(lists(pathsOf(listWithFido2()), key.nodePath()));

    // Ours and libfido2's connections; none from the time without the bus.
    ASSERT_TRUE(key.waitForConnections(2, 2s));
    EXPECT_EQ(key.connectionCount(), 2u);

    // Even an open node is a plain socket again while the variable is unset.
    bus_.unsetVariable();
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

} // namespace
