#include "StunClientHelper.h"

#include "StunBindingMessage.h"
#include "StunChangeRequestAttribute.h"
#include "StunClientTransaction.h"
#include "StunErrorResponseMessage.h"
#include "StunLog.h"
#include "StunNameLookup.h"
#include "StunServerText.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static constexpr uint16_t kDefaultServerPort = 3478;
static constexpr int kRandomPortBase = 10000;
static constexpr int kRandomPortRange = 30000;
// Local ports a detection run tries for test I before it gives up.
static constexpr int kPortDraws = 3;
// The longest wait for the lookup of the server name. The resolver's own
// time-outs for silent name servers (5 s a try, two tries, up to three
// servers) fit in it.
static constexpr std::chrono::seconds kNameLookupLimit{30};

static void ReseedRandomGenerator()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    srand(static_cast<unsigned>(now.tv_usec / 1000));
}

CStunClientHelper::CStunClientHelper(const char* server)
    : serverAddress{}, currentRequest(nullptr), currentTransaction(nullptr), initialized(false),
      localAddressBound(false)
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

// The line that refuses a server text, with what is wrong and what is
// accepted; empty for a text that was split, and for an empty one, which
// goes on as a name that does not resolve.
static std::string RefusalLine(StunServerTextResult split, const char* server, const std::string& host,
                               const std::string& portText)
{
    switch (split) {
    case StunServerTextResult::EmptyHost:
        return "The STUN server " + StunEscapeText(server, std::strlen(server)) +
               " names no host: the host name or IPv4 address comes before the first colon";
    case StunServerTextResult::InvalidAddress:
        return "The STUN server address " + StunEscapeText(host.data(), host.size()) +
               " is not valid: an IPv4 address is four decimal numbers from 0 to 255 without leading zeros";
    case StunServerTextResult::InvalidPort:
        return "The STUN server port " + StunEscapeText(portText.data(), portText.size()) +
               " is not valid: a port is a decimal number from 1 to 65535";
    case StunServerTextResult::Ipv6Address:
        return "The STUN server " + StunEscapeText(server, std::strlen(server)) +
               " is an IPv6 address: only IPv4 STUN servers are supported";
    case StunServerTextResult::Split:
    case StunServerTextResult::NoHost:
        break;
    }
    return "";
}

void CStunClientHelper::ResolveServer(const char* server)
{
    std::string host;
    uint16_t port = 0;
    std::string portText;
    const StunServerTextResult split = SplitStunServerText(server, kDefaultServerPort, &host, &port, &portText);
    const std::string refusal = RefusalLine(split, server, host, portText);
    if (!refusal.empty()) {
        StunLogLine(refusal);
        initialized = false;
        return;
    }
    in_addr address{};
    const StunNameLookupResult lookup = split == StunServerTextResult::Split
                                            ? StunLookUpName(host, kNameLookupLimit, &address)
                                            : StunNameLookupResult::NotResolved;
    if (lookup == StunNameLookupResult::GivenUp) {
        StunLogLine("The name lookup of the STUN server " + StunEscapeText(server, std::strlen(server)) +
                    " did not end within " + std::to_string(kNameLookupLimit.count()) + " s: giving up");
        initialized = false;
        return;
    }
    if (lookup == StunNameLookupResult::NotResolved) {
        StunLogLine(std::string("gethostbyname returned an error: WSAGetLastError = ") + "0" + ", line number = " +
                    "45" + ", in " + __FILE__);
        initialized = false;
        return;
    }
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(port);
    serverAddress.sin_addr = address;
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
    localAddressBound = currentTransaction->Bind(local);
    *reply = nullptr;
    // A test from another local port than the caller's says nothing about
    // what the caller asks (the run's port, the mapped port).
    if (!localAddressBound)
        return false;
    if (changeFlags != 0)
        currentRequest->AddChangeRequest(changeFlags);
    if (responseAddress)
        currentRequest->AddResponseAddress(responseAddress->sin_port, inet_ntoa(responseAddress->sin_addr));
    if (!currentTransaction->Start())
        return false;
    // The transaction accepts only a Binding Response or an error response.
    *reply = currentTransaction->GetResponseType() == StunBindingResponse ? currentTransaction->GetBindingResponse()
                                                                         : currentTransaction->GetErrorResponse();
    return true;
}

static constexpr uint32_t kChangeIpAndPort =
    CStunChangeRequestAttribute::kChangeIp | CStunChangeRequestAttribute::kChangePort;

// Whether from is where the answer to a change request must come from: an
// address differing from the server's in both IP and port when both are to
// change, the server's IP with another port when only the port is.
static bool IsChangedAddress(const sockaddr_in& from, const sockaddr_in& server, uint32_t changeFlags)
{
    const bool sameIp = from.sin_addr.s_addr == server.sin_addr.s_addr;
    const bool ipAsAsked = (changeFlags & CStunChangeRequestAttribute::kChangeIp) ? !sameIp : sameIp;
    return ipAsAsked && from.sin_port != server.sin_port;
}

static std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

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

bool CStunClientHelper::LocalAddressBound() const
{
    return localAddressBound;
}

bool CStunClientHelper::RequestSent() const
{
    return currentTransaction && currentTransaction->RequestSent();
}

