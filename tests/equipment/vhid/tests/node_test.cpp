// A node's descriptor as the hooks present it: a hidraw character device.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "open_variants.h"
#include "unique_fd.h"
#include "virtual_bus_test.h"

namespace {

using namespace std::chrono_literals;

using NodeTest = VirtualBusTest;

// The hooks report this major number in st_rdev, and the node's index as the minor: plug(3) gives
// 511:3.
constexpr unsigned nodeMajor = 511;

// A failed open gives a UniqueFd that tests false, with errno left for the caller to read. An open
// one is closed when the handle goes out of scope.
UniqueFd openNode(const std::string& path, int flags = O_RDWR)
{
    return UniqueFd(::open(path.c_str(), flags));
}

// The stream is a temporary that dies at the end of its statement, so the content is flushed and
// the file closed before a caller opens the path.
std::string writeRegularFile(const std::string& dir, const std::string& content)
{
    const std::string path = dir + "/regular-file";
    std::ofstream(path) << content;
    return path;
}

TEST_F(NodeTest, EveryOpenVariantGivesCharacterDeviceWithItsFlags)
{
    ScriptedHidKey& key = plug(3);
    std::size_t opened = 0;

    for (const OpenVariant& variant : openVariants) {
        // Four variants with three sets of flags make 12 opens. Each is expected to reach the key
        // as a connection of its own, which the count after the loops checks.
        for (const int flags : {O_RDWR, O_RDWR | O_CLOEXEC, O_RDWR | O_NONBLOCK}) {
            SCOPED_TRACE(testing::Message() << variant.name << " flags " << std::hex << flags);
            const UniqueFd fd(variant.open(key.nodePath().c_str(), flags));
            ASSERT_TRUE(fd) << std::strerror(errno);
            ++opened;

            struct stat st {};
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(major(st.st_rdev), nodeMajor);
            EXPECT_EQ(minor(st.st_rdev), 3u);
            // fstat64 is an entry point of its own and has to tell the same story as fstat.
            struct stat64 st64 {};
            ASSERT_EQ(::fstat64(fd.get(), &st64), 0);
            EXPECT_TRUE(S_ISCHR(st64.st_mode));
            EXPECT_EQ(st64.st_rdev, st.st_rdev);

            // Close-on-exec belongs to the descriptor (F_GETFD), non-blocking to the open file
            // (F_GETFL). Both sides are reduced to a bool because FD_CLOEXEC and O_CLOEXEC are
            // different bits.
            EXPECT_EQ((::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0, (flags & O_CLOEXEC) != 0);
            EXPECT_EQ((::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0, (flags & O_NONBLOCK) != 0);
        }
    }
    EXPECT_TRUE(key.waitForConnections(opened, 2s));
}

TEST_F(NodeTest, ANodeWhosePermissionsLeaveTheUserOutCannotBeOpened)
{
    HidKeyIdentity identity = testKey;
    identity.accessDenied = true;
    ScriptedHidKey& key = plug(4, identity);

    for (const OpenVariant& variant : openVariants) {
        SCOPED_TRACE(variant.name);
        // Cleared in every round, so that the EACCES of the previous variant cannot pass for this
        // one's.
        errno = 0;
        const UniqueFd fd(variant.open(key.nodePath().c_str(), O_RDWR));
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, EACCES);
    }
    // The refusal has to come before anything connects: the key must not notice the attempts.
    EXPECT_EQ(key.connectionCount(), 0u);
}

TEST_F(NodeTest, IoctlAnswersHidrawRequestsAndPassesOthersToTheSocket)
{
    const ScriptedHidKey& key = plug(0);
    const UniqueFd fd = openNode(key.nodePath());
    ASSERT_TRUE(fd);

    int size = 0;
    ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size), 0);
    EXPECT_EQ(size, 34);

    hidraw_report_descriptor descriptor{};
    // The caller states how many bytes it wants before HIDIOCGRDESC, which is why the size is
    // asked for first.
    descriptor.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(::ioctl(fd.get(), HIDIOCGRDESC, &descriptor), 0);
    // The descriptor opens with a two-byte usage page, low byte first (D0 F1 is 0xF1D0), followed
    // by usage 1. hidapi's enumeration reports the same pair.
    const std::array<std::uint8_t, 5> fidoUsage{0x06, 0xD0, 0xF1, 0x09, 0x01};
    EXPECT_TRUE(std::equal(fidoUsage.begin(), fidoUsage.end(), descriptor.value));

    // hidraw accepts sizes below HID_MAX_DESCRIPTOR_SIZE only, so the maximum itself is the first
    // value to be refused.
    descriptor.size = HID_MAX_DESCRIPTOR_SIZE;
    errno = 0;
    EXPECT_EQ(::ioctl(fd.get(), HIDIOCGRDESC, &descriptor), -1);
    EXPECT_EQ(errno, EINVAL);

