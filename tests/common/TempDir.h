#pragma once
// A fresh folder below the system temp folder, removed with its contents at scope end.

#include <filesystem>
#include <string>

namespace pellbox::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

    // Writes bytes to a file below the folder (creating parent folders).
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;

private:
    std::filesystem::path FPath;
};

}  // namespace pellbox::test