bool CStunClientHelper::RepliedFromOtherIpAndPort() const
{
    return currentTransaction && currentTransaction->GetBindingResponse() &&
           IsChangedAddress(currentTransaction->GetResponseSource(), serverAddress, kChangeIpAndPort);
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

    if (currentTransaction->GetResponseType() == StunBindingResponse) {
        const auto* response = static_cast<const CStunBindingResponseMessage*>(currentTransaction->GetBindingResponse());
        if (response->GetMappedAddress(out))
            return true;
        StunLogLine("A binding response was received, but there was an error in parsing the response.");
        return false;
    }
    // Otherwise an error response: the transaction accepts nothing else.
    const auto* response = static_cast<const CStunErrorResponseMessage*>(currentTransaction->GetErrorResponse());
    uint16_t errorCode = 0;
    if (response->GetErrorCode(&errorCode))
        StunLogLine("An error response was received: Error code = " + std::to_string(errorCode));
    else
        StunLogLine("An error response was received, but there was an error in parsing the response.");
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

// Test I from the first of a few drawn ports that its socket can be bound
// to; local gets that port. The ports are drawn before any request: every
// new request reseeds the generator from the clock, so ports drawn between
// quick retries would repeat.
bool CStunClientHelper::RunTestOne(sockaddr_in* local, CStunMessage** reply)
{
    uint16_t ports[kPortDraws];
    for (uint16_t& port : ports)
        port = htons(static_cast<uint16_t>(GetRandomPort()));
    for (const uint16_t port : ports) {
        local->sin_port = port;
        const bool answered = DoBindingTest(serverAddress, *local, reply);
        if (localAddressBound)
            return answered;
    }
    return false;
}

// Test II asks for an answer from the alternate address and the repeated
// test I goes there: it must differ from the server's in both IP and port.
bool CStunClientHelper::ChangedAddressUsable(const sockaddr_in& changed) const
{
    if (IsChangedAddress(changed, serverAddress, kChangeIpAndPort))
        return true;
    StunLogLine("Test one cannot be used with this server: its CHANGED-ADDRESS " + AddressText(changed) +
                " does not differ from the server's address " + AddressText(serverAddress) + " in both IP and port");
    return false;
}

CStunClientHelper::ChangeTestOutcome CStunClientHelper::RunChangeTest(const char* name, uint32_t changeFlags,
                                                                      const sockaddr_in& local)
{
    CStunMessage* reply = nullptr;
    if (!RunTest(serverAddress, local, &reply, changeFlags, nullptr))
        return RequestSent() ? ChangeTestOutcome::Unanswered : ChangeTestOutcome::Unusable;
    const std::string cannot = std::string(name) + " cannot be run with this server: it answered ";
    if (reply->GetMessageType() != StunBindingResponse) {
        StunLogLine(cannot + "with an error response");
        return ChangeTestOutcome::Unusable;
    }
    const sockaddr_in& from = currentTransaction->GetResponseSource();
    if (!IsChangedAddress(from, serverAddress, changeFlags)) {
        const std::string server = AddressText(serverAddress);
        StunLogLine(cannot + "from " + AddressText(from) +
                    ((changeFlags & CStunChangeRequestAttribute::kChangeIp)
                         ? ", not from an address that differs from the server's address " + server +
                               " in both IP and port"
                         : ", not from the server's address " + server + " with another port"));
        return ChangeTestOutcome::Unusable;
    }
    return ChangeTestOutcome::Answered;
}

int CStunClientHelper::DetectNatType()
{
    StunLogLine("Performing NAT detection");
    if (!initialized) {
        StunLogLine("There was an error in initialization");
        return NatType::ErrorDetectingNat;
    }
    // Every test of the run binds to this address; a test whose socket
    // cannot get it sends nothing, so the run's sockets all hold its port.
    // A test whose request could not go out (no local port, a failed send)
    // ends the run with an error: only requests that went out unanswered
    // count as silence.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);

    CStunMessage* reply = nullptr;
    StunLogLine("Performing test one");
    if (!RunTestOne(&local, &reply))
        return RequestSent() ? NatType::FirewallBlocksUdp : NatType::ErrorDetectingNat;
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
    if (!ChangedAddressUsable(changed))
        return NatType::ErrorDetectingNat;

    if (IsOwnAddress(firstMapped, local.sin_port)) {
        StunLogLine("Performing test two");
        const ChangeTestOutcome two = RunChangeTest("Test two", kChangeIpAndPort, local);
        if (two == ChangeTestOutcome::Unusable)
            return NatType::ErrorDetectingNat;
        return two == ChangeTestOutcome::Answered ? NatType::OpenInternet : NatType::SymmetricUdpFirewall;
    }
    const ChangeTestOutcome two = RunChangeTest("Test two", kChangeIpAndPort, local);
    if (two == ChangeTestOutcome::Unusable)
        return NatType::ErrorDetectingNat;
    if (two == ChangeTestOutcome::Answered)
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
    const ChangeTestOutcome three = RunChangeTest("Test three", CStunChangeRequestAttribute::kChangePort, local);
    if (three == ChangeTestOutcome::Unusable)
        return NatType::ErrorDetectingNat;
    return three == ChangeTestOutcome::Answered ? NatType::RestrictedConeNat : NatType::RestrictedPortConeNat;
}
