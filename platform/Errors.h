#pragma once
// Exceptions raised by the platform layer. Their what() is UTF-8 text meant
// for the user; the standard error report shows it as it stands.
#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by the media player; code() keeps the numeric error.
class EMCIDeviceError : public Exception {
public:
    EMCIDeviceError(int code, const std::string& text) : Exception(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Raised by the profile-file accessor when a write is refused.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

} // namespace platform
