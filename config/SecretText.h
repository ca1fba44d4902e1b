#pragma once
// Text that holds a secret, such as a plain password. Its bytes are wiped
// whenever they are given up: when the text is replaced, cleared, grows into a
// larger buffer, is moved from or destroyed. It has no short-string buffer
// inside the object, so no copy of the secret hides where a wipe cannot reach.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pellbox {

class TSecretText {
public:
    TSecretText() = default;
    explicit TSecretText(std::string_view text);
    TSecretText(const TSecretText& other);
    TSecretText(TSecretText&& other) noexcept;
    TSecretText& operator=(const TSecretText& other);
    TSecretText& operator=(TSecretText&& other) noexcept;
    ~TSecretText();

    // Replaces the text (which may be a part of this one); a buffer large
    // enough is reused, its unused tail wiped.
    void Assign(std::string_view text);
    // Appends one character (a prompt reads its input one at a time).
    void Append(char c);
    // Reserves room for capacity characters, so that appending up to that
    // length never leaves an old, larger-than-nothing copy behind.
    void Reserve(size_t capacity);
    // Wipes the bytes and empties the text; the buffer stays for reuse.
    void Clear() noexcept;

    std::string_view View() const { return {FData.get(), FSize}; }
    bool Empty() const { return FSize == 0; }
    size_t Size() const { return FSize; }
    // The buffer and its size, for a look at the bytes after Clear.
    const char* Data() const { return FData.get(); }
    size_t Capacity() const { return FCapacity; }

    // Compares in time that depends only on the lengths.
    bool Equals(std::string_view other) const noexcept;

    // Tests only: called with every buffer at the moment it is wiped, first
    // with its bytes before the wipe, then with the same bytes after it, while
    // the buffer is still owned. Not thread-safe to change while texts are in use.
    using TWipeObserver = void (*)(std::string_view before, std::string_view after);
    static void SetWipeObserver(TWipeObserver observer);

private:
    void Wipe(char* data, size_t size) noexcept;
    void Release() noexcept;

    std::unique_ptr<char[]> FData;
    size_t FSize = 0;
    size_t FCapacity = 0;
};

}  // namespace pellbox
