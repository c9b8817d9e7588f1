#include "StunClientHelper.h"

#include "StunBindingMessage.h"
#include "StunChangeRequestAttribute.h"
#include "StunClientTransaction.h"
#include "StunErrorResponseMessage.h"
#include "StunLog.h"
#include "StunServerText.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static constexpr uint16_t kDefaultServerPort = 3478;
static constexpr int kRandomPortBase = 10000;
static constexpr int kRandomPortRange = 30000;

static void ReseedRandomGenerator()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    srand(static_cast<unsigned>(now.tv_usec / 1000));
}

CStunClientHelper::CStunClientHelper(const char* server)
    : serverAddress{}, currentRequest(nullptr), currentTransaction(nullptr), initialized(false)
{
    initialized = InitializeSockets();
    ReseedRandomGenerator();
    if (initialized)
        ResolveServer(server);
}

CStunClientHelper::~CStunClientHelper()
{
    delete currentTransaction;
    delete currentRequest;
    CleanupSockets();
}

bool CStunClientHelper::InitializeSockets()
{
    return true;
}

bool CStunClientHelper::CleanupSockets()
{
    return true;
}

void CStunClientHelper::ResolveServer(const char* server)
{
    std::string host;
    uint16_t port = 0;
    const hostent* entry = nullptr;
    if (SplitStunServerText(server, kDefaultServerPort, &host, &port))
        entry = gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list[0]) {
        StunLogLine(std::string("gethostbyname returned an error: WSAGetLastError = ") + "0" + ", line number = " +
                    "45" + ", in " + __FILE__);
        initialized = false;
        return;
    }
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(port);
    serverAddress.sin_addr = *reinterpret_cast<const in_addr*>(entry->h_addr_list[0]);
}

void CStunClientHelper::ReplaceExchange(const sockaddr_in& server)
{
    delete currentTransaction;
    delete currentRequest;
    currentRequest = new CStunBindingRequestMessage();
    currentTransaction = new CStunClientTransaction(server, currentRequest);
}

bool CStunClientHelper::RunTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply,
                                uint32_t changeFlags, const sockaddr_in* responseAddress)
{
    if (!initialized) {
        StunLogLine("There was an error in initialization");
        return false;
    }
    ReplaceExchange(server);
    currentTransaction->Bind(local);
    *reply = nullptr;
    if (changeFlags != 0)
        currentRequest->AddChangeRequest(changeFlags);
    if (responseAddress)
        currentRequest->AddResponseAddress(responseAddress->sin_port, inet_ntoa(responseAddress->sin_addr));
    if (!currentTransaction->Start())
        return false;
    switch (currentTransaction->GetResponseType()) {
    case StunBindingResponse:
        *reply = currentTransaction->GetBindingResponse();
        return true;
    case StunBindingErrorResponse:
    case StunSharedSecretErrorResponse:
        *reply = currentTransaction->GetErrorResponse();
        return true;
    default:
        return false;
    }
}

static constexpr uint32_t kChangeIpAndPort =
    CStunChangeRequestAttribute::kChangeIp | CStunChangeRequestAttribute::kChangePort;

bool CStunClientHelper::DoBindingTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply)
{
    return RunTest(server, local, reply, 0, nullptr);
}

bool CStunClientHelper::DoChangeIpAndPortTest(const sockaddr_in& server, const sockaddr_in& local,
                                              CStunMessage** reply)
{
    return RunTest(server, local, reply, kChangeIpAndPort, nullptr);
}

bool CStunClientHelper::DoChangePortTest(const sockaddr_in& server, const sockaddr_in& local, CStunMessage** reply)
{
    return RunTest(server, local, reply, CStunChangeRequestAttribute::kChangePort, nullptr);
}

bool CStunClientHelper::DoChangeIpAndPortTestWithResponseAddress(const sockaddr_in& server, const sockaddr_in& local,
                                                                 CStunMessage** reply,
                                                                 const sockaddr_in& responseAddress)
{
    return RunTest(server, local, reply, kChangeIpAndPort, &responseAddress);
}

