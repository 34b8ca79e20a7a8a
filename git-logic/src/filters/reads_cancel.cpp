/*
 * Keeps one process-wide atomic flag that asks for reads to stop until it is cleared again.
 */
#include "git_logic/filters/reads_cancel.hpp"

#include <atomic>

namespace git_logic::filters {
namespace {
std::atomic<bool> cancelled{false};
}  // namespace

void cancel_reads() { cancelled.store(true); }
bool reads_cancelled() { return cancelled.load(); }
void allow_reads() { cancelled.store(false); }

}  // namespace git_logic::filters
