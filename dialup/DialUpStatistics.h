#pragma once
// The statistics side of the dial-up component: adapter search, start, read and rebase of the link's
// byte counters. TDialUp derives from this class, so these are TDialUp's operations.
class TDialUpStatistics {
public:
    virtual ~TDialUpStatistics() = default;
};
