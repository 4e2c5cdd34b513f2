#include "base/thread.hpp"

#include <pthread.h>

namespace virodada {

namespace {
thread_local std::string t_name;
constexpr size_t kOsNameMax = 15;
}  // namespace

std::string short_thread_name(std::string_view full) {
    std::string s(full);
    if (s.starts_with("virodada-")) s = "vd-" + s.substr(9);
    if (s.size() > kOsNameMax) s.resize(kOsNameMax);
    return s;
}

void set_current_thread_name(std::string_view full) {
    t_name = std::string(full);
    pthread_setname_np(pthread_self(), short_thread_name(full).c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace virodada
