#pragma once

#include <cstdint>
#include <string>

class CStunByteReader;

// The 20-byte message header, all integers big-endian on the wire:
//   0  2   message type
//   2  2   message length: bytes of attributes after the header
//   4  16  transaction id, opaque, kept in wire order
class CStunMessageHeader
{
public:
    static constexpr uint16_t kSize = 20;
    static constexpr int kTransactionIdSize = 16;

    // That type, length 0 and a fresh transaction id.
    explicit CStunMessageHeader(uint16_t messageType);
    // The datagram must hold kSize bytes.
    explicit CStunMessageHeader(const CStunByteReader& datagram);

    // Counts a process-wide counter up, whose low 8 bits are byte 0 of the
    // id, and fills bytes 1 to 15 from the system's random source (getrandom),
    // so that an id cannot be guessed. Also reseeds the standard library's
    // generator with the current millisecond, as the port draws expect.
    void GenerateTransactionId();
    void Encode(uint8_t* out) const;
    uint16_t GetSize() const;
    uint16_t GetMessageType() const;
    uint16_t GetMessageLength() const;
    void SetMessageLength(uint16_t messageLength);
    const uint8_t* GetTransactionId() const;
    std::string ToString() const;

private:
    uint16_t messageLength;
    uint8_t transactionId[kTransactionIdSize];
    uint16_t messageType;
};
