#include "app/host/scheme_response.hpp"

#include <algorithm>
#include <cctype>

namespace app::host {

std::string_view SchemeResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::ranges::equal(key, name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

SchemeResponse text_response(int status, std::string body) {
    return SchemeResponse{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

}  // namespace app::host
