#include "StunTransaction.h"

#include "StunLog.h"
#include "StunMessage.h"

#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Receive buffer: a longer datagram is cut to this size by recvfrom.
static constexpr size_t kReceiveBufferSize = 2400;
static constexpr long kWritableWaitMicroseconds = 10000;

CStunTransaction::CStunTransaction(const sockaddr_in& peerAddress, CStunMessage* request)
    : request(request), response(nullptr), udpSocket(-1), peerAddress(peerAddress), responseSource{},
      requestSent(false)
{
    CreateSocket();
}

CStunTransaction::~CStunTransaction()
{
    delete response;
    if (HasSocket())
        close(udpSocket);
}

bool CStunTransaction::CreateSocket()
{
    udpSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (udpSocket >= FD_SETSIZE) {
        close(udpSocket);
        udpSocket = -1;
    }
    if (!HasSocket())
        StunLogSocketError("socket");
    response = nullptr;
    return true;
}

bool CStunTransaction::HasSocket() const
{
    return udpSocket >= 0;
}

bool CStunTransaction::Bind(const sockaddr_in& localAddress)
{
    if (bind(udpSocket, reinterpret_cast<const sockaddr*>(&localAddress), sizeof(localAddress)) != 0) {
        StunLogSocketError("bind", 140, __FILE__);
        return false;
    }
    return true;
}

bool CStunTransaction::SendRequest()
{
    requestSent = false;
    if (!HasSocket())
        return false;
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(udpSocket, &writable);
        timeval timeout{0, kWritableWaitMicroseconds};
        const int ready = select(udpSocket + 1, nullptr, &writable, nullptr, &timeout);
        if (ready < 0) {
            StunLogSocketError("select", 44, __FILE__);
            return false;
        }
        if (ready > 0)
            break;
        StunLogLine("Socket is not ready to send. Will now try after ten milliseconds.");
    }

    StunLogDump("Sending request: ", request->ToString());
    const uint16_t length = request->GetTotalLength();
    uint8_t* encoded = request->Encode();
    const ssize_t sent = sendto(udpSocket, encoded, length, 0, reinterpret_cast<const sockaddr*>(&peerAddress),
                                sizeof(peerAddress));
    delete[] encoded;
    if (sent < 0) {
        StunLogSocketError("sendto");
        return false;
    }
    requestSent = true;
    return true;
}

bool CStunTransaction::ReceiveResponse()
{
    uint8_t buffer[kReceiveBufferSize];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t received =
        recvfrom(udpSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
        StunLogSocketError("recvfrom");
        return false;
    }
    response = CStunMessage::CreateMessage(buffer, static_cast<size_t>(received));
    responseSource = sender;
    if (response)
        StunLogDump("Received response: ", response->ToString());
    return true;
}

// The message types that answer a request. Anything else that carries the
// request's id (the request itself, reflected by an echo service, or a
// Shared Secret Response) answers nothing.
static bool IsResponseType(uint16_t type)
{
    return type == StunBindingResponse || type == StunBindingErrorResponse || type == StunSharedSecretErrorResponse;
}

bool CStunTransaction::ValidateResponse()
{
    if (std::memcmp(response->GetHeader().GetTransactionId(), request->GetHeader().GetTransactionId(),
                    CStunMessageHeader::kTransactionIdSize) != 0)
        StunLogLine("Invalid message received, discarding the response.");
    else if (!IsResponseType(response->GetMessageType()))
        StunLogLine("Received a message of type " + StunHex(response->GetMessageType()) +
                    " that is no response, discarding it.");
    else
        return true;
    delete response;
    response = nullptr;
    return false;
}

bool CStunTransaction::RequestSent() const
{
    return requestSent;
}

const sockaddr_in& CStunTransaction::GetResponseSource() const
{
    return responseSource;
}
