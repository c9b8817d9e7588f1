// The transaction id counter is process-wide; this program builds the first
// messages of its process.
#include "StunBindingMessage.h"

#include <gtest/gtest.h>
#include <memory>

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
