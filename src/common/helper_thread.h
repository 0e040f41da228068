// The one policy for a helper thread that does blocking work the caller waits for up to a
// deadline (a name lookup, a library call with no bound of its own).
#pragma once

#include <thread>

// A helper that has finished its work is joined, so that nothing of it is still running when
// the caller goes on or the process ends. One still busy, because the caller gave up waiting,
// is left to finish on its own, or to end with the process; it must own everything it touches.
inline void EndHelperThread(std::thread& helper, bool finished) {
  if (!helper.joinable()) return;
  if (finished) {
    helper.join();
  } else {
    helper.detach();
  }
}
