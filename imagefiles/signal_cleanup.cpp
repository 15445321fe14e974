#include "imagefiles/signal_cleanup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace rectify {
namespace {

// The temporaries a fatal signal removes. Fixed storage, prepared before the
// signal can come: the handler only reads it and calls unlinkat.
struct TemporarySlot {
    std::atomic<bool> in_use{false};
    std::atomic<bool> claimed{false};
    int folder_fd = -1;
    char name[64] = {};
};
// Enough for every temporary a run can hold at once: up to 1024 pairs being
// written, four files each, and the run's own files. Untouched slots cost
// no memory.
constexpr int kSlots = 4352;
TemporarySlot slots[kSlots];

// Commits under way in the process's threads, and the signal that came while
// one was: the process dies of it once the last commit is done, so that no
// signal ever leaves a set of files half renamed.
std::atomic<int> commits_under_way{0};
std::atomic<int> deferred_signal{0};
std::atomic<bool> dying{false};

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_temporaries_and_die(int signal_number) {
    const int saved_errno = errno;
    dying.store(true);
    if (commits_under_way.load() > 0) {
        // The last commit to end sends it again.
        deferred_signal.store(signal_number);
        errno = saved_errno;
        return;
    }
    for (TemporarySlot& slot : slots) {
        if (slot.in_use.load(std::memory_order_acquire)) {
            unlinkat(slot.folder_fd, slot.name, 0);
        }
    }
    // Die of the same signal: the default action, delivered once this handler
    // returns (the signal is held off while it runs).
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kTerminationSignals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

}  // namespace

void remove_temporaries_on_signals() {
    signal(SIGXFSZ, SIG_IGN);
    for (const int signal_number : kTerminationSignals) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;  // started with the signal ignored (nohup, a background job)
        }
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal_number, &action, nullptr);
    }
}

int register_temporary(int folder_fd, const char* name) {
    if (std::strlen(name) >= sizeof slots[0].name) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slots[i].claimed.compare_exchange_strong(expected, true)) {
            slots[i].folder_fd = folder_fd;
            std::strcpy(slots[i].name, name);
            slots[i].in_use.store(true, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void release_temporary(int slot) {
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    slots[slot].in_use.store(false, std::memory_order_release);
    slots[slot].claimed.store(false, std::memory_order_release);
}

bool begin_commit() {
    commits_under_way.fetch_add(1);
    if (dying.load()) {
        end_commit();
        return false;
    }
    return true;
}

void end_commit() {
    if (commits_under_way.fetch_sub(1) == 1 && dying.load()) {
        if (const int signal_number = deferred_signal.exchange(0)) {
            kill(getpid(), signal_number);
        }
    }
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
    const sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace rectify
