#pragma once
// Sets environment variables of the test process for one scope and restores them after. The
// backend's runner passes its own environment to the programs it starts, so this is how an
// in-process test reaches them.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace brisolt::test {

class ScopedEnv {
  public:
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brisolt::test
