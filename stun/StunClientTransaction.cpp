/*
 * Sends a request and waits for its answer, sending it again whenever a wait runs out. Start sends
 * once and hands over to WaitForResponse, which goes through the wait table and calls WaitOnce for
 * each entry. A pass of WaitOnce reads datagrams into the shared response pointer until one
 * validates, and the getters then sort that response by its type.
 */
#include "StunClientTransaction.h"

#include "StunLog.h"
#include "StunMessage.h"

#include <chrono>
#include <string>
#include <sys/select.h>

// Milliseconds. If every wait runs out, the request goes out at about 0, 300, 1000 and 2500 ms and
// the transaction ends at about 5600 ms.
static constexpr int kRetransmissionWaits[] = {300, 700, 1500, 3100};
static constexpr int kWaitCount = sizeof(kRetransmissionWaits) / sizeof(kRetransmissionWaits[0]);

CStunClientTransaction::CStunClientTransaction(const sockaddr_in& peerAddress, CStunMessage* request)
    : CStunTransaction(peerAddress, request)
{
}

CStunClientTransaction::~CStunClientTransaction() = default;

bool CStunClientTransaction::Start()
{
    if (!SendRequest())
        return false;
    return WaitForResponse();
}

bool CStunClientTransaction::WaitForResponse()
{
    if (!HasSocket())
        return false;
    for (int n = 1; n <= kWaitCount; ++n) {
        const int outcome = WaitOnce(kRetransmissionWaits[n - 1]);
        // An accepted response gives true; a failure gives false at once, with no further
        // retransmission.
        if (outcome != 0)
            return outcome > 0;
        // Nothing is sent after the last wait, since nobody would listen for the answer: four
        // waits make three retransmissions.
        if (n == kWaitCount)
            break;
        StunLogLine("Time out occured waiting for response, doing a re-transmission number: " + std::to_string(n));
        if (!SendRequest()) {
            StunLogLine("Failed to re-transmit the message. Aborting the transaction.");
            return false;
        }
    }
    StunLogLine("Failed to receive a response after maximum re-transmissions. Transaction aborted.");
    return false;
}

int CStunClientTransaction::WaitOnce(int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The wait ends at its deadline even while datagrams are queued: a
        // select with no time left would still report them, and a stream of
        // stray datagrams would hold the wait for as long as it lasts.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        timeval timeout{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        // select overwrites the set, and on Linux the timeout too, so both are built anew on each
        // pass.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(udpSocket, &readable);
        const int ready = select(udpSocket + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            StunLogSocketError("select", 41, __FILE__);
            return -1;
        }
        if (ready == 0)
            return 0;
        if (!ReceiveResponse())
            return -1;
        // A datagram that does not validate uses up no retransmission; the loop goes on with the
        // time that is left.
        if (response && ValidateResponse())
            return 1;
    }
}

CStunMessage* CStunClientTransaction::GetBindingResponse() const
{
    return response && response->GetMessageType() == StunBindingResponse ? response : nullptr;
}

CStunMessage* CStunClientTransaction::GetErrorResponse() const
{
    return response && response->GetMessageType() != StunBindingResponse ? response : nullptr;
}

int CStunClientTransaction::GetResponseType() const
{
    // Message types are 16-bit and unsigned, so -1 cannot be mistaken for one.
    return response ? response->GetMessageType() : -1;
}
