/*
 * Wraps a progress step and its counters in a Busy status and offers it to a status sender. The
 * message variants differ only in how they take the label and counters; they all go through
 * send_progress, which builds the status with progress_status.
 */
#include "git_logic/repository/progress.hpp"

#include <utility>

namespace git_logic::repository {

namespace sc = shared_contracts;

sc::ProcessorStatus progress_status(const sc::OperationMetadata& metadata, sc::ProgressStep step,
                                    std::uint32_t current_step, std::uint32_t total_steps) {
    return sc::processor_status::Busy{metadata, sc::OperationProgress{std::move(step), current_step, total_steps}};
}

// The result of try_send is dropped on purpose, so a status that cannot be sent is lost and the
// caller is not told.
void send_progress(const StatusSender& status_sender, const sc::OperationMetadata& metadata, sc::ProgressStep step,
                   std::uint32_t current_step, std::uint32_t total_steps) {
    (void)status_sender.try_send(progress_status(metadata, std::move(step), current_step, total_steps));
}

// Copies the label, so the view need only stay valid during the call.
void send_progress_message(const StatusSender& status_sender, const sc::OperationMetadata& metadata,
                           std::string_view label, std::uint32_t current_step, std::uint32_t total_steps) {
    send_progress(status_sender, metadata, sc::progress_step::Message{std::string(label)}, current_step, total_steps);
}

void send_progress_string(const StatusSender& status_sender, const sc::OperationMetadata& metadata, std::string label,
                          std::uint32_t current_step, std::uint32_t total_steps) {
    send_progress(status_sender, metadata, sc::progress_step::Message{std::move(label)}, current_step, total_steps);
}

// For a label without a count: both counters are sent as 0.
void send_progress_value(const StatusSender& status_sender, const sc::OperationMetadata& metadata, std::string label) {
    send_progress(status_sender, metadata, sc::progress_step::Message{std::move(label)}, 0, 0);
}

}  // namespace git_logic::repository
