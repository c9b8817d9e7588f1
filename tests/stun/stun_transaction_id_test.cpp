// The transaction id counter is process-wide; this program builds the first
// messages of its process.
#include "StunBindingMessage.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/time.h>
#include <vector>

TEST(StunTransactionId, ByteZeroCountsFromOneAndWraps)
{
    std::vector<uint8_t> firstBytes;
    for (int i = 0; i < 257; ++i) {
        CStunBindingRequestMessage request;
        firstBytes.push_back(request.GetHeader().GetTransactionId()[0]);
    }
    EXPECT_EQ(firstBytes[0], 0x01);
    EXPECT_EQ(firstBytes[1], 0x02);
    EXPECT_EQ(firstBytes[254], 0xFF);
    EXPECT_EQ(firstBytes[255], 0x00);
    EXPECT_EQ(firstBytes[256], 0x01);
}

TEST(StunTransactionId, FixedAtConstruction)
{
    CStunBindingRequestMessage request;
    const std::vector<uint8_t> id(request.GetHeader().GetTransactionId(), request.GetHeader().GetTransactionId() + 16);
    std::unique_ptr<uint8_t[]> first(request.Encode());
    std::unique_ptr<uint8_t[]> second(request.Encode());
    EXPECT_EQ(std::vector<uint8_t>(first.get() + 4, first.get() + 20), id);
    EXPECT_EQ(std::vector<uint8_t>(second.get() + 4, second.get() + 20), id);
}

// Bytes 1 to 15 come from the system's random source: ids built within the
// same millisecond, which is all that a generator seeded from the clock has
// to go on, differ in them.
TEST(StunTransactionId, IdsOfOneMillisecondDiffer)
{
    const auto millisecond = [] {
        timeval now{};
        gettimeofday(&now, nullptr);
        return now.tv_sec * 1000 + now.tv_usec / 1000;
    };
    int pairs = 0;
    for (int attempt = 0; attempt < 1000 && pairs < 20; ++attempt) {
        const long before = millisecond();
        CStunBindingRequestMessage first;
        CStunBindingRequestMessage second;
        if (millisecond() != before)
            continue;
        ++pairs;
        const uint8_t* a = first.GetHeader().GetTransactionId();
        const uint8_t* b = second.GetHeader().GetTransactionId();
        EXPECT_NE(std::vector<uint8_t>(a + 1, a + 16), std::vector<uint8_t>(b + 1, b + 16));
        EXPECT_EQ(static_cast<uint8_t>(b[0] - a[0]), 1) << "byte 0 still counts";
    }
    EXPECT_EQ(pairs, 20);
}
