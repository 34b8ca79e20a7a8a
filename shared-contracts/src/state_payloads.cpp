/*
 * Serializes the unified state payload by passing it to to_json.
 */
#include "shared_contracts/state_payloads.hpp"

#include "shared_contracts/json_writer.hpp"

namespace shared_contracts {

std::string UnifiedStatePayload::serialize() const { return to_json(*this); }

}  // namespace shared_contracts
