// Message and attribute codec: wire layouts, parse rules, text dumps and the
// handling of datagrams that do not hold what their lengths promise.
#include "CapturedLog.h"
#include "StunAddressAttribute.h"
#include "StunBindingMessage.h"
#include "StunBytes.h"
#include "StunChangeRequestAttribute.h"
#include "StunErrorCodeAttribute.h"
#include "StunErrorResponseMessage.h"
#include "StunLog.h"
#include "StunTestBytes.h"
#include "StunTextAttribute.h"
#include "StunUnknownAttributes.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Checks the codec in both directions. Messages and attributes built through their classes are
// encoded and compared with expected bytes; datagrams put together by hand go through
// CStunMessage::CreateMessage and are judged by their dump, validity, held attributes, getters and
// log lines. Parse and the two Encoded helpers take over the raw pointers and turn results into
// byte vectors, so the test bodies mostly compare values. Parsed messages carry this fixed
// transaction id, while requests built by the client class bring their own. Most tests are tables
// whose row name is put into the failure trace.
const uint8_t kId[16] = {0x07, 0x00, 0xab, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
// The id as the dump writes it: each byte in hex without a leading zero, so 0x07 gives "7", 0x00
// gives "0" and 0xab gives "ab". The text is therefore shorter than 32 digits, and a change to
// padded bytes would break the header comparisons.
const char kIdText[] = "70ab3456789abcdeff";

// CreateMessage hands back an object that the caller must delete, so it is wrapped at once. The
// result is null for a datagram it refuses; tests that go on to use the message assert on it
// first.
std::unique_ptr<CStunMessage> Parse(const Bytes& datagram)
{
    return std::unique_ptr<CStunMessage>(CStunMessage::CreateMessage(datagram.data(), datagram.size()));
}

// Takes the message by non-const reference because encoding changes it: the length in its header
// is filled in on the way. Encode returns a bare array without its size, so the size has to come
// from GetTotalLength, and the array is freed here.
Bytes Encoded(CStunMessage& message)
{
    const uint16_t length = message.GetTotalLength();
    std::unique_ptr<uint8_t[]> bytes(message.Encode());
    return Bytes(bytes.get(), bytes.get() + length);
}

Bytes Encoded(const CStunAttribute& attribute)
{
    // The buffer is four bytes longer than the attribute says it needs. An Encode that writes up
    // to four bytes more than GetSize promises overwrites an 0xee, which the comparison in
    // ValueLayouts then shows.
    Bytes out(attribute.GetSize() + 4, 0xee);  // guard bytes after the TLV
    attribute.Encode(out.data());
    return out;
}

// Builds the first line of a message dump. The length is the one in the header, which counts the
// attributes but not the 20 header bytes.
std::string Header(uint16_t type, int length)
{
    return "STUN header: Message Type = " + StunHex(type) + ", Message Length = " + std::to_string(length) +
           ", Transaction ID = 0x" + kIdText + "\n";
}

}  // namespace

TEST(StunHexForm, LowerCaseWithPrefixAndBareZero)
{
    // Zero is the one value without a prefix, and this shows up in the dumps and log lines further
    // down, such as "Address Family: 0" and "Invalid Attribute: 0".
    EXPECT_EQ(StunHex(0), "0");
    EXPECT_EQ(StunHex(1), "0x1");
    EXPECT_EQ(StunHex(0x20), "0x20");
    EXPECT_EQ(StunHex(0x8022), "0x8022");
    EXPECT_EQ(StunHex(0xABCD), "0xabcd");
    EXPECT_EQ(StunHexDigits(0), "0");
    EXPECT_EQ(StunHexDigits(7), "7");
    EXPECT_EQ(StunHexDigits(0xAB), "ab");
}

