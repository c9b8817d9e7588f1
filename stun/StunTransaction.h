#pragma once

#include <netinet/in.h>

class CStunMessage;

// One STUN request/response exchange over UDP and IPv4: the socket and the
// single send, receive and check steps. The request is not owned; the
// decoded response and the socket are.
class CStunTransaction
{
public:
    virtual ~CStunTransaction() = 0;

    CStunTransaction(const CStunTransaction&) = delete;
    CStunTransaction& operator=(const CStunTransaction&) = delete;

    // Opens the socket. A socket that cannot be opened, or whose descriptor
    // select cannot watch, leaves udpSocket at -1; the exchange then fails.
    bool CreateSocket();
    // localAddress in network byte order.
    bool Bind(const sockaddr_in& localAddress);
    bool SendRequest();
    // One datagram, decoded into response (which stays null when the
    // datagram is no STUN message). False when the receive fails.
    bool ReceiveResponse();
    // Keeps the response when its transaction id is the request's and its
    // type is one that answers a request (Binding Response, Binding Error
    // Response, Shared Secret Error Response); else discards it and returns
    // false.
    bool ValidateResponse();

    // Whether the request went out every time it was to be sent: false
    // before the first send and after any send that failed (no socket, a
    // select or sendto error), which ends the exchange. An exchange that
    // failed with this true sent its request and got no answer.
    bool RequestSent() const;

    // The sender of the datagram that response was decoded from (network
    // byte order); all zero before any.
    const sockaddr_in& GetResponseSource() const;

protected:
    // peerAddress in network byte order.
    CStunTransaction(const sockaddr_in& peerAddress, CStunMessage* request);

    bool HasSocket() const;

    CStunMessage* request;
    CStunMessage* response;
    int udpSocket;
    sockaddr_in peerAddress;
    sockaddr_in responseSource;
    bool requestSent;
};
