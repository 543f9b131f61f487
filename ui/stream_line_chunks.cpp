/*
 * Copies one line's bytes from a stream buffer, leaving the next line unread.
 */
#include "ui/stream_line_chunks.h"

std::size_t StreamLineChunks::readLineChunk(char* chunk, std::size_t capacity)
{
    using Traits = std::streambuf::traits_type;
    std::size_t count = 0;
    while (count < capacity) {
        const auto next = input_.sbumpc();
        // Compared before conversion, so a 0xFF byte isn't taken for eof.
        if (Traits::eq_int_type(next, Traits::eof()))
            break;
        chunk[count++] = Traits::to_char_type(next);
        if (chunk[count - 1] == '\n')
            break;
    }
    return count;
}
