#pragma once

#include <netinet/in.h>

class CStunBindingRequestMessage;
class CStunClientTransaction;
class CStunMessage;

// Codes of CStunClientHelper::DetectNatType (RFC 3489 classification).
struct NatType
{
    enum : int
    {
        ErrorDetectingNat = -1,
        OpenInternet = 0,
        FirewallBlocksUdp = 1,
        SymmetricUdpFirewall = 2,
        FullConeNat = 3,
        SymmetricNat = 4,
        RestrictedConeNat = 5,
        RestrictedPortConeNat = 6,
    };
};

// The STUN client: built from a server text ("host" or "host:port", port
// 3478 by default), it runs single binding tests, reads the external
// address and classifies the NAT type. The constructor looks the host up,
// waiting for that at most 30 s (StunLookUpName). A reply handed back by a test is
// owned by the object and valid until its next exchange or its destruction.
class CStunClientHelper
{
public:
    explicit CStunClientHelper(const char* server);
    ~CStunClientHelper();

    CStunClientHelper(const CStunClientHelper&) = delete;
    CStunClientHelper& operator=(const CStunClientHelper&) = delete;

    // Each sends a Binding Request to server from a socket bound to local
    // (both in network byte order) and returns true when a Binding Response
    // or an error response came back, handed out through reply. A socket
    // that cannot be bound to local sends nothing: false after the bind
    // error line (see LocalAddressBound). False with RequestSent false: the
    // request could not be sent; with RequestSent true: no answer.
    bool DoBindingTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply);
    // CHANGE-REQUEST: change IP and port.
    bool DoChangeIpAndPortTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply);
    // CHANGE-REQUEST: change port.
    bool DoChangePortTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply);
    // CHANGE-REQUEST: change IP and port, plus RESPONSE-ADDRESS from
    // responseAddress, whose port is read as a plain number in host byte
    // order and whose address is in network byte order.
    bool DoChangeIpAndPortTestWithResponseAddress(const sockaddr_in& server, const sockaddr_in& local,
                                                  CStunMessage** reply, const sockaddr_in& responseAddress);

    // Whether the latest test's socket got the local address it was given.
    bool LocalAddressBound() const;
    // Whether the latest exchange's request went out every time it was to
    // be sent: false when its socket could not get the local address, or
    // when a send or re-send of it failed.
    bool RequestSent() const;
    // Whether the latest test got a Binding Response sent from an address
    // that differs from serverAddress in both IP and port: the answer that a
    // change of IP and port asks for. Judged by the datagram's sender.
    bool RepliedFromOtherIpAndPort() const;

    // The external address and port the server reports (network byte order).
    bool GetMappedAddress(sockaddr_in* out);
    // A random port from 10000 to 39999.
    static int GetRandomPort();
    // A NatType code.
    int DetectNatType();

    // The resolved server, network byte order.
    sockaddr_in serverAddress;

private:
    static bool InitializeSockets();
    static bool CleanupSockets();

    void ResolveServer(const char* server);
    void ReplaceExchange(const sockaddr_in& server);
    bool RunTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply, uint32_t changeFlags,
                 const sockaddr_in* responseAddress);
    bool IsOwnAddress(const sockaddr_in& mapped, uint16_t localPort) const;
    bool RunTestOne(sockaddr_in* local, CStunMessage** reply);
    bool ChangedAddressUsable(const sockaddr_in& changed) const;
    // Test II or III of a detection run: Unusable when the server answered
    // with an error response or from the wrong place (after a line saying
    // so), or when the local address could not be bound.
    enum class ChangeTestOutcome { Answered, Unanswered, Unusable };
    ChangeTestOutcome RunChangeTest(const char* name, uint32_t changeFlags, const sockaddr_in& local);

    CStunBindingRequestMessage* currentRequest;
    CStunClientTransaction* currentTransaction;
    bool initialized;
    // Whether the latest test's socket got its local address.
    bool localAddressBound;
};
