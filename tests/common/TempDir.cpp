#include "common/TempDir.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace pellbox::test {

TempDir::TempDir() {
    // A random name that nobody has taken: creating a folder fails when one exists.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "pellbox-test-%08x%08x", unsigned(random()), unsigned(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            FPath = base / name;
            std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, ec);
            return;
        }
    }
    throw std::runtime_error("cannot create a test folder below " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back permissions a test may have taken away, so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(FPath, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
    auto p = FPath / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(FPath / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace pellbox::test
