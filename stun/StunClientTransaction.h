#pragma once

#include "StunTransaction.h"

// The client side of a transaction: the send with retransmissions after
// waits of 300, 700 and 1500 ms, given up 3100 ms after the last one.
class CStunClientTransaction : public CStunTransaction
{
public:
    CStunClientTransaction(const sockaddr_in& peerAddress, CStunMessage* request);
    ~CStunClientTransaction() override;

    // Sends the request and waits; true when a response was accepted.
    bool Start();
    bool WaitForResponse();

    // The accepted response when it is a Binding Response, else null.
    CStunMessage* GetBindingResponse() const;
    // The accepted response when it is anything but a Binding Response.
    CStunMessage* GetErrorResponse() const;
    // The accepted response's message type, -1 without one.
    int GetResponseType() const;

private:
    // Waits up to the given time for a datagram that answers the request.
    // 1: accepted; 0: time out; -1: failure.
    int WaitOnce(int milliseconds);
};