bool CStunClientHelper::GetMappedAddress(sockaddr_in* out)
{
    StunLogLine("Getting STUN mapped IP");
    if (!initialized) {
        StunLogLine("There was an error in initialization");
        return false;
    }
    ReplaceExchange(serverAddress);
    if (!currentTransaction->Start())
        return false;

    const int type = currentTransaction->GetResponseType();
    if (type == StunBindingResponse) {
        const auto* response = static_cast<const CStunBindingResponseMessage*>(currentTransaction->GetBindingResponse());
        if (response->GetMappedAddress(out))
            return true;
        StunLogLine("A binding response was received, but there was an error in parsing the response.");
        return false;
    }
    if (type == StunBindingErrorResponse || type == StunSharedSecretErrorResponse) {
        const auto* response = static_cast<const CStunErrorResponseMessage*>(currentTransaction->GetErrorResponse());
        uint16_t errorCode = 0;
        if (response->GetErrorCode(&errorCode))
            StunLogLine("An error response was received: Error code = " + std::to_string(errorCode));
        else
            StunLogLine("An error response was received, but there was an error in parsing the response.");
    }
    return false;
}

int CStunClientHelper::GetRandomPort()
{
    return rand() % kRandomPortRange + kRandomPortBase;
}

// RFC 3489: not behind a NAT when the mapped address is the machine's own
// address towards the server with the run's local port. The own address is
// the one a UDP socket connected to the server gets; nothing is sent.
bool CStunClientHelper::IsOwnAddress(const sockaddr_in& mapped, uint16_t localPort) const
{
    const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe < 0)
        return false;
    sockaddr_in own{};
    socklen_t ownLength = sizeof(own);
    const bool found = connect(probe, reinterpret_cast<const sockaddr*>(&serverAddress), sizeof(serverAddress)) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0;
    close(probe);
    return found && own.sin_addr.s_addr == mapped.sin_addr.s_addr && localPort == mapped.sin_port;
}

static bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

int CStunClientHelper::DetectNatType()
{
    StunLogLine("Performing NAT detection");
    if (!initialized) {
        StunLogLine("There was an error in initialization");
        return NatType::ErrorDetectingNat;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(GetRandomPort()));

    CStunMessage* reply = nullptr;
    StunLogLine("Performing test one");
    if (!DoBindingTest(serverAddress, local, &reply))
        return NatType::FirewallBlocksUdp;
    if (reply->GetMessageType() != StunBindingResponse) {
        StunLogDump("Received an error response:", reply->ToString());
        return NatType::ErrorDetectingNat;
    }
    sockaddr_in firstMapped{};
    sockaddr_in source{};
    sockaddr_in changed{};
    const auto* response = static_cast<const CStunBindingResponseMessage*>(reply);
    if (!response->GetMappedAddress(&firstMapped) || !response->GetSourceAddress(&source) ||
        !response->GetChangedAddress(&changed)) {
        StunLogDump("Received a response that is missing attributes:", reply->ToString());
        return NatType::ErrorDetectingNat;
    }

    if (IsOwnAddress(firstMapped, local.sin_port)) {
        StunLogLine("Performing test two");
        return DoChangeIpAndPortTest(serverAddress, local, &reply) ? NatType::OpenInternet
                                                                   : NatType::SymmetricUdpFirewall;
    }
    if (DoChangeIpAndPortTest(serverAddress, local, &reply))
        return NatType::FullConeNat;

    StunLogLine("Performing test one by sending request to the changed address which was sent in response to "
                "previous request to test one");
    if (!DoBindingTest(changed, local, &reply))
        return NatType::ErrorDetectingNat;
    if (reply->GetMessageType() != StunBindingResponse) {
        StunLogReport("Received an error response:" + reply->ToString());
        return NatType::ErrorDetectingNat;
    }
    sockaddr_in secondMapped{};
    if (!static_cast<const CStunBindingResponseMessage*>(reply)->GetMappedAddress(&secondMapped)) {
        StunLogDump("Received a response that is missing attributes:", reply->ToString());
        return NatType::ErrorDetectingNat;
    }
    if (!SameAddress(firstMapped, secondMapped))
        return NatType::SymmetricNat;

    StunLogLine("Performing test three");
    return DoChangePortTest(serverAddress, local, &reply) ? NatType::RestrictedConeNat
                                                          : NatType::RestrictedPortConeNat;
}
