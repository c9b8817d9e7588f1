/*
 * Keeps the state run() works on: a deadline fixed at construction and one outcome that doubles as
 * the spent flag, so anything but NotSpent bars further calls.
 */
#include "UpnpCallBudget.h"

UpnpCallBudget::UpnpCallBudget(std::chrono::milliseconds limit)
    : deadline(std::chrono::steady_clock::now() + limit)
{
}

bool UpnpCallBudget::spent() const
{
    return spentBy != Outcome::NotSpent;
}

UpnpCallBudget::Outcome UpnpCallBudget::outcome() const
{
    return spentBy;
}

const std::string &UpnpCallBudget::cutPeer() const
{
    return cutAnswerPeer;
}

bool UpnpCallBudget::requestSent() const
{
    return lastRequestSent;
}

void UpnpCallBudget::spend(Outcome why)
{
    spentBy = why;
}

void UpnpCallBudget::giveUp(const UpnpCallGuard &guard)
{
    switch (guard.cut()) {
    // Without a cut, run() comes here only because its wait reached the deadline.
    case UpnpCallGuard::Cut::None:
        spend(Outcome::NotAnswered);
        return;
    case UpnpCallGuard::Cut::Answer:
        spend(Outcome::AnswerCut);
        break;
    case UpnpCallGuard::Cut::Answers:
        spend(Outcome::AnswersCut);
        break;
    }
    // Kept here for both cut cases, since run() drops its guard on returning.
    cutAnswerPeer = guard.cutPeer();
}
