#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP for kvt's own commands. While a guard lives, a signal
// removes the files the run registered and those the archive component holds under temporary
// names, and ends the process by that signal at once: a wait on a slow pipe or disk cannot keep
// the leftovers alive.
#include <csignal>
#include <string>

namespace kvt {

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard(); // the earlier handlers come back
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    // The archive being written: `first` and its volumes `stem` + ".002" ... up to `volumes`.
    // Only these names are removed, and only while registered.
    void registerVolumes(const std::string &first, const std::string &stem);
    void setVolumeCount(int volumes);
    void unregister();

    // Ends the process by `sig` with its default action (the shell sees the real cause).
    [[noreturn]] static void dieBy(int sig);

    // Signals held back while the finished archive takes its final names, so that the earlier
    // archive is either wholly kept or wholly replaced; what arrived meanwhile comes after.
    class Hold {
    public:
        Hold();
        ~Hold();

    private:
        sigset_t old_;
    };

private:
    struct sigaction old_[3];
};

} // namespace kvt