// Requests as the client builds them, encoded. Bytes 4..19 are the id.
TEST(StunRequestEncoding, LayoutLengthAndAttributeOrder)
{
    struct Case
    {
        const char* name;
        bool responseAddressFirst;
        bool changeRequest;
        bool responseAddress;
        Bytes header;
        Bytes attributes;
    };
    // RESPONSE-ADDRESS (type 2) before CHANGE-REQUEST (type 3) on the wire.
    const Bytes responseThenChange = {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 0xC0, 0x00,
                                      0x02, 0x01, 0x00, 0x03, 0x00, 0x04, 0,    0,    0,    0x06};
    // The header length counts attributes only: 8 for CHANGE-REQUEST (4 bytes of type and length,
    // 4 of value), and 12 + 8 = 20 = 0x14 with RESPONSE-ADDRESS. Port 40000 is 0x9C40. The last
    // two rows expect the same bytes, so the order of the Add calls must not reach the wire.
    const Case cases[] = {
        {"plain", false, false, false, {0x00, 0x01, 0x00, 0x00}, {}},
        {"change request", false, true, false, {0x00, 0x01, 0x00, 0x08}, {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0x06}},
        {"both, change request added first", false, true, true, {0x00, 0x01, 0x00, 0x14}, responseThenChange},
        {"both, response address added first", true, true, true, {0x00, 0x01, 0x00, 0x14}, responseThenChange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStunBindingRequestMessage request;
        // The address is added either here or after the change request, never twice; this order of
        // calls is all that separates the last two rows.
        if (c.responseAddressFirst && c.responseAddress)
            request.AddResponseAddress(40000, "192.0.2.1");
        if (c.changeRequest)
            request.AddChangeRequest(6);
        if (!c.responseAddressFirst && c.responseAddress)
            request.AddResponseAddress(40000, "192.0.2.1");

        const Bytes wire = Encoded(request);
        // Must stop the test on a mismatch: the iterators below reach 20 bytes into the vector and
        // would run past the end of a shorter one.
        ASSERT_EQ(wire.size(), 20 + c.attributes.size());
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), c.header);
        // The request makes its own id, so the wire is compared with what the header holds rather
        // than with kId.
        EXPECT_EQ(0, std::memcmp(wire.data() + 4, request.GetHeader().GetTransactionId(), 16));
        EXPECT_EQ(Bytes(wire.begin() + 20, wire.end()), c.attributes);
        // Fails if encoding adds to the stored length, or otherwise leaves something behind that
        // the next encoding picks up.
        EXPECT_EQ(Encoded(request), wire) << "a second encoding must give the same bytes";
    }
}

TEST(StunRequestEncoding, DumpShowsTheLengthTheHeaderHolds)
{
    CStunBindingRequestMessage request;
    request.AddChangeRequest(6);
    // Adding an attribute does not touch the length in the header. It stays 0 until the message is
    // encoded.
    EXPECT_NE(request.ToString().find("Message Type = 0x1, Message Length = 0, "), std::string::npos);
    // Called only for its effect on the header; the bytes are dropped.
    Encoded(request);
    const std::string dump = request.ToString();
    EXPECT_NE(dump.find("Message Type = 0x1, Message Length = 8, "), std::string::npos);
    // Cuts off the header line, whose transaction id is not known here, and compares the rest
    // exactly.
    EXPECT_EQ(dump.substr(dump.find('\n') + 1), "Change request attribute: Change Port\n");
}

// A USERNAME near its 65535-byte limit wraps the 16-bit total length below
// the header's 20 bytes; encoding must stay inside the array it allocates
// (a write past it is caught by AddressSanitizer).
TEST(StunRequestEncoding, TotalLengthThatWrapsIsNotWrittenPast)
{
    // With 24 bytes of message and attribute header, the totals are 65536, 65544 and 65555, which
    // wrap to 0, 8 and 19. The last text is the longest whose attribute, 65531 + 4 = 65535 bytes,
    // still has a size that fits in 16 bits.
    for (size_t textLength : {65512u, 65520u, 65531u}) {
        SCOPED_TRACE(textLength);
        CStunBindingRequestMessage request;
        request.AddAttribute(new CStunUsernameAttribute(std::string(textLength, 'u').c_str()));
        const uint16_t length = request.GetTotalLength();
        EXPECT_EQ(length, static_cast<uint16_t>(20 + 4 + textLength));
        std::unique_ptr<uint8_t[]> bytes(request.Encode());
        // An array must come back even for the first length, where the wrapped total is 0.
        EXPECT_TRUE(bytes);
    }
}

