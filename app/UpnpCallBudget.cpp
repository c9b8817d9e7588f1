/*
 * Holds the deadline that the calls of one budget share and the outcome of the call that was given
 * up, which run() checks before starting another.
 */
#include "UpnpCallBudget.h"

UpnpCallBudget::UpnpCallBudget(std::chrono::milliseconds limit)
    : deadline(std::chrono::steady_clock::now() + limit)
{
}

bool UpnpCallBudget::spent() const
{
    return givenUp;
}

bool UpnpCallBudget::answerCut() const
{
    return cutAnswer;
}

const std::string &UpnpCallBudget::cutPeer() const
{
    return cutAnswerPeer;
}

void UpnpCallBudget::giveUp(const UpnpCallGuard &guard)
{
    givenUp = true;
    cutAnswer = guard.cut();
    if (cutAnswer)
        cutAnswerPeer = guard.cutPeer();
}
