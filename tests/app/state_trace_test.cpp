#include <string_view>

#include <gtest/gtest.h>

#include "app/finish.h"
#include "app/traced_state.h"

namespace {

struct A {
    static constexpr char name[] = "A";
};

// The whole array is the message and its one terminating NUL: nothing cut, nothing left over.
template <class Message>
std::string_view wholeMessage(const Message& message)
{
    EXPECT_EQ(message.back(), '\0');
    return std::string_view(message.data(), message.size() - 1);
}

TEST(StateTrace, EntryAndExitMessagesAreMadeFromTheName)
{
    EXPECT_EQ(wholeMessage(StateTrace<Finish>::entry), " --> Finish");
    EXPECT_EQ(wholeMessage(StateTrace<Finish>::exit), " <-- Finish");
    EXPECT_EQ(wholeMessage(StateTrace<A>::entry), " --> A");
    EXPECT_EQ(Finish{}.getClassName(), "Finish");
}

} // namespace