TEST(StunAttributeEncoding, ValueLayouts)
{
    // The third and fourth value bytes hold the hundreds and the rest of the error code: 4 and 20
    // make 420. Both byte vectors are the input of a reader and also the expected wire, so these
    // rows check that parsing and encoding again changes nothing.
    const Bytes receivedError = Tlv(0x0009, {0, 0, 4, 20, 'B', 'a', 'd'});
    const Bytes receivedUnknown = Tlv(0x000A, {0x80, 0x20, 0x80, 0x22, 0x00, 0x20});
    struct Case
    {
        const char* name;
        std::unique_ptr<CStunAttribute> attribute;
        Bytes wire;
        std::string text;
    };
    // Address text that cannot be read ends up as 255.255.255.255. "alice" takes 4 + 5 = 9 bytes,
    // since values are not padded to a multiple of four. The password mask has eight stars for a
    // password of two characters, so it does not give away the length.
    Case cases[] = {
        {"response address", std::make_unique<CStunAddressAttribute>(2, 1, 40000, "192.0.2.1"),
         {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 0xC0, 0x00, 0x02, 0x01},
         "Response address attribute: 0x2, Address Family: 0x1, Port: 40000, IP Address: 192.0.2.1"},
        {"unreadable address text", std::make_unique<CStunAddressAttribute>(2, 1, 1, "not an address"),
         {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
         "Response address attribute: 0x2, Address Family: 0x1, Port: 1, IP Address: 255.255.255.255"},
        {"change ip and port", std::make_unique<CStunChangeRequestAttribute>(6),
         {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}, "Change request attribute: Change Port"},
        {"change ip", std::make_unique<CStunChangeRequestAttribute>(4),
         {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04}, "Change request attribute: Change IP"},
        {"username, no padding", std::make_unique<CStunUsernameAttribute>("alice"),
         {0x00, 0x06, 0x00, 0x05, 'a', 'l', 'i', 'c', 'e'}, "Username attribute: Username = alice"},
        {"password, masked", std::make_unique<CStunPasswordAttribute>("pw"), {0x00, 0x07, 0x00, 0x02, 'p', 'w'},
         "Password attribute: Password = ********"},
        {"received error code",
         std::make_unique<CStunErrorCodeAttribute>(CStunByteReader(receivedError.data(), receivedError.size())),
         receivedError, "Error code attribute: Error Code = 420, Reason Phrase = Bad"},
        {"received unknown attributes, odd count without room for the repeat",
         std::make_unique<CStunUnknownAttributes>(CStunByteReader(receivedUnknown.data(), receivedUnknown.size())),
         receivedUnknown, "Unknown attributes: 0x8020, 0x8022, 0x20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GetSize includes the four bytes of type and length, not just the value.
        EXPECT_EQ(c.attribute->GetSize(), c.wire.size());
        Bytes expected = c.wire;
        // The same four guard bytes that Encoded puts behind the attribute; they must come back
        // unchanged.
        expected.insert(expected.end(), 4, 0xee);
        EXPECT_EQ(Encoded(*c.attribute), expected);
        EXPECT_EQ(c.attribute->ToString(), c.text);
    }
}

// Received datagrams: the dump of what the parse kept, its validity and its
// log lines. Each row is one datagram.
TEST(StunParse, DatagramTable)
{
    struct Case
    {
        const char* name;
        Bytes datagram;
        std::string dump;  // after the header line
        bool valid;
        std::string log;
    };
    // Shared by the rows in which this address must be what remains, whatever came before it in
    // the datagram. The newline belongs to the message dump; an attribute's own text has none.
    const std::string mapped = "Mapped address attribute: 0x1, Address Family: 0x1, Port: 3478, IP Address: 192.0.2.10\n";
    // The first row sends types 4, 1, 5 and expects 1, 4, 5, so the dump does not follow the order
    // of arrival. For unknown types the high bit decides: 0x8020 and 0x8001 are logged and
    // skipped, while 0x0020 and 0 make the message invalid. Type 8 is below 0x8000 too, yet it is
    // neither logged nor held against the message.
    const Case cases[] = {
        {"binding response with the three addresses",
         Message(0x0101, kId,
                 {AddressTlv(4, "192.0.2.1", 3478), AddressTlv(1, "192.0.2.10", 3478),
                  AddressTlv(5, "192.0.2.2", 3479)}),
         mapped + "Source address attribute: 0x4, Address Family: 0x1, Port: 3478, IP Address: 192.0.2.1\n"
                  "Changed address attribute: 0x5, Address Family: 0x1, Port: 3479, IP Address: 192.0.2.2\n",
         true, ""},
        {"reflected-from and a family of 2", Message(0x0101, kId, {AddressTlv(11, "10.0.0.1", 1, 2)}),
         "Reflected from address attribute: 0xb, Address Family: 0x2, Port: 1, IP Address: 10.0.0.1\n", true, ""},
        {"second mapped address wins",
         Message(0x0101, kId, {AddressTlv(1, "198.51.100.1", 1), AddressTlv(1, "192.0.2.10", 3478)}), mapped, true,
         ""},
        {"optional unknown type is skipped",
         Message(0x0101, kId, {Tlv(0x8020, {1, 2, 3, 4}), AddressTlv(1, "192.0.2.10", 3478)}), mapped, true,
         "Unknown Attribute: 0x8020\n"},
        {"mandatory unknown type invalidates, parsing goes on",
         Message(0x0101, kId, {Tlv(0x0020, {1, 2, 3, 4}), AddressTlv(1, "192.0.2.10", 3478)}), mapped, false,
         "Invalid Attribute: 0x20, discarding the message.\n"},
        {"type 0 is written bare", Message(0x0101, kId, {Tlv(0x0000, {})}), "", false,
         "Invalid Attribute: 0, discarding the message.\n"},
        {"message integrity is skipped silently",
         Message(0x0101, kId, {Tlv(0x0008, Bytes(20, 0xAB)), AddressTlv(1, "192.0.2.10", 3478)}), mapped, true, ""},
        {"error code with reason", Message(0x0111, kId, {ErrorCodeTlv(420, "Unknown Attribute")}),
         "Error code attribute: Error Code = 420, Reason Phrase = Unknown Attribute\n", true, ""},
        {"unknown attributes of three types", Message(0x0111, kId, {Tlv(0x000A, {0x80, 0x20, 0x80, 0x22, 0, 1})}),
         "Unknown attributes: 0x8020, 0x8022, 0x1\n", true, ""},
        {"empty unknown attributes", Message(0x0111, kId, {Tlv(0x000A, {})}), "Unknown attributes\n", true, ""},
        {"received username and password", Message(0x0102, kId, {Tlv(6, {'b', 'o', 'b'}), Tlv(7, {'s', 'e', 'c'})}),
         "Username attribute: Username = bob\nPassword attribute: Password = ********\n", true, ""},
        // Text from the server stays on its line: control bytes escaped,
        // printable text (UTF-8 included) as it is.
        {"error code whose reason phrase holds CR, LF and ESC",
         Message(0x0111, kId, {ErrorCodeTlv(400, "Bad\r\n\x1b[1m*** NAT type identified as OPEN_INTERNET")}),
         "Error code attribute: Error Code = 400, Reason Phrase = Bad\\r\\n\\x1b[1m*** NAT type identified as "
         "OPEN_INTERNET\n",
         true, ""},
        {"username with control bytes, DEL and UTF-8",
         Message(0x0102, kId, {Tlv(6, {'a', 0, 'b', '\t', 0x7f, 0xc3, 0xa9, '\\', 'n'})}),
         "Username attribute: Username = a\\x00b\\t\\x7f\xc3\xa9\\n\n", true, ""},
        {"odd value length, no padding expected",
         Message(0x0101, kId, {Tlv(0x8001, {1, 2, 3}), AddressTlv(1, "192.0.2.10", 3478)}), mapped, true,
         "Unknown Attribute: 0x8001\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the parse, since the expected lines are written during it.
        CapturedLog log;
        auto message = Parse(c.datagram);
        // A null message would be dereferenced below, so this ends the whole test, including the
        // rows still to come.
        ASSERT_TRUE(message);
        // The datagrams of this table are complete, so the length in the header is the datagram
        // size less 20.
        EXPECT_EQ(message->ToString(), Header(message->GetMessageType(), c.datagram.size() - 20) + c.dump);
        EXPECT_EQ(message->IsValid(), c.valid);
        // Probes the stream's state: had the parse left std::clog in hex after writing an
        // attribute type, 255 would appear as "ff".
        std::clog << 255;
        EXPECT_EQ(log.Text(), c.log + "255") << "numbers after a hex line stay decimal";
    }
}

TEST(StunParse, MessageTypesAndTheirClasses)
{
    const uint16_t known[] = {0x0001, 0x0101, 0x0111, 0x0002, 0x0102, 0x0112};
    for (uint16_t type : known) {
        auto message = Parse(Message(type, kId, {}));
        ASSERT_TRUE(message) << type;
        EXPECT_EQ(message->GetMessageType(), type);
    }
    // The temporary message lives until the end of the statement, so the cast pointer may be
    // tested here but not kept.
    EXPECT_TRUE(dynamic_cast<CStunBindingResponseMessage*>(Parse(Message(0x0101, kId, {})).get()));
    EXPECT_TRUE(dynamic_cast<CStunErrorResponseMessage*>(Parse(Message(0x0111, kId, {})).get()));
    // Both error types, 0x0111 and 0x0112, give the same class.
    EXPECT_TRUE(dynamic_cast<CStunErrorResponseMessage*>(Parse(Message(0x0112, kId, {})).get()));

    // The first datagram has a whole header but a type outside the list above; the others are
    // shorter than the 20-byte header, the last by a single byte. All four are refused with the
    // same line.
    for (const Bytes& datagram : {Message(0x0003, kId, {}), Bytes{}, Bytes{0x01}, Bytes(19, 0)}) {
        CapturedLog log;
        EXPECT_FALSE(Parse(datagram));
        EXPECT_EQ(log.Text(), "\nCStunMessage::CreateMessage (): Unknown message type.\n");
    }
    CapturedLog log;
    // The size alone would be enough for a header, so it is the null pointer that must be noticed
    // before anything is read.
    EXPECT_EQ(CStunMessage::CreateMessage(nullptr, 20), nullptr);
    EXPECT_EQ(log.Count("Unknown message type."), 1);
}

TEST(StunParse, ZeroMessageLengthIgnoresFollowingBytes)
{
    Bytes datagram = Message(0x0101, kId, {AddressTlv(1, "192.0.2.10", 3478)});
    // Bytes 2 and 3 hold the message length. The 12 bytes of the address attribute are still in
    // the datagram, but the header no longer claims them.
    datagram[2] = datagram[3] = 0;
    auto message = Parse(datagram);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->HasAttribute(1));
    EXPECT_EQ(message->ToString(), Header(0x0101, 0));
}

// Datagrams that do not hold what their lengths promise: nothing beyond the
// received bytes is read; a TLV cut short ends the parse and keeps what came
// before; a value shorter than its layout gives no attribute of that type.
// Each datagram is copied to a buffer of exactly its size so that a read
// past its end is caught by AddressSanitizer.
TEST(StunParse, TruncatedDatagrams)
{
    const Bytes mappedTlv = AddressTlv(1, "192.0.2.10", 3478);
    // Drops bytes from the end and leaves the header's message length alone, so the header then
    // promises more than is there.
    auto cut = [](Bytes bytes, size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    // Writes the length high byte first: 400 = 0x0190 becomes 0x01, 0x90.
    auto withLength = [](Bytes bytes, uint16_t length) {
        bytes[2] = static_cast<uint8_t>(length >> 8);
        bytes[3] = static_cast<uint8_t>(length);
        return bytes;
    };
    struct Case
    {
        const char* name;
        Bytes datagram;
        bool mapped;           // MAPPED-ADDRESS kept
        uint16_t missingType;  // a type that must not be held (0: none)
    };
    // A second attribute of 12 bytes less 10 leaves 2, too few for its type and length; less 3 it
    // leaves those and 5 of the 8 value bytes. In the last three rows the attribute is whole but
    // its value too short (4 of 8 bytes, 2 of 4, 3 of 4). Parsing then continues, which the mapped
    // address placed behind it proves.
    const Case cases[] = {
        {"message length beyond the datagram", withLength(Message(0x0101, kId, {mappedTlv}), 400), true, 0},
        {"only two bytes of a second TLV", cut(Message(0x0101, kId, {mappedTlv, Tlv(5, Bytes(8, 1))}), 10), true, 5},
        {"second TLV's value cut", cut(Message(0x0101, kId, {mappedTlv, AddressTlv(5, "1.2.3.4", 5)}), 3), true, 5},
        {"value length runs past the datagram",
         Message(0x0101, kId, {mappedTlv, Bytes{0x00, 0x06, 0xFF, 0xFF, 'x'}}), true, 6},
        {"first TLV cut: nothing kept", cut(Message(0x0101, kId, {mappedTlv}), 1), false, 0},
        {"short address value", Message(0x0101, kId, {Tlv(4, {0, 1, 0x0D, 0x96}), mappedTlv}), true, 4},
        {"short change request", Message(0x0001, kId, {Tlv(3, {0, 6}), mappedTlv}), true, 3},
        {"short error code", Message(0x0111, kId, {Tlv(9, {0, 0, 4}), mappedTlv}), true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shrinking a vector keeps its capacity, so a read past the end of a cut datagram could
        // land in spare memory of the vector and go unnoticed.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.datagram.size()]);
        std::memcpy(exact.get(), c.datagram.data(), c.datagram.size());
        std::unique_ptr<CStunMessage> message(CStunMessage::CreateMessage(exact.get(), c.datagram.size()));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->HasAttribute(1), c.mapped);
        if (c.missingType) {
            EXPECT_FALSE(message->HasAttribute(c.missingType));
        }
        // Being cut short does not make a message invalid; the rows of DatagramTable that end
        // invalid do so because of an unknown mandatory type.
        EXPECT_TRUE(message->IsValid());
    }
}

TEST(StunParse, ShortValueKeepsAnEarlierAttributeOfItsType)
{
    // A complete second attribute of the same type would replace the first, as DatagramTable
    // shows; a short one must neither replace nor remove it.
    auto message = Parse(Message(0x0101, kId, {AddressTlv(1, "192.0.2.10", 3478), Tlv(1, {0, 1})}));
    ASSERT_TRUE(message);
    // The header still counts both attributes: 12 + (4 + 2) = 18.
    EXPECT_EQ(message->ToString(), Header(0x0101, 18) +
                                       "Mapped address attribute: 0x1, Address Family: 0x1, Port: 3478, IP "
                                       "Address: 192.0.2.10\n");
}

TEST(StunParse, UnknownAttributesKeepsTheFirstSixteenTypes)
{
    Bytes value;
    // Gives the types 0x8001 to 0x8012. The sixteenth is 0x8010, so 0x8011 is the first that must
    // be missing.
    for (uint8_t i = 1; i <= 18; ++i) {
        value.push_back(0x80);
        value.push_back(i);
    }
    auto message = Parse(Message(0x0111, kId, {Tlv(0x000A, value)}));
    ASSERT_TRUE(message);
    const std::string text = message->GetAttribute(0x000A)->ToString();
    EXPECT_NE(text.find("0x8001, "), std::string::npos);
    EXPECT_NE(text.find(", 0x8010"), std::string::npos);
    EXPECT_EQ(text.find("0x8011"), std::string::npos);
    // The text ends with the last kept type, with no separator or remark about the dropped ones.
    EXPECT_EQ(text.substr(text.size() - 6), "0x8010");
}

TEST(StunResponseAccessors, AddressesAndErrorCode)
{
    // Holds a mapped and a changed address but no source address, which the failing getter below
    // relies on.
    auto parsed = Parse(Message(0x0101, kId, {AddressTlv(1, "192.0.2.10", 3478), AddressTlv(5, "192.0.2.2", 3479)}));
    auto* response = dynamic_cast<CStunBindingResponseMessage*>(parsed.get());
    ASSERT_TRUE(response);

    sockaddr_in out;
    // A recognisable fill shows which bytes the getter writes: family, port and address change,
    // the rest must not.
    std::memset(&out, 0xA5, sizeof(out));
    ASSERT_TRUE(response->GetMappedAddress(&out));
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_port, htons(3478));
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr("192.0.2.10"));
    EXPECT_EQ(out.sin_zero[0], 0xA5) << "other bytes stay as they were";
    ASSERT_TRUE(response->GetChangedAddress(&out));
    EXPECT_EQ(out.sin_port, htons(3479));

    sockaddr_in untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    sockaddr_in before = untouched;
    EXPECT_FALSE(response->GetSourceAddress(&untouched));
    // Compares the whole structure, so a getter that clears or partly fills its argument before it
    // reports failure is caught.
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof(before)), 0);

    // An empty reason phrase is a complete attribute: the value is then just its four fixed bytes.
    auto error = Parse(Message(0x0111, kId, {ErrorCodeTlv(420, "")}));
    uint16_t code = 1;
    ASSERT_TRUE(static_cast<CStunErrorResponseMessage*>(error.get())->GetErrorCode(&code));
    EXPECT_EQ(code, 420);
    auto bare = Parse(Message(0x0111, kId, {}));
    // Starts from a value other than the 420 just read, so a write on the failing path would show.
    code = 7;
    EXPECT_FALSE(static_cast<CStunErrorResponseMessage*>(bare.get())->GetErrorCode(&code));
    EXPECT_EQ(code, 7);
}

