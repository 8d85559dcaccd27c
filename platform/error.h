#pragma once
// The one error type of the program: it carries the Italian text that whoever
// catches it shows as a status or log line.
#include <stdexcept>
#include <string>

namespace varnel {

struct Error : std::runtime_error {
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace varnel
