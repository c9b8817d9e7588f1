/*
 * Reads and writes fields at byte offsets, with Holds deciding in both classes whether a field
 * fits. A null buffer is given size 0, so the same test rejects every field of one byte or more.
 */
#include "StunBytes.h"

#include <cstring>

CStunByteReader::CStunByteReader(const uint8_t* data, size_t size) : data(data), size(data ? size : 0)
{
}

size_t CStunByteReader::GetSize() const
{
    return size;
}

bool CStunByteReader::Holds(size_t offset, size_t count) const
{
    // Subtracting avoids the wrap that offset + count could have. With size 8, offset 6 and count
    // 4, only 2 bytes remain and the result is false; the first test keeps the subtraction from
    // going below zero.
    return offset <= size && count <= size - offset;
}

CStunByteReader CStunByteReader::Slice(size_t offset, size_t count) const
{
    return Holds(offset, count) ? CStunByteReader(data + offset, count) : CStunByteReader(nullptr, 0);
}

uint8_t CStunByteReader::ReadU8(size_t offset) const
{
    return Holds(offset, 1) ? data[offset] : 0;
}

uint16_t CStunByteReader::ReadU16(size_t offset) const
{
    if (!Holds(offset, 2))
        return 0;
    // Bytes 0x0D 0x96 give 0x0D96, which is 3478.
    return static_cast<uint16_t>(data[offset] << 8 | data[offset + 1]);
}

uint32_t CStunByteReader::ReadU32(size_t offset) const
{
    if (!Holds(offset, 4))
        return 0;
    // Widened before shifting, as a byte of 0x80 or more shifted by 24 would overflow a signed
    // int.
    return static_cast<uint32_t>(data[offset]) << 24 | static_cast<uint32_t>(data[offset + 1]) << 16 |
           static_cast<uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

uint32_t CStunByteReader::ReadNetworkU32(size_t offset) const
{
    uint32_t value = 0;
    // memcpy keeps the byte order and works at unaligned offsets.
    if (Holds(offset, 4))
        std::memcpy(&value, data + offset, 4);
    return value;
}

const uint8_t* CStunByteReader::Pointer(size_t offset, size_t count) const
{
    return Holds(offset, count) ? data + offset : nullptr;
}

char* StunCopyText(const void* bytes, size_t count)
{
    char* copy = new char[count + 1];
    if (bytes)
        std::memcpy(copy, bytes, count);
    else
        std::memset(copy, 0, count);
    copy[count] = '\0';
    return copy;
}

CStunByteWriter::CStunByteWriter(uint8_t* out, size_t size) : out(out), size(out ? size : 0)
{
}

bool CStunByteWriter::Holds(size_t offset, size_t count) const
{
    return offset <= size && count <= size - offset;
}

void CStunByteWriter::WriteU8(size_t offset, uint8_t value)
{
    if (Holds(offset, 1))
        out[offset] = value;
}

void CStunByteWriter::WriteU16(size_t offset, uint16_t value)
{
    if (!Holds(offset, 2))
        return;
    out[offset] = static_cast<uint8_t>(value >> 8);
    out[offset + 1] = static_cast<uint8_t>(value);
}

void CStunByteWriter::WriteU32(size_t offset, uint32_t value)
{
    if (!Holds(offset, 4))
        return;
    out[offset] = static_cast<uint8_t>(value >> 24);
    out[offset + 1] = static_cast<uint8_t>(value >> 16);
    out[offset + 2] = static_cast<uint8_t>(value >> 8);
    out[offset + 3] = static_cast<uint8_t>(value);
}

void CStunByteWriter::WriteNetworkU32(size_t offset, uint32_t value)
{
    // value already lies in memory in wire order, so its bytes are copied without shifting.
    WriteBytes(offset, &value, 4);
}

void CStunByteWriter::WriteBytes(size_t offset, const void* bytes, size_t count)
{
    // Holds accepts a count of 0 even on a null buffer, so the first test keeps memcpy from null
    // pointers.
    if (count > 0 && Holds(offset, count))
        std::memcpy(out + offset, bytes, count);
}
