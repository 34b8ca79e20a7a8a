#include "shared_contracts/command_args.hpp"

#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/ref_names.hpp"

namespace shared_contracts {

namespace {

// An empty remote name asks for the remote git would pick for the branch; any other must be a
// name git accepts for a remote.
std::optional<std::string> remote_refused(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (auto refusal = remote_name_refusal(name)) return json_read::name_refused(name, "remote", *refusal);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_read(const FetchArgs& args) { return remote_refused(args.remote_name); }
std::optional<std::string> check_read(const PushArgs& args) { return remote_refused(args.remote_name); }
std::optional<std::string> check_read(const ResetBranchToRefArgs& args) {
    if (args.target_ref.find('\0') == std::string::npos) return std::nullopt;
    return json_read::name_refused(args.target_ref, "revision", "it contains a NUL byte");
}

}  // namespace shared_contracts
