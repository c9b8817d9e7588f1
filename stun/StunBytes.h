#pragma once

#include <cstddef>
#include <cstdint>

// Bounded access to the bytes of a STUN datagram. Every read checks that the
// field lies wholly within the bytes the reader covers; a field outside
// reads as 0 (or a null pointer), so nothing beyond them is ever touched.
// Integers are big-endian on the wire and returned in host byte order.
class CStunByteReader
{
public:
    CStunByteReader(const uint8_t* data, size_t size);

    size_t GetSize() const;
    bool Holds(size_t offset, size_t count) const;
    // The bytes [offset, offset + count); an empty reader when they are not
    // all held.
    CStunByteReader Slice(size_t offset, size_t count) const;

    uint8_t ReadU8(size_t offset) const;
    uint16_t ReadU16(size_t offset) const;
    uint32_t ReadU32(size_t offset) const;
    // Four bytes kept in wire (network) order, as an IPv4 address is held.
    uint32_t ReadNetworkU32(size_t offset) const;
    const uint8_t* Pointer(size_t offset, size_t count) const;

private:
    const uint8_t* data;
    size_t size;
};

// A new array of count bytes and a terminator: the bytes copied, or zeros
// when bytes is null. The caller releases it with delete[].
char* StunCopyText(const void* bytes, size_t count);

// Bounded writes into an encoded message: a field that does not lie wholly
// within the covered bytes is not written. Integers are written big-endian.
class CStunByteWriter
{
public:
    CStunByteWriter(uint8_t* out, size_t size);

    void WriteU8(size_t offset, uint8_t value);
    void WriteU16(size_t offset, uint16_t value);
    void WriteU32(size_t offset, uint32_t value);
    // Four bytes already in network order.
    void WriteNetworkU32(size_t offset, uint32_t value);
    void WriteBytes(size_t offset, const void* bytes, size_t count);

private:
    bool Holds(size_t offset, size_t count) const;

    uint8_t* out;
    size_t size;
};
