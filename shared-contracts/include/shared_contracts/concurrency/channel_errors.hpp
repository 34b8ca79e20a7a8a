#pragma once
// Why a send or a receive on a BoundedQueue or a OneShot did not happen, with the texts
// that log lines show.
#include <string_view>

namespace shared_contracts::concurrency {

// A send that does not wait.
enum class TrySendError {
    Full,    // every slot is taken
    Closed,  // the receiver is gone or closed
};

// A send that waits for room.
enum class SendError {
    Closed,   // the receiver is gone or closed
    Stopped,  // the caller's stop token fired while waiting
};

// A receive that does not wait.
enum class TryRecvError {
    Empty,   // nothing yet; a sender may still deliver
    Closed,  // nothing buffered and nothing can arrive any more
};

// A receive that waits.
enum class RecvError {
    Closed,   // nothing buffered and nothing can arrive any more
    Stopped,  // the caller's stop token fired while waiting
};

constexpr std::string_view to_string(TrySendError e) {
    return e == TrySendError::Full ? "no available capacity" : "channel closed";
}
constexpr std::string_view to_string(SendError e) {
    return e == SendError::Closed ? "channel closed" : "send stopped";
}
constexpr std::string_view to_string(TryRecvError e) {
    return e == TryRecvError::Empty ? "channel empty" : "channel closed";
}
constexpr std::string_view to_string(RecvError e) {
    return e == RecvError::Closed ? "channel closed" : "receive stopped";
}

}  // namespace shared_contracts::concurrency
