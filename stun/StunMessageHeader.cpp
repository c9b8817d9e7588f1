/*
 * Holds, reads and writes the fixed header and makes transaction ids. A header built from a type
 * draws a fresh id, while one built from a datagram takes over the id it received. The length
 * stays 0 in a new header until SetMessageLength is called, which has to happen before Encode.
 */
#include "StunMessageHeader.h"

#include "StunBytes.h"
#include "StunLog.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <sys/time.h>

static uint32_t transactionCounter = 0;

CStunMessageHeader::CStunMessageHeader(uint16_t messageType) : messageLength(0), transactionId{}, messageType(messageType)
{
    GenerateTransactionId();
}

// The length is what the sender claims and is not compared with the datagram here; ParseAttributes
// checks each TLV against the received bytes.
CStunMessageHeader::CStunMessageHeader(const CStunByteReader& datagram)
    : messageLength(datagram.ReadU16(2)), transactionId{}, messageType(datagram.ReadU16(0))
{
    for (int i = 0; i < kTransactionIdSize; ++i)
        transactionId[i] = datagram.ReadU8(4 + i);
}

// Fills the bytes from the system's random source, reading on after an
// interruption or a short read; false when the source fails.
static bool FillFromSystemRandom(uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes count as failure too, since retrying on them could loop forever.
        if (got <= 0)
            return false;
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

void CStunMessageHeader::GenerateTransactionId()
{
    ++transactionCounter;
    // The port draws of CStunClientHelper::GetRandomPort follow this reseed.
    timeval now{};
    gettimeofday(&now, nullptr);
    // The seed is the millisecond within the second, 0 to 999: 123456 microseconds give 123.
    srand(static_cast<unsigned>(now.tv_usec / 1000));
    if (!FillFromSystemRandom(transactionId + 1, kTransactionIdSize - 1)) {
        StunLogLine("The system's random source failed: this transaction id is drawn from rand () and can be guessed");
        for (uint8_t& byte : transactionId)
            byte = static_cast<uint8_t>(rand());
    }
    // Comes last because the fallback above overwrites all 16 bytes, this one included. The cast
    // keeps the low 8 bits, so count 257 gives 1.
    transactionId[0] = static_cast<uint8_t>(transactionCounter);
}

void CStunMessageHeader::Encode(uint8_t* out) const
{
    CStunByteWriter writer(out, kSize);
    writer.WriteU16(0, messageType);
    writer.WriteU16(2, messageLength);
    writer.WriteBytes(4, transactionId, kTransactionIdSize);
}

uint16_t CStunMessageHeader::GetSize() const
{
    return kSize;
}

uint16_t CStunMessageHeader::GetMessageType() const
{
    return messageType;
}

uint16_t CStunMessageHeader::GetMessageLength() const
{
    return messageLength;
}

void CStunMessageHeader::SetMessageLength(uint16_t messageLength)
{
    this->messageLength = messageLength;
}

const uint8_t* CStunMessageHeader::GetTransactionId() const
{
    return transactionId;
}

std::string CStunMessageHeader::ToString() const
{
    std::string text = "STUN header: Message Type = " + StunHex(messageType) +
                       ", Message Length = " + std::to_string(messageLength) + ", Transaction ID = 0x";
    for (uint8_t byte : transactionId)
        text += StunHexDigits(byte);
    return text;
}
