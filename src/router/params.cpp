#include "router/params.hpp"

namespace quarn::router {

std::string_view Param::value(std::string_view normalised_path) const noexcept {
    if (start > normalised_path.size()) return {};
    return normalised_path.substr(start, length);
}

bool Params::push(std::string_view name, std::uint32_t start, std::uint32_t length) {
    if (count_ == kMaxParams) return false;
    Param& p = items_[count_++];
    // assign() reuses the slot's buffer left by an earlier, popped param.
    p.name.assign(name);
    p.start = start;
    p.length = length;
    return true;
}

void Params::pop_back() noexcept {
    if (count_ > 0) --count_;
}

}  // namespace quarn::router
