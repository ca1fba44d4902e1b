#pragma once
// The one base of every error the program raises: a code and an English text.

#include <stdexcept>
#include <string>

namespace pellbox {

class EPellboxError : public std::runtime_error {
public:
    EPellboxError(int code, const std::string& text) : std::runtime_error(text), FCode(code) {}
    int Code() const noexcept { return FCode; }

private:
    int FCode;
};

}  // namespace pellbox
