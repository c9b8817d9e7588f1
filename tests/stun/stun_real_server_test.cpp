// The client against Debian's RFC 3489 server on loopback, which is not
// behind a NAT.
#include "CapturedLog.h"
#include "RealStunServer.h"
#include "StunClientHelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(StunRealServer, LoopbackIsOpenInternet)
{
    RealStunServer stund;
    ASSERT_TRUE(stund.IsAnswering());
    CapturedLog log;
    CStunClientHelper client("127.0.0.1:3478");
    sockaddr_in mapped{};
    ASSERT_TRUE(client.GetMappedAddress(&mapped));
    EXPECT_EQ(mapped.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(client.DetectNatType(), NatType::OpenInternet) << log.Text();
    EXPECT_TRUE(log.Has("\nPerforming test two\n"));
}
