#pragma once
// Progress of a running operation on its status channel. Sends never wait: a full or closed
// channel loses the message and the operation goes on.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/operation_records.hpp"

namespace git_logic::repository {

using StatusSender = shared_contracts::concurrency::QueueSender<shared_contracts::ProcessorStatus>;

// Busy {metadata, progress {step, current_step, total_steps}}.
shared_contracts::ProcessorStatus progress_status(const shared_contracts::OperationMetadata& metadata,
                                                  shared_contracts::ProgressStep step, std::uint32_t current_step,
                                                  std::uint32_t total_steps);

// Sends one progress message; a failed send is dropped without a word.
void send_progress(const StatusSender& status_sender, const shared_contracts::OperationMetadata& metadata,
                   shared_contracts::ProgressStep step, std::uint32_t current_step, std::uint32_t total_steps);

// A Message step with the label: copied, moved in, or moved in at 0 of 0.
void send_progress_message(const StatusSender& status_sender, const shared_contracts::OperationMetadata& metadata,
                           std::string_view label, std::uint32_t current_step, std::uint32_t total_steps);
void send_progress_string(const StatusSender& status_sender, const shared_contracts::OperationMetadata& metadata,
                          std::string label, std::uint32_t current_step, std::uint32_t total_steps);
void send_progress_value(const StatusSender& status_sender, const shared_contracts::OperationMetadata& metadata,
                         std::string label);

}  // namespace git_logic::repository
