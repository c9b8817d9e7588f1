/*
 * Adds an nftables rule by running nft and remembers whether that worked, so that the destructor
 * deletes the table, and the rule with it, only when it was added.
 */
#include "OutgoingUdpRefusal.h"

#include <cstdlib>
#include <string>

OutgoingUdpRefusal::OutgoingUdpRefusal(uint16_t port)
{
    const std::string command = "nft 'add table ip refusal; "
                                "add chain ip refusal output { type filter hook output priority 0; }; "
                                "add rule ip refusal output udp dport " +
                                std::to_string(port) + " drop'";
    active = std::system(command.c_str()) == 0;
}

OutgoingUdpRefusal::~OutgoingUdpRefusal()
{
    if (active)
        std::system("nft delete table ip refusal");
}

bool OutgoingUdpRefusal::Active() const
{
    return active;
}
