#pragma once
// The one base of every error the program raises: a code and an English text.

#include <exception>
#include <new>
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

// What a caught exception was, for a log line: the text of a std::exception
// ("out of memory (std::bad_alloc)" for that one), else "unknown error".
inline std::string ExceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& e) {
        return std::string("out of memory (") + e.what() + ")";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace pellbox