    // A genuine hidraw request that the hooks do not answer. It reaches the socket, which does not
    // know it either and says ENOTTY.
    hidraw_devinfo info{};
    errno = 0;
    EXPECT_EQ(::ioctl(fd.get(), HIDIOCGRAWINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);

    // FIONREAD is the socket's own: the 64 bytes of the answer are waiting.
    const Bytes output(65, 0x00);
    ASSERT_EQ(::write(fd.get(), output.data(), output.size()), 65);
    pollfd readable{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 2000), 1);
    int pending = 0;
    ASSERT_EQ(::ioctl(fd.get(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 64);
}

TEST_F(NodeTest, UnpluggedKeyFailsWritesWithoutSigpipeAndReadsWithEio)
{
    ScriptedHidKey& key = plug(0);
    const UniqueFd fd = openNode(key.nodePath());
    ASSERT_TRUE(fd);
    key.unplug();

    // A blocked SIGPIPE stays pending where it would have killed the process.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous), 0);
    const Bytes output(65, 0x00);
    errno = 0;
    const ssize_t written = ::write(fd.get(), output.data(), output.size());
    // Saved at once, since the signal calls that follow may change errno.
    const int writeError = errno;
    sigset_t pending;
    sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised) {
        // The zero timeout takes the pending signal without waiting. It has to be consumed before
        // the old mask returns, or SIGPIPE would be delivered at that moment and end the test
        // program.
        const timespec now{0, 0};
        sigtimedwait(&sigpipe, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_EQ(written, -1);
    // A plain socket would say EPIPE here; a hidraw node whose device is gone says ENODEV.
    EXPECT_EQ(writeError, ENODEV);
    EXPECT_FALSE(raised);

    std::array<std::uint8_t, 64> input{};
    // The error has to last. A socket whose peer has closed reads as end of file, so a hook that
    // translated only the first read would return 0 on the second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        errno = 0;
        EXPECT_EQ(::read(fd.get(), input.data(), input.size()), -1);
        EXPECT_EQ(errno, EIO);
    }
}

// The number of a closed node is soon another file's: it must not stay ours.
TEST_F(NodeTest, ClosedDescriptorNumberIsNoLongerANode)
{
    const ScriptedHidKey& key = plug(0);
    const std::string regular = writeRegularFile(bus_.path(), "plain");
    int number = -1;
    {
        const UniqueFd node = openNode(key.nodePath());
        ASSERT_TRUE(node);
        number = node.get();
        // The key's accept must not be the one to take the number next.
        ASSERT_TRUE(key.waitForConnections(1, 2s));
    }

    // POSIX hands out the lowest free number, so this open gets the one the node has just given
    // up. If it did not, the checks below would prove nothing, hence the ASSERT.
    const UniqueFd file(::open(regular.c_str(), O_RDONLY));
    ASSERT_EQ(file.get(), number) << "the lowest free number was not reused";

    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    int size = 0;
    errno = 0;
    // A node would answer this with its descriptor size. ENOTTY shows that the request went to the
    // regular file.
    EXPECT_EQ(::ioctl(file.get(), HIDIOCGRDESCSIZE, &size), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::array<char, 16> content{};
    EXPECT_EQ(::read(file.get(), content.data(), content.size()), 5);
}

TEST_F(NodeTest, ConcurrentThreadsKeepNodesAndFilesApart)
{
    const ScriptedHidKey& key = plug(0);
    const std::string regular = writeRegularFile(bus_.path(), "plain");
    constexpr int threadCount = 4;
    constexpr int rounds = 100;
    // The threads only count their mistakes. The one assertion comes after the joins, in the
    // test's own thread.
    std::atomic<int> mistakes{0};

    // Both descriptors close at the end of each round, so over 4 x 100 rounds the same numbers
    // keep passing between threads, now as a node, now as a file. A mark left behind or removed
    // too late would show as the wrong file type.
    const auto work = [&] {
        for (int round = 0; round < rounds; ++round) {
            const UniqueFd node = openNode(key.nodePath());
            const UniqueFd file(::open(regular.c_str(), O_RDONLY));
            struct stat nodeStat {};
            struct stat fileStat {};
            if (!node || !file || ::fstat(node.get(), &nodeStat) != 0 ||
                ::fstat(file.get(), &fileStat) != 0 || !S_ISCHR(nodeStat.st_mode) ||
                !S_ISREG(fileStat.st_mode))
                ++mistakes;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(mistakes.load(), 0);
}

} // namespace
