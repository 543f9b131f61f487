#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "pseudo_terminal.h"
#include "ui/descriptor_line_chunks.h"
#include "written_input.h"

namespace {

using namespace std::chrono_literals;

std::string readChunk(DescriptorLineChunks& lines, std::size_t capacity)
{
    std::string chunk(capacity, '\0');
    chunk.resize(lines.readLineChunk(chunk.data(), chunk.size()));
    return chunk;
}

class DescriptorLineChunksTest : public ::testing::TestWithParam<InputKind> {};

// Whole lines come in one read each, and what follows the first line is left
// on the descriptor for the next reader.
TEST_P(DescriptorLineChunksTest, ReadsALineInOneChunkAndLeavesTheLinesAfterIt)
{
    const WrittenInput input(GetParam(), "4711\nF\nE\n");
    DescriptorLineChunks lines(input.descriptor());

    EXPECT_EQ(readChunk(lines, 1024), "4711\n");
    EXPECT_EQ(input.rest(), "F\nE\n");
}

// A line longer than the chunk comes in chunks as large as asked for.
TEST_P(DescriptorLineChunksTest, ALineLongerThanTheChunkComesInFullChunks)
{
    const WrittenInput input(GetParam(), "abcdefghij\nk\n");
    DescriptorLineChunks lines(input.descriptor());

    EXPECT_EQ(readChunk(lines, 4), "abcd");
    EXPECT_EQ(readChunk(lines, 4), "efgh");
    EXPECT_EQ(readChunk(lines, 4), "ij\n");
    EXPECT_EQ(input.rest(), "k\n");
}

TEST_P(DescriptorLineChunksTest, ALastLineWithoutALineBreakThenTheEnd)
{
    const WrittenInput input(GetParam(), "4711\nlast");
    DescriptorLineChunks lines(input.descriptor());

    EXPECT_EQ(readChunk(lines, 1024), "4711\n");
    EXPECT_EQ(readChunk(lines, 1024), "last");
    EXPECT_EQ(readChunk(lines, 1024), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DescriptorLineChunksTest,
                         ::testing::Values(InputKind::Pipe, InputKind::StreamSocket, InputKind::File,
                                           InputKind::Terminal),
                         ::testing::PrintToStringParamName());

// A line of megabytes takes a read per chunk, not per byte, and still leaves
// the next line.
class LongLineTest : public ::testing::TestWithParam<InputKind> {};

TEST_P(LongLineTest, TakesAReadPerChunkAndLeavesTheNextLine)
{
    constexpr std::size_t lineLength = 4 << 20;
    const WrittenInput input(GetParam(), std::string(lineLength, 'x') + "\nnext\n");
    DescriptorLineChunks lines(input.descriptor());

    std::size_t read = 0;
    std::size_t chunks = 0;
    std::string chunk;
    do {
        chunk = readChunk(lines, DescriptorLineChunks::largestLook);
        ASSERT_FALSE(chunk.empty());
        read += chunk.size();
        ++chunks;
    } while (chunk.back() != '\n');

    EXPECT_EQ(read, lineLength + 1);
    // At least a page per read: a pipe hands on what its writer wrote a page at a time.
    EXPECT_LE(chunks, lineLength / 4096 + 1);
    EXPECT_EQ(input.rest(), "next\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, LongLineTest,
                         ::testing::Values(InputKind::Pipe, InputKind::StreamSocket, InputKind::File),
                         ::testing::PrintToStringParamName());

// A terminal that is not in canonical mode hands out whatever has been typed,
// past the end of a line: it is read a byte at a time.
TEST(DescriptorLineChunksTerminalTest, ATerminalNotInCanonicalModeIsReadAByteAtATime)
{
    PseudoTerminal terminal;
    termios attributes{};
    ASSERT_EQ(tcgetattr(terminal.terminal(), &attributes), 0);
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    ASSERT_EQ(tcsetattr(terminal.terminal(), TCSANOW, &attributes), 0);
    terminal.type("ab\ncd\n");
    DescriptorLineChunks lines(terminal.terminal());

    EXPECT_EQ(readChunk(lines, 1024), "a");
    EXPECT_EQ(readChunk(lines, 1024), "b");
    EXPECT_EQ(readChunk(lines, 1024), "\n");
    char rest[16];
    EXPECT_EQ(read(terminal.terminal(), rest, sizeof(rest)), 3);
}

// Standard input left in non-blocking mode is waited for, not taken as ended.
TEST(DescriptorLineChunksWaitTest, ANonBlockingPipeIsWaitedFor)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    std::thread writer([writeEnd = ends[1]] {
        std::this_thread::sleep_for(50ms);
        writeAll(writeEnd, "4711\nnext\n");
        close(writeEnd);
    });
    {
        DescriptorLineChunks lines(ends[0]);
        EXPECT_EQ(readChunk(lines, 1024), "4711\n");
        EXPECT_EQ(readChunk(lines, 1024), "next\n");
        EXPECT_EQ(readChunk(lines, 1024), "");
    }
    writer.join();
    close(ends[0]);
}

} // namespace
