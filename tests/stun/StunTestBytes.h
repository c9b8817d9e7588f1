#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Builders for STUN datagrams as a server would send them.
using Bytes = std::vector<uint8_t>;

Bytes Tlv(uint16_t type, const Bytes& value);
Bytes AddressTlv(uint16_t type, const char* address, uint16_t port, uint8_t family = 1);
Bytes ErrorCodeTlv(int code, const std::string& reason);
// A 20-byte header with the given id (16 bytes) followed by the attributes;
// the message length is that of the attributes.
Bytes Message(uint16_t type, const uint8_t* transactionId, std::initializer_list<Bytes> attributes);
