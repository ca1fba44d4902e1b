// links: vfs
// Cost of making one folder through the disk adapter at a given depth below
// the root (the folders above it already exist), as an SFTP MKDIR pays it.
// Each iteration makes the folder; removing it again is left out of the timing.
// Depths: 1, 100, 1000 and 2000 (names of one character, so the deepest path
// still fits the system's path length limit).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "vfs/DiskFSAdapter.h"

namespace pellbox {
namespace {

// A scratch root below the system's temporary folder, removed at the end.
class TScratchRoot {
public:
    TScratchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellbox-vfsbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
        FPath = pattern;
    }
    ~TScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

void MakeFolderAtDepth(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    TScratchRoot root;
    std::string parent;
    for (int i = 1; i < depth; ++i) parent += parent.empty() ? "a" : "/a";
    TDiskFileSystemAdapter adapter;
    adapter.SetBasePath(root.Path().string());
    // The folders above, made by the adapter below its root (the whole
    // absolute path would be longer than the system takes in one call).
    if (!parent.empty() && adapter.DirectoryMake(parent) != vfsOK) {
        state.SkipWithError("cannot make the folders above");
        return;
    }
    const std::string made = parent.empty() ? "n" : parent + "/n";
    for (auto _ : state) {
        if (adapter.DirectoryMake(made) != vfsOK) {
            state.SkipWithError("DirectoryMake failed");
            break;
        }
        state.PauseTiming();
        adapter.DirectoryRemove(made);
        state.ResumeTiming();
    }
    state.SetLabel("depth " + std::to_string(depth));
    // The folders above go bottom up, each below the root: the scratch
    // folder's own removal works with whole paths, which would be too long.
    for (std::string folder = parent; !folder.empty();) {
        adapter.DirectoryRemove(folder);
        const std::size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
}
BENCHMARK(MakeFolderAtDepth)->Arg(1)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellbox

BENCHMARK_MAIN();
