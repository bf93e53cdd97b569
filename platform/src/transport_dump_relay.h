// A service's dump, written into a descriptor its peer handed over, without letting that peer
// hold the thread. The dump writes into a pipe of the server's own; a thread of the relay copies
// what comes out to the peer's descriptor without ever blocking on it, and gives up when the peer
// side takes nothing for the relay's time limit.
#pragma once

#include <thread>

namespace hostbinder::transport {

class DumpRelay {
  public:
    // Relays to out, which stays the caller's; each chunk read from the dump (at most one pipe
    // buffer) must be taken by out within timeoutMs.
    DumpRelay(int out, int timeoutMs);
    // Waits for the relay to finish.
    ~DumpRelay();
    DumpRelay(const DumpRelay&) = delete;
    DumpRelay& operator=(const DumpRelay&) = delete;

    // The descriptor the dump writes into; -1 when no relay could be set up.
    int input() const { return mInput; }
    // Closes the dump's end, waits until everything written was passed on or the peer side
    // stalled, and tells which: false when some of the dump did not reach out. Once it stalls,
    // the pipe's reading end is closed, so the dump's further writes fail at once (EPIPE).
    bool finish();

  private:
    void run(int out, int timeoutMs);

    int mInput = -1;
    int mOutput = -1;  // the pipe's reading end, the relay thread's
    bool mDelivered = false;
    std::thread mThread;
};

}  // namespace hostbinder::transport
