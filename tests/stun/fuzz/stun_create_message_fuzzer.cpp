// libFuzzer target: any datagram of up to 2400 bytes (the receive buffer)
// through the parser, the dump and a re-encoding.
#include "StunMessage.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>

namespace {

// Swallows the parser's log lines.
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullBuffer nullBuffer;
    std::clog.rdbuf(&nullBuffer);
    CStunMessage* message = CStunMessage::CreateMessage(data, size);
    if (message) {
        message->ToString();
        delete[] message->Encode();
        delete message;
    }
    return 0;
}
