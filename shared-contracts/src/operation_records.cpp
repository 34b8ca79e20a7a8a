/*
 * Names operation types, builds keys from a type name, a dash and a random id, and finds a
 * command's type from its place in the variant.
 */
#include "shared_contracts/operation_records.hpp"

#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/random_id.hpp"

namespace shared_contracts {

std::string_view operation_type_name(OperationType t) { return enum_name(t); }

std::string make_op_key(OperationType t) {
    std::string key(operation_type_name(t));
    key += '-';
    key += random_id();
    return key;
}

OperationType operation_type_of(const RepositoryCommand& command) {
    // The variant's alternatives must keep the order of the enumeration's values: index 8 gives 8,
    // index 9 gives 10.
    const auto i = command.index();
    // CancellingForRepositorySwitch (type 9) belongs to no command.
    return static_cast<OperationType>(i < 9 ? i : i + 1);
}

}  // namespace shared_contracts