// An address attribute whose family is not 1 holds no IPv4 address: each
// getter reports it as absent and leaves its argument untouched, while the
// dump still shows the family as received.
TEST(StunResponseAccessors, AddressOfAnotherFamilyIsAbsent)
{
    using Getter = bool (CStunBindingResponseMessage::*)(sockaddr_in*) const;
    // Family 2, port 0x0D96 = 3478, then the IPv6 address. The dump reads only the first four
    // address bytes and writes them in dotted form: 0x20, 0x01, 0x0D, 0xB8 appear as 32.1.13.184.
    const Bytes ipv6Value = {0, 2, 0x0D, 0x96, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    struct Case
    {
        const char* name;
        Bytes attribute;
        // Has to match the type in the row's attribute (1 mapped, 4 source, 5 changed). With
        // another getter the result would be false merely because that address was never sent, and
        // the row would prove nothing.
        Getter getter;
        std::string dump;
    };
    const Case cases[] = {
        {"mapped address of family 2 with an IPv6 value (2001:db8::1)", Tlv(1, ipv6Value),
         &CStunBindingResponseMessage::GetMappedAddress,
         "Mapped address attribute: 0x1, Address Family: 0x2, Port: 3478, IP Address: 32.1.13.184\n"},
        {"source address of family 2 in an 8-byte value", AddressTlv(4, "192.0.2.1", 3478, 2),
         &CStunBindingResponseMessage::GetSourceAddress,
         "Source address attribute: 0x4, Address Family: 0x2, Port: 3478, IP Address: 192.0.2.1\n"},
        {"changed address of family 0", AddressTlv(5, "192.0.2.2", 3479, 0),
         &CStunBindingResponseMessage::GetChangedAddress,
         "Changed address attribute: 0x5, Address Family: 0, Port: 3479, IP Address: 192.0.2.2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes datagram = Message(0x0101, kId, {c.attribute});
        auto parsed = Parse(datagram);
        auto* response = dynamic_cast<CStunBindingResponseMessage*>(parsed.get());
        ASSERT_TRUE(response);
        sockaddr_in out;
        std::memset(&out, 0x5A, sizeof(out));
        const sockaddr_in before = out;
        // The inner parentheses are needed because a call binds tighter than the ->* operator.
        EXPECT_FALSE((response->*c.getter)(&out));
        EXPECT_EQ(std::memcmp(&out, &before, sizeof(before)), 0);
        // Shows that the attribute was parsed and is held, so the false above comes from its
        // family and not from a dropped attribute.
        EXPECT_EQ(response->ToString(), Header(0x0101, datagram.size() - 20) + c.dump);
    }
}
